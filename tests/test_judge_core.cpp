// The judge on values: the checks against a device identity passed in give
// their rows, their refusal and their ordered lines back, print nothing and
// leave the call's reason alone; the identity reader fills the caller's own
// record, never g_local_info.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_test_support.h"
#include "judge/accept_internal.h"
#include "model_fixture.h"
#include "signing.h"
#include "verdict_fixture.h"

using namespace dkmgt_test;
using namespace verdict_test;
namespace A = dkmgt::accept;
using A::Step;

namespace {

constexpr uint32_t kCq = kQvHead + 512;

struct Images : NextRelease {
    TestKey key;
};

Images *images = nullptr;

void put16(Bytes &b, size_t at, uint16_t v) {
    dkmgt::store_be16(b.data() + at, v);
}

uint32_t qv_base(const Bytes &up) {
    return dkmgt::load_be32(up.data() + index_entry(up, "qvHead") + 12);
}

struct Flash {
    const Bytes *bytes;
};

const uint8_t *read_flash(void *ctx, uint32_t base, uint32_t size) {
    const Bytes &b = *static_cast<Flash *>(ctx)->bytes;
    return dkmgt::range_inside(base, size, b.size()) ? b.data() + base : nullptr;
}

const uint8_t *read_nothing(void *, uint32_t, uint32_t) {
    return nullptr;
}

std::vector<Step> steps_of(const A::Outcome &out) {
    std::vector<Step> s;
    for (const A::Line &l : out) s.push_back(l.step);
    return s;
}

// A successful exported call: the thread's reason is DKMGT_OK afterwards.
void clear_reason() {
    ASSERT_STREQ("signature", dkmgt_check_name(DKMGT_CHECK_SIGNATURE));
    ASSERT_EQ(DKMGT_OK, dkmgt_last_reason());
}

class JudgeCore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        capture_stdout([] { images = new Images; });
    }
    static void TearDownTestSuite() {
        delete images;
        images = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, images->key.blob_text().c_str()));
        Flash f{&images->flash};
        A::Outcome read;
        int32_t got = -1;
        capture_stdout([&] {
            got = A::read_identity(images->flash.data() + kQvHead, int64_t(images->flash.size()),
                                   kQvHead, read_flash, &f, device, read);
        });
        ASSERT_EQ(0, got);
    }
    void TearDown() override { ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, nullptr)); }

    local_info device{};
};

struct Case {
    const char *what;
    std::function<void(Bytes &)> edit;
    bool resign;
    check_options options;
    const char *reason;  // the refusal's; "ok" when accepted
    int row;             // the failed row; -1 none
    std::vector<Step> steps;
    const char *message;  // the refusal's message; "" when accepted
};

const check_options kAll{};

check_options skipping(uint8_t check_options::*flag) {
    check_options o{};
    o.*flag = 1;
    return o;
}

