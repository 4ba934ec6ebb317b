// The format's acceptance entry points over the judge: checkFirmware2 on
// files, localInfoInit and checkFirmware on buffers through g_local_info, and
// the single checks under their own names. Each runs the judge on values and
// prints its lines as the format numbers them (judge_lines.h).
#include <algorithm>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "image/heads.h"
#include "judge/accept_internal.h"
#include "legacy/judge_lines.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace L = dkmgt::layout;
namespace H = dkmgt::heads;
namespace A = dkmgt::accept;
namespace N = dkmgt::legacy::lines;

namespace {

using A::Owner;
using A::Step;

int line_of(Step step) {
    // clang-format off
    switch (step) {
        case Step::identity_short: return N::kLocalTooShort;
        case Step::heads_outside: return N::kQvNotInFlash;
        case Step::ptn_num_too_big: return N::kLocalPtnNum;
        case Step::bl_num_too_big: return N::kLocalBlNum;
        case Step::factory_info_outside: return N::kFactoryInfoOutside;
        case Step::factory_info_outside_ll: return N::kFactoryInfoOutsideLl;
        case Step::identity_failed: return N::kInitIds;
        case Step::no_factory_info: return N::kNoFactoryInfo;
        case Step::factory_info_unread: return N::kFactoryInfoUnread;
        case Step::hwid_no_memory: return N::kHwidNoMemory;
        case Step::no_hwid_option: return N::kNoHwidOption;
        case Step::hwid_text: return N::kHwidText;
        case Step::no_vendor_key: return N::kRsaVendor;
        case Step::signature_valid: return N::kRsaOk;
        case Step::signature_invalid: return N::kRsaSign;
        case Step::signature_too_short: return N::kRsaTooShort;
        case Step::hwid_outside: return N::kHwidOutside;
        case Step::hwid_listed: return N::kHwidOk;
        case Step::hwid_not_listed: return N::kHwidNotListed;
        case Step::fl_outside_short: return N::kFlOutsideShort;
        case Step::fl_too_long: return N::kFlTooLong;
        case Step::fl_outside: return N::kFlOutside;
        case Step::fl_listed: return N::kFlOk;
        case Step::fl_not_listed: return N::kFlNo;
        case Step::bl_listed: return N::kBlOk;
        case Step::bl_not_listed: return N::kBlNo;
        case Step::signature_refused: return N::kRsaCheck;
        case Step::hwid_refused: return N::kHwidCheck;
        case Step::vendor_refused: return N::kVendor;
        case Step::vendor_ok: return N::kVendorOk;
        case Step::zone_refused: return N::kZone;
        case Step::zone_ok: return N::kZoneOk;
        case Step::same_fwid: return N::kSameFwid;
        case Step::no_upgrade_path: return N::kNoUpgradePath;
        case Step::no_qv_head: return N::kNoQvHeadInImage;
        case Step::finished: return N::kCheckFinished;
        case Step::count: break;
    }
    // clang-format on
    return 0;
}

// The format's function names; the sequence's lines are the entry's own.
const char *name_of(Owner owner, const char *entry) {
    // clang-format off
    switch (owner) {
        case Owner::identity: return "localInfoInit";
        case Owner::hwid_reader: return "getHwID";
        case Owner::signature: return "checkFirmwareRSA";
        case Owner::hwid_list: return "checkFirmwareHwList";
        case Owner::forward_list: return "checkFirmwareFL";
        case Owner::backward_list: return "checkFirmwareBL";
        case Owner::sequence: return entry;
    }
    // clang-format on
    return entry;
}

// The judge's lines in order, with the reasons and messages they give the call.
void tell(const A::Outcome &out, const char *entry) {
    for (const A::Line &l : out) {
        if (l.reason != DKMGT_OK) dkmgt::reason_set(l.reason);
        const int at = line_of(l.step);
        const char *func = name_of(A::owner_of(l.step), entry);
        if (l.message)
            DKMGT_FAULT_AT(at, func, dkmgt::kNoReason, l.err, "%s", l.text);
        else
            DKMGT_TRACE_AT(at, func, "%s", l.text);
    }
}

struct MemoryFlash {
    const uint8_t *flash;
    uint64_t len;
};

const uint8_t *read_in_memory(void *ctx, uint32_t base, uint32_t size) {
    const auto *m = static_cast<const MemoryFlash *>(ctx);
    return dkmgt::range_inside(base, size, m->len) ? m->flash + base : nullptr;
}

// The judgement of a whole image in memory against g_local_info.
int32_t judge_buffer(const char *entry, uint8_t *up, int32_t len, const check_options &options) {
    A::UpView view;
    view.head = up;
    view.len = uint64_t(len);
    view.qv_head = A::image_qv_head(up, uint64_t(len));
    A::Outcome out;
    const int32_t accepted = A::judge(view, options, g_local_info, out);
    tell(out, entry);
    return accepted;
}

}  // namespace

namespace dkmgt::accept {

bool read_image_file(const char *func, const char *path, HeapBytes *buf, int32_t *size) {
    switch (read_whole_file(path, buf, size)) {
        case WholeFile::ok:
            return true;
        case WholeFile::no_size:
            DKMGT_FAULT_AT(N::kNoFileSize, func, DKMGT_REASON_UNREADABLE_FILE, 0,
                           DKMGT_MSG_NO_FILE_SIZE_OF, path);
            return false;
        case WholeFile::no_memory:
            DKMGT_FAULT_AT(N::kReadNoMemory, func, DKMGT_REASON_NO_MEMORY, 0,
                           DKMGT_MSG_ALLOC_MEMORY, *size);
            return false;
        case WholeFile::read_failed:
            DKMGT_FAULT_AT(N::kReadFile, func, DKMGT_REASON_UNREADABLE_FILE, 0, DKMGT_MSG_READ_FILE,
                           path);
            return false;
    }
    return false;
}

}  // namespace dkmgt::accept

