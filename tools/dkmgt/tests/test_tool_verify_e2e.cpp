// dkmgt verify end to end on the bundled example (v1 and v2 of a 16 MiB
// firmware, built once): images as built verify, a tampered one does not, an
// upgrade has landed only after it ran, and an interrupted flash says so with
// exit 3. inspect stays a viewer.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

// Runs the built command-line tool as a child process and judges it by exit code, report text and
// JSON. The suite setup builds, signs and exports everything once into one shared folder, and each
// test then works on fresh copies in a subfolder of its own. Damage done by flip or a flash
// rewritten by upgrade therefore stays inside one test. The copied flash is v1 and the copied
// images are v2, so an upgrade is pending until a test runs it.
const fs::path kExamples = DKMGT_EXAMPLES_DIR;

// The example built once: v1 and v2, and v2 signed beside the unsigned one.
class VerifyTool : public testing::Test {
protected:
    // Static because the suite-level setup and teardown have no fixture object. Tests only copy
    // from the built files here, since a change to one would reach every later test.
    static fs::path built_;

    // The steps depend on each other: contents before builds, builds before signing. A failed
    // ASSERT returns at once, so later steps never run on missing input.
    static void SetUpTestSuite() {
        built_ = temp_folder("dkmgt-verify");
        ASSERT_FALSE(built_.empty());
        for (const char *f : {"v1.json", "v2.json"}) fs::copy_file(kExamples / f, built_ / f);
        fs::copy(kExamples / "keys", built_ / "keys");
        ASSERT_EQ(spawn_in(built_, {(kExamples / "make-contents").string(), "content"}).code, 0);
        ASSERT_EQ(run_tool(built_, {"build", "v1.json", "-o", "v1"}).code, 0);
        ASSERT_EQ(run_tool(built_, {"build", "v2.json", "-o", "v2"}).code, 0);
        // Signing without -o rewrites its input, so it works on a copy and v2/up.bin stays
        // unsigned for the tests that need both kinds.
        fs::copy_file(built_ / "v2/up.bin", built_ / "signed.bin");
        ASSERT_EQ(
            run_tool(built_, {"sign", "--key", "keys/TEST-ONLY-vendor0-private.pem", "signed.bin"})
                .code,
            0);
        // The exported key text arrives on standard output and is stored byte for byte, ready to
        // be given to --vendor-key.
        const Result key = run_tool(built_, {"key", "export", "keys/TEST-ONLY-vendor0-public.pem"});
        ASSERT_EQ(key.code, 0);
        write_bytes(built_ / "vendor0.key", Bytes(key.out.begin(), key.out.end()));
    }
    static void TearDownTestSuite() { fs::remove_all(built_); }

