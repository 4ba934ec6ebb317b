// Reasons of the acceptance checks, and the streaming judge against
// checkFirmware2: on a table of refused and accepted images both give the
// same decision, the same reason and the same messages in the same order
// (buffer addresses aside; the judge's lines name its own units and
// functions), and the verdict's rows name the check that decided.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_test_support.h"
#include "judge/verdict_internal.h"
#include "model_fixture.h"
#include "signing.h"
#include "verdict_fixture.h"

using namespace dkmgt_test;
using namespace verdict_test;

namespace {

// Trace lines with their line numbers and buffer addresses taken out.
std::string normalized(const std::string &out) {
    // Rebuilds the text in one pass: i is the read position, and a branch that replaces something
    // appends the substitute to r, moves i past the original and restarts the loop.
    // "judge.cpp:120: buf  = 0x5f00" comes out as "judge.cpp:N: buf  = PTR", so another line
    // number or buffer does not count as a difference.
    std::string r;
    size_t i = 0;
    while (i < out.size()) {
        // "<unit>.cpp:<line>: " at a line start
        if (i == 0 || out[i - 1] == '\n') {
            const size_t colon = out.find(".cpp:", i);
            // The search for ".cpp:" may run on into a later line, so a hit counts only before the
            // end of this one. On a last line without a newline eol is npos, which is above any
            // hit, and the comparison still works.
            const size_t eol = out.find('\n', i);
            if (colon != std::string::npos && colon < eol) {
                size_t j = colon + 5;
                while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
                r.append(out, i, colon + 5 - i).append("N");
                // i now stands after the colon or a digit, not after a newline, so the next round
                // does not take this prefix again.
                i = j;
                continue;
            }
        }
        if (out.compare(i, 2, "0x") == 0) {
            size_t j = i + 2;
            while (j < out.size() && std::isxdigit(static_cast<unsigned char>(out[j]))) ++j;
            // An address: past 32 bits, or printed by a "buf  = %p" line
            // (short under valgrind), not a 32-bit field.
            const bool after_buf = i >= 7 && out.compare(i - 7, 7, "buf  = ") == 0;
            // j - i - 2 is the number of hex digits: 0x7ffd12345678 has 12 and is replaced, while
            // 0x0000C000 has 8 and stays, so that a differing field value still shows up in the
            // comparison.
            if (j - i - 2 >= 9 || after_buf) {
                r += "PTR";
                i = j;
                continue;
            }
        }
        r += out[i++];
    }
    return r;
}

// The release images with one key, which signs the edited images and is also the one registered
// for kVendor; that is why an image signed again passes the signature check.
struct Images : NextRelease {
    TestKey key;
};

// Valid only between SetUpTestSuite and TearDownTestSuite. The edits in cases() read it when they
// run, not when the table is built.
Images *images = nullptr;

// One image of the table: an edit of the signed upgrade image.
struct Case {
    const char *what;
    std::function<void(Bytes &)> edit;
    // True signs the image after the edit, so that the signature matches the edited bytes and a
    // later check can decide. False keeps the signature field as the edit left it.
    bool resign;
    const char *reason;
    int row;  // the deciding check, -1 for none
};

// Stores big-endian, as the image's fields are read: 97 put at 162 becomes the bytes 00 61.
void put16(Bytes &b, size_t at, uint16_t v) {
    dkmgt::store_be16(b.data() + at, v);
}

// Offset of the qvHead data inside the upgrade image, taken from bytes 12 to 15 of its index
// entry. The entry must still be in the index when this is called.
uint32_t qv_base(const Bytes &up) {
    return dkmgt::load_be32(up.data() + index_entry(up, "qvHead") + 12);
}

const std::vector<Case> &cases() {
    // Offsets count from the start of the image. The signature field is the 128 bytes at 32, so 32
    // + 127 is its last byte, and setting that one byte already turns "unsigned" into
    // "bad-signature". The FL bitmap is the 12 bytes at 164, which is 96 bits, so FL 97 lies
    // outside it. The accepted image must stay first, because a test below takes cases()[0]. The
    // last two images are refused without a deciding row, hence their -1.
    static const std::vector<Case> c = {
        {"accepted", [](Bytes &) {}, true, "ok", -1},
        {"unsigned", [](Bytes &) {}, false, "unsigned", DKMGT_CHECK_SIGNATURE},
        {"signature of no key", [](Bytes &b) { std::fill_n(b.begin() + 32, 128, 0x5A); }, false,
         "bad-signature", DKMGT_CHECK_SIGNATURE},
        {"one signature byte set", [](Bytes &b) { b[32 + 127] = 1; }, false, "bad-signature",
         DKMGT_CHECK_SIGNATURE},
        {"vendor without key", [](Bytes &b) { put16(b, 26, 3); }, true, "no-vendor-key",
         DKMGT_CHECK_SIGNATURE},
        {"other HwIDs", [](Bytes &b) { std::fill_n(b.begin() + 176, 32, 0x5A); }, true,
         "hwid-not-listed", DKMGT_CHECK_HWID},
        {"HwID list past the end", [](Bytes &b) { put16(b, 160, 0xFFFF); }, true,
         "hwid-list-outside-image", DKMGT_CHECK_HWID},
        {"other zone", [](Bytes &b) { put16(b, 28, 7); }, true, "zone-mismatch", DKMGT_CHECK_ZONE},
        {"same FwID",
         [](Bytes &b) {
             // Gives the carried qvHead the FwID held in images->fwid. Signing follows, so the
             // refusal comes from the equal FwID and not from the signature.
             std::copy(images->fwid.begin(), images->fwid.end(), b.begin() + qv_base(b) + 176);
         },
         true, "same-fwid", DKMGT_CHECK_FWID},
        {"FL bits clear", [](Bytes &b) { std::fill_n(b.begin() + 164, 12, 0); }, true,
         "no-upgrade-path", DKMGT_CHECK_FL_BL},
        {"FL past its bitmap", [](Bytes &b) { put16(b, 162, 97); }, true, "fl-outside-image",
         DKMGT_CHECK_FL_BL},
        {"no qvHead entry", [](Bytes &b) { b[index_entry(b, "qvHead")] = 'X'; }, true,
         "no-qv-head-in-firmware", -1},
        {"511 bytes", [](Bytes &b) { b.resize(511); }, false, "upgrade-too-short", -1},
    };
    return c;
}

// The messages of the lines, without their "<unit>:<line>: [TRACE]<func>() | "
// prefix: the judge prints checkFirmware2's messages under its own names.
std::string messages_only(const std::string &out) {
    std::string r;
    size_t i = 0;
    while (i < out.size()) {
        size_t eol = out.find('\n', i);
        if (eol == std::string::npos) eol = out.size();
        const size_t bar = out.find("() | ", i);
        const size_t from = bar != std::string::npos && bar < eol ? bar + 5 : i;
        r.append(out, from, eol - from).append("\n");
        i = eol + 1;
    }
    return r;
}

class Verdict : public testing::Test {
protected:
    // Built once for the suite. The tests edit copies, so one test's changes do not reach the
    // next.
    static void SetUpTestSuite() { images = new Images; }
    static void TearDownTestSuite() {
        delete images;
        images = nullptr;
    }
    void SetUp() override {
        // A registered key stays until it is cleared, so TearDown removes it again by passing a
        // null blob for the same vendor.
        ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, images->key.blob_text().c_str()));
        write_file(dir.file("flash.bin"), images->flash);
    }
    void TearDown() override { ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, nullptr)); }

    std::string image(const Case &c) {
        // Edits a copy first and signs it second; the other order could leave a signature that no
        // longer fits the bytes. up.bin is overwritten, so the returned path stands for the image
        // of the latest call only.
        Bytes up = images->up;
        c.edit(up);
        if (c.resign) images->key.sign_upgrade(up);
        write_file(dir.file("up.bin"), up);
        return dir.file("up.bin");
    }

    TempDir dir;
};

