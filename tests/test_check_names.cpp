// The names of the acceptance checks and of the skips, and the checks each
// skip switches off, held against the rows the verdict itself marks skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "signing.h"
#include "verdict_fixture.h"

using namespace dkmgt_test;

namespace {

constexpr uint32_t bit(int32_t check) {
    return 1u << check;
}

TEST(CheckNames, EveryRowHasItsNameAndNoOtherNumberHasOne) {
    const std::vector<std::string> want = {"signature", "hwid",  "vendor",          "zone",
                                           "fwid",      "fl-bl", "strong-signature"};
    ASSERT_EQ(size_t(DKMGT_CHECK_COUNT), want.size());
    for (int32_t i = 0; i < DKMGT_CHECK_COUNT; ++i) {
        ASSERT_NE(nullptr, dkmgt_check_name(i)) << i;
        EXPECT_EQ(want[i], dkmgt_check_name(i)) << i;
    }
    EXPECT_EQ(nullptr, dkmgt_check_name(-1));
    EXPECT_EQ(nullptr, dkmgt_check_name(DKMGT_CHECK_COUNT));
}

struct SkipCase {
    const char *name;
    uint32_t checks;
    uint8_t check_options::*flag;
};

constexpr uint32_t kLegacy = bit(DKMGT_CHECK_SIGNATURE) | bit(DKMGT_CHECK_HWID) |
                             bit(DKMGT_CHECK_VENDOR) | bit(DKMGT_CHECK_ZONE) |
                             bit(DKMGT_CHECK_FWID) | bit(DKMGT_CHECK_FL_BL);

const std::vector<SkipCase> &skips() {
    static const std::vector<SkipCase> c = {
        {"all", kLegacy, &check_options::skip_all},
        {"signature", bit(DKMGT_CHECK_SIGNATURE), &check_options::skip_rsa},
        {"rsa", bit(DKMGT_CHECK_SIGNATURE), &check_options::skip_rsa},
        {"hwid", bit(DKMGT_CHECK_HWID), &check_options::skip_hwid},
        {"fwid", bit(DKMGT_CHECK_FWID), &check_options::skip_fwid},
        {"fl-bl", bit(DKMGT_CHECK_FL_BL), &check_options::skip_fl_bl},
    };
    return c;
}

TEST(CheckNames, EachSkipNameSetsItsFlagAndNamesTheChecksItSwitchesOff) {
    uint32_t i = 0;
    for (const SkipCase &c : skips()) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, dkmgt_skip_name(i));
        EXPECT_STREQ(c.name, dkmgt_skip_name(i++)) << "in order";
        check_options opts{};
        EXPECT_EQ(c.checks, dkmgt_skip_checks(c.name, &opts));
        EXPECT_EQ(DKMGT_OK, dkmgt_last_reason());
        check_options want{};
        want.*c.flag = 1;
        EXPECT_EQ(0, std::memcmp(&want, &opts, sizeof opts)) << "that flag alone";
        EXPECT_EQ(c.checks, dkmgt_checks_skipped(&opts)) << "the reverse";
        EXPECT_EQ(c.checks, dkmgt_skip_checks(c.name, nullptr));
    }
    EXPECT_EQ(nullptr, dkmgt_skip_name(i));

    check_options two{};
    EXPECT_NE(0u, dkmgt_skip_checks("hwid", &two));
    EXPECT_NE(0u, dkmgt_skip_checks("fl-bl", &two));
    EXPECT_EQ(bit(DKMGT_CHECK_HWID) | bit(DKMGT_CHECK_FL_BL), dkmgt_checks_skipped(&two));
    EXPECT_EQ(0u, dkmgt_checks_skipped(nullptr));
    const check_options none{};
    EXPECT_EQ(0u, dkmgt_checks_skipped(&none));
}

// The vendor and the zone are left out only by "all"; the strong signature never.
TEST(CheckNames, NamesThatAreNoSkipAreRefused) {
    for (const char *name : {"vendor", "zone", "strong-signature", "ALL", "", " hwid"}) {
        check_options opts{};
        EXPECT_EQ(0u, dkmgt_skip_checks(name, &opts)) << name;
        EXPECT_EQ(DKMGT_REASON_INVALID_ARGUMENT, dkmgt_last_reason()) << name;
        const check_options none{};
        EXPECT_EQ(0, std::memcmp(&none, &opts, sizeof opts)) << name;
    }
    EXPECT_EQ(0u, dkmgt_skip_checks(nullptr, nullptr));
}

// The verdict of an image every check accepts: the rows it marks skipped
// under a skip's options are the checks the skip names.
TEST(CheckNames, TheVerdictSkipsTheRowsTheSkipNames) {
    std::unique_ptr<verdict_test::NextRelease> built;
    capture_stdout([&] { built = std::make_unique<verdict_test::NextRelease>(); });
    const verdict_test::NextRelease &images = *built;
    TestKey key;
    Bytes up = images.up;
    key.sign_upgrade(up);
    TempDir dir;
    write_file(dir.file("flash.bin"), images.flash);
    write_file(dir.file("up.bin"), up);
    ASSERT_EQ(0, dkmgt_vendor_key_set(verdict_test::kVendor, key.blob_text().c_str()));
    const std::string flash_path = dir.file("flash.bin"), up_path = dir.file("up.bin");
    for (const SkipCase &c : skips()) {
        SCOPED_TRACE(c.name);
        dkmgt_upgrade_params p;
        dkmgt_upgrade_params_init(&p);
        p.offset = verdict_test::kQvHead;
        p.flash_path = flash_path.c_str();
        p.up_path = up_path.c_str();
        const uint32_t named = dkmgt_skip_checks(c.name, &p.options);
        dkmgt_verdict v{};
        int32_t r = 0;
        capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, &v); });
        EXPECT_EQ(1, r);
        uint32_t skipped = 0;
        for (int32_t i = 0; i < DKMGT_CHECK_COUNT; ++i)
            if (v.checks[i].status == DKMGT_CHECK_SKIPPED) skipped |= bit(i);
        EXPECT_EQ(named, skipped) << "the library's two answers agree";
        EXPECT_EQ(c.checks, skipped);
    }
    ASSERT_EQ(0, dkmgt_vendor_key_set(verdict_test::kVendor, nullptr));
}

}  // namespace