    fs::path dir_;
    void SetUp() override {
        // The test's name keeps folders apart. Only the file name of each source is kept, so
        // v1/flash.bin becomes flash.bin and v2/up.bin becomes up.bin.
        dir_ = built_ / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directory(dir_);
        for (const char *f : {"v1/flash.bin", "v2/up.bin", "signed.bin", "vendor0.key"})
            fs::copy_file(built_ / f, dir_ / fs::path(f).filename());
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result run(const std::vector<std::string> &args) const { return run_tool(dir_, args); }
    // Changes flash.bin in this test's folder. Running it again after an interruption finishes the
    // upgrade that was begun.
    Result upgrade() const {
        return run(
            {"upgrade", "--flash", "flash.bin", "--vendor-key", "0=vendor0.key", "signed.bin"});
    }
    // Inverts the lowest bit of one byte, so a second call with the same arguments restores the
    // file. An offset past the end throws from at() instead of changing nothing unnoticed.
    void flip(const std::string &file, uint64_t at) const {
        Bytes b = read_bytes(dir_ / file);
        b.at(at) ^= 0x01;
        write_bytes(dir_ / file, b);
    }
};

fs::path VerifyTool::built_;

TEST_F(VerifyTool, ImagesAsBuiltVerify) {
    for (const char *image : {"flash.bin", "up.bin", "signed.bin"}) {
        const Result r = run({"verify", image});
        EXPECT_EQ(r.code, 0) << image << ": " << r.out << r.err;
        // The leading newline requires the verdict to start a line of its own.
        EXPECT_NE(r.out.find("\nintact: every magic, bound and stored digest holds"),
                  std::string::npos)
            << r.out;
        const Result j = run({"verify", image, "--json"});
        EXPECT_EQ(j.code, 0);
        JsonDoc doc(cJSON_Parse(j.out.c_str()));
        ASSERT_TRUE(doc) << j.out;
        EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "schema")->valueint, 2);
        EXPECT_EQ(str(doc.get(), "form"), "image");
        EXPECT_EQ(str(doc.get(), "result"), "intact");
        EXPECT_EQ(str(doc.get(), "code"), "ok");
        EXPECT_GT(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "items")), 5);
    }
    EXPECT_NE(run({"verify", "signed.bin"}).out.find("reported  signature: present"),
              std::string::npos);
    EXPECT_NE(run({"verify", "up.bin"}).out.find("reported  signature: none"), std::string::npos);
    // "-" is standard input, in both forms.
    const std::string in_dir = "cd '" + dir_.string() + "' && '" DKMGT_TOOL_PATH "' verify ";
    // A shell is needed for the redirection. system() returns a wait status: zero can be compared
    // directly, while the exit code 1 below must be extracted with WEXITSTATUS. That 1 is expected
    // because the flash still holds v1.
    EXPECT_EQ(std::system((in_dir + "- < signed.bin >/dev/null").c_str()), 0);
    EXPECT_EQ(
        WEXITSTATUS(std::system((in_dir + "--flash flash.bin - < signed.bin >/dev/null").c_str())),
        1);
}

