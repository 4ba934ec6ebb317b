// Firmware acceptance: who the local device is (g_local_info, from its own
// flash image) and whether an upgrade image may be installed on it.
#include <algorithm>
#include <cstring>

#include "crypto/dkmgt_vendor_keys_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "firmware/dkmgt_firmware_accept_internal.h"
#include "ptn/dkmgt_ptn_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_trace.h"

namespace L = dkmgt::layout;

extern "C" {
local_info g_local_info;
}

namespace dkmgt {
namespace {

constexpr uint32_t kHwidOption = 4;
constexpr uint32_t kHwidTextDigits = 32;
constexpr uint32_t kUpgradeMagicEnd = L::up::kMagic + L::kMagicSize;

bool name_is(const uint8_t *field, const char *name) {
    return ptn_name_equals(reinterpret_cast<const char *>(field), name);
}

// The first of the first ptn_num custom qv head entries named "factoryInfo",
// or -1.
int64_t factory_info_entry(const uint8_t *cq, uint32_t ptn_num) {
    for (uint32_t i = 0; i < ptn_num; ++i)
        if (name_is(cq + L::cq::entry(i) + L::cq::kEntryName, "factoryInfo")) return i;
    return -1;
}

// Everything localInfoInit will read lies inside the image, so a refusal
// happens before a single field of g_local_info changes.
bool flash_heads_inside(const uint8_t *flash, int32_t len, uint32_t offset) {
    if (!range_inside(offset, L::kQvHeadBytes, uint64_t(len))) {
        DKMGT_TRACE_AS("localInfoInit", "qv head at 0x%08x is not inside the flash image(len=%d)\n",
                       offset, len);
        return false;
    }
    const uint8_t *qv = flash + offset;
    const uint8_t *cq = qv + L::cq::kOffset;
    const uint32_t ptn_num = load_be32(cq + L::cq::kPtnNum);
    if (ptn_num > L::kMaxPtns) {
        DKMGT_TRACE_AS("localInfoInit", "Invalid ptn_num %u in custom qv head(at most %u)\n",
                       ptn_num, L::kMaxPtns);
        return false;
    }
    const uint32_t bl_num = load_be32(qv + L::qv::kBlNum);
    if (bl_num > L::qv::kBlCapacity) {
        DKMGT_TRACE_AS("localInfoInit", "Invalid bl_num %d in qv head(at most %u)\n",
                       int32_t(bl_num), L::qv::kBlCapacity);
        return false;
    }
    // No entry at all is the identity reader's own failure, reported later.
    const int64_t fi = factory_info_entry(cq, ptn_num);
    if (fi >= 0) {
        const uint8_t *e = cq + L::cq::entry(uint32_t(fi));
        const uint32_t base = load_be32(e + L::cq::kEntryBase);
        const uint32_t size = load_be32(e + L::cq::kEntrySize);
        if (!range_inside(base, size, uint64_t(len))) {
            DKMGT_TRACE_AS(
                "localInfoInit",
                "factoryInfo(base=0x%08x,size=0x%08x) is not inside the flash image(len=%d)\n",
                base, size, len);
            return false;
        }
    }
    return true;
}

// Serves MD5 digests, FwIDs and the HwID alike, since all of them are kDigestSize bytes long.
void copy_digest(uint8_t *to, const uint8_t *from) {
    std::memcpy(to, from, L::kDigestSize);
}

// Equality of two 16-byte IDs, byte by byte: plain loads that the sanitizer
// build checks (an inlined memcmp equality escapes it).
bool same_id(const uint8_t *a, const uint8_t *b) {
    // Differences are gathered with OR, so one unequal pair is enough: 0x5A against 0x5B leaves
    // bit 0 set, and no later equal pair can clear it.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < L::kDigestSize; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

bool upgrade_fwid_is_local(const uint8_t *qv_head) {
    return same_id(qv_head + L::qv::kFwid, g_local_info.fwid);
}

// Steps shared by checkFirmware and checkFirmware2; the step messages carry
// the name of the sequence that runs them. The image holds at least its
// upgrade head (512 bytes).
int32_t run_acceptance(const char *seq, uint8_t *up, uint64_t len, const check_options &opt) {
    if (!opt.skip_rsa && checkFirmwareRSA(up, len) != 1) {
        DKMGT_TRACE_AS(seq, "RSA Check failed\n");
        return 0;
    }
    if (!opt.skip_hwid && checkFirmwareHwList(up, len) != 1) {
        DKMGT_TRACE_AS(seq, "Hw ID not support\n");
        return 0;
    }
    const uint16_t vendor_id = load_be16(up + L::up::kVendorId);
    if (vendor_id != g_local_info.vendor_id) {
        DKMGT_TRACE_AS(seq, "firmware vendorId is 0x%08x and our vendorId is 0x%08x\n", vendor_id,
                       g_local_info.vendor_id);
        return 0;
    }
    DKMGT_TRACE_AS(seq, "firmware vendorId check OK\n");
    const uint16_t zone_code = load_be16(up + L::up::kZoneCode);
    if (zone_code != g_local_info.zone_code) {
        DKMGT_TRACE_AS(seq, "firmware zoneCode is 0x%08x and our zoneCode is 0x%08x\n", zone_code,
                       g_local_info.zone_code);
        return 0;
    }
    DKMGT_TRACE_AS(seq, "firmware zoneCode check OK\n");

    uint32_t qv_offset = 0;
    if (!find_upgrade_qv_head(up, len, &qv_offset) ||
        !range_inside(uint64_t(qv_offset) + L::qv::kFwid, L::kDigestSize, len)) {
        DKMGT_TRACE_AS(seq, "Can not find qv head in firmware\n");
        return 0;
    }
    const uint8_t *qv_head = up + qv_offset;

    // Installing the firmware that is already installed is refused.
    if (!opt.skip_fwid && upgrade_fwid_is_local(qv_head)) {
        DKMGT_TRACE_AS(seq, "Check FwID Failed\n");
        return 0;
    }
    if (!opt.skip_fl_bl) {
        const int32_t in_fl = checkFirmwareFL(up, len);
        // A forward list that is not inside the image refuses the image; the
        // backward list is asked only about a readable one without a match.
        if (in_fl != 1 && (in_fl < 0 || checkFirmwareBL(qv_head) != 1)) {
            DKMGT_TRACE_AS(seq, "this firmware do not support forward or backward upgrade\n");
            return 0;
        }
    }
    DKMGT_TRACE_AS(seq, "firmware check finished, ok to upgrade\n");
    return 1;
}

// Reads a whole image file for checkFirmware2, with its messages; the
// messages name the path of the file that failed.
bool read_image(const char *path, HeapBytes *buf, int32_t *size) {
    switch (read_whole_file(path, buf, size)) {
        case WholeFile::ok:
            return true;
        case WholeFile::no_size:
            DKMGT_TRACE_AS("checkFirmware2", "Failed to get file size, file='%s'\n", path);
            return false;
        case WholeFile::no_memory:
            DKMGT_TRACE_AS("checkFirmware2", "Failed to alloc %d bytes memory\n", *size);
            return false;
        case WholeFile::read_failed:
            DKMGT_TRACE_AS("checkFirmware2", "Failed to read file '%s'\n", path);
            return false;
    }
    return false;
}

}  // namespace
}  // namespace dkmgt

using namespace dkmgt;

int32_t getHwID(const uint8_t *flash, uint64_t flash_len) {
    const uint32_t ptn_num = std::min<uint32_t>(g_local_info.ptn_num, L::kMaxPtns);
    const custom_ptn_entry *fi = nullptr;
    for (uint32_t i = 0; i < ptn_num && fi == nullptr; ++i)
        if (ptn_name_equals(g_local_info.ptns[i].name, "factoryInfo")) fi = &g_local_info.ptns[i];
    if (fi == nullptr) {
        DKMGT_TRACE("Failed to find FactoryInfo.\n");
        return -1;
    }
    if (!range_inside(fi->base, fi->size, flash_len)) {
        DKMGT_TRACE(
            "factoryInfo(base=0x%08x,size=0x%08x) is not inside the flash image(len=%llu)\n",
            fi->base, fi->size, static_cast<unsigned long long>(flash_len));
        return -1;
    }
    HeapBytes list_mem(static_cast<uint8_t *>(std::calloc(1, sizeof(fi_option_list))));
    if (!list_mem) {
        DKMGT_TRACE("Failed to alloc %d bytes memory\n", int(sizeof(fi_option_list)));
        return -1;
    }
    auto *list = reinterpret_cast<fi_option_list *>(list_mem.get());
    // A content the parser refuses leaves the list empty; the lookup then fails.
    [[maybe_unused]] const int32_t parsed = fi_build(list, flash + fi->base, int32_t(fi->size));

    uint8_t value[512] = {};
    uint32_t value_size = sizeof value;
    const int32_t got = fi_option_get(list, kHwidOption, &value_size, value);
    if (got != 0) {
        DKMGT_TRACE("Failed to get option %d(ret=%d)\n\n", int(kHwidOption), got);
        return -1;
    }
    // 32 digits make the 16 bytes; a longer text is cut, a shorter one leaves
    // the last bytes 0.
    char text[kHwidTextDigits + 1] = {};
    std::memcpy(text, value, kHwidTextDigits);
    uint8_t hwid[L::kDigestSize] = {};
    if (dkmgt_str_to_hex(hwid, text) != 1) {
        DKMGT_TRACE("Failed to convert HwID from string to uint8_t\n");
        return -1;
    }
    copy_digest(g_local_info.hwid, hwid);
    return 0;
}

int32_t localInfoInit(const uint8_t *flash, int32_t len, uint32_t offset) {
    if (len < int32_t(L::qv::kSize)) {
        DKMGT_TRACE("Failed to alloc %d bytes memory\n", len);
        return -1;
    }
    if (len < int32_t(L::kQvHeadBytes)) {
        DKMGT_TRACE("Failed to alloc %d bytes memory\n", len);
        return -1;
    }
    if (!flash_heads_inside(flash, len, offset)) return -1;

    const uint8_t *qv = flash + offset;
    const uint8_t *cq = qv + L::cq::kOffset;
    local_info &li = g_local_info;
    li.bootloader_base = load_be32(qv + L::qv::slot_base(L::qv::kSlotBootloader));
    li.bootloader_size = load_be32(qv + L::qv::slot_size(L::qv::kSlotBootloader));
    li.qvhead_base = load_be32(qv + L::qv::slot_base(L::qv::kSlotQvHead));
    li.qvhead_size = load_be32(qv + L::qv::slot_size(L::qv::kSlotQvHead));
    li.kernel_base = load_be32(qv + L::qv::slot_base(L::qv::kSlotKernel));
    li.rootfs_base = load_be32(qv + L::qv::slot_base(L::qv::kSlotRootfs));
    li.head_word_0 = load_be32(qv + L::qv::kHeadWord0);
    li.head_word_1 = load_be32(qv + L::qv::kHeadWord1);
    li.rootfs_data_base = load_be32(qv + L::qv::slot_base(L::qv::kSlotRootfsData));
    li.rootfs_data_size = load_be32(qv + L::qv::slot_size(L::qv::kSlotRootfsData));
    li.art_base = load_be32(qv + L::qv::slot_base(L::qv::kSlotArt));
    copy_digest(li.factory_info_md5, qv + L::qv::kFactoryInfoMd5);
    copy_digest(li.head_md5_spare, qv + L::qv::kHeadMd5Spare);
    copy_digest(li.bootloader_md5, qv + L::qv::kBootloaderMd5);
    copy_digest(li.firmware_md5, qv + L::qv::kFirmwareMd5);
    li.vendor_id = load_be16(qv + L::qv::kVendorId);
    li.zone_code = load_be16(qv + L::qv::kZoneCode);
    li.ptn_num = load_be32(cq + L::cq::kPtnNum);
    // Entries beyond ptn_num keep what an earlier call left; md5 is not filled.
    for (uint32_t i = 0; i < li.ptn_num; ++i) {
        const uint8_t *e = cq + L::cq::entry(i);
        custom_ptn_entry &p = li.ptns[i];
        p.attr = load_be32(e + L::cq::kEntryAttr);
        std::memcpy(p.name, e + L::cq::kEntryName, L::kNameSize);
        p.base = load_be32(e + L::cq::kEntryBase);
        p.size = load_be32(e + L::cq::kEntrySize);
    }
    copy_digest(li.fwid, qv + L::qv::kFwid);

    // The HwID and the BL stay as they were when the factory data fail.
    if (getHwID(flash, uint64_t(len)) != 0) {
        DKMGT_TRACE("Failed to init IDs\n");
        return -1;
    }
    li.bl_num = int32_t(load_be32(qv + L::qv::kBlNum));
    for (int32_t i = 0; i < li.bl_num; ++i)
        copy_digest(li.bl_fwids[i], qv + L::qv::kBlFwids + uint32_t(i) * L::kDigestSize);
    return 0;
}

int32_t checkFirmwareRSA(uint8_t *up, uint64_t len) {
    if (len < L::up::kSignature + L::up::kSignatureSize) {
        DKMGT_TRACE("Invalid up.bin bcos len[%d].\n", int(len));
        return 0;
    }
    const uint16_t vendor_id = load_be16(up + L::up::kVendorId);
    const VendorKeys keys = vendor_keys(vendor_id);
    if (keys.count == 0) {
        DKMGT_TRACE("RSA Vendor ID check failed[%u][%u][%u]\n", vendor_id,
                    load_be16(up + L::up::kHeadSize), load_be16(up + L::up::kZoneCode));
        return 0;
    }
    // The signature covers the image with its own signature field zeroed; the
    // field stays zero afterwards.
    uint8_t signature[L::up::kSignatureSize];
    std::memcpy(signature, up + L::up::kSignature, sizeof signature);
    std::memset(up + L::up::kSignature, 0, sizeof signature);
    uint8_t digest[L::kDigestSize];
    md5_digest(up, len, digest);

    // Keys are tried in the order they were installed; one that verifies is enough.
    for (size_t i = 0; i < keys.count; ++i) {
        if (rsaVerifySignByBase64EncodePublicKeyBlob(keys.texts[i], std::strlen(keys.texts[i]),
                                                     digest, sizeof digest, signature,
                                                     sizeof signature) != 0) {
            DKMGT_TRACE("firmware RSA signiture check OK\n");
            return 1;
        }
    }
    DKMGT_TRACE("RSA sign check failed\n");
    return 0;
}

int32_t checkFirmwareHwList(const uint8_t *up, uint64_t len) {
    const uint32_t hwid_num = len < L::up::kHwids ? 0 : load_be16(up + L::up::kHwidNum);
    if (len < L::up::kHwids ||
        !range_inside(L::up::kHwids, uint64_t(hwid_num) * L::kDigestSize, len)) {
        DKMGT_TRACE("HwID list(hwid_num=%u) is not inside the image(len=%llu)\n", hwid_num,
                    static_cast<unsigned long long>(len));
        return -1;
    }
    for (uint32_t i = 0; i < hwid_num; ++i) {
        if (same_id(up + L::up::kHwids + i * L::kDigestSize, g_local_info.hwid)) {
            DKMGT_TRACE("firmware support my HwID\n");
            return 1;
        }
    }
    DKMGT_TRACE("firmware not support my HwID\n");
    return 0;
}

int32_t checkFirmwareFL(const uint8_t *up, uint64_t len) {
    if (len < L::up::kHwids) {
        DKMGT_TRACE("FL is not inside the image(len=%llu)\n", static_cast<unsigned long long>(len));
        return -1;
    }
    const uint32_t hwid_num = load_be16(up + L::up::kHwidNum);
    const uint32_t fl_num = load_be16(up + L::up::kFlNum);
    if (fl_num > L::up::kFlBitmapBits) {
        DKMGT_TRACE("Invalid fl_num %u(at most %u)\n", fl_num, L::up::kFlBitmapBits);
        return -1;
    }
    const uint64_t fl = L::up::kHwids + uint64_t(hwid_num) * L::kDigestSize;
    if (!range_inside(fl, uint64_t(fl_num) * L::kDigestSize, len)) {
        DKMGT_TRACE("FL(hwid_num=%u,fl_num=%u) is not inside the image(len=%llu)\n", hwid_num,
                    fl_num, static_cast<unsigned long long>(len));
        return -1;
    }
    for (uint32_t i = 0; i < fl_num; ++i) {
        const bool enabled = (up[L::up::kFlBitmap + i / 8] >> (7 - i % 8)) & 1;
        if (enabled && same_id(up + fl + uint64_t(i) * L::kDigestSize, g_local_info.fwid)) {
            DKMGT_TRACE("My FwID is in firmware's FL\n");
            return 1;
        }
    }
    DKMGT_TRACE("My FwID is not in firmware's FL\n");
    return 0;
}

int32_t checkFirmwareBL(const uint8_t *qv_head) {
    // The record holds 19 entries, whatever a host may have stored in bl_num.
    const uint32_t bl_num = std::min<uint32_t>(uint32_t(g_local_info.bl_num), L::qv::kBlCapacity);
    for (uint32_t i = 0; i < bl_num; ++i) {
        if (same_id(g_local_info.bl_fwids[i], qv_head + L::qv::kFwid)) {
            DKMGT_TRACE("FwID of firmware is in my BL\n");
            return 1;
        }
    }
    DKMGT_TRACE("FwID of firmware is not in my BL\n");
    return 0;
}

int32_t checkFirmware(uint8_t *up, int32_t len, check_options options) {
    if (up == nullptr || len < int32_t(kUpgradeMagicEnd) ||
        std::memcmp(up + L::up::kMagic, upgradeHeaderMagicNumber, L::kMagicSize) != 0) {
        DKMGT_TRACE("can't find UPGRADE HEAD\n");
        return 0;
    }
    if (options.skip_all) return 1;
    if (len < int32_t(L::up::kSize)) {
        DKMGT_TRACE("Invalid up.bin bcos len[%d].\n", len);
        return 0;
    }
    return run_acceptance("checkFirmware", up, uint64_t(len), options);
}

extern "C" {

DKMGT_API int32_t checkFirmware2(const char *up_path, const char *flash_path, uint32_t offset) {
    if (up_path == nullptr || flash_path == nullptr) {
        DKMGT_TRACE("Invalid params, %u,%p,%p.\n", offset, static_cast<const void *>(flash_path),
                    static_cast<const void *>(up_path));
        return 0;
    }
    HeapBytes flash;
    int32_t flash_size = 0;
    if (!read_image(flash_path, &flash, &flash_size)) return 0;
    DKMGT_TRACE("flash.bin buf  = %p\n", static_cast<void *>(flash.get()));
    DKMGT_TRACE("flash.bin size = %d (0x%08x)\n", flash_size, uint32_t(flash_size));

    // An identity that could not be read is not judged against: the record
    // would still describe whatever device an earlier call read.
    if (localInfoInit(flash.get(), flash_size, offset) != 0) {
        DKMGT_TRACE("Failed to read the local identity from '%s', firmware not checked\n",
                    flash_path);
        return 0;
    }

    HeapBytes up;
    int32_t up_size = 0;
    if (!read_image(up_path, &up, &up_size)) return 0;
    DKMGT_TRACE("up.bin buf  = %p\n", static_cast<void *>(up.get()));
    DKMGT_TRACE("up.bin size = %d (0x%08x)\n", up_size, uint32_t(up_size));
    if (up_size < int32_t(L::up::kSize)) {
        DKMGT_TRACE("Invalid up.bin bcos len[%d].\n", up_size);
        return 0;
    }
    return run_acceptance("checkFirmware2", up.get(), uint64_t(up_size), check_options{});
}

}  // extern "C"
