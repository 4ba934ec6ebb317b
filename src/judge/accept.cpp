// Firmware acceptance as values: who the local device is (a local_info from
// its own flash image) and whether an upgrade image may be installed on it.
// Nothing here prints or sets a reason; the callers tell the lines.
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

#define DKMGT_UNIT "judge/accept.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt::accept {
namespace {

namespace L = layout;
namespace H = heads;

constexpr uint32_t kHwidOption = 4;
constexpr uint32_t kHwidTextDigits = 32;

// The line kinds, as the callers print them: a plain line, one a verdict
// keeps, a refusal (kept, the call's message) and a failure (the call's
// message, not kept).
constexpr bool kMessage = true, kPlain = false;
constexpr bool kKept = true, kNotKept = false;

// The first of the first ptn_num custom qv head entries named "factoryInfo",
// or -1.
int64_t factory_info_entry(const H::CustomQvHead &cq, uint32_t ptn_num) {
    for (uint32_t i = 0; i < ptn_num; ++i)
        if (ptn_name_equals(cq.entry(i).name(), "factoryInfo")) return i;
    return -1;
}

// A refusal of the identity: the call's message and reason.
#define NO_IDENTITY(out, step, fmt, ...)                                              \
    (out).add(Step::step, kNoRow, DKMGT_REASON_NO_LOCAL_IDENTITY, kMessage, kNotKept, \
              fmt __VA_OPT__(, ) __VA_ARGS__)

// Everything the identity reader will read lies inside the image, so a
// refusal happens before a single field of the identity changes. qv: the
// heads, when they lie inside the len bytes of the image.
bool flash_heads_inside(const uint8_t *qv, int64_t len, uint32_t offset, Outcome &out) {
    if (qv == nullptr) {
        // Heads outside a flash of 4 GiB and more cannot be: its length fits here.
        NO_IDENTITY(out, heads_outside, DKMGT_MSG_QV_NOT_IN_FLASH, offset, int32_t(len));
        return false;
    }
    const H::QvHeads heads = H::QvHeads::of(qv);
    const uint32_t ptn_num = heads.custom().ptn_num();
    if (ptn_num > L::kMaxPtns) {
        NO_IDENTITY(out, ptn_num_too_big, DKMGT_MSG_LOCAL_PTN_NUM, ptn_num, L::kMaxPtns);
        return false;
    }
    const uint32_t bl_num = heads.qv().bl_num();
    if (bl_num > L::qv::kBlCapacity) {
        NO_IDENTITY(out, bl_num_too_big, DKMGT_MSG_LOCAL_BL_NUM, int32_t(bl_num),
                    L::qv::kBlCapacity);
        return false;
    }
    // No entry at all is the HwID reader's own failure, reported later.
    const int64_t fi = factory_info_entry(heads.custom(), ptn_num);
    if (fi >= 0) {
        const H::CqEntry e = heads.custom().entry(uint32_t(fi));
        if (!range_inside(e.base(), e.size(), uint64_t(len))) {
            if (len <= INT32_MAX)
                NO_IDENTITY(out, factory_info_outside, DKMGT_MSG_FACTORY_INFO_OUTSIDE, e.base(),
                            e.size(), int32_t(len));
            else
                NO_IDENTITY(out, factory_info_outside_ll, DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL,
                            e.base(), e.size(), static_cast<unsigned long long>(len));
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

// Steps 1 and 2: signature and HwID list; false when one refused.
bool signature_and_hwid(const UpView &up, const check_options &opt, const local_info &li,
                        Outcome &out) {
    if (opt.skip_rsa) {
        out.row_done(DKMGT_CHECK_SIGNATURE, DKMGT_CHECK_SKIPPED);
    } else if (signature(up.head, up.len, up.digest, out) != 1) {
        out.add(Step::signature_refused, DKMGT_CHECK_SIGNATURE, DKMGT_REASON_BAD_SIGNATURE,
                kMessage, kKept, DKMGT_MSG_RSA_CHECK);
        out.row_done(DKMGT_CHECK_SIGNATURE, DKMGT_CHECK_FAILED);
        return false;
    } else {
        out.row_done(DKMGT_CHECK_SIGNATURE, DKMGT_CHECK_PASSED);
    }
    if (opt.skip_hwid) {
        out.row_done(DKMGT_CHECK_HWID, DKMGT_CHECK_SKIPPED);
    } else if (hwid_list(li, up.head, up.len, out) != 1) {
        out.row_done(DKMGT_CHECK_HWID, DKMGT_CHECK_FAILED);
        out.add(Step::hwid_refused, DKMGT_CHECK_HWID, DKMGT_OK, kMessage, kKept,
                DKMGT_MSG_HWID_CHECK);
        return false;
    } else {
        out.row_done(DKMGT_CHECK_HWID, DKMGT_CHECK_PASSED);
    }
    return true;
}

// Steps 3 and 4: vendor ID and zone code, never skipped.
bool vendor_and_zone(const H::UpgradeHead &up, const local_info &li, Outcome &out) {
    if (up.vendor_id() != li.vendor_id) {
        out.add(Step::vendor_refused, DKMGT_CHECK_VENDOR, DKMGT_REASON_VENDOR_MISMATCH, kMessage,
                kKept, DKMGT_MSG_VENDOR, up.vendor_id(), li.vendor_id);
        out.row_done(DKMGT_CHECK_VENDOR, DKMGT_CHECK_FAILED);
        return false;
    }
    out.row_done(DKMGT_CHECK_VENDOR, DKMGT_CHECK_PASSED);
    out.add(Step::vendor_ok, DKMGT_CHECK_VENDOR, DKMGT_OK, kPlain, kKept, DKMGT_MSG_VENDOR_OK);
    const uint16_t zone_code = up.zone_code();
    if (zone_code != li.zone_code) {
        out.add(Step::zone_refused, DKMGT_CHECK_ZONE, DKMGT_REASON_ZONE_MISMATCH, kMessage, kKept,
                DKMGT_MSG_ZONE, zone_code, li.zone_code);
        out.row_done(DKMGT_CHECK_ZONE, DKMGT_CHECK_FAILED);
        return false;
    }
    out.row_done(DKMGT_CHECK_ZONE, DKMGT_CHECK_PASSED);
    out.add(Step::zone_ok, DKMGT_CHECK_ZONE, DKMGT_OK, kPlain, kKept, DKMGT_MSG_ZONE_OK);
    return true;
}

// Steps 6 and 7: the FwID and the FL/BL rule.
bool fwid_and_lists(const UpView &up, const check_options &opt, const local_info &li,
                    Outcome &out) {
    // Installing the firmware that is already installed is refused.
    if (opt.skip_fwid) {
        out.row_done(DKMGT_CHECK_FWID, DKMGT_CHECK_SKIPPED);
    } else if (same_id(H::QvHead::of(up.qv_head).fwid(), li.fwid)) {
        out.add(Step::same_fwid, DKMGT_CHECK_FWID, DKMGT_REASON_SAME_FWID, kMessage, kKept,
                DKMGT_MSG_SAME_FWID);
        out.row_done(DKMGT_CHECK_FWID, DKMGT_CHECK_FAILED);
        return false;
    } else {
        out.row_done(DKMGT_CHECK_FWID, DKMGT_CHECK_PASSED);
    }
    if (opt.skip_fl_bl) {
        out.row_done(DKMGT_CHECK_FL_BL, DKMGT_CHECK_SKIPPED);
        return true;
    }
    const int32_t in_fl = forward_list(li, up.head, up.len, out);
    // A forward list that is not inside the image refuses the image; the
    // backward list is asked only about a readable one without a match.
    if (in_fl != 1 && (in_fl < 0 || backward_list(li, up.qv_head, out) != 1)) {
        out.add(Step::no_upgrade_path, DKMGT_CHECK_FL_BL, DKMGT_REASON_NO_UPGRADE_PATH, kMessage,
                kKept, DKMGT_MSG_NO_UPGRADE_PATH);
        out.row_done(DKMGT_CHECK_FL_BL, DKMGT_CHECK_FAILED);
        return false;
    }
    out.row_done(DKMGT_CHECK_FL_BL, DKMGT_CHECK_PASSED);
    return true;
}

}  // namespace

Owner owner_of(Step step) {
    if (step < Step::no_factory_info) return Owner::identity;
    if (step < Step::no_vendor_key) return Owner::hwid_reader;
    if (step < Step::hwid_outside) return Owner::signature;
    if (step < Step::fl_outside_short) return Owner::hwid_list;
    if (step < Step::bl_listed) return Owner::forward_list;
    if (step < Step::signature_refused) return Owner::backward_list;
    return Owner::sequence;
}

Outcome::Outcome() {
    for (dkmgt_check_row &r : rows_) r = dkmgt_check_row{DKMGT_CHECK_NOT_RUN, DKMGT_OK, ""};
}

void Outcome::add(Step step, int row, int32_t reason, bool message, bool kept, const char *fmt,
                  ...) {
    DKMGT_ASSERT(count_ < kMaxLines, "count_ < kMaxLines");
    Line &l = lines_[count_++];
    l.step = step;
    l.row = row;
    l.reason = reason;
    l.message = message;
    l.kept = kept;
    l.err = 0;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(l.text, sizeof l.text, fmt, ap);
    va_end(ap);
    // As the call's reason: the first one given stays.
    if (refusal_.reason == DKMGT_OK) refusal_.reason = reason;
    // Texts without the spaces and line end around them, as messages are kept.
    const char *from = l.text;
    while (*from == ' ' || *from == '\n') ++from;
    size_t n = std::strlen(from);
    while (n > 0 && (from[n - 1] == '\n' || from[n - 1] == ' ')) --n;
    if (message) std::snprintf(refusal_.message, sizeof refusal_.message, "%.*s", int(n), from);
    if (kept && row >= 0 && rows_[row].message[0] == '\0')
        std::snprintf(rows_[row].message, sizeof rows_[row].message, "%.*s", int(n), from);
}

void Outcome::row_done(int row, int32_t status) {
    rows_[row].status = status;
    rows_[row].reason = status == DKMGT_CHECK_FAILED ? refusal_.reason : DKMGT_OK;
    if (status == DKMGT_CHECK_FAILED) refusal_.where = row;
}

int32_t signature(uint8_t *up, uint64_t len, const uint8_t *known_digest, Outcome &out) {
    constexpr int kRow = DKMGT_CHECK_SIGNATURE;
    const H::UpgradeHead head = H::UpgradeHead::of(up, len);
    const uint16_t vendor_id = head.vendor_id();
    const VendorKeys keys = vendor_keys(vendor_id);
    if (keys.count == 0) {
        out.add(Step::no_vendor_key, kRow, DKMGT_REASON_NO_VENDOR_KEY, kMessage, kKept,
                DKMGT_MSG_RSA_VENDOR, vendor_id, head.head_size(), head.zone_code());
        return 0;
    }
    // The signature covers the image with its own signature field zeroed; the
    // field stays zero afterwards.
    uint8_t sig[L::up::kSignatureSize];
    std::memcpy(sig, head.signature(), sizeof sig);
    uint8_t digest[L::kDigestSize];
    if (known_digest != nullptr) {
        std::memcpy(digest, known_digest, sizeof digest);
    } else {
        std::memset(up + L::up::kSignature, 0, sizeof sig);
        md5_digest(up, len, digest);
    }
    // Keys are tried in the order they were installed; one that verifies is enough.
    for (size_t i = 0; i < keys.count; ++i) {
        if (rsa_verify(keys.texts[i], std::strlen(keys.texts[i]), digest, sizeof digest, sig,
                       sizeof sig) == VerifyStatus::kValid) {
            out.add(Step::signature_valid, kRow, DKMGT_OK, kPlain, kKept, DKMGT_MSG_RSA_OK);
            return 1;
        }
    }
    // No signer leaves the field all zeros: that image was never signed.
    const bool unsigned_image =
        std::all_of(sig, sig + sizeof sig, [](uint8_t b) { return b == 0; });
    out.add(Step::signature_invalid, kRow,
            unsigned_image ? DKMGT_REASON_UNSIGNED : DKMGT_REASON_BAD_SIGNATURE, kMessage, kKept,
            DKMGT_MSG_RSA_SIGN);
    return 0;
}

int32_t signature_of_image(uint8_t *up, uint64_t len, Outcome &out) {
    if (!H::UpgradeHead::at(up, len, H::UpgradeHead::kSignatureExtent)) {
        out.add(Step::signature_too_short, DKMGT_CHECK_SIGNATURE,
                DKMGT_REASON_SIGNATURE_NOT_CHECKED, kMessage, kKept, DKMGT_MSG_UPGRADE_TOO_SHORT,
                int(len));
        return 0;
    }
    return signature(up, len, nullptr, out);
}

int32_t hwid_list(const local_info &li, const uint8_t *up, uint64_t len, Outcome &out) {
    constexpr int kRow = DKMGT_CHECK_HWID;
    const H::UpgradeHead head = H::UpgradeHead::at(up, len, H::UpgradeHead::kFieldsExtent);
    const uint32_t hwid_num = head ? head.hwid_num() : 0;
    if (!head || !head.hwids_inside()) {
        out.add(Step::hwid_outside, kRow, DKMGT_REASON_HWID_LIST_OUTSIDE_IMAGE, kMessage, kKept,
                DKMGT_MSG_HWID_OUTSIDE, hwid_num, static_cast<unsigned long long>(len));
        return -1;
    }
    for (uint32_t i = 0; i < hwid_num; ++i) {
        if (same_id(head.hwid(i), li.hwid)) {
            out.add(Step::hwid_listed, kRow, DKMGT_OK, kPlain, kKept, DKMGT_MSG_HWID_OK);
            return 1;
        }
    }
    out.add(Step::hwid_not_listed, kRow, DKMGT_REASON_HWID_NOT_LISTED, kMessage, kKept,
            DKMGT_MSG_HWID_NOT_LISTED);
    return 0;
}

int32_t forward_list(const local_info &li, const uint8_t *up, uint64_t len, Outcome &out) {
    constexpr int kRow = DKMGT_CHECK_FL_BL;
    const H::UpgradeHead head = H::UpgradeHead::at(up, len, H::UpgradeHead::kFieldsExtent);
    if (!head) {
        out.add(Step::fl_outside_short, kRow, DKMGT_REASON_FL_OUTSIDE_IMAGE, kMessage, kNotKept,
                DKMGT_MSG_FL_OUTSIDE_SHORT, static_cast<unsigned long long>(len));
        return -1;
    }
    const uint32_t hwid_num = head.hwid_num();
    const uint32_t fl_num = head.fl_num();
    if (fl_num > L::up::kFlBitmapBits) {
        out.add(Step::fl_too_long, kRow, DKMGT_REASON_FL_OUTSIDE_IMAGE, kMessage, kNotKept,
                DKMGT_MSG_FL_TOO_LONG, fl_num, L::up::kFlBitmapBits);
        return -1;
    }
    if (!head.fl_inside()) {
        out.add(Step::fl_outside, kRow, DKMGT_REASON_FL_OUTSIDE_IMAGE, kMessage, kNotKept,
                DKMGT_MSG_FL_OUTSIDE, hwid_num, fl_num, static_cast<unsigned long long>(len));
        return -1;
    }
    for (uint32_t i = 0; i < fl_num; ++i) {
        if (head.fl_enabled(i) && same_id(head.fl_fwid(i), li.fwid)) {
            out.add(Step::fl_listed, kRow, DKMGT_OK, kPlain, kKept, DKMGT_MSG_FL_OK);
            return 1;
        }
    }
    out.add(Step::fl_not_listed, kRow, DKMGT_OK, kPlain, kNotKept, DKMGT_MSG_FL_NO);
    return 0;
}

int32_t backward_list(const local_info &li, const uint8_t *qv_head, Outcome &out) {
    constexpr int kRow = DKMGT_CHECK_FL_BL;
    // The record holds 19 entries, whatever a host may have stored in bl_num.
    const uint32_t bl_num = std::min<uint32_t>(uint32_t(li.bl_num), L::qv::kBlCapacity);
    for (uint32_t i = 0; i < bl_num; ++i) {
        if (same_id(li.bl_fwids[i], H::QvHead::of(qv_head).fwid())) {
            out.add(Step::bl_listed, kRow, DKMGT_OK, kPlain, kKept, DKMGT_MSG_BL_OK);
            return 1;
        }
    }
    out.add(Step::bl_not_listed, kRow, DKMGT_OK, kPlain, kNotKept, DKMGT_MSG_BL_NO);
    return 0;
}

const uint8_t *image_qv_head(const uint8_t *up, uint64_t len) {
    uint32_t qv_offset = 0;
    if (!find_upgrade_qv_head(up, len, &qv_offset)) return nullptr;
    return H::QvHead::at(up, len, qv_offset, H::QvHead::kIdentityExtent).data();
}

int32_t judge(const UpView &up, const check_options &opt, const local_info &li, Outcome &out) {
    if (!signature_and_hwid(up, opt, li, out) ||
        !vendor_and_zone(H::UpgradeHead::of(up.head, up.len), li, out))
        return 0;
    if (up.qv_head == nullptr) {
        // No row: the image is refused before its FwID is compared.
        out.add(Step::no_qv_head, kNoRow, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE, kMessage, kKept,
                DKMGT_MSG_NO_QV_HEAD_IN_IMAGE);
        return 0;
    }
    if (!fwid_and_lists(up, opt, li, out)) return 0;
    out.add(Step::finished, kNoRow, DKMGT_OK, kPlain, kKept, DKMGT_MSG_CHECK_FINISHED);
    return 1;
}

const custom_ptn_entry *factory_info_of(const local_info &li, Outcome &out) {
    const uint32_t ptn_num = std::min<uint32_t>(li.ptn_num, L::kMaxPtns);
    for (uint32_t i = 0; i < ptn_num; ++i)
        if (ptn_name_equals(li.ptns[i].name, "factoryInfo")) return &li.ptns[i];
    NO_IDENTITY(out, no_factory_info, DKMGT_MSG_NO_FACTORY_INFO);
    return nullptr;
}

int32_t hwid_from_content(const uint8_t *content, uint32_t size, local_info &li, Outcome &out) {
    HeapBytes list_mem(static_cast<uint8_t *>(std::calloc(1, sizeof(fi_option_list))));
    if (!list_mem) {
        out.add(Step::hwid_no_memory, kNoRow, DKMGT_REASON_NO_MEMORY, kMessage, kNotKept,
                DKMGT_MSG_ALLOC_MEMORY, int(sizeof(fi_option_list)));
        return -1;
    }
    auto *list = reinterpret_cast<fi_option_list *>(list_mem.get());
    // A content the parser refuses leaves the list empty; the lookup then fails.
    [[maybe_unused]] const int32_t parsed = fi_build(list, content, int32_t(size));

    uint8_t value[512] = {};
    uint32_t value_size = sizeof value;
    const int32_t got = fi_option_get(list, kHwidOption, &value_size, value);
    if (got != 0) {
        NO_IDENTITY(out, no_hwid_option, DKMGT_MSG_NO_HWID_OPTION, int(kHwidOption), got);
        return -1;
    }
    // 32 digits make the 16 bytes; a longer text is cut, a shorter one leaves
    // the last bytes 0.
    char text[kHwidTextDigits + 1] = {};
    std::memcpy(text, value, kHwidTextDigits);
    uint8_t hwid[L::kDigestSize] = {};
    if (dkmgt_str_to_hex(hwid, text) != 1) {
        NO_IDENTITY(out, hwid_text, DKMGT_MSG_HWID_TEXT);
        return -1;
    }
    copy_digest(li.hwid, hwid);
    return 0;
}

int32_t read_identity(const uint8_t *heads, int64_t len, uint32_t offset, FactoryRead read,
                      void *ctx, local_info &li, Outcome &out) {
    if (len < int64_t(L::qv::kSize) || len < int64_t(L::kQvHeadBytes)) {
        NO_IDENTITY(out, identity_short, DKMGT_MSG_ALLOC_MEMORY, int32_t(len));
        return -1;
    }
    if (!flash_heads_inside(heads, len, offset, out)) return -1;
    copy_identity(heads, li);

    // The HwID and the BL stay as they were when the factory data fail.
    const custom_ptn_entry *fi = factory_info_of(li, out);
    int32_t got = -1;
    if (fi != nullptr) {
        const uint8_t *content = read(ctx, fi->base, fi->size);
        if (content == nullptr)
            NO_IDENTITY(out, factory_info_unread, DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL, fi->base,
                        fi->size, static_cast<unsigned long long>(len));
        else
            got = hwid_from_content(content, fi->size, li, out);
    }
    if (got != 0) {
        NO_IDENTITY(out, identity_failed, DKMGT_MSG_INIT_IDS);
        return -1;
    }
    const H::QvHead qv = H::QvHeads::of(heads).qv();
    // Entries past bl_num keep what an earlier call left in the record.
    li.bl_num = int32_t(qv.bl_num());
    for (int32_t i = 0; i < li.bl_num; ++i) copy_digest(li.bl_fwids[i], qv.bl_fwid(uint32_t(i)));
    return 0;
}

}  // namespace dkmgt::accept
