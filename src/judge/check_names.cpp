// The names of the acceptance checks and of the skips that leave them out.
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_reason.h"

namespace {

constexpr uint32_t bit(int32_t check) {
    return 1u << check;
}

// Every check but the strong signature, which nothing switches off.
constexpr uint32_t kLegacyChecks = bit(DKMGT_CHECK_SIGNATURE) | bit(DKMGT_CHECK_HWID) |
                                   bit(DKMGT_CHECK_VENDOR) | bit(DKMGT_CHECK_ZONE) |
                                   bit(DKMGT_CHECK_FWID) | bit(DKMGT_CHECK_FL_BL);

const char *const kCheckNames[DKMGT_CHECK_COUNT] = {"signature", "hwid",  "vendor",          "zone",
                                                    "fwid",      "fl-bl", "strong-signature"};

// The vendor and the zone have no skip of their own: only "all" leaves them out.
struct Skip {
    const char *name;
    uint8_t check_options::*flag;
    uint32_t checks;
};
const Skip kSkips[] = {
    {"all", &check_options::skip_all, kLegacyChecks},
    {"signature", &check_options::skip_rsa, bit(DKMGT_CHECK_SIGNATURE)},
    {"rsa", &check_options::skip_rsa, bit(DKMGT_CHECK_SIGNATURE)},
    {"hwid", &check_options::skip_hwid, bit(DKMGT_CHECK_HWID)},
    {"fwid", &check_options::skip_fwid, bit(DKMGT_CHECK_FWID)},
    {"fl-bl", &check_options::skip_fl_bl, bit(DKMGT_CHECK_FL_BL)},
};

}  // namespace

extern "C" {

DKMGT_API const char *dkmgt_check_name(int32_t check) {
    DKMGT_API_CALL();
    return check >= 0 && check < DKMGT_CHECK_COUNT ? kCheckNames[check] : nullptr;
}

DKMGT_API const char *dkmgt_skip_name(uint32_t index) {
    DKMGT_API_CALL();
    return index < sizeof kSkips / sizeof kSkips[0] ? kSkips[index].name : nullptr;
}

DKMGT_API uint32_t dkmgt_skip_checks(const char *name, check_options *options) {
    DKMGT_API_CALL();
    if (name != nullptr)
        for (const Skip &s : kSkips) {
            if (std::strcmp(s.name, name) != 0) continue;
            if (options != nullptr) options->*s.flag = 1;
            return s.checks;
        }
    dkmgt::reason_set(DKMGT_REASON_INVALID_ARGUMENT);
    return 0;
}

DKMGT_API uint32_t dkmgt_checks_skipped(const check_options *options) {
    DKMGT_API_CALL();
    if (options == nullptr) return 0;
    uint32_t checks = 0;
    for (const Skip &s : kSkips)
        if (options->*s.flag) checks |= s.checks;
    return checks;
}

}  // extern "C"