const std::vector<Case> &cases() {
    using S = Step;
    static const std::vector<Case> c = {
        {"accepted",
         [](Bytes &) {},
         true,
         kAll,
         "ok",
         -1,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_ok, S::fl_listed, S::finished},
         ""},
        {"unsigned",
         [](Bytes &) {},
         false,
         kAll,
         "unsigned",
         DKMGT_CHECK_SIGNATURE,
         {S::signature_invalid, S::signature_refused},
         "RSA Check failed"},
        {"vendor without key",
         [](Bytes &b) { put16(b, 26, 3); },
         true,
         kAll,
         "no-vendor-key",
         DKMGT_CHECK_SIGNATURE,
         {S::no_vendor_key, S::signature_refused},
         "RSA Check failed"},
        {"other HwIDs",
         [](Bytes &b) { std::fill_n(b.begin() + 176, 32, 0x5A); },
         true,
         kAll,
         "hwid-not-listed",
         DKMGT_CHECK_HWID,
         {S::signature_valid, S::hwid_not_listed, S::hwid_refused},
         "Hw ID not support"},
        {"HwID list past the end",
         [](Bytes &b) { put16(b, 160, 0xFFFF); },
         true,
         kAll,
         "hwid-list-outside-image",
         DKMGT_CHECK_HWID,
         {S::signature_valid, S::hwid_outside, S::hwid_refused},
         "Hw ID not support"},
        {"other zone",
         [](Bytes &b) { put16(b, 28, 7); },
         true,
         kAll,
         "zone-mismatch",
         DKMGT_CHECK_ZONE,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_refused},
         "firmware zoneCode is 0x00000007 and our zoneCode is 0x00000031"},
        {"same FwID",
         [](Bytes &b) {
             std::copy(images->fwid.begin(), images->fwid.end(), b.begin() + qv_base(b) + 176);
         },
         true,
         kAll,
         "same-fwid",
         DKMGT_CHECK_FWID,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_ok, S::same_fwid},
         "Check FwID Failed"},
        {"FL bits clear",
         [](Bytes &b) { std::fill_n(b.begin() + 164, 12, 0); },
         true,
         kAll,
         "no-upgrade-path",
         DKMGT_CHECK_FL_BL,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_ok, S::fl_not_listed,
          S::bl_not_listed, S::no_upgrade_path},
         "this firmware do not support forward or backward upgrade"},
        {"FL past its bitmap",
         [](Bytes &b) { put16(b, 162, 97); },
         true,
         kAll,
         "fl-outside-image",
         DKMGT_CHECK_FL_BL,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_ok, S::fl_too_long,
          S::no_upgrade_path},
         "this firmware do not support forward or backward upgrade"},
        {"no qvHead entry",
         [](Bytes &b) { b[index_entry(b, "qvHead")] = 'X'; },
         true,
         kAll,
         "no-qv-head-in-firmware",
         -1,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_ok, S::no_qv_head},
         "Can not find qv head in firmware"},
        // Skipped checks give no line and a skipped row.
        {"unsigned, signature skipped",
         [](Bytes &) {},
         false,
         skipping(&check_options::skip_rsa),
         "ok",
         -1,
         {S::hwid_listed, S::vendor_ok, S::zone_ok, S::fl_listed, S::finished},
         ""},
        {"other HwIDs, HwID skipped",
         [](Bytes &b) { std::fill_n(b.begin() + 176, 32, 0x5A); },
         true,
         skipping(&check_options::skip_hwid),
         "ok",
         -1,
         {S::signature_valid, S::vendor_ok, S::zone_ok, S::fl_listed, S::finished},
         ""},
        {"FL bits clear, FL/BL skipped",
         [](Bytes &b) { std::fill_n(b.begin() + 164, 12, 0); },
         true,
         skipping(&check_options::skip_fl_bl),
         "ok",
         -1,
         {S::signature_valid, S::hwid_listed, S::vendor_ok, S::zone_ok, S::finished},
         ""},
    };
    return c;
}

int32_t expected_status(const Case &c, int row) {
    const bool skipped = (row == DKMGT_CHECK_SIGNATURE && c.options.skip_rsa) ||
                         (row == DKMGT_CHECK_HWID && c.options.skip_hwid) ||
                         (row == DKMGT_CHECK_FL_BL && c.options.skip_fl_bl);
    if (skipped) return DKMGT_CHECK_SKIPPED;
    if (row == DKMGT_CHECK_STRONG_SIGNATURE) return DKMGT_CHECK_NOT_RUN;
    if (c.row < 0) return DKMGT_CHECK_PASSED;
    return row < c.row    ? DKMGT_CHECK_PASSED
           : row == c.row ? DKMGT_CHECK_FAILED
                          : DKMGT_CHECK_NOT_RUN;
}

TEST_F(JudgeCore, GivesRowsRefusalAndLinesAsValues) {
    for (const Case &c : cases()) {
        Bytes up = images->up;
        c.edit(up);
        if (c.resign) images->key.sign_upgrade(up);
        A::UpView view;
        view.head = up.data();
        view.len = up.size();
        view.qv_head = A::image_qv_head(up.data(), up.size());
        A::Outcome out;
        int32_t accepted = -1;
        clear_reason();
        const std::string printed =
            capture_stdout([&] { accepted = A::judge(view, c.options, device, out); });
        EXPECT_EQ("", printed) << c.what;
        EXPECT_EQ(DKMGT_OK, dkmgt_last_reason()) << c.what;

        const bool ok = std::string(c.reason) == "ok";
        EXPECT_EQ(ok ? 1 : 0, accepted) << c.what;
        EXPECT_STREQ(c.reason, dkmgt_reason_name(out.refusal().reason)) << c.what;
        EXPECT_EQ(c.row, out.refusal().where) << c.what;
        EXPECT_STREQ(c.message, out.refusal().message) << c.what;
        EXPECT_EQ(0, out.refusal().err) << c.what << ": no system call behind a check";
        EXPECT_EQ(c.steps, steps_of(out)) << c.what;
        // The refused image's rows: passed up to the failed one, none after it.
        if (!ok && c.row < 0) continue;
        for (int row = 0; row < DKMGT_CHECK_COUNT; ++row)
            EXPECT_EQ(expected_status(c, row), out.row(row).status) << c.what << " row " << row;
        if (c.row >= 0) {
            EXPECT_STREQ(c.reason, dkmgt_reason_name(out.row(c.row).reason)) << c.what;
            EXPECT_NE('\0', out.row(c.row).message[0]) << c.what;
        }
    }
}

