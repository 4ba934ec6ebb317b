// The firmware info check: the four heads of an upgrade image in memory, and
// the identity of the firmware it carries copied into the caller's record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

// Runs dkmgt_firmwareInfo_check on a complete upgrade image, built once for the suite, and on
// edited copies of it. The run helper makes the call and hands back its result, its printed text
// and the record it filled, so a test can check the three together. The record starts as 0x5A
// bytes, which tells fields the call wrote from fields it left alone. Edits go to fixed offsets in
// the upgrade heads, or to places found through the image's own index.
Bytes field(const uint8_t *p, size_t n = 16) {
    return Bytes(p, p + n);
}

struct Checked {
    int32_t result;
    std::string output;
    up_firmware_info info;
};

Checked run(const Bytes &image) {
    ExactImage up(image);
    Checked c{};
    // The refusal cases expect zeros where this mark was, which proves that the call clears the
    // record itself, even when the image is too small.
    std::memset(&c.info, 0x5A, sizeof c.info);
    c.output = strip_trace(capture_stdout(
        [&] { c.result = dkmgt_firmwareInfo_check(up.bytes.get(), uint32_t(up.len), &c.info); }));
    return c;
}

class FirmwareInfoCheck : public testing::Test {
protected:
    // One build is enough because tests get the image as const and copy it before editing.
    static void SetUpTestSuite() {
        FirmwareFixture fx;
        upgrade_ = new Bytes(fx.build_upgrade(fx.build_flash()));
    }
    static void TearDownTestSuite() {
        delete upgrade_;
        upgrade_ = nullptr;
    }
    static const Bytes &upgrade() { return *upgrade_; }
    static uint32_t qv_base() {
        // The big-endian word 12 bytes into an index entry is the partition's base, counted from
        // the start of the upgrade image.
        return dkmgt::load_be32(upgrade().data() + index_entry(upgrade(), "qvHead") + 12);
    }
    static Bytes *upgrade_;
};

Bytes *FirmwareInfoCheck::upgrade_ = nullptr;

TEST_F(FirmwareInfoCheck, CopiesTheIdentityOfAGoodImage) {
    FirmwareFixture fx;
    const Checked c = run(upgrade());
    ASSERT_EQ(0, c.result);
    EXPECT_EQ("firmware check finished, ok to upgrade\n", c.output);
    const up_firmware_info &info = c.info;
    EXPECT_EQ(1, info.valid);
    EXPECT_EQ(field(upgrade().data() + qv_base() + 176), field(info.fwid));
    EXPECT_EQ(0x0002, info.vendor_id);
    EXPECT_EQ(0x0031, info.zone_code);
    const std::string version = "1.2.3 Build 4 Rel.00056";
    EXPECT_EQ(Bytes(version.begin(), version.end()),
              field(reinterpret_cast<const uint8_t *>(info.sw_version), version.size()));
    // The version text takes 23 characters, so the remaining 52 - 23 = 29 bytes must be zero.
    EXPECT_EQ(Bytes(52 - version.size(), 0),
              field(reinterpret_cast<const uint8_t *>(info.sw_version) + version.size(),
                    52 - version.size()));
    ASSERT_EQ(2, info.hwid_num);
    EXPECT_EQ(FirmwareFixture::hwid(), field(info.hwids[0]));
    EXPECT_EQ(field(fx.ids.hwids[1]), field(info.hwids[1]));
    // Two of at most four HwIDs are present, so the 32 bytes from the third slot on must be zero.
    EXPECT_EQ(Bytes(32, 0), field(info.hwids[2], 32));
    ASSERT_EQ(2, info.fl_num);  // fwids[0] and fwids[1]
    EXPECT_EQ(field(fx.ids.fwids[0].fwid), field(info.fl_fwids[0]));
    EXPECT_EQ(field(fx.ids.fwids[1].fwid), field(info.fl_fwids[1]));
    EXPECT_EQ(Bytes(16, 0), field(info.fl_fwids[2]));
}

TEST_F(FirmwareInfoCheck, FlEntriesAreCopiedWhateverTheBitmap) {
    Bytes image = upgrade();
    // The bitmap fills bytes 164 to 175, between the two counts at 160 and 162 and the ID list at
    // 176. Clearing it must not change fl_num.
    std::memset(image.data() + 164, 0, 12);
    const Checked c = run(image);
    ASSERT_EQ(0, c.result);
    FirmwareFixture fx;
    EXPECT_EQ(2, c.info.fl_num);
    EXPECT_EQ(field(fx.ids.fwids[1].fwid), field(c.info.fl_fwids[1]));
}

TEST_F(FirmwareInfoCheck, TheLastQvHeadEntryIsTheOne) {
    Bytes image = upgrade();
    // Give the kernel's data a qv head of its own, with another FwID, and name it qvHead.
    const uint32_t kernel = index_entry(image, "kernel");
    const uint32_t kernel_base = dkmgt::load_be32(image.data() + kernel + 12);
    // 1536 bytes take in the qv head and the custom qv head 512 bytes after it, so the copy passes
    // both magic checks.
    std::memcpy(image.data() + kernel_base, image.data() + qv_base(), 1536);
    std::memset(image.data() + kernel_base + 176, 0xAB, 16);
    // The entry is reached through the offset saved above, and the seventh byte written is the
    // name's NUL.
    std::memcpy(image.data() + kernel, "qvHead\0", 7);
    const Checked c = run(image);
    ASSERT_EQ(0, c.result) << c.output;
    EXPECT_EQ(Bytes(16, 0xAB), field(c.info.fwid));
}