TEST_F(Verdict, JudgeDecidesAsCheckFirmware2WithTheSameMessagesAndReason) {
    const std::string flash_path = dir.file("flash.bin");
    for (const Case &c : cases()) {
        const std::string up_path = image(c);
        int32_t legacy = -1, legacy_reason = -1;
        const std::string legacy_out = capture_stdout([&] {
            legacy = checkFirmware2(up_path.c_str(), flash_path.c_str(), kQvHead);
            legacy_reason = dkmgt_last_reason();
        });
        const int flash_fd = ::open(flash_path.c_str(), O_RDONLY);
        const int up_fd = ::open(up_path.c_str(), O_RDONLY);
        dkmgt_verdict v{};
        bool judged = false;
        const std::string judged_out = capture_stdout([&] {
            judged =
                dkmgt::verdict::judge_files(flash_fd, flash_path.c_str(), kQvHead, up_fd,
                                            up_path.c_str(), nullptr, check_options{}, &v, nullptr);
        });
        ::close(flash_fd);
        ::close(up_fd);
        EXPECT_EQ(legacy == 1, judged) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(legacy_reason), c.reason) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(v.reason), c.reason) << c.what;
        EXPECT_EQ(messages_only(normalized(legacy_out)), messages_only(normalized(judged_out)))
            << c.what;
        // Only the 1.0 entry point prints under its names.
        EXPECT_EQ(judged_out.find("dkmgt_firmware.cpp:"), std::string::npos) << judged_out;
        EXPECT_EQ(judged_out.find("checkFirmware2()"), std::string::npos) << judged_out;
        // The rows: passed up to the deciding check, which failed with the reason.
        for (int row = 0; row < DKMGT_CHECK_COUNT && c.row >= 0; ++row) {
            const int32_t want = row < c.row    ? DKMGT_CHECK_PASSED
                                 : row == c.row ? DKMGT_CHECK_FAILED
                                                : DKMGT_CHECK_NOT_RUN;
            EXPECT_EQ(v.checks[row].status, want) << c.what << " row " << row;
        }
        if (c.row >= 0) {
            EXPECT_STREQ(dkmgt_reason_name(v.checks[c.row].reason), c.reason) << c.what;
        }
    }
}