// A row keeps its first line a verdict shows, not the list lines a verdict
// never showed: the FL's miss, and its bitmap past the end.
TEST_F(JudgeCore, RowMessageIsItsFirstShownLine) {
    const struct {
        const char *what;
        std::function<void(Bytes &)> edit;
        bool bl_has_it;
        const char *row_message;
    } rows[] = {
        {"in the FL", [](Bytes &) {}, false, "My FwID is in firmware's FL"},
        {"in the BL alone", [](Bytes &b) { std::fill_n(b.begin() + 164, 12, 0); }, true,
         "FwID of firmware is in my BL"},
        {"FL past its bitmap", [](Bytes &b) { put16(b, 162, 97); }, false,
         "this firmware do not support forward or backward upgrade"},
    };
    for (const auto &r : rows) {
        Bytes up = images->up;
        r.edit(up);
        images->key.sign_upgrade(up);
        local_info li = device;
        if (r.bl_has_it) {
            li.bl_num = 1;
            std::memcpy(li.bl_fwids[0], up.data() + qv_base(up) + 176, 16);
        }
        A::UpView view;
        view.head = up.data();
        view.len = up.size();
        view.qv_head = A::image_qv_head(up.data(), up.size());
        A::Outcome out;
        A::judge(view, kAll, li, out);
        EXPECT_STREQ(r.row_message, out.row(DKMGT_CHECK_FL_BL).message) << r.what;
    }
}

// The identity goes into the record given; g_local_info keeps what it held.
// A refusal of the heads leaves the record as it was; one of the factory data
// keeps its HwID and BL.
TEST_F(JudgeCore, IdentityIntoTheCallersRecord) {
    std::memset(&g_local_info, 0x5A, sizeof g_local_info);
    const local_info global_before = g_local_info;
    EXPECT_EQ(kVendor, device.vendor_id);
    EXPECT_EQ(images->fwid, Bytes(device.fwid, device.fwid + 16));

    Bytes too_many = images->flash;
    dkmgt::store_be32(too_many.data() + kCq + 76, 17);
    const struct {
        const char *what;
        const Bytes *flash;
        A::FactoryRead read;
        std::vector<Step> steps;
        bool heads_taken;
    } cases[] = {
        {"17 partitions", &too_many, read_flash, {Step::ptn_num_too_big}, false},
        {"factoryInfo unreadable",
         &images->flash,
         read_nothing,
         {Step::factory_info_unread, Step::identity_failed},
         true},
    };
    for (const auto &c : cases) {
        local_info li;
        std::memset(&li, 0xA5, sizeof li);
        const local_info before = li;
        Flash f{c.flash};
        A::Outcome out;
        clear_reason();
        const std::string printed = capture_stdout([&] {
            EXPECT_EQ(-1, A::read_identity(c.flash->data() + kQvHead, int64_t(c.flash->size()),
                                           kQvHead, c.read, &f, li, out))
                << c.what;
        });
        EXPECT_EQ("", printed) << c.what;
        EXPECT_EQ(DKMGT_OK, dkmgt_last_reason()) << c.what;
        EXPECT_EQ(c.steps, steps_of(out)) << c.what;
        EXPECT_EQ(DKMGT_REASON_NO_LOCAL_IDENTITY, out.refusal().reason) << c.what;
        EXPECT_EQ(A::kNoRow, out.refusal().where) << c.what;
        EXPECT_EQ(c.heads_taken, li.vendor_id == kVendor) << c.what;
        EXPECT_EQ(0, std::memcmp(li.hwid, before.hwid, sizeof li.hwid)) << c.what;
        EXPECT_EQ(before.bl_num, li.bl_num) << c.what;
        if (!c.heads_taken) {
            EXPECT_EQ(0, std::memcmp(&li, &before, sizeof li)) << c.what;
        }
    }
    EXPECT_EQ(0, std::memcmp(&g_local_info, &global_before, sizeof g_local_info));
}

}  // namespace
