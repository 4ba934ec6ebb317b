// Firmware acceptance: who the local device is (a local_info from its own
// flash image) and whether an upgrade image may be installed on it.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crypto/dkmgt_crypto_internal.h"
#include "crypto/dkmgt_vendor_keys_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/heads.h"
#include "judge/accept_internal.h"
#include "ptn/dkmgt_ptn_internal.h"

#define DKMGT_UNIT ::dkmgt::accept::judge_unit()
#include "dkmgt_catalog.h"
#include "dkmgt_text.h"
#include "dkmgt_trace.h"

namespace L = dkmgt::layout;
namespace H = dkmgt::heads;

// g_local_info lives with the format's other globals
// (src/legacy/globals.cpp); these lines keep the numbering
// below.

// A check's line, kept for the verdict's row when one is being filled.
#define SAY(row, fmt, ...) \
    ::dkmgt::accept::say(__func__, __LINE__, row, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SAY_AS(func, row, fmt, ...) \
    ::dkmgt::accept::say(func, __LINE__, row, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace dkmgt {
namespace {

constexpr uint32_t kHwidOption = 4;
constexpr uint32_t kHwidTextDigits = 32;
constexpr int kNoRow = -1;

// The verdict being filled is the printer's: accept::filling().

// The first of the first ptn_num custom qv head entries named "factoryInfo",
// or -1.
int64_t factory_info_entry(const H::CustomQvHead &cq, uint32_t ptn_num) {
    for (uint32_t i = 0; i < ptn_num; ++i)
        if (ptn_name_equals(cq.entry(i).name(), "factoryInfo")) return i;
    return -1;
}

// Everything localInfoInit will read lies inside the image, so a refusal
// happens before a single field of the identity changes. qv: the heads, when
// they lie inside the len bytes of the image.
bool flash_heads_inside(const uint8_t *qv, int64_t len, uint32_t offset) {
    if (qv == nullptr) {
        // Heads outside a flash of 4 GiB and more cannot be: its length fits here.
        DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_QV_NOT_IN_FLASH,
                      offset, int32_t(len));
        return false;
    }
    const H::QvHeads heads = H::QvHeads::of(qv);
    const uint32_t ptn_num = heads.custom().ptn_num();
    if (ptn_num > L::kMaxPtns) {
        DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_LOCAL_PTN_NUM,
                      ptn_num, L::kMaxPtns);
        return false;
    }
    const uint32_t bl_num = heads.qv().bl_num();
    if (bl_num > L::qv::kBlCapacity) {
        DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_LOCAL_BL_NUM,
                      int32_t(bl_num), L::qv::kBlCapacity);
        return false;
    }
    // No entry at all is the identity reader's own failure, reported later.
    const int64_t fi = factory_info_entry(heads.custom(), ptn_num);
    if (fi >= 0) {
        const H::CqEntry e = heads.custom().entry(uint32_t(fi));
        if (!range_inside(e.base(), e.size(), uint64_t(len))) {
            if (len <= INT32_MAX)
                DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY,
                              DKMGT_MSG_FACTORY_INFO_OUTSIDE, e.base(), e.size(), int32_t(len));
            else
                DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY,
                              DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL, e.base(), e.size(),
                              static_cast<unsigned long long>(len));
            return false;
        }
    }
    return true;
}

void copy_digest(uint8_t *to, const uint8_t *from) {
    std::memcpy(to, from, L::kDigestSize);
}

