// dkmgt build driven as a user (and an attacker) drives it: its output folder
// taken as one set, inputs that are no files, model texts that would be cut
// or reach a terminal raw, and a layout the other commands cannot search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

// A 256 KiB model. boot_size moves "qvHead" (56K puts it at 0x10000);
// description, name and extra are placed as they stand.
std::string model(const std::string &rootfs_file = "rootfs.bin",
                  const std::string &boot_size = "56K",
                  const std::string &description = "\"small\"",
                  const std::string &kernel_name = "\"kernel\"", const std::string &extra = "") {
    return R"({
  "flash_size": "256K",
  "description": )" +
           description + R"(,
  "version": { "software": "1.0.0", "build": 7 },
  "hwids": ["00112233445566778899AABBCCDDEEFF"],
  )" + extra +
           R"(
  "partitions": [
    { "name": "factoryInfo", "base": 0, "size": "4K", "options": [{ "type": 2, "text": "x" }] },
    { "name": "art", "size": "4K", "file": "art.bin" },
    { "name": "bootloader", "size": ")" +
           boot_size + R"(", "file": "boot.bin" },
    { "name": "qvHead", "size": "4K" },
    { "name": )" +
           kernel_name +
           R"(, "size": "32K", "file": "kernel.bin", "upgrade": true },
    { "name": "rootfs", "size": "0x23000", "file": ")" +
           rootfs_file + R"(", "upgrade": true }
  ]
}
)";
}

class BuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_folder("dkmgt-build-e2e");
        ASSERT_FALSE(dir_.empty());
        write_bytes(dir_ / "art.bin", content("art", 2000));
        write_bytes(dir_ / "boot.bin", content("boot", 12000));
        write_bytes(dir_ / "kernel.bin", content("kernel", 20000));
        write_bytes(dir_ / "rootfs.bin", content("rootfs 1", 100000));
        write_bytes(dir_ / "rootfs2.bin", content("rootfs 2", 110000));
        write_text(dir_ / "m1.json", model());
        write_text(dir_ / "m2.json", model("rootfs2.bin"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The tool in dir_, standard input from in. A tool still running after
    // 20 s is killed: a hang is a failure.
    Result run(const std::vector<std::string> &args, const fs::path &in = "/dev/null") {
        Spawn how;
        how.in = in.string();
        how.hang_seconds = 20;
        return run_tool(dir_, args, how);
    }

    // Names in folder (the test's own run files left out).
    std::set<std::string> names(const fs::path &folder) const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(folder)) {
            const std::string n = e.path().filename().string();
            if (n != ".stdout" && n != ".stderr") out.insert(n);
        }
        return out;
    }
    // Hidden entries beside the outputs: temporary folders of a build.
    std::vector<std::string> hidden() const {
        std::vector<std::string> out;
        for (const std::string &n : names(dir_))
            if (n[0] == '.') out.push_back(n);
        return out;
    }

    fs::path dir_;
};

const std::set<std::string> kSet = {"dkmgt-build.json", "flash.bin", "up-ptn-table.json", "up.bin"};

