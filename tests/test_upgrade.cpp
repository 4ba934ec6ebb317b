// The upgrade entry: two file names in, the flash file rewritten in place
// when the upgrade image is accepted and its plan holds; the upgrade image
// file is never changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "signing.h"
#include "update_test_images.h"
#include "update_test_records.h"

using namespace dkmgt_test;
using namespace update_test;

namespace {

// Drives the upgrade entry over a pair of temporary files and compares its result, the end of its
// output and the flash bytes with images built for the purpose. build() creates the old flash, the
// new flash and the upgrade image, then writes the old flash and the upgrade image to disk; run()
// calls the entry and confirms that the image file is untouched. A test that alters or signs the
// image does so in memory and must write it to up_path before calling run(). The tests cover bad
// arguments, malformed images, failing updates, a signed success and refusals by the checks.
class UpgradeTest : public testing::Test, public BuiltImages {
protected:
    TempDir dir;
    std::string flash_path = dir.file("flash.bin");
    std::string up_path = dir.file("up.bin");

    void build(const FirmwareFixture &v1, const FirmwareFixture &v2) {
        build_images(v1, v2);
        write_file(flash_path, v1_flash);
        write_file(up_path, up);
    }

    // Runs the entry; the upgrade image file must come out unchanged.
    int32_t run(check_options options, std::string *out, const char *flash = nullptr,
                const char *up_file = nullptr) {
        // Always looks at the fixture's own image file, even when up_file names another. A null
        // flash or up_file selects the default path, so run() cannot be used to pass a null path
        // on to the entry.
        const Bytes up_before = read_file(up_path);
        int32_t result = 0;
        const std::string text = capture_stdout([&] {
            result = dkmgt_firmware_upgrade(kQvHeadBase, flash ? flash : flash_path.c_str(),
                                            up_file ? up_file : up_path.c_str(), options);
        });
        *out = strip_trace(text);
        EXPECT_EQ(read_file(up_path), up_before) << "the upgrade image file is only read";
        return result;
    }