// Equality of two 16-byte IDs, byte by byte: plain loads that the sanitizer
// build checks (an inlined memcmp equality escapes it).
bool same_id(const uint8_t *a, const uint8_t *b) {
    uint8_t diff = 0;
    for (uint32_t i = 0; i < L::kDigestSize; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The identity fields of the heads (all but the HwID and the BL).
void copy_identity(const uint8_t *heads, local_info &li) {
    // li is g_local_info for the 1.0 calls, a record of the caller's own otherwise.
    const H::QvHead qv = H::QvHeads::of(heads).qv();
    const H::CustomQvHead cq = H::QvHeads::of(heads).custom();
    li.bootloader_base = qv.slot_base(L::qv::kSlotBootloader);
    li.bootloader_size = qv.slot_size(L::qv::kSlotBootloader);
    li.qvhead_base = qv.slot_base(L::qv::kSlotQvHead);
    li.qvhead_size = qv.slot_size(L::qv::kSlotQvHead);
    li.kernel_base = qv.slot_base(L::qv::kSlotKernel);
    li.rootfs_base = qv.slot_base(L::qv::kSlotRootfs);
    li.head_word_0 = qv.head_word(0);
    li.head_word_1 = qv.head_word(1);
    li.rootfs_data_base = qv.slot_base(L::qv::kSlotRootfsData);
    li.rootfs_data_size = qv.slot_size(L::qv::kSlotRootfsData);
    li.art_base = qv.slot_base(L::qv::kSlotArt);
    copy_digest(li.factory_info_md5, qv.field(L::qv::kFactoryInfoMd5));
    copy_digest(li.head_md5_spare, qv.field(L::qv::kHeadMd5Spare));
    copy_digest(li.bootloader_md5, qv.field(L::qv::kBootloaderMd5));
    copy_digest(li.firmware_md5, qv.field(L::qv::kFirmwareMd5));
    li.vendor_id = qv.vendor_id();
    li.zone_code = qv.zone_code();
    li.ptn_num = cq.ptn_num();
    // Entries beyond ptn_num keep what an earlier call left; md5 is not filled.
    for (uint32_t i = 0; i < li.ptn_num; ++i) {
        const H::CqEntry e = cq.entry(i);
        custom_ptn_entry &p = li.ptns[i];
        p.attr = e.attr();
        std::memcpy(p.name, e.name(), L::kNameSize);
        p.base = e.base();
        p.size = e.size();
    }
    copy_digest(li.fwid, qv.fwid());
}

// The HwID of a factoryInfo content, under getHwID's name.
int32_t hwid_from_content(const uint8_t *content, uint32_t size, local_info &li) {
    HeapBytes list_mem(static_cast<uint8_t *>(std::calloc(1, sizeof(fi_option_list))));
    if (!list_mem) {
        DKMGT_FAIL_AS("getHwID", DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY,
                      int(sizeof(fi_option_list)));
        return -1;
    }
    auto *list = reinterpret_cast<fi_option_list *>(list_mem.get());
    // A content the parser refuses leaves the list empty; the lookup then fails.
    [[maybe_unused]] const int32_t parsed = fi_build(list, content, int32_t(size));

    uint8_t value[512] = {};
    uint32_t value_size = sizeof value;
    const int32_t got = fi_option_get(list, kHwidOption, &value_size, value);
    if (got != 0) {
        DKMGT_FAIL_AS("getHwID", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_NO_HWID_OPTION,
                      int(kHwidOption), got);
        return -1;
    }
    // 32 digits make the 16 bytes; a longer text is cut, a shorter one leaves
    // the last bytes 0.
    char text[kHwidTextDigits + 1] = {};
    std::memcpy(text, value, kHwidTextDigits);
    uint8_t hwid[L::kDigestSize] = {};
    if (dkmgt_str_to_hex(hwid, text) != 1) {
        DKMGT_FAIL_AS("getHwID", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_HWID_TEXT);
        return -1;
    }
    copy_digest(li.hwid, hwid);
    return 0;
}

// The factoryInfo entry of li, under getHwID's name; null when none.
const custom_ptn_entry *local_factory_info(const local_info &li) {
    const uint32_t ptn_num = std::min<uint32_t>(li.ptn_num, L::kMaxPtns);
    for (uint32_t i = 0; i < ptn_num; ++i)
        if (ptn_name_equals(li.ptns[i].name, "factoryInfo")) return &li.ptns[i];
    DKMGT_FAIL_AS("getHwID", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_NO_FACTORY_INFO);
    return nullptr;
}

struct MemoryFlash {
    const uint8_t *flash;
    uint64_t len;
};

const uint8_t *read_in_memory(void *ctx, uint32_t base, uint32_t size) {
    const auto *m = static_cast<const MemoryFlash *>(ctx);
    return range_inside(base, size, m->len) ? m->flash + base : nullptr;
}

void row_done(dkmgt_verdict *v, int row, int32_t status, int32_t reason) {
    if (v == nullptr) return;
    v->checks[row].status = status;
    v->checks[row].reason = status == DKMGT_CHECK_FAILED ? reason : DKMGT_OK;
}

// The signature of an image whose digest is known (digest null: head holds
// the whole image, and the digest is taken there with the field zeroed).
int32_t rsa_check(uint8_t *up, uint64_t len, const uint8_t *known_digest) {
    constexpr const char *kName = "checkFirmwareRSA";
    constexpr int kRow = DKMGT_CHECK_SIGNATURE;
    const H::UpgradeHead head = H::UpgradeHead::of(up, len);
    const uint16_t vendor_id = head.vendor_id();
    const VendorKeys keys = vendor_keys(vendor_id);
    if (keys.count == 0) {
        reason_set(DKMGT_REASON_NO_VENDOR_KEY);
        NAY_AS(kName, kRow, DKMGT_MSG_RSA_VENDOR, vendor_id, head.head_size(), head.zone_code());
        return 0;
    }
    // The signature covers the image with its own signature field zeroed; the
    // field stays zero afterwards.
    uint8_t signature[L::up::kSignatureSize];
    std::memcpy(signature, head.signature(), sizeof signature);
    uint8_t digest[L::kDigestSize];
    if (known_digest != nullptr) {
        std::memcpy(digest, known_digest, sizeof digest);
    } else {
        std::memset(up + L::up::kSignature, 0, sizeof signature);
        md5_digest(up, len, digest);
    }
    // Keys are tried in the order they were installed; one that verifies is enough.
    for (size_t i = 0; i < keys.count; ++i) {
        // The internal verifier: a key that does not verify leaves no reason behind.
        if (rsa_verify(keys.texts[i], std::strlen(keys.texts[i]), digest, sizeof digest, signature,
                       sizeof signature) == VerifyStatus::kValid) {
            SAY_AS(kName, kRow, DKMGT_MSG_RSA_OK);
            return 1;
        }
    }
    // No signer leaves the field all zeros: that image was never signed.
    const bool unsigned_image =
        std::all_of(signature, signature + sizeof signature, [](uint8_t b) { return b == 0; });
    reason_set(unsigned_image ? DKMGT_REASON_UNSIGNED : DKMGT_REASON_BAD_SIGNATURE);
    NAY_AS(kName, kRow, DKMGT_MSG_RSA_SIGN);
    return 0;
}

// Steps 1 and 2: signature and HwID list; false when one refused.
bool signature_and_hwid(const char *seq, const accept::UpView &up, const check_options &opt,
                        dkmgt_verdict *v, const local_info &li) {
    if (opt.skip_rsa) {
        row_done(v, DKMGT_CHECK_SIGNATURE, DKMGT_CHECK_SKIPPED, DKMGT_OK);
    } else if (rsa_check(up.head, up.len, up.digest) != 1) {
        reason_set(DKMGT_REASON_BAD_SIGNATURE);
        row_done(v, DKMGT_CHECK_SIGNATURE, DKMGT_CHECK_FAILED, reason_get());
        NAY_AS(seq, DKMGT_CHECK_SIGNATURE, DKMGT_MSG_RSA_CHECK);
        return false;
    } else {
        row_done(v, DKMGT_CHECK_SIGNATURE, DKMGT_CHECK_PASSED, DKMGT_OK);
    }
    if (opt.skip_hwid) {
        row_done(v, DKMGT_CHECK_HWID, DKMGT_CHECK_SKIPPED, DKMGT_OK);
    } else if (checkFirmwareHwList(li, up.head, up.len) != 1) {
        row_done(v, DKMGT_CHECK_HWID, DKMGT_CHECK_FAILED, reason_get());
        NAY_AS(seq, DKMGT_CHECK_HWID, DKMGT_MSG_HWID_CHECK);
        return false;
    } else {
        row_done(v, DKMGT_CHECK_HWID, DKMGT_CHECK_PASSED, DKMGT_OK);
    }
    return true;
}

// Steps 3 and 4: vendor ID and zone code, never skipped.
bool vendor_and_zone(const char *seq, const H::UpgradeHead &up, dkmgt_verdict *v,
                     const local_info &li) {
    if (up.vendor_id() != li.vendor_id) {
        reason_set(DKMGT_REASON_VENDOR_MISMATCH);
        row_done(v, DKMGT_CHECK_VENDOR, DKMGT_CHECK_FAILED, DKMGT_REASON_VENDOR_MISMATCH);
        NAY_AS(seq, DKMGT_CHECK_VENDOR, DKMGT_MSG_VENDOR, up.vendor_id(), li.vendor_id);
        return false;
    }
    row_done(v, DKMGT_CHECK_VENDOR, DKMGT_CHECK_PASSED, DKMGT_OK);
    SAY_AS(seq, DKMGT_CHECK_VENDOR, DKMGT_MSG_VENDOR_OK);
    const uint16_t zone_code = up.zone_code();
    if (zone_code != li.zone_code) {
        reason_set(DKMGT_REASON_ZONE_MISMATCH);
        row_done(v, DKMGT_CHECK_ZONE, DKMGT_CHECK_FAILED, DKMGT_REASON_ZONE_MISMATCH);
        NAY_AS(seq, DKMGT_CHECK_ZONE, DKMGT_MSG_ZONE, zone_code, li.zone_code);
        return false;
    }
    row_done(v, DKMGT_CHECK_ZONE, DKMGT_CHECK_PASSED, DKMGT_OK);
    SAY_AS(seq, DKMGT_CHECK_ZONE, DKMGT_MSG_ZONE_OK);
    return true;
}

// Steps 6 and 7: the FwID and the FL/BL rule.
bool fwid_and_lists(const char *seq, const accept::UpView &up, const check_options &opt,
                    dkmgt_verdict *v, const local_info &li) {
    // Installing the firmware that is already installed is refused.
    if (opt.skip_fwid) {
        row_done(v, DKMGT_CHECK_FWID, DKMGT_CHECK_SKIPPED, DKMGT_OK);
    } else if (same_id(H::QvHead::of(up.qv_head).fwid(), li.fwid)) {
        reason_set(DKMGT_REASON_SAME_FWID);
        row_done(v, DKMGT_CHECK_FWID, DKMGT_CHECK_FAILED, DKMGT_REASON_SAME_FWID);
        NAY_AS(seq, DKMGT_CHECK_FWID, DKMGT_MSG_SAME_FWID);
        return false;
    } else {
        row_done(v, DKMGT_CHECK_FWID, DKMGT_CHECK_PASSED, DKMGT_OK);
    }
    if (opt.skip_fl_bl) {
        row_done(v, DKMGT_CHECK_FL_BL, DKMGT_CHECK_SKIPPED, DKMGT_OK);
        return true;
    }
    const int32_t in_fl = checkFirmwareFL(li, up.head, up.len);
    // A forward list that is not inside the image refuses the image; the
    // backward list is asked only about a readable one without a match.
    if (in_fl != 1 && (in_fl < 0 || checkFirmwareBL(li, up.qv_head) != 1)) {
        reason_set(DKMGT_REASON_NO_UPGRADE_PATH);
        row_done(v, DKMGT_CHECK_FL_BL, DKMGT_CHECK_FAILED, reason_get());
        NAY_AS(seq, DKMGT_CHECK_FL_BL, DKMGT_MSG_NO_UPGRADE_PATH);
        return false;
    }
    row_done(v, DKMGT_CHECK_FL_BL, DKMGT_CHECK_PASSED, DKMGT_OK);
    return true;
}

}  // namespace

namespace accept {

bool read_image_file(const char *func, const char *path, HeapBytes *buf, int32_t *size) {
    switch (read_whole_file(path, buf, size)) {
        case WholeFile::ok:
            return true;
        case WholeFile::no_size:
            DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FILE_SIZE_OF, path);
            return false;
        case WholeFile::no_memory:
            DKMGT_FAIL_AS(func, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY, *size);
            return false;
        case WholeFile::read_failed:
            DKMGT_FAIL_AS(func, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, path);
            return false;
    }
    return false;
}

void set_verdict(dkmgt_verdict *v) {
    filling() = v;
}

// Both kinds of line go through one printer; a refusal's is also the call's
// message.
void say(const char *func, int line, int row, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    say_line(filling(), DKMGT_UNIT, func, line, row, false, fmt, ap);
    va_end(ap);
}

void say_refusal(const char *func, int line, int row, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    say_line(filling(), DKMGT_UNIT, func, line, row, true, fmt, ap);
    va_end(ap);
}

int32_t signature_check(uint8_t *head, uint64_t len, const uint8_t digest[16]) {
    return rsa_check(head, len, digest);
}

const uint8_t *image_qv_head(const uint8_t *up, uint64_t len) {
    uint32_t qv_offset = 0;
    if (!find_upgrade_qv_head(up, len, &qv_offset)) return nullptr;
    return H::QvHead::at(up, len, qv_offset, H::QvHead::kIdentityExtent).data();
}

int32_t run_acceptance(const char *seq, const UpView &up, const check_options &opt,
                       dkmgt_verdict *v, const local_info &li) {
    set_verdict(v);
    int32_t result = 0;
    if (signature_and_hwid(seq, up, opt, v, li) &&
        vendor_and_zone(seq, H::UpgradeHead::of(up.head, up.len), v, li)) {
        if (up.qv_head == nullptr) {
            // No row: the image is refused before its FwID is compared.
            reason_set(DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
            NAY_AS(seq, kNoRow, DKMGT_MSG_NO_QV_HEAD_IN_IMAGE);
        } else if (fwid_and_lists(seq, up, opt, v, li)) {
            SAY_AS(seq, kNoRow, DKMGT_MSG_CHECK_FINISHED);
            result = 1;
        }
    }
    set_verdict(nullptr);
    return result;
}

int32_t local_info_init(const uint8_t *heads, int64_t len, uint32_t offset, FactoryRead read,
                        void *ctx, local_info &li) {
    if (len < int64_t(L::qv::kSize) || len < int64_t(L::kQvHeadBytes)) {
        DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_ALLOC_MEMORY,
                      int32_t(len));
        return -1;
    }
    if (!flash_heads_inside(heads, len, offset)) return -1;
    copy_identity(heads, li);

    // The HwID and the BL stay as they were when the factory data fail.
    const custom_ptn_entry *fi = local_factory_info(li);
    int32_t got = -1;
    if (fi != nullptr) {
        const uint8_t *content = read(ctx, fi->base, fi->size);
        if (content == nullptr) {
            DKMGT_FAIL_AS("getHwID", DKMGT_REASON_NO_LOCAL_IDENTITY,
                          DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL, fi->base, fi->size,
                          static_cast<unsigned long long>(len));
        } else {
            got = hwid_from_content(content, fi->size, li);
        }
    }
    if (got != 0) {
        DKMGT_FAIL_AS("localInfoInit", DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_INIT_IDS);
        return -1;
    }
    const H::QvHead qv = H::QvHeads::of(heads).qv();
    // Entries past bl_num keep what an earlier call left in the record.
    li.bl_num = int32_t(qv.bl_num());
    for (int32_t i = 0; i < li.bl_num; ++i) copy_digest(li.bl_fwids[i], qv.bl_fwid(uint32_t(i)));
    return 0;
}

}  // namespace accept
}  // namespace dkmgt