TEST_F(FirmwareInfoCheck, NullArgumentsLeaveTheRecordAlone) {
    up_firmware_info info;
    std::memset(&info, 0x5A, sizeof info);
    int32_t r1 = 0, r2 = 0;
    const std::string out = strip_trace(capture_stdout([&] {
        // 4096 is above the 1024-byte minimum, so the refusal comes from the null image and not
        // from its size.
        r1 = dkmgt_firmwareInfo_check(nullptr, 4096, &info);
        r2 = dkmgt_firmwareInfo_check(upgrade().data(), uint32_t(upgrade().size()), nullptr);
    }));
    EXPECT_EQ(-1, r1);
    EXPECT_EQ(-1, r2);
    EXPECT_EQ("Invalid params\nInvalid params\n", out);
    up_firmware_info marked;
    std::memset(&marked, 0x5A, sizeof marked);
    EXPECT_EQ(0, std::memcmp(&marked, &info, sizeof info));
}

// Every refusal: its message, and whether the upgrade head's identity was
// already copied (valid, vendor, zone) when it came.
TEST_F(FirmwareInfoCheck, Refusals) {
    const uint32_t len = uint32_t(upgrade().size());
    // Makes an edit that moves the base in the qvHead entry. A base of len - 1535 puts the end of
    // the 1536 bytes of heads one byte past the image. With 0xFFFFFC00 the sum is 0x100000200,
    // which cut to 32 bits is 0x200 and would seem to lie inside the image.
    const auto qv_entry_base = [](uint32_t base) {
        return
            [base](Bytes &b) { dkmgt::store_be32(b.data() + index_entry(b, "qvHead") + 12, base); };
    };
    const struct {
        const char *what;
        std::function<void(Bytes &)> edit;
        std::string message;
        bool identity_copied;
    } cases[] = {
        {"1023 bytes", [](Bytes &b) { b.resize(1023); }, "up_file_size is too small\n", false},
        {"no upgrade head", [](Bytes &b) { b[4] ^= 1; }, "can't find UPGRADE HEAD\n", false},
        {"no custom upgrade head", [](Bytes &b) { b[535] ^= 1; },
         "can't find CUSTOM UPGRADE HEAD\n", false},
        {"1024 bytes, no qvHead entry",
         [](Bytes &b) {
             // 1024 bytes pass the size check that 1023 fail, so the call gets as far as the
             // index, where a count of 0 leaves no entry to match.
             b.resize(1024);
             dkmgt::store_be16(b.data() + 542, 0);
         },
         "Can not find qv head in firmware\n", true},
        {"qvHead entry renamed", [](Bytes &b) { b[index_entry(b, "qvHead")] = 'Q'; },
         "Can not find qv head in firmware\n", true},
        {"heads pass the end by one", qv_entry_base(len - 1535),
         "Can not find qv head in firmware\n", true},
        {"heads pass 32 bits", qv_entry_base(0xFFFFFC00), "Can not find qv head in firmware\n",
         true},
        {"index past the end", [](Bytes &b) { dkmgt::store_be16(b.data() + 542, 0xFFFF); },
         "Can not find qv head in firmware\n", true},
        {"no qv head magic", [&](Bytes &b) { b[qv_base() + 10] ^= 1; },
         "can't find QV HEAD in firmware\n", true},
        {"no custom qv head magic", [&](Bytes &b) { b[qv_base() + 512 + 23] ^= 1; },
         "can't find CUSTOM QV HEAD in firmware\n", true},
        {"five HwIDs", [](Bytes &b) { dkmgt::store_be16(b.data() + 160, 5); },
         "Too many HwIDs or FL entries(hwid_num=5,fl_num=2, at most 4 and 18)\n", true},
        {"nineteen FL entries", [](Bytes &b) { dkmgt::store_be16(b.data() + 162, 19); },
         "Too many HwIDs or FL entries(hwid_num=2,fl_num=19, at most 4 and 18)\n", true},
    };
    for (const auto &c : cases) {
        // A fresh copy per case keeps one edit from leaking into the next.
        Bytes image = upgrade();
        c.edit(image);
        const Checked r = run(image);
        EXPECT_EQ(-1, r.result) << c.what;
        EXPECT_EQ(c.message, r.output) << c.what;
        up_firmware_info expected{};
        if (c.identity_copied) {
            expected.valid = 1;
            expected.vendor_id = 0x0002;
            expected.zone_code = 0x0031;
        }
        // The whole record is compared, so a refusal over the counts must also leave fwid,
        // sw_version, hwid_num and fl_num at zero.
        EXPECT_EQ(0, std::memcmp(&expected, &r.info, sizeof expected)) << c.what;
    }
}

TEST_F(FirmwareInfoCheck, FullCapacitiesAreCopied) {
    Bytes image = upgrade();
    dkmgt::store_be16(image.data() + 160, 4);
    dkmgt::store_be16(image.data() + 162, 18);
    // 22 entries pass the 21 of the list area: the last one is read from the
    // first bytes of the custom upgrade head, still inside the image.
    for (uint32_t i = 0; i < 21; ++i) std::memset(image.data() + 176 + 16 * i, int(i + 1), 16);
    const Checked c = run(image);
    ASSERT_EQ(0, c.result) << c.output;
    EXPECT_EQ(Bytes(16, 4), field(c.info.hwids[3]));
    EXPECT_EQ(Bytes(16, 5), field(c.info.fl_fwids[0]));
    EXPECT_EQ(Bytes(16, 21), field(c.info.fl_fwids[16]));
    // List entry 21 starts at 176 + 16 * 21 = 512, beyond what the loop filled, so the expected
    // value is read from the image.
    EXPECT_EQ(field(image.data() + 512), field(c.info.fl_fwids[17]));
}

}  // namespace