// What -o may name, and what becomes of it: a new, empty or earlier build's
// folder takes the new set; anything else is refused with every file kept.
TEST_F(BuildTest, OutputFolderIsTakenOnlyWhenItHoldsNothingOfTheUsers) {
    struct Case {
        const char *what;
        const char *out;
        bool earlier;                                   // an earlier build into out first
        std::function<void(const fs::path &)> prepare;  // on out
        bool built;
        const char *says;  // on refusal
    } cases[] = {
        {"missing", "out", false, [](const fs::path &) {}, true, ""},
        {"missing, with missing parents", "a/b/out", false, [](const fs::path &) {}, true, ""},
        {"empty", "out", false, [](const fs::path &o) { fs::create_directory(o); }, true, ""},
        {"an earlier build's", "out", true, [](const fs::path &) {}, true, ""},
        {"an earlier build's, named with a slash", "out/", true, [](const fs::path &) {}, true, ""},
        {"an earlier build's, one output deleted", "out", true,
         [](const fs::path &o) { fs::remove(o / "up.bin"); }, true, ""},
        {"a file of the user's", "out", false,
         [](const fs::path &o) {
             fs::create_directory(o);
             write_text(o / "notes.txt", "mine");
         },
         false, "holds \"notes.txt\" and no dkmgt-build.json"},
        {"an earlier build's and a file of the user's", "out", true,
         [](const fs::path &o) { write_text(o / "up.bin.sig", "mine"); }, false,
         "holds \"up.bin.sig\", which is not an output of the earlier build"},
        {"the three outputs without a manifest", "out", true,
         [](const fs::path &o) { fs::remove(o / "dkmgt-build.json"); }, false,
         "and no dkmgt-build.json"},
        {"a folder of the user's named like an output", "out", true,
         [](const fs::path &o) {
             fs::remove(o / "up.bin");
             fs::create_directory(o / "up.bin");
         },
         false, "holds \"up.bin\", which is not an output"},
        {"a file", "out", false, [](const fs::path &o) { write_text(o, "mine"); }, false,
         "is not a folder"},
        {"a symbolic link to an earlier build's", "out", true,
         [](const fs::path &o) {
             fs::rename(o, o.string() + "-real");
             fs::create_directory_symlink(o.filename().string() + "-real", o);
         },
         false, "is a symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir_ / c.out;
        for (const char *n : {"a", "out", "out-real"}) fs::remove_all(dir_ / n);
        if (c.earlier) {
            ASSERT_EQ(run({"build", "m1.json", "-o", "out"}).code, 0);
        }
        c.prepare(out);
        std::set<std::string> before;
        if (fs::is_directory(out)) before = names(out);
        Result r = run({"build", "m2.json", "-o", c.out});
        if (c.built) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(names(out), kSet);
            EXPECT_EQ(fs::file_size(out / "up.bin"), 1024u + 1536 + 20000 + 110000);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(line_count(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
            if (fs::is_directory(out)) {
                EXPECT_EQ(names(out), before);
            } else {
                EXPECT_EQ(slurp(out), "mine");
            }
        }
        EXPECT_EQ(hidden(), std::vector<std::string>{});
    }
}

TEST_F(BuildTest, TheCurrentFolderCannotBeSwapped) {
    for (const char *o : {".", "./", "sub/.", "sub/.."}) {
        Result r = run({"build", "m1.json", "-o", o});
        EXPECT_EQ(r.code, 1) << o;
        EXPECT_NE(r.err.find("-o names a folder of its own"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "flash.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

// What a killed run leaves beside the folder is removed by the next run; a
// file no build wrote is kept, even there.
TEST_F(BuildTest, LeftoversOfAKilledRunGoWithTheNextRun) {
    ASSERT_EQ(run({"build", "m1.json", "-o", "out"}).code, 0);
    const fs::path staging = dir_ / ".out.dkmgt-new.Ab12Cd";  // killed while writing
    const fs::path swapped = dir_ / ".out.dkmgt-new.Ef34Gh";  // killed after the swap
    const fs::path aside = dir_ / ".out.dkmgt-old.Ij56Kl";    // killed between two renames
    const fs::path foreign = dir_ / ".out.dkmgt-new.Mn78Op";  // someone's file inside
    fs::create_directory(staging);
    write_text(staging / "flash.bin", "half");
    fs::create_directory_symlink("out", swapped);  // not a folder of ours: left alone
    fs::copy(dir_ / "out", aside);
    fs::create_directory(foreign);
    write_text(foreign / "up.bin", "x");
    write_text(foreign / "keep.txt", "mine");
    write_text(dir_ / ".other-hidden", "mine");

    Result r = run({"build", "m2.json", "-o", "out"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::is_symlink(swapped));
    EXPECT_EQ(names(foreign), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(slurp(dir_ / ".other-hidden"), "mine");
    EXPECT_EQ(names(dir_ / "out"), kSet);
}

// A reader that opens the folder sees one set whatever the build does
// meanwhile: every file read through that folder is of one build.
TEST_F(BuildTest, AReaderSeesOneSetNeverAMix) {
    ASSERT_EQ(run({"build", "m1.json", "-o", "out"}).code, 0);
    const std::string up1 = slurp(dir_ / "out/up.bin"), flash1 = slurp(dir_ / "out/flash.bin");
    ASSERT_EQ(run({"build", "m2.json", "-o", "out"}).code, 0);
    const std::string up2 = slurp(dir_ / "out/up.bin"), flash2 = slurp(dir_ / "out/flash.bin");
    ASSERT_NE(up1, up2);

    std::thread builder([&] {
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(run({"build", i % 2 ? "m2.json" : "m1.json", "-o", "out"}).code, 0);
    });
    int mixed = 0, seen = 0, missing = 0, cleaned = 0;
    for (int i = 0; i < 300; ++i) {
        const int fd = open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            ++missing;  // only where the file system cannot exchange two names
            continue;
        }
        bool gone = false;
        auto read_at = [&](const char *name) {
            std::string s;
            const int f = openat(fd, name, O_RDONLY);
            if (f < 0) {
                gone = true;
                return s;
            }
            char buf[65536];
            ssize_t n;
            while ((n = read(f, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
            close(f);
            return s;
        };
        const std::string up = read_at("up.bin"), flash = read_at("flash.bin");
        close(fd);
        ++seen;
        // A folder swapped out under the reader has its files removed by the
        // build: a file of it may be gone, which is no mix of two builds.
        if (gone) {
            ++cleaned;
            continue;
        }
        if (!((up == up1 && flash == flash1) || (up == up2 && flash == flash2))) ++mixed;
    }
    builder.join();
    EXPECT_EQ(mixed, 0) << seen << " sets read, " << missing << " times no folder, " << cleaned
                        << " times a set already removed";
    EXPECT_EQ(names(dir_ / "out"), kSet);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
}

// A "qvHead" the other commands will not find by their 64 KiB search is
// built, with a warning that names the --offset they need.
TEST_F(BuildTest, QvHeadOffTheSearchStepIsWarnedAboutWithItsOffset) {
    write_text(dir_ / "off.json", model("rootfs.bin", "52K"));
    Result r = run({"build", "off.json", "-o", "off"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("dkmgt: warning: \"qvHead\" starts at 0x0000f000"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--offset 0x0000f000"), std::string::npos) << r.err;
    EXPECT_NE(run({"inspect", "off/flash.bin"}).code, 0);
    EXPECT_EQ(run({"inspect", "off/flash.bin", "--offset", "0x0000f000"}).code, 0);
    // On the step: no word.
    EXPECT_EQ(run({"build", "m1.json", "-o", "on"}).err, "");
}

// Inputs that are no files are refused at once, by name and kind; none makes
// the build wait.
TEST_F(BuildTest, InputsThatAreNoFilesAreRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir_ / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    write_text(dir_ / "fifo-content.json", model("pipe"));
    write_text(dir_ / "sock-content.json", model("sock"));
    write_text(dir_ / "dev-content.json", model("/dev/zero"));
    write_text(dir_ / "fifo-flash.json",
               model("rootfs.bin", "56K", "\"small\"", "\"kernel\"",
                     R"("fwids": [{ "flash_file": "pipe", "fl": true }],)"));
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"build", "pipe", "-o", "out"}, "pipe: is a FIFO (named pipe); give a regular file"},
        {{"build", "sock", "-o", "out"}, "sock: is a socket"},
        {{"build", "/dev/zero", "-o", "out"}, "/dev/zero: is a character device"},
        {{"build", ".", "-o", "out"}, ".: is a folder"},
        {{"build", "fifo-content.json", "-o", "out"}, "pipe: is a FIFO (named pipe)"},
        {{"build", "sock-content.json", "-o", "out"}, "sock: is a socket"},
        {{"build", "dev-content.json", "-o", "out"}, "/dev/zero: is a character device"},
        {{"build", "fifo-flash.json", "-o", "out"}, "pipe: is a FIFO (named pipe)"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
    close(sock);
    // "-" is standard input, read to its end; contents are named from the
    // current folder.
    Result r = run({"build", "-", "-o", "out"}, dir_ / "m1.json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("built standard input: ", 0), 0u) << r.out;
    Result named = run({"build", "m1.json", "-o", "named"});
    ASSERT_EQ(named.code, 0);
    EXPECT_EQ(slurp(dir_ / "out/flash.bin"), slurp(dir_ / "named/flash.bin"));
    Result broken = run({"build", "-", "-o", "x"}, dir_ / "boot.bin");
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.err.rfind("dkmgt: standard input:1:", 0), 0u) << broken.err;
}

// Texts the JSON reader would cut at a NUL, and names with control bytes,
// are refused; what a message echoes from the model is escaped and cut.
TEST_F(BuildTest, ModelTextsCannotBeCutOrReachTheTerminalRaw) {
    const std::string huge = "\"" + std::string(8u << 20, 'A') + "\"";
    struct Case {
        const char *what;
        std::string model;
        const char *says;
    } cases[] = {
        {"NUL in a partition name", model("rootfs.bin", "56K", "\"small\"", R"("kernel\u0000x")"),
         ":12:22: a text holds \\u0000 (NUL)"},
        {"NUL in a member's name",
         model("rootfs.bin", "56K", "\"small\"", "\"kernel\"", R"("fwids\u0000": [],)"),
         ":6:9: a text holds \\u0000 (NUL)"},
        {"NUL in the description", model("rootfs.bin", "56K", R"("sm\u0000all")"),
         ":3:21: a text holds \\u0000 (NUL)"},
        {"escape in a partition name",
         model("rootfs.bin", "56K", "\"small\"", R"("ker\u001b[2Jnel")"),
         "partitions[4].name: \"ker\\x1B[2Jnel\" holds a control byte"},
        {"bell in the description", model("rootfs.bin", "56K", R"("sm\u0007all")"),
         "description: \"sm\\x07all\" holds a control byte"},
        {"escape in a member's name",
         model("rootfs.bin", "56K", "\"small\"", "\"kernel\"", R"("x\u001b[31m": 1,)"),
         "unknown member \"x\\x1B[31m\""},
        {"8 MiB description", model("rootfs.bin", "56K", huge),
         "description: \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA... "
         "(8388608 bytes)\" is longer than 11 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir_ / "bad.json", c.model);
        Result r = run({"build", "bad.json", "-o", "out"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(line_count(r.err), 1u);
        EXPECT_LT(r.err.size(), 400u);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 400);
        EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end() - 1, [](char ch) {
            return ch >= 0x20 && ch < 0x7F;
        })) << r.err.substr(0, 400);
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
}

}  // namespace