using namespace dkmgt;

int32_t getHwID(local_info &li, const uint8_t *flash, uint64_t flash_len) {
    const custom_ptn_entry *fi = local_factory_info(li);
    if (fi == nullptr) return -1;
    if (!range_inside(fi->base, fi->size, flash_len)) {
        DKMGT_FAIL(DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL, fi->base,
                   fi->size, static_cast<unsigned long long>(flash_len));
        return -1;
    }
    return hwid_from_content(flash + fi->base, fi->size, li);
}

int32_t localInfoInit(const uint8_t *flash, int32_t len, uint32_t offset) {
    MemoryFlash mem{flash, len > 0 ? uint64_t(len) : 0};
    const H::QvHeads heads = H::QvHeads::at(flash, mem.len, offset);
    return accept::local_info_init(heads.data(), len, offset, read_in_memory, &mem, g_local_info);
}

int32_t checkFirmwareRSA(uint8_t *up, uint64_t len) {
    if (!H::UpgradeHead::at(up, len, H::UpgradeHead::kSignatureExtent)) {
        reason_set(DKMGT_REASON_SIGNATURE_NOT_CHECKED);
        NAY(DKMGT_CHECK_SIGNATURE, DKMGT_MSG_UPGRADE_TOO_SHORT, int(len));
        return 0;
    }
    return rsa_check(up, len, nullptr);
}