    // The size test must come first: with a text of 3 characters and a tail of 5, the unsigned
    // subtraction would wrap round and compare() would throw.
    static bool ends_with(const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
};

check_options skip_all() {
    // The braces zero the other options, so skip_all alone decides that the checks are left out.
    check_options o{};
    o.skip_all = 1;
    return o;
}

TEST_F(UpgradeTest, NullPathIsRefusedBeforeAnyFileIsOpened) {
    std::string out;
    char expected[128];
    const char *flash = flash_path.c_str();
    // The expected text is formatted with the same %p conversion, because the way a pointer, and
    // above all a null one, is printed depends on the C library.
    std::snprintf(expected, sizeof expected, "Invalid params, %u,%p,%p.\n", kQvHeadBase,
                  static_cast<const void *>(flash), static_cast<const void *>(nullptr));
    // Calls the entry directly, since run() would replace the null with the default path. The
    // trace must then name the entry alone, showing that no further traced function was reached.
    const std::string text = capture_stdout(
        [&] { EXPECT_EQ(dkmgt_firmware_upgrade(kQvHeadBase, flash, nullptr, skip_all()), -1); });
    EXPECT_EQ(strip_trace(text), expected);
    EXPECT_EQ(trace_functions(text), std::vector<std::string>{"dkmgt_firmware_upgrade"});
}

TEST_F(UpgradeTest, SkipAllGoesStraightToTheUpdate) {
    FirmwareFixture v2 = new_firmware();
    // Moves config to 0x34000, so the upgrade has to relocate a partition it does not carry as
    // well as write the carried contents.
    v2.set_layout("config", 0x34000, 0x4000);
    build(device_model(), v2);
    std::string out;
    std::string text;
    int32_t result = 0;
    // Captured here and not through run(), which strips the trace lines that the loop below needs.
    text = capture_stdout([&] {
        result =
            dkmgt_firmware_upgrade(kQvHeadBase, flash_path.c_str(), up_path.c_str(), skip_all());
    });
    ASSERT_EQ(result, 0) << text;
    EXPECT_EQ(read_file(flash_path), expected_after(v1_flash, v2_flash, up));
    EXPECT_EQ(read_file(up_path), up);
    for (const std::string &f : trace_functions(text))
        EXPECT_EQ(f.rfind("check", 0), std::string::npos) << "no check runs: " << f;
    out = strip_trace(text);
    EXPECT_NE(
        out.find("ptn[config] moved from {0x00030000:0x00004000} to {0x00034000:0x00004000}."),
        std::string::npos);
    EXPECT_TRUE(ends_with(out, " second\n\n")) << "total time use is the last line";
    EXPECT_NE(out.find("total time use:"), std::string::npos);
}

// spoil edits a private copy of the good image, and last_lines is compared with the end of the
// output only.
struct EntryRefusal {
    const char *what;
    std::function<void(Bytes &up)> spoil;
    std::string last_lines;
};

TEST_F(UpgradeTest, MalformedUpgradeImagesAreRefusedBeforeTheChecks) {
    // These refusals hold even with skip_all, so they belong to the entry and not to the checks
    // that can be skipped. The total size row depends on the built image being 154949 bytes long:
    // it stores 154950, one too many. A change to the fixture contents that alters that length
    // must be followed in this message.
    const std::vector<EntryRefusal> cases = {
        {"511 bytes", [](Bytes &u) { u.resize(511); }, "Invalid up.bin bcos len[511].\n"},
        {"both heads not there", [](Bytes &u) { u.resize(1000); },
         "Invalid up.bin bcos len[1000].\n"},
        {"custom upgrade head magic wrong", [](Bytes &u) { u[L::cu::kMagic + 3] ^= 0x10; },
         "can't find CUSTOM UPGRADE HEAD\n"},
        {"total size beyond the file",
         [](Bytes &u) { dkmgt::store_be32(u.data() + L::cu::kTotalSize, uint32_t(u.size()) + 1); },
         "Invalid up.bin bcos total size[154950] is beyond len[154949].\n"},
        {"upgrade head magic wrong", [](Bytes &u) { u[L::up::kMagic] ^= 1; },
         "can't find UPGRADE HEAD\nFirmware is not allowed to upgrade into this device.\n"},
    };
    for (const EntryRefusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds both files for each row, so a row that fails and damages the flash cannot
        // disturb the next.
        build(device_model(), new_firmware());
        Bytes spoiled = up;
        c.spoil(spoiled);
        write_file(up_path, spoiled);
        std::string out;
        EXPECT_EQ(run(skip_all(), &out), -1);
        EXPECT_TRUE(ends_with(out, c.last_lines)) << out;
        EXPECT_EQ(read_file(flash_path), v1_flash);
    }
}

TEST_F(UpgradeTest, FilesThatCannotBeReadAreRefused) {
    build(device_model(), new_firmware());
    const std::string missing = dir.file("missing.bin");
    std::string out;
    EXPECT_EQ(run(skip_all(), &out, missing.c_str()), -1);
    // The whole output is compared: the flash is the first file looked at, and nothing is printed
    // before its failure. For the missing image just the end is compared, leaving room for earlier
    // lines.
    EXPECT_EQ(out, "Failed to get file size, file='" + missing + "'\n");
    EXPECT_EQ(run(skip_all(), &out, nullptr, missing.c_str()), -1);
    EXPECT_TRUE(ends_with(out, "Failed to get file size, file='" + missing + "'\n")) << out;
    EXPECT_EQ(read_file(flash_path), v1_flash);
}

TEST_F(UpgradeTest, FailedUpdatesEndWithTheTotalTime) {
    const std::string tail = " second\n\nFailed to upgrade firmware into this device.\n";
    // A plan refused in the driver: nothing written.
    build(device_model(), new_firmware());
    Bytes spoiled = up;
    uint8_t *kernel_entry = spoiled.data() + L::cu::entry(2);
    // Guards the fixed entry number 2. If the partition order in the fixture changed, the next
    // line would spoil some other entry and the test would no longer show what it claims.
    ASSERT_STREQ(reinterpret_cast<char *>(kernel_entry), "kernel");
    // One byte more than the kernel's partition of 0xF000, the smallest content that does not fit.
    dkmgt::store_be32(kernel_entry + L::cu::kEntrySize, 0xF001);
    write_file(up_path, spoiled);
    std::string out;
    EXPECT_EQ(run(skip_all(), &out), -1);
    EXPECT_NE(out.find("Update refused, flash file unchanged: PTN[kernel] content of 0x0000f001 "
                       "bytes is larger than its partition {0x0000d000:0x0000f000}\n"
                       "total time use:"),
              std::string::npos)
        << out;
    EXPECT_TRUE(ends_with(out, tail)) << out;
    EXPECT_EQ(read_file(flash_path), v1_flash);

    // A write that fails midway: the step's messages, then the same end.
    write_file(up_path, up);
    {
        // The kernel's partition ends at 0xD000 + 0xF000 = 0x1C000, exactly this limit, so a write
        // beyond that partition fails. Unlike after the refused plan above, the flash is not
        // expected to equal v1_flash.
        FileSizeLimit limit(0x1C000);
        EXPECT_EQ(run(skip_all(), &out), -1);
    }
    EXPECT_NE(out.find("Faield to update ptn-content.\ntotal time use:"), std::string::npos) << out;
    EXPECT_TRUE(ends_with(out, tail)) << out;
}

// As a new user would: v1 on the device, v2 moves a partition and is signed
// with the vendor's key; upgrading the v1 flash file gives what building v2's
// flash image directly gives, with the device's factory data kept.
TEST_F(UpgradeTest, SignedUpgradeGivesTheNewFlashLayout) {
    TestKey key;
    ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
    auto [v1, v2] = build_installable();
    // Signing changes the image in memory, so it has to come before up is written to the file.
    key.sign_upgrade(up);
    write_file(flash_path, v1_flash);
    write_file(up_path, up);

    std::string out;
    ASSERT_EQ(run(check_options{}, &out), 0) << out;
    EXPECT_NE(out.find("firmware RSA signiture check OK\n"), std::string::npos);
    EXPECT_NE(out.find("firmware check finished, ok to upgrade\n"), std::string::npos);

    const Bytes after = read_file(flash_path);
    // Compares len bytes of the upgraded file at "at" with an image at "from". The offsets are
    // separate because heads begins at 0 while its place in the file is kQvHeadBase, and because
    // moved partitions have different old and new bases.
    auto same = [&](const Bytes &image, uint32_t from, uint32_t at, uint32_t len) {
        return std::memcmp(after.data() + at, image.data() + from, len) == 0;
    };
    // The new heads, with the device's factory-info digests.
    Bytes heads(v2_flash.begin() + kQvHeadBase, v2_flash.begin() + kQvHeadBase + 0x1000);
    std::memcpy(heads.data() + L::qv::kFactoryInfoMd5,
                v1_flash.data() + kQvHeadBase + L::qv::kFactoryInfoMd5, 16);
    const uint8_t *device_fi =
        custom_entry(v1_flash.data() + kQvHeadBase + L::cq::kOffset, "factoryInfo");
    uint8_t *new_fi =
        const_cast<uint8_t *>(custom_entry(heads.data() + L::cq::kOffset, "factoryInfo"));
    std::memcpy(new_fi + L::cq::kEntryMd5, device_fi + L::cq::kEntryMd5, 16);
    EXPECT_TRUE(same(heads, 0, kQvHeadBase, 0x1000)) << "qvHead";
    // Carried contents: v2's bytes.
    for (const char *name : {"bootloader", "kernel", "rootfs"}) {
        const dkmgt_model_ptn &p = v2.ptn(name);
        // Compares content_size bytes and not the whole partition, so what follows the content is
        // left unjudged.
        EXPECT_TRUE(same(v2_flash, p.base, p.base, p.content_size)) << name;
    }
    // Partitions the upgrade does not carry: v1's bytes, at v2's places.
    for (const char *name : {"factoryBoot", "factoryInfo", "art", "config", "rootfs_data"}) {
        const dkmgt_model_ptn &old_ptn = v1.ptn(name), &new_ptn = v2.ptn(name);
        // The length is the old size, the amount that was there to be copied; a partition that
        // grows has no old bytes for the rest.
        EXPECT_TRUE(same(v1_flash, old_ptn.base, new_ptn.base, old_ptn.size)) << name;
    }
    EXPECT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0);
}

TEST_F(UpgradeTest, ImagesTheChecksRefuseChangeNothing) {
    TestKey key;
    ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
    // A vendor key is set but sign_upgrade() is not called, so the run must end at the RSA check.
    // The same kind of image passes under skip_all in other tests.
    build(device_model(), new_firmware());  // signed by nobody
    std::string out;
    EXPECT_EQ(run(check_options{}, &out), -1);
    EXPECT_TRUE(ends_with(out,
                          "RSA Check failed\n"
                          "Firmware is not allowed to upgrade into this device.\n"))
        << out;
    EXPECT_EQ(read_file(flash_path), v1_flash);
    EXPECT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0);
}

TEST_F(UpgradeTest, DeviceWhoseIdentityCannotBeReadIsNotJudged) {
    FirmwareFixture v1 = device_model();
    v1.set_content("factoryInfo", Bytes{0xFF, 0xFF});  // no HwID option
    build(v1, new_firmware());
    std::string out;
    check_options no_rsa{};
    // The image is unsigned, so the RSA check is turned off to leave the unreadable identity as
    // the cause of the refusal.
    no_rsa.skip_rsa = 1;
    EXPECT_EQ(run(no_rsa, &out), -1);
    EXPECT_TRUE(ends_with(
        out, "Failed to read the local identity from '" + flash_path + "', firmware not checked\n"))
        << out;
    EXPECT_EQ(out.find("up.bin"), std::string::npos) << "refused before the upgrade image is read";
    EXPECT_EQ(read_file(flash_path), v1_flash);
    // Nothing is judged when every check is skipped.
    EXPECT_EQ(run(skip_all(), &out), 0) << out;
    EXPECT_EQ(read_file(flash_path), expected_after(v1_flash, v2_flash, up));
}

}  // namespace
