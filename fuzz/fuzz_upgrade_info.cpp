// An upgrade image through the firmware info check, with its length.
//
// Properties: the record is filled only when all four heads were found, the
// new firmware's heads lie inside the image, and the lists copied never
// exceed the record's room.
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"

namespace L = dkmgt::layout;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    up_firmware_info info;
    std::memset(&info, 0xEE, sizeof info);
    const int32_t r = dkmgt_firmwareInfo_check(data, static_cast<uint32_t>(size), &info);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0) return 0;

    // Accepted: both upgrade heads, and the last "qvHead" entry's heads inside.
    FUZZ_CHECK(info.valid == 1);
    FUZZ_CHECK(std::memcmp(data + L::up::kMagic, upgradeHeaderMagicNumber, L::kMagicSize) == 0);
    FUZZ_CHECK(std::memcmp(data + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize) ==
               0);
    uint32_t qv = 0;
    FUZZ_CHECK(dkmgt::find_upgrade_qv_head(data, size, &qv));
    FUZZ_CHECK(uint64_t{qv} + L::kQvHeadBytes <= size);
    FUZZ_CHECK(std::memcmp(info.fwid, data + qv + L::qv::kFwid, L::kDigestSize) == 0);
    FUZZ_CHECK(info.vendor_id == dkmgt::load_be16(data + L::up::kVendorId));
    FUZZ_CHECK(info.zone_code == dkmgt::load_be16(data + L::up::kZoneCode));
    FUZZ_CHECK(std::memcmp(info.sw_version, data + qv + L::cq::kOffset + L::cq::kSwVersion,
                           L::cq::kSwVersionSize) == 0);
    // The lists fit the record, and are the image's.
    const uint16_t hwid_num = dkmgt::load_be16(data + L::up::kHwidNum);
    const uint16_t fl_num = dkmgt::load_be16(data + L::up::kFlNum);
    FUZZ_CHECK(info.hwid_num == hwid_num && hwid_num <= 4);
    FUZZ_CHECK(info.fl_num == fl_num && fl_num <= 18);
    FUZZ_CHECK(std::memcmp(info.hwids, data + L::up::kHwids, 16u * hwid_num) == 0);
    FUZZ_CHECK(std::memcmp(info.fl_fwids, data + L::up::kHwids + 16u * hwid_num, 16u * fl_num) ==
               0);
    return 0;
}