int32_t checkFirmwareHwList(const local_info &li, const uint8_t *up, uint64_t len) {
    const H::UpgradeHead head = H::UpgradeHead::at(up, len, H::UpgradeHead::kFieldsExtent);
    const uint32_t hwid_num = head ? head.hwid_num() : 0;
    if (!head || !head.hwids_inside()) {
        reason_set(DKMGT_REASON_HWID_LIST_OUTSIDE_IMAGE);
        NAY(DKMGT_CHECK_HWID, DKMGT_MSG_HWID_OUTSIDE, hwid_num,
            static_cast<unsigned long long>(len));
        return -1;
    }
    for (uint32_t i = 0; i < hwid_num; ++i) {
        if (same_id(head.hwid(i), li.hwid)) {
            SAY(DKMGT_CHECK_HWID, DKMGT_MSG_HWID_OK);
            return 1;
        }
    }
    reason_set(DKMGT_REASON_HWID_NOT_LISTED);
    NAY(DKMGT_CHECK_HWID, DKMGT_MSG_HWID_NOT_LISTED);
    return 0;
}

int32_t checkFirmwareFL(const local_info &li, const uint8_t *up, uint64_t len) {
    const H::UpgradeHead head = H::UpgradeHead::at(up, len, H::UpgradeHead::kFieldsExtent);
    if (!head) {
        reason_set(DKMGT_REASON_FL_OUTSIDE_IMAGE);
        DKMGT_FAULT(DKMGT_MSG_FL_OUTSIDE_SHORT, static_cast<unsigned long long>(len));
        return -1;
    }
    const uint32_t hwid_num = head.hwid_num();
    const uint32_t fl_num = head.fl_num();
    if (fl_num > L::up::kFlBitmapBits) {
        reason_set(DKMGT_REASON_FL_OUTSIDE_IMAGE);
        DKMGT_FAULT(DKMGT_MSG_FL_TOO_LONG, fl_num, L::up::kFlBitmapBits);
        return -1;
    }
    if (!head.fl_inside()) {
        reason_set(DKMGT_REASON_FL_OUTSIDE_IMAGE);
        DKMGT_FAULT(DKMGT_MSG_FL_OUTSIDE, hwid_num, fl_num, static_cast<unsigned long long>(len));
        return -1;
    }
    for (uint32_t i = 0; i < fl_num; ++i) {
        if (head.fl_enabled(i) && same_id(head.fl_fwid(i), li.fwid)) {
            SAY(DKMGT_CHECK_FL_BL, DKMGT_MSG_FL_OK);
            return 1;
        }
    }
    DKMGT_TRACE(DKMGT_MSG_FL_NO);
    return 0;
}