TEST_F(Verdict, PublicCallFillsTheRowsAndTheDecidingLine) {
    const std::string up_path = image(cases()[0]);
    const std::string flash_path = dir.file("flash.bin");
    dkmgt_upgrade_params p{};
    p.offset = kQvHead;
    // No open descriptor is handed over, so the flash is reached through flash_path.
    p.flash_fd = -1;
    p.flash_path = flash_path.c_str();
    p.up_path = up_path.c_str();
    dkmgt_verdict v{};
    int32_t r = 0;
    capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, &v); });
    ASSERT_EQ(r, 1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_OK);
    EXPECT_STREQ(v.message, "firmware check finished, ok to upgrade");
    EXPECT_STREQ(v.checks[DKMGT_CHECK_SIGNATURE].message, "firmware RSA signiture check OK");
    EXPECT_STREQ(v.checks[DKMGT_CHECK_FWID].message, "");
    EXPECT_STREQ(v.checks[DKMGT_CHECK_FL_BL].message, "My FwID is in firmware's FL");
    // With checks left out their rows say so, and nothing is compared.
    p.options.skip_rsa = 1;
    p.options.skip_fl_bl = 1;
    // Passes the same v again, so the rows left by the first call have to be replaced and not
    // kept.
    capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, &v); });
    EXPECT_EQ(v.checks[DKMGT_CHECK_SIGNATURE].status, DKMGT_CHECK_SKIPPED);
    EXPECT_EQ(v.checks[DKMGT_CHECK_FL_BL].status, DKMGT_CHECK_SKIPPED);
    EXPECT_EQ(v.checks[DKMGT_CHECK_HWID].status, DKMGT_CHECK_PASSED);
}

TEST_F(Verdict, PlanOfAnAcceptedImageAndItsRefusals) {
    const std::string flash_path = dir.file("flash.bin");
    dkmgt_upgrade_params p{};
    p.offset = kQvHead;
    p.flash_fd = -1;
    p.flash_path = flash_path.c_str();
    // Each edit spoils one thing the plan needs. Dropping one byte leaves the recorded total size
    // one above the file's length, a flipped bit at 4 or 516 makes a head unrecognizable, and
    // 0x10000 at entry + 16 gives the kernel a size of 64 KiB, more than its partition holds.
    struct PlanCase {
        const char *what;
        std::function<void(Bytes &)> edit;
        const char *reason;
    } plan_cases[] = {
        {"same layout", [](Bytes &) {}, "ok"},
        {"cut short", [](Bytes &b) { b.resize(1000); }, "upgrade-too-short"},
        {"no custom upgrade head", [](Bytes &b) { b[516] ^= 1; }, "no-custom-upgrade-head"},
        {"total size beyond", [](Bytes &b) { b.resize(b.size() - 1); }, "total-size-beyond-file"},
        {"no upgrade head", [](Bytes &b) { b[4] ^= 1; }, "no-upgrade-head"},
        {"kernel larger than its place",
         [](Bytes &b) { dkmgt::store_be32(b.data() + index_entry(b, "kernel") + 16, 0x10000); },
         "index-larger-than-partition"},
    };
    for (const PlanCase &c : plan_cases) {
        // These images are not signed, and the unedited one is still planned: the plan does not
        // depend on the signature.
        Bytes up = images->up;
        c.edit(up);
        write_file(dir.file("up.bin"), up);
        const std::string up_path = dir.file("up.bin");
        // p holds only the pointer, so up_path must outlive the call and is set anew in each
        // round.
        p.up_path = up_path.c_str();
        dkmgt_plan plan{};
        int32_t r = -1;
        capture_stdout([&] { r = dkmgt_upgrade_plan(&p, &plan); });
        EXPECT_EQ(r, std::string(c.reason) == "ok" ? 1 : 0) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), c.reason) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(plan.reason), c.reason) << c.what;
        if (r == 1) {
            EXPECT_EQ(plan.step_num, 8u);
            // The first 1024 bytes, where the two upgrade heads lie, are not written to the flash:
            // an image of 201024 bytes would give 200000.
            EXPECT_EQ(plan.written_bytes, uint64_t(up.size()) - 1024);
            EXPECT_EQ(plan.factory_info_carried, 1);
        } else {
            EXPECT_NE(plan.message[0], '\0') << c.what;
        }
    }
    // Nothing was written.
    EXPECT_EQ(read_file(flash_path), images->flash);
}

}  // namespace