TEST_F(VerifyTool, ATamperedImageFailsAndInspectStillShowsIt) {
    struct Case {
        const char *file;
        uint64_t at;
        const char *failing;  // the line that names it
    };
    // Each offset is a region's start plus a distance into it: 0xA00 + 5000 is byte 7560 of
    // up.bin, and 0x060000 + 4 lies inside the head that --offset 0x60000 points to.
    const Case cases[] = {
        {"up.bin", 0xA00 + 5000, "FAILS     partition kernel: stored "},       // kernel content
        {"signed.bin", 0x400 + 0x1F0, "FAILS     partition qvHead: stored "},  // carried heads
        {"flash.bin", 0x270000 + 77, "FAILS     partition rootfs: stored "},
        {"flash.bin", 0x060000 + 4, "FAILS     qv head magic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.at));
        flip(c.file, c.at);
        std::vector<std::string> args = {"verify", c.file};
        // The head's place is given explicitly, so the case that damages its magic still gets a
        // report on that head.
        if (std::string(c.file) == "flash.bin") args = {"verify", "--offset", "0x60000", c.file};
        const Result r = run(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.failing), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nnot intact: "), std::string::npos) << r.out;
        // Appended last so that pop_back below removes exactly this option and inspect keeps any
        // --offset.
        args.push_back("--json");
        JsonDoc doc(cJSON_Parse(run(args).out.c_str()));
        ASSERT_TRUE(doc);
        EXPECT_EQ(str(doc.get(), "code"), "image-not-intact");
        // A viewer: it could decode the image.
        args[0] = "inspect";
        args.pop_back();
        const Result seen = run(args);
        EXPECT_EQ(seen.code, 0) << seen.err;
        // Undoes the damage. Two cases share flash.bin, and the second must not inherit the first
        // one's flipped bit.
        flip(c.file, c.at);
    }
    // Not decodable at all: exit 1 from both.
    write_bytes(dir_ / "zeros.bin", Bytes(1 << 20, 0));
    const Result zeros = run({"verify", "zeros.bin"});
    EXPECT_EQ(zeros.code, 1);
    EXPECT_NE(zeros.err.find("of the file (no-qv-head-in-flash)\n"), std::string::npos)
        << "the reason of the failed decoding: " << zeros.err;
    EXPECT_EQ(run({"inspect", "zeros.bin"}).code, 1);
}

TEST_F(VerifyTool, AnUpgradeHasLandedOnlyAfterItRan) {
    // The v1 flash against the v2 image: a sound pair of files, yet exit 1 because the upgrade has
    // not run.
    const Result before = run({"verify", "--flash", "flash.bin", "signed.bin"});
    EXPECT_EQ(before.code, 1) << before.out << before.err;
    EXPECT_NE(before.out.find("differs (not-landed): PTN[kernel] differs"), std::string::npos)
        << before.out;
    ASSERT_EQ(upgrade().code, 0);
    const Result after = run({"verify", "--flash", "flash.bin", "signed.bin"});
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("landed: the flash holds what signed.bin says"), std::string::npos)
        << after.out;
    // Partitions the image does not carry are listed but have no say in the verdict.
    EXPECT_NE(after.out.find("(not judged): factoryBoot factoryInfo art bootloader rootfs_data"),
              std::string::npos)
        << after.out;
    const Result j = run({"verify", "--flash", "flash.bin", "signed.bin", "--json"});
    JsonDoc doc(cJSON_Parse(j.out.c_str()));
    ASSERT_TRUE(doc) << j.out;
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "schema")->valueint, 2);
    EXPECT_EQ(str(doc.get(), "form"), "landed");
    EXPECT_EQ(str(doc.get(), "result"), "landed");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "ranges")), 3);
    // The device's settings moved with rootfs_data: its own bytes, not the build's.
    EXPECT_EQ(run({"verify", "flash.bin"}).code, 1);
    // Naming the partition as device data turns its failure into a reported line, so the same
    // flash now exits 0.
    const Result own = run({"verify", "flash.bin", "--device-data", "rootfs_data"});
    EXPECT_EQ(own.code, 0) << own.out;
    EXPECT_NE(own.out.find("reported  partition rootfs_data: covers the device's own data"),
              std::string::npos)
        << own.out;
    // A carried partition changed afterwards.
    flip("flash.bin", 0x070000 + 100);
    // The report must give the exact address of the flipped byte: 0x070000 + 100 is 0x00070064.
    const Result changed = run({"verify", "--flash", "flash.bin", "signed.bin"});
    EXPECT_EQ(changed.code, 1);
    EXPECT_NE(changed.out.find("DIFFERS at 0x00070064"), std::string::npos) << changed.out;
    // --device-data belongs to the image form.
    EXPECT_EQ(run({"verify", "--flash", "flash.bin", "--device-data", "art", "signed.bin"}).code,
              2);
}

TEST_F(VerifyTool, AnInterruptedFlashExitsThree) {
    if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
    // Killed at the flash's first fdatasync (the second: the journal's data is
    // synced first): the journal committed, the body written.
    EXPECT_NE(run_killed_at_fdatasync(
                  dir_, 2, "upgrade --flash flash.bin --vendor-key 0=vendor0.key signed.bin"),
              0);
    // Without a journal the kill missed the upgrade, and the exit codes below would prove nothing.
    ASSERT_TRUE(fs::exists(dir_ / "flash.bin.dkmgt-journal"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"verify", "flash.bin"},
          {"verify", "--flash", "flash.bin", "signed.bin"},
          {"verify", "--flash", "flash.bin", "signed.bin", "--json"}}) {
        // Exit 3 keeps an unfinished upgrade distinct from a failed verdict, which is 1. The
        // notice goes to standard error, even with --json.
        const Result r = run(args);
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_NE(r.err.find("interrupted upgrade of "), std::string::npos) << r.err;
    }
    // The same command completes the upgrade, after which verify judges the flash normally and
    // exits 0.
    ASSERT_EQ(upgrade().code, 0);
    EXPECT_EQ(run({"verify", "--flash", "flash.bin", "signed.bin"}).code, 0);
}

}  // namespace