int32_t checkFirmwareBL(const local_info &li, const uint8_t *qv_head) {
    // The record holds 19 entries, whatever a host may have stored in bl_num.
    const uint32_t bl_num = std::min<uint32_t>(uint32_t(li.bl_num), L::qv::kBlCapacity);
    for (uint32_t i = 0; i < bl_num; ++i) {
        if (same_id(li.bl_fwids[i], H::QvHead::of(qv_head).fwid())) {
            SAY(DKMGT_CHECK_FL_BL, DKMGT_MSG_BL_OK);
            return 1;
        }
    }
    DKMGT_TRACE(DKMGT_MSG_BL_NO);
    return 0;
}

int32_t checkFirmware(uint8_t *up, int32_t len, check_options options) {
    const H::UpgradeHead head =
        H::UpgradeHead::at(up, uint64_t(std::max(len, 0)), H::UpgradeHead::kMagicExtent);
    if (up == nullptr || !head || !head.has_magic()) {
        DKMGT_FAIL(DKMGT_REASON_NO_UPGRADE_HEAD, DKMGT_MSG_NO_UPGRADE_HEAD);
        return 0;
    }
    if (options.skip_all) return 1;
    if (len < int32_t(L::up::kSize)) {
        DKMGT_FAIL(DKMGT_REASON_UPGRADE_TOO_SHORT, DKMGT_MSG_UPGRADE_TOO_SHORT, len);
        return 0;
    }
    accept::UpView view;
    view.head = up;
    view.len = uint64_t(len);
    view.qv_head = accept::image_qv_head(up, uint64_t(len));
    return accept::run_acceptance("checkFirmware", view, options, nullptr, g_local_info);
}

