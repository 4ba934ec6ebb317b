// Special files at the tool's edges. Every input role of every command is
// given a FIFO (with and without a writer), a folder, a socket and a character
// device; every output a FIFO (with and without a reader), a character device,
// a folder, a socket and a block device. Each is refused by name or used as
// the rules of docs/cli.md say, and nothing waits: every run has a time limit
// past which it counts as a hang. Device nodes are made here with mknod.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr int kHangSeconds = 20;

// The child at the other end of a FIFO, ready once constructed: a writer
// that gives bytes and closes (the test keeps a reader open meanwhile, so
// that what it wrote stays in the FIFO until the tool reads it), or a reader
// that keeps all it reads until the tool closes its end.
class FifoPeer {
public:
    static FifoPeer writer(const fs::path &fifo, const Bytes &bytes) {
        FifoPeer p;
        p.hold_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        p.start([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return 1;
            ready();
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) return 1;
                done += size_t(n);
            }
            return close(fd) == 0 ? 0 : 1;
        });
        return p;
    }
    static FifoPeer reader(const fs::path &fifo, const fs::path &keep) {
        FifoPeer p;
        p.start([&] {
            // Never told of a hang-up before a writer came: it waits for the tool.
            const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0) return 1;
            ready();
            Bytes got;
            for (;;) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, -1) < 0) return 1;
                uint8_t chunk[65536];
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EAGAIN) continue;
                if (n <= 0) break;
                got.insert(got.end(), chunk, chunk + n);
            }
            write_bytes(keep, got);
            return 0;
        });
        return p;
    }
    FifoPeer(FifoPeer &&o) noexcept : pid_(o.pid_), hold_(o.hold_) { o.pid_ = o.hold_ = -1; }
    ~FifoPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (hold_ >= 0) close(hold_);
    }
    // Whether the child ended of itself, with success, within the time limit.
    bool finished() {
        const int code = wait_child(pid_, kHangSeconds);
        pid_ = -1;
        return code == 0;
    }

private:
    FifoPeer() = default;
    static inline int ready_fd_ = -1;
    static void ready() {
        const char byte = 1;
        if (write(ready_fd_, &byte, 1) != 1) _exit(1);
    }
    template <typename F>
    void start(F body) {
        int ready_pipe[2];
        if (pipe(ready_pipe) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready_pipe[0]);
            ready_fd_ = ready_pipe[1];
            _exit(body());
        }
        close(ready_pipe[1]);
        char byte = 0;
        if (pid_ > 0 && read(ready_pipe[0], &byte, 1) != 1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        close(ready_pipe[0]);
    }
    pid_t pid_ = -1;
    int hold_ = -1;
};

class SpecialFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_folder("dkmgt-special");
        ASSERT_FALSE(dir_.empty());
        write_small_inputs(dir_);
        write_text(dir_ / "v1.json", small_model(1));
        write_text(dir_ / "v2.json", small_model(2));
        build_both(dir_);
        ASSERT_EQ(run({"key", "generate", "--type", "ed25519", "--out", "ed"}).code, 0);
        Result s =
            run({"sign", "--key", vendor_private_pem(), "--strong-key", "ed.pem", "v2/up.bin"});
        ASSERT_EQ(s.code, 0) << s.err;
        // What a signer elsewhere gives back for v2 as it is now, signed by openssl.
        ASSERT_EQ(run({"sign", "--digest-out", "digest.bin", "v2/up.bin"}).code, 0);
        ASSERT_EQ(spawn_in(dir_, {"openssl", "dgst", "-sha1", "-sign", vendor_private_pem(), "-out",
                                  "legacy.sig", "digest.bin"})
                      .code,
                  0);
        ASSERT_EQ(run({"sign", "--strong-message-out", "message.bin", "v2/up.bin"}).code, 0);
        ASSERT_EQ(spawn_in(dir_, {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", "ed.pem",
                                  "-in", "message.bin", "-out", "strong.sig64"})
                      .code,
                  0);
        fs::create_directory(dir_ / "n");
        fs::create_directory(dir_ / "n/folder");
        // A socket's name is short: it is bound from inside the folder.
        const fs::path here = fs::current_path();
        fs::current_path(dir_ / "n");
        sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "socket");
        const bool bound = bind(sock_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
        fs::current_path(here);
        ASSERT_TRUE(bound) << std::strerror(errno);
        // The null device's numbers, made here; never the system's own node.
        nodes_ = mknod((dir_ / "n/chr").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
    void TearDown() override {
        if (sock_ >= 0) close(sock_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    Result run(const std::vector<std::string> &args) const {
        Spawn how;
        how.hang_seconds = kHangSeconds;
        return run_tool(dir_, args, how);
    }
    // A fresh FIFO at n/fifo.
    std::string fifo() const {
        const fs::path p = dir_ / "n/fifo";
        fs::remove(p);
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        return "n/fifo";
    }
    // A fresh copy of the v1 flash at f.bin, with no journal beside it.
    void fresh_flash() const {
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "f.bin", fs::copy_options::overwrite_existing);
        fs::remove(dir_ / "f.bin.dkmgt-journal");
    }
    std::string skip_line() const {
        return "no character device cases: mknod is not permitted here (it needs root or "
               "CAP_MKNOD)";
    }

    fs::path dir_;
    int sock_ = -1;
    bool nodes_ = false;
};

std::vector<std::string> with(std::vector<std::string> args, const std::string &path) {
    for (std::string &a : args) {
        const size_t at = a.find('@');
        if (at != std::string::npos) a.replace(at, 1, path);
    }
    return args;
}

bool mentions(const Result &r, const std::string &path, const std::string &word) {
    const std::string all = r.out + r.err;
    return all.find(path) != std::string::npos && all.find(word) != std::string::npos;
}

// Every input role: "@" is the special file; good is the regular file whose
// bytes a FIFO with a writer gives. A role that reads its file whole once
// takes that FIFO as it takes the file (the same exit status); the others
// refuse every FIFO. A folder, a socket and a character device are refused
// by every role, by name.
TEST_F(SpecialFilesTest, EveryInputRoleRefusesOrReadsASpecialFileWithoutWaiting) {
    const std::string key = vendor_private_pem();
    const std::vector<std::string> vendor = {"--vendor-key", "0=vendor0.key"};
    struct Case {
        std::vector<std::string> args;
        std::string good;
        bool read_once;  // a FIFO is read whole
        int code;        // with good itself
        std::string fifo_word = "FIFO";
    };
    auto v = [&](std::vector<std::string> a) {
        a.insert(a.begin() + 1, vendor.begin(), vendor.end());
        return a;
    };
    const std::vector<Case> cases = {
        // The flash, or a file that may be one.
        {{"inspect", "@"}, "v1/flash.bin", true, 0},
        {{"verify", "@"}, "v1/flash.bin", true, 0},
        {v({"check", "--flash", "@", "v2/up.bin"}), "f.bin", false, 0},
        {{"plan", "--flash", "@", "v2/up.bin"}, "f.bin", false, 0},
        {v({"upgrade", "--flash", "@", "v2/up.bin"}), "f.bin", false, 0},
        {{"status", "--flash", "@"}, "f.bin", false, 0},
        {{"verify", "--flash", "@", "v2/up.bin"}, "f.bin", false, 1},
        {{"ptn", "read", "--flash", "@", "kernel", "-o", "out.bin"}, "f.bin", false, 0},
        {{"ptn", "write", "--flash", "@", "art", "art.bin"}, "f.bin", false, 0},
        {{"report", "cloud-info", "--flash", "@"}, "f.bin", false, 0},
        {{"report", "current", "--flash", "@", "v2/up.bin"}, "f.bin", false, 0},
        {{"journal", "abandon", "--flash", "@", "--give-up-data"}, "f.bin", false, 0},
        {{"resume", "--flash", "@"}, "f.bin", false, 0},
        // The upgrade image.
        {v({"check", "--flash", "f.bin", "@"}), "v2/up.bin", true, 0},
        {{"plan", "--flash", "f.bin", "@"}, "v2/up.bin", true, 0},
        {{"verify", "--flash", "f.bin", "@"}, "v2/up.bin", true, 1},
        {{"report", "current", "--flash", "f.bin", "@"}, "v2/up.bin", true, 0},
        {{"sign", "--key", key, "@", "-o", "signed.bin"}, "v2/up.bin", true, 0},
        // A resume opens it again by its path: the library refuses what is no file.
        {v({"upgrade", "--flash", "f.bin", "@"}), "v2/up.bin", false, 0, "not a regular file"},
        // Contents, keys and signatures.
        {{"ptn", "write", "--flash", "f.bin", "art", "@"}, "art.bin", true, 0},
        {{"check", "--flash", "f.bin", "--vendor-key", "0=@", "v2/up.bin"}, "vendor0.key", true, 0},
        {{"upgrade", "--flash", "f.bin", "--vendor-key", "0=@", "v2/up.bin"},
         "vendor0.key",
         true,
         0},
        {v({"check", "--flash", "f.bin", "--strong-key", "@", "v2/up.bin"}), "ed.pub.pem", true, 0},
        {v({"upgrade", "--flash", "f.bin", "--strong-key", "@", "v2/up.bin"}), "ed.pub.pem", true,
         0},
        {{"verify", "--strong-key", "@", "v2/up.bin"}, "ed.pub.pem", true, 0},
        {v({"check", "--flash", "f.bin", "--strong-key", "ed.pub.pem", "--sig", "@", "v2/up.bin"}),
         "v2/up.bin.sig", true, 0},
        {v({"upgrade", "--flash", "f.bin", "--strong-key", "ed.pub.pem", "--sig", "@",
            "v2/up.bin"}),
         "v2/up.bin.sig", true, 0},
        {{"verify", "--strong-key", "ed.pub.pem", "--sig", "@", "v2/up.bin"},
         "v2/up.bin.sig",
         true,
         0},
        {{"sign", "--key", "@", "v2/up.bin", "-o", "signed.bin"}, key, true, 0},
        {{"sign", "--key", key, "--strong-key", "@", "v2/up.bin", "-o", "signed.bin"},
         "ed.pem",
         true,
         0},
        {{"key", "export", "@"}, key, true, 0},
        // What a signer elsewhere gave back, and the public keys that check it.
        {v({"sign", "--signature-in", "@", "v2/up.bin", "-o", "signed.bin"}), "legacy.sig", true,
         0},
        {{"sign", "--signature-in", "legacy.sig", "--vendor-key", "0=@", "v2/up.bin", "-o",
          "signed.bin"},
         "vendor0.key",
         true,
         0},
        {{"sign", "--strong-signature-in", "@", "--strong-key", "ed.pub.pem", "--sig", "s.sig",
          "v2/up.bin"},
         "strong.sig64",
         true,
         0},
        {{"sign", "--strong-signature-in", "strong.sig64", "--strong-key", "@", "--sig", "s.sig",
          "v2/up.bin"},
         "ed.pub.pem",
         true,
         0},
        // The journal: a regular file or nothing.
        {{"status", "--flash", "f.bin", "--journal", "@"}, "", false, 0},
        {{"inspect", "f.bin", "--journal", "@"}, "", false, 0},
        {v({"check", "--flash", "f.bin", "--journal", "@", "v2/up.bin"}), "", false, 0},
        {v({"upgrade", "--flash", "f.bin", "--journal", "@", "v2/up.bin"}), "", false, 0},
        {{"verify", "--flash", "f.bin", "--journal", "@", "v2/up.bin"}, "", false, 1},
        {{"journal", "show", "@"}, "", false, 0},
        {{"journal", "extract", "@", "--out", "x"}, "", false, 0},
    };
    for (const Case &c : cases) {
        const std::string line = testing::PrintToString(c.args);
        // The role's own file, where it has one, gives the status a FIFO must give.
        if (!c.good.empty()) {
            fresh_flash();
            Result r = run(with(c.args, c.good));
            EXPECT_EQ(r.code, c.code) << line << ": " << r.out << r.err;
        }
        struct Kind {
            std::string path, word;
        };
        std::vector<Kind> kinds = {{"n/folder", "folder"}, {"n/socket", "socket"}};
        if (nodes_) kinds.push_back({"n/chr", "device"});
        for (const Kind &k : kinds) {
            fresh_flash();
            Result r = run(with(c.args, k.path));
            EXPECT_EQ(r.code, 1) << line << " on " << k.path << ": " << r.out << r.err;
            EXPECT_TRUE(mentions(r, k.path, k.word)) << line << ": " << r.out << r.err;
        }
        fresh_flash();
        Result none = run(with(c.args, fifo()));
        EXPECT_EQ(none.code, 1) << line << " (FIFO, no writer): " << none.out << none.err;
        EXPECT_TRUE(mentions(none, "n/fifo", c.read_once ? "gave nothing" : c.fifo_word))
            << line << ": " << none.out << none.err;
        // A journal has no file of its own here: the writer gives any bytes.
        fresh_flash();
        const std::string f = fifo();
        FifoPeer peer =
            FifoPeer::writer(dir_ / f, read_bytes(dir_ / (c.good.empty() ? "art.bin" : c.good)));
        Result fed = run(with(c.args, f));
        EXPECT_EQ(fed.code, c.read_once ? c.code : 1)
            << line << " (FIFO with a writer): " << fed.out << fed.err;
        if (!c.read_once) {
            EXPECT_TRUE(mentions(fed, "n/fifo", c.fifo_word)) << line << fed.err;
        }
    }
    if (!nodes_) GTEST_SKIP() << skip_line();
}

// The .sig looked for beside an image may be a FIFO, read whole, and is
// refused as anything else that is no file; never waited on.
TEST_F(SpecialFilesTest, TheSigBesideAnImageIsReadFromAFifoOrRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"check", "--flash", "f.bin", "--vendor-key", "0=vendor0.key", "--strong-key", "ed.pub.pem",
         "b.bin"},
        {"upgrade", "--flash", "f.bin", "--vendor-key", "0=vendor0.key", "--strong-key",
         "ed.pub.pem", "b.bin"},
        {"verify", "--strong-key", "ed.pub.pem", "b.bin"},
    };
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "b.bin");
    const fs::path sig = dir_ / "b.bin.sig";
    const Bytes good = read_bytes(dir_ / "v2/up.bin.sig");
    for (const auto &args : cases) {
        const std::string line = testing::PrintToString(args);
        fresh_flash();
        fs::remove_all(sig);
        write_bytes(sig, good);
        ASSERT_EQ(run(args).code, 0) << line;
        fresh_flash();
        fs::remove(sig);
        ASSERT_EQ(mkfifo(sig.c_str(), 0600), 0);
        {
            FifoPeer peer = FifoPeer::writer(sig, good);
            Result r = run(args);
            EXPECT_EQ(r.code, 0) << line << " (FIFO with a writer): " << r.out << r.err;
        }
        fresh_flash();
        Result none = run(args);
        EXPECT_EQ(none.code, 1) << line << ": " << none.out << none.err;
        EXPECT_TRUE(mentions(none, "b.bin.sig", "gave nothing")) << line << ": " << none.err;
        fs::remove(sig);
        fs::create_directory(sig);
        fresh_flash();
        Result folder = run(args);
        EXPECT_EQ(folder.code, 1) << line << ": " << folder.out << folder.err;
        EXPECT_TRUE(mentions(folder, "b.bin.sig", "is a folder")) << line << ": " << folder.err;
    }
}