using namespace dkmgt;

int32_t getHwID(local_info &li, const uint8_t *flash, uint64_t flash_len) {
    A::Outcome out;
    const custom_ptn_entry *fi = A::factory_info_of(li, out);
    if (fi != nullptr && !range_inside(fi->base, fi->size, flash_len)) {
        DKMGT_FAULT_AT(N::kHwidFlashOutside, __func__, DKMGT_REASON_NO_LOCAL_IDENTITY, 0,
                       DKMGT_MSG_FACTORY_INFO_OUTSIDE_LL, fi->base, fi->size,
                       static_cast<unsigned long long>(flash_len));
        return -1;
    }
    const int32_t got =
        fi != nullptr ? A::hwid_from_content(flash + fi->base, fi->size, li, out) : -1;
    tell(out, __func__);
    return got;
}

int32_t localInfoInit(const uint8_t *flash, int32_t len, uint32_t offset) {
    MemoryFlash mem{flash, len > 0 ? uint64_t(len) : 0};
    const H::QvHeads heads = H::QvHeads::at(flash, mem.len, offset);
    A::Outcome out;
    const int32_t got =
        A::read_identity(heads.data(), len, offset, read_in_memory, &mem, g_local_info, out);
    tell(out, __func__);
    return got;
}

int32_t checkFirmwareRSA(uint8_t *up, uint64_t len) {
    A::Outcome out;
    const int32_t valid = A::signature_of_image(up, len, out);
    tell(out, __func__);
    return valid;
}

int32_t checkFirmwareHwList(const local_info &li, const uint8_t *up, uint64_t len) {
    A::Outcome out;
    const int32_t listed = A::hwid_list(li, up, len, out);
    tell(out, __func__);
    return listed;
}

int32_t checkFirmwareFL(const local_info &li, const uint8_t *up, uint64_t len) {
    A::Outcome out;
    const int32_t listed = A::forward_list(li, up, len, out);
    tell(out, __func__);
    return listed;
}

int32_t checkFirmwareBL(const local_info &li, const uint8_t *qv_head) {
    A::Outcome out;
    const int32_t listed = A::backward_list(li, qv_head, out);
    tell(out, __func__);
    return listed;
}

int32_t checkFirmware(uint8_t *up, int32_t len, check_options options) {
    const H::UpgradeHead head =
        H::UpgradeHead::at(up, uint64_t(std::max(len, 0)), H::UpgradeHead::kMagicExtent);
    if (up == nullptr || !head || !head.has_magic()) {
        DKMGT_FAULT_AT(N::kNoUpgradeHead, __func__, DKMGT_REASON_NO_UPGRADE_HEAD, 0,
                       DKMGT_MSG_NO_UPGRADE_HEAD);
        return 0;
    }
    if (options.skip_all) return 1;
    if (len < int32_t(L::up::kSize)) {
        DKMGT_FAULT_AT(N::kUpgradeTooShort, __func__, DKMGT_REASON_UPGRADE_TOO_SHORT, 0,
                       DKMGT_MSG_UPGRADE_TOO_SHORT, len);
        return 0;
    }
    return judge_buffer(__func__, up, len, options);
}

extern "C" {

DKMGT_API int32_t checkFirmware2(const char *up_path, const char *flash_path, uint32_t offset) {
    DKMGT_API_CALL();
    if (up_path == nullptr || flash_path == nullptr) {
        DKMGT_FAULT_AT(N::kInvalidParams, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAMS_OFFSET_2PATHS, offset,
                       static_cast<const void *>(flash_path), static_cast<const void *>(up_path));
        return 0;
    }
    HeapBytes flash;
    int32_t flash_size = 0;
    if (!accept::read_image_file(__func__, flash_path, &flash, &flash_size)) return 0;
    DKMGT_TRACE_AT(N::kFlashBuf, __func__, DKMGT_MSG_FLASH_BUF, static_cast<void *>(flash.get()));
    DKMGT_TRACE_AT(N::kFlashSize, __func__, DKMGT_MSG_FLASH_SIZE, flash_size, uint32_t(flash_size));

    // An identity that could not be read is not judged against: the record
    // would still describe whatever device an earlier call read.
    if (localInfoInit(flash.get(), flash_size, offset) != 0) {
        DKMGT_FAULT_AT(N::kNoLocalIdentity, __func__, DKMGT_REASON_NO_LOCAL_IDENTITY, 0,
                       DKMGT_MSG_NO_LOCAL_IDENTITY, flash_path);
        reason_set(DKMGT_REASON_NO_LOCAL_IDENTITY, true);
        return 0;
    }

    HeapBytes up;
    int32_t up_size = 0;
    if (!accept::read_image_file(__func__, up_path, &up, &up_size)) return 0;
    DKMGT_TRACE_AT(N::kUpBuf, __func__, DKMGT_MSG_UP_BUF, static_cast<void *>(up.get()));
    DKMGT_TRACE_AT(N::kUpSize, __func__, DKMGT_MSG_UP_SIZE, up_size, uint32_t(up_size));
    if (up_size < int32_t(L::up::kSize)) {
        DKMGT_FAULT_AT(N::kUpTooShort, __func__, DKMGT_REASON_UPGRADE_TOO_SHORT, 0,
                       DKMGT_MSG_UPGRADE_TOO_SHORT, up_size);
        return 0;
    }
    return judge_buffer(__func__, up.get(), up_size, check_options{});
}

}  // extern "C"
