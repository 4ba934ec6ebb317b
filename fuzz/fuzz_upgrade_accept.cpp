// An upgrade image through the in-memory acceptance (checkFirmware), judged
// against a fixed device: the fixture's device flash image, whose FwID the
// seed images' forward list names.
//
// Input: the check options (8 bits: skip_all, skip_rsa, skip_fwid,
// skip_hwid, skip_fl_bl, then bit 5 "sign": the harness signs the image with
// a key installed for vendor 2 first), then the image.
//
// Oracle: the acceptance rules, each read here straight from the image. An
// accepted image must meet every rule that is switched on, and an image that
// meets them all must be accepted.
#include <cstring>
#include <optional>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"
#include "signing.h"

using dkmgt_fuzz::Bytes;
namespace L = dkmgt::layout;

namespace {

constexpr uint16_t kSignedVendor = 2;  // the fixture's vendor ID
local_info g_device;

const dkmgt_test::TestKey &key() {
    static const dkmgt_test::TestKey k;
    return k;
}

bool same_id(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, 16) == 0;
}

// What each rule says about the image.
struct Rules {
    bool magic = false, long_enough = false, hwid = false, vendor = false, zone = false;
    bool located = false, new_fwid = false, fl_or_bl = false;
};

Rules judge(const Bytes &up) {
    Rules r;
    const uint8_t *p = up.data();
    const uint64_t n = up.size();
    r.magic = n >= L::up::kMagic + L::kMagicSize &&
              std::memcmp(p + L::up::kMagic, upgradeHeaderMagicNumber, L::kMagicSize) == 0;
    r.long_enough = n >= L::up::kSize;
    if (!r.long_enough) return r;
    const uint32_t hwid_num = dkmgt::load_be16(p + L::up::kHwidNum);
    const uint32_t fl_num = dkmgt::load_be16(p + L::up::kFlNum);
    if (L::up::kHwids + 16ull * hwid_num <= n) {
        for (uint32_t i = 0; i < hwid_num; ++i)
            r.hwid = r.hwid || same_id(p + L::up::kHwids + 16 * i, g_device.hwid);
    }
    r.vendor = dkmgt::load_be16(p + L::up::kVendorId) == g_device.vendor_id;
    r.zone = dkmgt::load_be16(p + L::up::kZoneCode) == g_device.zone_code;
    uint32_t qv = 0;
    r.located = dkmgt::find_upgrade_qv_head(p, n, &qv) && uint64_t{qv} + L::qv::kFwid + 16 <= n;
    if (!r.located) return r;
    const uint8_t *fwid = p + qv + L::qv::kFwid;
    r.new_fwid = !same_id(fwid, g_device.fwid);
    const uint64_t fl_at = L::up::kHwids + 16ull * hwid_num;
    if (fl_num <= L::up::kFlBitmapBits && fl_at + 16ull * fl_num <= n) {
        for (uint32_t i = 0; i < fl_num; ++i) {
            const bool enabled = (p[L::up::kFlBitmap + i / 8] >> (7 - i % 8)) & 1;
            r.fl_or_bl = r.fl_or_bl || (enabled && same_id(p + fl_at + 16 * i, g_device.fwid));
        }
        for (int32_t i = 0; i < g_device.bl_num; ++i)
            r.fl_or_bl = r.fl_or_bl || same_id(g_device.bl_fwids[i], fwid);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    const dkmgt_fuzz::Images &im = dkmgt_fuzz::compact_images();
    FUZZ_CHECK(localInfoInit(im.device_flash.data(), static_cast<int32_t>(im.device_flash.size()),
                             im.qv_offset) == 0);
    g_device = g_local_info;
    FUZZ_CHECK(dkmgt_vendor_key_set(kSignedVendor, key().blob_text().c_str()) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    dkmgt_fuzz::Input in(data, size);
    const uint8_t bits = in.u8();
    const check_options opt = dkmgt_fuzz::options_of(bits);
    Bytes up = in.rest();
    const bool sign = (bits & 0x20) && up.size() >= L::up::kSize;
    if (sign) key().sign_upgrade(up);

    const Rules rules = judge(up);
    const bool rsa = sign && dkmgt::load_be16(up.data() + L::up::kVendorId) == kSignedVendor;
    g_local_info = g_device;
    const int32_t r = checkFirmware(up.data(), static_cast<int32_t>(up.size()), opt);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(std::memcmp(&g_local_info, &g_device, sizeof g_device) == 0);

    bool expected;
    if (!rules.magic) {
        expected = false;
    } else if (opt.skip_all) {
        expected = true;
    } else {
        expected = rules.long_enough && (opt.skip_rsa || rsa) && (opt.skip_hwid || rules.hwid) &&
                   rules.vendor && rules.zone && rules.located &&
                   (opt.skip_fwid || rules.new_fwid) && (opt.skip_fl_bl || rules.fl_or_bl);
    }
    FUZZ_CHECK(r == (expected ? 1 : 0));
    return 0;
}
