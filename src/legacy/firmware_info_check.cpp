// dkmgt_firmwareInfo_check: a look into an upgrade image held in memory: are
// its four heads there, and what firmware does it carry. Nothing is compared
// with the device here. Its lines carry the format's numbers (judge_lines.h).
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "legacy/judge_lines.h"

#define DKMGT_UNIT "dkmgt_firmware_check.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"
#include "image/heads.h"

namespace L = dkmgt::layout;
namespace N = dkmgt::legacy::info_lines;

namespace {

constexpr uint32_t kHwidCapacity = sizeof(up_firmware_info::hwids) / L::kDigestSize;
constexpr uint32_t kFlCapacity = sizeof(up_firmware_info::fl_fwids) / L::kDigestSize;
static_assert(L::up::kHwids + (kHwidCapacity + kFlCapacity) * L::kDigestSize <=
                  L::kUpgradeDataOffset,
              "full lists end inside an image of the minimum length");

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmwareInfo_check(const uint8_t *up_buf, uint32_t len,
                                           up_firmware_info *info) {
    using namespace dkmgt;
    DKMGT_API_CALL();
    if (up_buf == nullptr || info == nullptr) {
        DKMGT_FAULT_AT(N::kInvalidParams, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    if (len < L::kUpgradeDataOffset) {
        DKMGT_FAULT_AT(N::kTooSmall, __func__, DKMGT_REASON_UPGRADE_TOO_SHORT, 0,
                       DKMGT_MSG_UPGRADE_TOO_SMALL);
        return -1;
    }
    // Both heads lie inside the image from here on.
    const heads::UpgradeHead up = heads::UpgradeHead::at(up_buf, len);
    if (!up.has_magic()) {
        DKMGT_FAULT_AT(N::kNoUpgradeHead, __func__, DKMGT_REASON_NO_UPGRADE_HEAD, 0,
                       DKMGT_MSG_NO_UPGRADE_HEAD);
        return -1;
    }
    if (!heads::CustomUpgradeHead::at(up_buf, len).has_magic()) {
        DKMGT_FAULT_AT(N::kNoCustomUpgradeHead, __func__, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, 0,
                       DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
        return -1;
    }
    info->valid = 1;
    info->vendor_id = up.vendor_id();
    info->zone_code = up.zone_code();

    uint32_t qv_offset = 0;
    heads::QvHeads fw;
    if (find_upgrade_qv_head(up_buf, len, &qv_offset))
        fw = heads::QvHeads::at(up_buf, len, qv_offset);
    if (!fw) {
        DKMGT_FAULT_AT(N::kNoQvHeadInImage, __func__, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE, 0,
                       DKMGT_MSG_NO_QV_HEAD_IN_IMAGE);
        return -1;
    }
    if (!fw.qv().has_magic()) {
        DKMGT_FAULT_AT(N::kNoQvHead, __func__, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE, 0,
                       DKMGT_MSG_NO_QV_HEAD_IN_FIRMWARE);
        return -1;
    }
    if (!fw.custom().has_magic()) {
        DKMGT_FAULT_AT(N::kNoCustomQvHead, __func__, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE, 0,
                       DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
        return -1;
    }
    // The record has room for 4 HwIDs and 18 FL entries; a head announcing
    // more is refused before anything of the firmware is copied.
    const uint16_t hwid_num = up.hwid_num();
    const uint16_t fl_num = up.fl_num();
    if (hwid_num > kHwidCapacity || fl_num > kFlCapacity) {
        DKMGT_FAULT_AT(N::kListsTooLong, __func__, DKMGT_REASON_TOO_MANY_ENTRIES, 0,
                       DKMGT_MSG_LISTS_TOO_LONG, hwid_num, fl_num, kHwidCapacity, kFlCapacity);
        return -1;
    }
    std::memcpy(info->fwid, fw.qv().fwid(), L::kDigestSize);
    std::memcpy(info->sw_version, fw.custom().sw_version(), L::cq::kSwVersionSize);
    // Within these capacities both lists end before byte 1024, inside the image.
    info->hwid_num = hwid_num;
    std::memcpy(info->hwids, up.hwid(0), size_t(hwid_num) * L::kDigestSize);
    info->fl_num = fl_num;
    std::memcpy(info->fl_fwids, up.fl_fwid(0), size_t(fl_num) * L::kDigestSize);
    DKMGT_TRACE_AT(N::kFinished, __func__, DKMGT_MSG_CHECK_FINISHED);
    return 0;
}

}  // extern "C"
