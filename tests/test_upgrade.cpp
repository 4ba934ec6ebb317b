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
#include "update_test_images.h"
#include "update_test_records.h"

using namespace dkmgt_test;
using namespace update_test;

namespace {

class UpgradeTest : public testing::Test {
protected:
    TempDir dir;
    std::string flash_path = dir.file("flash.bin");
    std::string up_path = dir.file("up.bin");
    Bytes v1_flash, v2_flash, up;

    void build(const FirmwareFixture &v1, const FirmwareFixture &v2) {
        capture_stdout([&] {
            v1_flash = v1.build_flash();
            v2_flash = v2.build_flash();
            up = v2.build_upgrade(v2_flash);
        });
        write_file(flash_path, v1_flash);
        write_file(up_path, up);
    }

    // Runs the entry; the upgrade image file must come out unchanged.
    int32_t run(check_options options, std::string *out, const char *flash = nullptr,
                const char *up_file = nullptr) {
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

    static bool ends_with(const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
};

check_options skip_all() {
    check_options o{};
    o.skip_all = 1;
    return o;
}

TEST_F(UpgradeTest, NullPathIsRefusedBeforeAnyFileIsOpened) {
    std::string out;
    char expected[128];
    const char *flash = flash_path.c_str();
    std::snprintf(expected, sizeof expected, "Invalid params, %u,%p,%p.\n", kQvHeadBase,
                  static_cast<const void *>(flash), static_cast<const void *>(nullptr));
    const std::string text = capture_stdout(
        [&] { EXPECT_EQ(dkmgt_firmware_upgrade(kQvHeadBase, flash, nullptr, skip_all()), -1); });
    EXPECT_EQ(strip_trace(text), expected);
    EXPECT_EQ(trace_functions(text), std::vector<std::string>{"dkmgt_firmware_upgrade"});
}

TEST_F(UpgradeTest, SkipAllGoesStraightToTheUpdate) {
    FirmwareFixture v2 = new_firmware();
    v2.set_layout("config", 0x34000, 0x4000);
    build(device_model(), v2);
    std::string out;
    std::string text;
    int32_t result = 0;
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

struct EntryRefusal {
    const char *what;
    std::function<void(Bytes &up)> spoil;
    std::string last_lines;
};

TEST_F(UpgradeTest, MalformedUpgradeImagesAreRefusedBeforeTheChecks) {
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
    ASSERT_STREQ(reinterpret_cast<char *>(kernel_entry), "kernel");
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
        FileSizeLimit limit(0x1C000);
        EXPECT_EQ(run(skip_all(), &out), -1);
    }
    EXPECT_NE(out.find("Faield to update ptn-content.\ntotal time use:"), std::string::npos) << out;
    EXPECT_TRUE(ends_with(out, tail)) << out;
}

}  // namespace