// status says what is not a flash image (exit 1), but a flash with an
// interrupted upgrade stays 3 even when its heads do not decode.
TEST_F(SpecialFilesTest, StatusOnWhatIsNoFlashImageSaysSo) {
    write_text(dir_ / "empty.bin", "");
    write_bytes(dir_ / "junk.bin", content("junk", 70000));
    struct Case {
        std::string flash, says;
    };
    std::vector<Case> cases = {
        {"empty.bin", "empty.bin: not a flash image"},
        {"junk.bin", "junk.bin: not a flash image"},
        {"n/folder", "n/folder: is a folder"},
    };
    const bool zero = mknod((dir_ / "n/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    if (zero) cases.push_back({"n/zero", "n/zero: is a character device"});
    for (const Case &c : cases) {
        Result r = run({"status", "--flash", c.flash});
        EXPECT_EQ(r.code, 1) << c.flash << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("no interrupted upgrade"), std::string::npos) << r.out;
    }
    write_text(dir_ / "empty.bin.dkmgt-journal", "not a journal");
    EXPECT_EQ(run({"status", "--flash", "empty.bin"}).code, 3);
    if (!zero) GTEST_SKIP() << skip_line();
}

// Every output: a FIFO with a reader gets the bytes a file would, one with
// none is refused at once, a character device is written through and stays
// one, and a folder, a socket and a block device are refused and left as
// they were.
TEST_F(SpecialFilesTest, EveryOutputWritesThroughADeviceOrFifoAndRefusesTheRest) {
    const std::string key = vendor_private_pem();
    struct Case {
        std::vector<std::string> args;  // "@" is the output
        std::string also;               // a second file the run writes ("@" as above), compared
    };
    const std::vector<Case> cases = {
        {{"ptn", "read", "--flash", "f.bin", "kernel", "-o", "@"}, ""},
        {{"ptn", "read", "--flash", "f.bin", "kernel", "@"}, ""},
        {{"report", "cloud-info", "--flash", "f.bin", "-o", "@"}, ""},
        {{"report", "current", "--flash", "f.bin", "v2/up.bin", "-o", "@"}, ""},
        {{"key", "export", key, "-o", "@"}, ""},
        {{"sign", "--key", key, "v2/up.bin", "-o", "@"}, ""},
        // The strong signature covers the signed image though it went through a FIFO.
        {{"sign", "--key", key, "--strong-key", "ed.pem", "--sig", "s.sig", "v2/up.bin", "-o", "@"},
         "s.sig"},
        {{"sign", "--key", key, "--strong-key", "ed.pem", "--sig", "@", "v2/up.bin", "-o", "s.bin"},
         "s.bin"},
        // Without --sig the .sig lies beside the name of the output, never on standard output.
        {{"sign", "--key", key, "--strong-key", "ed.pem", "v2/up.bin", "-o", "@"}, "@.sig"},
        // What is handed out to a signer elsewhere, and the .sig of what it gave back.
        {{"sign", "--digest-out", "@", "v2/up.bin"}, ""},
        {{"sign", "--strong-message-out", "@", "v2/up.bin"}, ""},
        {{"sign", "--signature-in", "legacy.sig", "--vendor-key", "0=vendor0.key",
          "--strong-message-out", "m.bin", "v2/up.bin", "-o", "@"},
         "m.bin"},
        {{"sign", "--strong-signature-in", "strong.sig64", "--strong-key", "ed.pub.pem", "--sig",
          "@", "v2/up.bin"},
         ""},
    };
    const bool blk = mknod((dir_ / "n/blk").c_str(), S_IFBLK | 0600, makedev(31, 0)) == 0;
    for (const Case &c : cases) {
        const std::string line = testing::PrintToString(c.args);
        fresh_flash();
        fs::remove(dir_ / "want");
        Result want = run(with(c.args, "want"));
        ASSERT_EQ(want.code, 0) << line << ": " << want.out << want.err;
        auto also = [&](const std::string &out) { return dir_ / with({c.also}, out)[0]; };
        const Bytes want_also = c.also.empty() ? Bytes() : read_bytes(also("want"));
        if (!c.also.empty()) fs::remove(also("want"));

        const std::string f = fifo();
        {
            FifoPeer peer = FifoPeer::reader(dir_ / f, dir_ / "got");
            Result r = run(with(c.args, f));
            EXPECT_EQ(r.code, 0) << line << " (FIFO with a reader): " << r.out << r.err;
            ASSERT_TRUE(peer.finished()) << line;
        }
        EXPECT_EQ(read_bytes(dir_ / "got"), read_bytes(dir_ / "want")) << line;
        if (!c.also.empty()) {
            EXPECT_EQ(read_bytes(also(f)), want_also) << line;
        }
        EXPECT_TRUE(fs::is_fifo(dir_ / f)) << line;

        Result lonely = run(with(c.args, fifo()));
        EXPECT_EQ(lonely.code, 1) << line << ": " << lonely.out << lonely.err;
        EXPECT_TRUE(mentions(lonely, "n/fifo", "no one reads")) << line << ": " << lonely.err;

        if (nodes_) {
            Result r = run(with(c.args, "n/chr"));
            EXPECT_EQ(r.code, 0) << line << " (character device): " << r.out << r.err;
            struct stat st {};
            ASSERT_EQ(lstat((dir_ / "n/chr").c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) << line;
        }
        struct Refused {
            std::string path, word;
            fs::file_type stays;
        };
        std::vector<Refused> refused = {{"n/folder", "is a folder", fs::file_type::directory},
                                        {"n/socket", "is a socket", fs::file_type::socket}};
        if (blk) refused.push_back({"n/blk", "is a block device", fs::file_type::block});
        for (const Refused &k : refused) {
            Result r = run(with(c.args, k.path));
            EXPECT_EQ(r.code, 1) << line << " on " << k.path << ": " << r.out << r.err;
            EXPECT_TRUE(mentions(r, k.path, k.word)) << line << ": " << r.err;
            EXPECT_EQ(fs::symlink_status(dir_ / k.path).type(), k.stays) << line;
        }
        EXPECT_TRUE(fs::is_empty(dir_ / "n/folder")) << line;
    }
    if (!nodes_ || !blk) GTEST_SKIP() << skip_line();
}

// An output through a link replaces the file the link names; the link stays.
TEST_F(SpecialFilesTest, AnOutputThroughALinkReplacesTheFileItNames) {
    const std::vector<std::vector<std::string>> cases = {
        {"ptn", "read", "--flash", "f.bin", "kernel", "-o", "@"},
        {"report", "cloud-info", "--flash", "f.bin", "-o", "@"},
        {"key", "export", vendor_private_pem(), "-o", "@"},
    };
    fresh_flash();
    fs::create_directory(dir_ / "elsewhere");
    for (const auto &args : cases) {
        const std::string line = testing::PrintToString(args);
        fs::remove(dir_ / "want");
        ASSERT_EQ(run(with(args, "want")).code, 0) << line;
        write_text(dir_ / "elsewhere/real", "old");
        fs::remove(dir_ / "link");
        fs::create_symlink("elsewhere/real", dir_ / "link");
        Result r = run(with(args, "link"));
        EXPECT_EQ(r.code, 0) << line << ": " << r.out << r.err;
        EXPECT_TRUE(fs::is_symlink(dir_ / "link")) << line;
        EXPECT_EQ(read_bytes(dir_ / "elsewhere/real"), read_bytes(dir_ / "want")) << line;
    }
}

}  // namespace
