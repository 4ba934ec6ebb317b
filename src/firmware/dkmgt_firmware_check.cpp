// A look into an upgrade image held in memory: are its four heads there, and
// what firmware does it carry. Nothing is compared with the device here.
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"

#define DKMGT_UNIT "dkmgt_firmware_check.cpp"
#include "dkmgt_trace.h"

namespace L = dkmgt::layout;

namespace {

constexpr uint32_t kHwidCapacity = sizeof(up_firmware_info::hwids) / L::kDigestSize;
constexpr uint32_t kFlCapacity = sizeof(up_firmware_info::fl_fwids) / L::kDigestSize;
static_assert(L::up::kHwids + (kHwidCapacity + kFlCapacity) * L::kDigestSize <=
                  L::kUpgradeDataOffset,
              "full lists end inside an image of the minimum length");

bool magic_at(const uint8_t *head, const uint8_t *magic) {
    return std::memcmp(head + L::kMagicOffset, magic, L::kMagicSize) == 0;
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmwareInfo_check(const uint8_t *up_buf, uint32_t len,
                                           up_firmware_info *info) {
    using namespace dkmgt;
    if (up_buf == nullptr || info == nullptr) {
        DKMGT_TRACE("Invalid params\n");
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    if (len < L::kUpgradeDataOffset) {
        DKMGT_TRACE("up_file_size is too small\n");
        return -1;
    }
    if (!magic_at(up_buf, upgradeHeaderMagicNumber)) {
        DKMGT_TRACE("can't find UPGRADE HEAD\n");
        return -1;
    }
    if (!magic_at(up_buf + L::cu::kOffset, customUpgradeHeaderMagicNumber)) {
        DKMGT_TRACE("can't find CUSTOM UPGRADE HEAD\n");
        return -1;
    }
    info->valid = 1;
    info->vendor_id = load_be16(up_buf + L::up::kVendorId);
    info->zone_code = load_be16(up_buf + L::up::kZoneCode);

    uint32_t qv_offset = 0;
    if (!find_upgrade_qv_head(up_buf, len, &qv_offset) ||
        !range_inside(qv_offset, L::kQvHeadBytes, len)) {
        DKMGT_TRACE("Can not find qv head in firmware\n");
        return -1;
    }
    const uint8_t *qv = up_buf + qv_offset;
    const uint8_t *cq = qv + L::cq::kOffset;
    if (!magic_at(qv, qvHeaderMagicNumber)) {
        DKMGT_TRACE("can't find QV HEAD in firmware\n");
        return -1;
    }
    if (!magic_at(cq, customHeaderMagicNumber)) {
        DKMGT_TRACE("can't find CUSTOM QV HEAD in firmware\n");
        return -1;
    }
    // The record has room for 4 HwIDs and 18 FL entries; a head announcing
    // more is refused before anything of the firmware is copied.
    const uint16_t hwid_num = load_be16(up_buf + L::up::kHwidNum);
    const uint16_t fl_num = load_be16(up_buf + L::up::kFlNum);
    if (hwid_num > kHwidCapacity || fl_num > kFlCapacity) {
        DKMGT_TRACE("Too many HwIDs or FL entries(hwid_num=%u,fl_num=%u, at most %u and %u)\n",
                    hwid_num, fl_num, kHwidCapacity, kFlCapacity);
        return -1;
    }
    std::memcpy(info->fwid, qv + L::qv::kFwid, L::kDigestSize);
    std::memcpy(info->sw_version, cq + L::cq::kSwVersion, L::cq::kSwVersionSize);
    // Within these capacities both lists end before byte 1024, inside the image.
    info->hwid_num = hwid_num;
    std::memcpy(info->hwids, up_buf + L::up::kHwids, size_t(hwid_num) * L::kDigestSize);
    info->fl_num = fl_num;
    std::memcpy(info->fl_fwids, up_buf + L::up::kHwids + size_t(hwid_num) * L::kDigestSize,
                size_t(fl_num) * L::kDigestSize);
    DKMGT_TRACE("firmware check finished, ok to upgrade\n");
    return 0;
}

}  // extern "C"
