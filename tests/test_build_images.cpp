// The one-call build: the same bytes as the two exported builders, whether a
// content comes from a file or from memory, and its refusals.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

struct Built {
    int32_t rc = -1;
    Bytes flash, up;
    std::string out;
};

Built build_images(const FirmwareFixture &fx, const std::vector<const char *> &files) {
    fx.apply_counters();
    Built b;
    uint8_t *flash = nullptr, *up = nullptr;
    uint32_t up_len = 0;
    b.out = capture_stdout([&] {
        b.rc = dkmgt_firmware_build_images(
            &fx.model, &fx.ids, files.empty() ? nullptr : files.data(), &flash, &up, &up_len);
    });
    if (b.rc == 0) {
        b.flash.assign(flash, flash + fx.model.flash_size);
        b.up.assign(up, up + up_len);
    } else {
        EXPECT_EQ(flash, nullptr);
        EXPECT_EQ(up, nullptr);
        EXPECT_EQ(up_len, 0u);
    }
    std::free(flash);
    std::free(up);
    return b;
}

// Every content of the model written to a file of its own, the model's
// pointer cleared for those given by file.
std::vector<const char *> contents_to_files(FirmwareFixture &fx, const TempDir &dir,
                                            std::vector<std::string> &paths,
                                            const std::function<bool(uint32_t)> &by_file) {
    paths.assign(fx.model.ptn_num, "");
    std::vector<const char *> files(fx.model.ptn_num, nullptr);
    for (uint32_t i = 0; i < fx.model.ptn_num; ++i) {
        dkmgt_model_ptn &p = fx.model.ptns[i];
        if (!p.content || !by_file(i)) continue;
        paths[i] = dir.file(std::string(p.name) + ".bin");
        write_file(paths[i], Bytes(p.content, p.content + p.content_size));
        files[i] = paths[i].c_str();
        p.content = nullptr;
    }
    return files;
}

}  // namespace

// Layouts where a carried content is not at its base in the flash image (not
// written there, written over by a later partition) are read from their files.
TEST(BuildImages, SameBytesAsTheExportedBuilders) {
    const std::vector<std::pair<const char *, std::function<void(FirmwareFixture &)>>> cases = {
        {"the small model", [](FirmwareFixture &) {}},
        {"a carried partition not in the flash image",
         [](FirmwareFixture &fx) { fx.ptn("kernel").to_flash = 0; }},
        {"a carried partition written over by a later one",
         [](FirmwareFixture &fx) {
             dkmgt_model_ptn over{};
             std::strcpy(over.name, "over");
             over.base = fx.ptn("rootfs").base + 0x100;
             over.size = 0x1000;
             over.to_flash = 1;
             fx.add_ptn(over);
             fx.set_content("over", Bytes(0x800, 0x3C));
         }},
    };
    for (const auto &[what, change] : cases) {
        for (int mode = 0; mode < 3; ++mode) {  // files for none, all, every other partition
            SCOPED_TRACE(std::string(what) + ", mode " + std::to_string(mode));
            FirmwareFixture fx;
            change(fx);
            Bytes flash, up;
            capture_stdout([&] {
                flash = fx.build_flash();
                up = fx.build_upgrade(flash);
            });
            TempDir dir;
            std::vector<std::string> paths;
            const auto files = contents_to_files(fx, dir, paths, [mode](uint32_t i) {
                return mode == 1 || (mode == 2 && i % 2 == 0);
            });
            const Built b = build_images(fx, mode == 0 ? std::vector<const char *>{} : files);
            ASSERT_EQ(b.rc, 0) << b.out;
            EXPECT_EQ(b.flash, flash);
            EXPECT_EQ(b.up, up);
            EXPECT_EQ(dkmgt_last_reason(), DKMGT_OK);
        }
    }
}

TEST(BuildImages, RefusesContentFilesBeforeBuilding) {
    FirmwareFixture fx;
    TempDir dir;
    std::vector<std::string> paths;
    auto files = contents_to_files(fx, dir, paths, [](uint32_t) { return true; });
    const int kernel = fx.index_of("kernel");

    fx.ptn("kernel").content_size -= 1;
    Built b = build_images(fx, files);
    EXPECT_EQ(b.rc, -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_BUILD_CONTENT_FILE_MISMATCH);
    EXPECT_EQ(strip_trace(b.out), "Refused model: partition 'kernel' file '" + paths[kernel] +
                                      "' is not a file of content_size 57596 bytes.\n");
    fx.ptn("kernel").content_size += 1;

    const std::string missing = dir.file("missing.bin");
    files[kernel] = missing.c_str();
    b = build_images(fx, files);
    EXPECT_EQ(b.rc, -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_UNREADABLE_FILE);
    EXPECT_EQ(strip_trace(b.out),
              "Failed to open ptn[kernel]'s file '" + missing + "': No such file or directory.\n");

    // A model rule is checked with the file standing for the content.
    fx.ptn("kernel").to_upgrade = 1;
    files[kernel] = nullptr;
    fx.ptn("kernel").content = nullptr;
    b = build_images(fx, files);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_BUILD_CARRIED_SIZE_WITHOUT_CONTENT);
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), "carried-size-without-content");
}