extern "C" {

DKMGT_API int32_t checkFirmware2(const char *up_path, const char *flash_path, uint32_t offset) {
    DKMGT_API_CALL();
    if (up_path == nullptr || flash_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS_OFFSET_2PATHS, offset,
                   static_cast<const void *>(flash_path), static_cast<const void *>(up_path));
        return 0;
    }
    HeapBytes flash;
    int32_t flash_size = 0;
    if (!accept::read_image_file(__func__, flash_path, &flash, &flash_size)) return 0;
    DKMGT_TRACE(DKMGT_MSG_FLASH_BUF, static_cast<void *>(flash.get()));
    DKMGT_TRACE(DKMGT_MSG_FLASH_SIZE, flash_size, uint32_t(flash_size));

    // An identity that could not be read is not judged against: the record
    // would still describe whatever device an earlier call read.
    if (localInfoInit(flash.get(), flash_size, offset) != 0) {
        DKMGT_FAIL(DKMGT_REASON_NO_LOCAL_IDENTITY, DKMGT_MSG_NO_LOCAL_IDENTITY, flash_path);
        reason_set(DKMGT_REASON_NO_LOCAL_IDENTITY, true);
        return 0;
    }

    HeapBytes up;
    int32_t up_size = 0;
    if (!accept::read_image_file(__func__, up_path, &up, &up_size)) return 0;
    DKMGT_TRACE(DKMGT_MSG_UP_BUF, static_cast<void *>(up.get()));
    DKMGT_TRACE(DKMGT_MSG_UP_SIZE, up_size, uint32_t(up_size));
    if (up_size < int32_t(L::up::kSize)) {
        DKMGT_FAIL(DKMGT_REASON_UPGRADE_TOO_SHORT, DKMGT_MSG_UPGRADE_TOO_SHORT, up_size);
        return 0;
    }
    accept::UpView view;
    view.head = up.get();
    view.len = uint64_t(up_size);
    view.qv_head = accept::image_qv_head(up.get(), uint64_t(up_size));
    return accept::run_acceptance("checkFirmware2", view, check_options{}, nullptr, g_local_info);
}

}  // extern "C"