// A content file cut short after it was opened (and its size checked) ends
// the build: its partition would be left partly filled. The cut is made from
// the trace handler, when the content before it has been read.
TEST(BuildImages, RefusesAContentThatReadsShort) {
    FirmwareFixture fx;
    TempDir dir;
    std::vector<std::string> paths;
    const auto files = contents_to_files(fx, dir, paths, [](uint32_t) { return true; });
    const int last =
        int(paths.rend() - std::find_if(paths.rbegin(), paths.rend(),
                                        [](const std::string &p) { return !p.empty(); })) -
        1;
    struct Cut {
        std::string path, seen;
    } cut{paths[last], ""};
    auto on_text = [](void *ctx, int32_t, const char *text) {
        auto *c = static_cast<Cut *>(ctx);
        c->seen += text;
        const bool before_the_last = std::strstr(text, "read into flash.bin") != nullptr &&
                                     std::strstr(text, c->path.c_str()) == nullptr;
        if (before_the_last) {
            ASSERT_EQ(truncate(c->path.c_str(), 100), 0);
        }
    };
    fx.apply_counters();
    uint8_t *flash = nullptr, *up = nullptr;
    uint32_t up_len = 0;
    dkmgt_set_trace_handler(on_text, &cut);
    const int32_t rc =
        dkmgt_firmware_build_images(&fx.model, &fx.ids, files.data(), &flash, &up, &up_len);
    const int32_t reason = dkmgt_last_reason();
    dkmgt_set_trace_handler(nullptr, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(flash, nullptr);
    EXPECT_EQ(up, nullptr);
    EXPECT_EQ(reason, DKMGT_REASON_UNREADABLE_FILE);
    EXPECT_NE(cut.seen.find("Failed to read ptn[" + std::string(fx.model.ptns[last].name) +
                            "]'s file '" + cut.path + "'"),
              std::string::npos)
        << cut.seen;
}

// With the data limit below the two images, the call refuses before it
// allocates, naming the sizes. Run in a child: the limit would stay.
TEST(BuildImages, RefusesImagesTheProcessCannotHold) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings do not live under a data limit";
#endif
    FirmwareFixture fx;
    fx.model.flash_size = 0xE0000000u;  // 3.5 GiB; the partitions stay where they are
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Far above what the process uses (under an emulator too), below the images.
        struct rlimit rl = {size_t(3) << 30, size_t(3) << 30};
        struct rlimit now = {};
        // An emulator may keep the limit to itself; the parent then skips.
        if (setrlimit(RLIMIT_DATA, &rl) != 0 || getrlimit(RLIMIT_DATA, &now) != 0 ||
            now.rlim_cur != rl.rlim_cur)
            _exit(2);
        const Built b = build_images(fx, {});
        const bool named = strip_trace(b.out).find(
                               "the flash image of 3758096384 bytes and the upgrade image of "
                               "203514 bytes need 3758299898 bytes; this process can hold "
                               "3221225472.") != std::string::npos;
        _exit(b.rc == -1 && named && dkmgt_last_reason() == DKMGT_REASON_BUILD_IMAGES_TOO_LARGE
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the data limit does not hold here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BuildImagesDeathTest, NullArgumentsStop) {
    FirmwareFixture fx;
    uint8_t *flash = nullptr, *up = nullptr;
    uint32_t len = 0;
    EXPECT_DEATH((void)!dkmgt_firmware_build_images(nullptr, &fx.ids, nullptr, &flash, &up, &len),
                 "Assertion `\\(\\(void \\*\\)0\\) != model' failed");
    EXPECT_DEATH(
        (void)!dkmgt_firmware_build_images(&fx.model, &fx.ids, nullptr, &flash, &up, nullptr),
        "Assertion `\\(\\(void \\*\\)0\\) != up_size_ptr' failed");
}
