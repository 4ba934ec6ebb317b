// What the tool's end-to-end suites share: files read and written whole, the
// tool run as a child process in a folder, a few JSON readers, and the small
// model's inputs and fixture.
#pragma once

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline Bytes read_bytes(const fs::path &p) {
    std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

inline void write_bytes(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

inline void write_text(const fs::path &p, const std::string &s) {
    write_bytes(p, Bytes(s.begin(), s.end()));
}

// n bytes as hex digits, upper or lower case.
inline std::string hex(const uint8_t *p, size_t n, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

// Deterministic contents: numbered text lines of a label.
inline Bytes content(const std::string &label, size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) s += label + " " + std::to_string(i) + "\n";
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

inline size_t line_count(const std::string &s) {
    return size_t(std::count(s.begin(), s.end(), '\n'));
}

// A new folder under the temporary one (empty when none could be made); in
// the build tree, beside the tool, when the temporary folder is a tmpfs,
// where the tool refuses to keep a journal.
inline fs::path temp_folder(const std::string &prefix) {
    fs::path top = fs::temp_directory_path();
    struct statfs tmp {};
    if (::statfs(top.c_str(), &tmp) == 0 && tmp.f_type == TMPFS_MAGIC) {
        top = fs::path(DKMGT_TOOL_PATH).parent_path() / "test-scratch";
        std::error_code ec;
        fs::create_directories(top, ec);
    }
    std::string pattern = (top / (prefix + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

// How the child runs: its standard input and output, a file size limit (a
// full disk as the writes see it), a user of no privilege, and how long it
// may take before it counts as hanging.
struct Spawn {
    std::string in = "/dev/null";
    std::string out;                    // empty: captured
    fs::path capture;                   // folder of the captured output; empty: the run folder
    rlim_t file_limit = RLIM_INFINITY;  // a write past it fails with EFBIG
    bool unprivileged = false;
    int hang_seconds = 0;          // past this the child is killed and the code is -2; 0: no limit
    std::vector<std::string> env;  // more "NAME=VALUE" settings of the child
};

// The forked child: never returns.
[[noreturn]] inline void exec_child(const fs::path &dir, char *const *argv, const Spawn &how,
                                    const char *out, const char *err) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int in = open(how.in.c_str(), O_RDONLY);
    const int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    if (how.file_limit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{how.file_limit, how.file_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (const std::string &e : how.env) putenv(const_cast<char *>(e.c_str()));
    if (how.unprivileged && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execvp(argv[0], argv);
    _exit(127);
}

// The child's exit code; 128 when a signal ended it, -2 when it was killed
// for hanging past hang_seconds.
inline int wait_child(pid_t pid, int hang_seconds) {
    int status = 0;
    if (hang_seconds <= 0) {
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs words (a program and its arguments) in folder dir, its output sent to
// files (no pipe limits).
inline Result spawn_in(const fs::path &dir, std::vector<std::string> words, const Spawn &how = {}) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const fs::path folder = how.capture.empty() ? dir : how.capture;
    const fs::path out = folder / ".stdout", err = folder / ".stderr";
    const std::string out_name = how.out.empty() ? out.string() : how.out;
    const pid_t pid = fork();
    if (pid == 0) exec_child(dir, argv.data(), how, out_name.c_str(), err.c_str());
    Result r;
    if (pid < 0) return r;
    r.code = wait_child(pid, how.hang_seconds);
    r.out = how.out.empty() ? slurp(out) : "";
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Runs the tool in folder dir.
inline Result run_tool(const fs::path &dir, const std::vector<std::string> &args,
                       const Spawn &how = {}) {
    std::vector<std::string> words = {DKMGT_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    return spawn_in(dir, words, how);
}

// The tool with args run in dir under strace, killed by the when-th fdatasync
// it makes; std::system's status.
inline int run_killed_at_fdatasync(const fs::path &dir, int when, const std::string &args) {
    const std::string line = "cd '" + dir.string() +
                             "' && strace -qq -o /dev/null -e trace=fdatasync "
                             "-e inject=fdatasync:signal=KILL:when=" +
                             std::to_string(when) + " '" DKMGT_TOOL_PATH "' " + args +
                             " >/dev/null 2>&1";
    return std::system(line.c_str());
}

inline bool have_strace() {
    return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

#ifdef DKMGT_EXAMPLES_DIR
// The examples' test-only vendor key pair.
inline std::string vendor_private_pem() {
    return std::string(DKMGT_EXAMPLES_DIR) + "/keys/TEST-ONLY-vendor0-private.pem";
}
inline std::string vendor_public_pem() {
    return std::string(DKMGT_EXAMPLES_DIR) + "/keys/TEST-ONLY-vendor0-public.pem";
}

// v1 and v2 of a small model built in dir (from "v1.json" and "v2.json"),
// the vendor key exported as "vendor0.key", v2 signed with it.
inline void build_both(const fs::path &dir, const Spawn &how = {}) {
    ASSERT_EQ(run_tool(dir, {"build", "v1.json", "-o", "v1"}, how).code, 0);
    ASSERT_EQ(run_tool(dir, {"build", "v2.json", "-o", "v2"}, how).code, 0);
    Result k = run_tool(dir, {"key", "export", vendor_private_pem()}, how);
    ASSERT_EQ(k.code, 0) << k.err;
    write_text(dir / "vendor0.key", k.out);
    ASSERT_EQ(run_tool(dir, {"sign", "--key", vendor_private_pem(), "v2/up.bin"}, how).code, 0);
}
#endif

// The inputs of the small model's v1 and v2 (art, boot, kernel1/2, rootfs1/2, data).
inline void write_small_inputs(const fs::path &dir) {
    write_bytes(dir / "art.bin", content("art", 2000));
    write_bytes(dir / "boot.bin", content("boot", 12000));
    write_bytes(dir / "kernel1.bin", content("kernel 1", 20000));
    write_bytes(dir / "kernel2.bin", content("kernel 2", 24000));
    write_bytes(dir / "rootfs1.bin", content("rootfs 1", 100000));
    write_bytes(dir / "rootfs2.bin", content("rootfs 2", 110000));
    write_bytes(dir / "data.bin", content("settings", 3000));
}

inline const std::string kSmallHwid = "00112233445566778899AABBCCDDEEFF";

// The model of a 256 KiB flash over write_small_inputs' files; v2 changes
// kernel and rootfs and lists v1 in its FL.
inline std::string small_model(int version) {
    const bool v2 = version == 2;
    const std::string v = std::to_string(version);
    return std::string(R"({ "flash_size": "256K", "vendor_id": 0, "zone_code": 1,
  "description": "small", "version": { "software": ")") +
           (v2 ? "1.1.0" : "1.0.0") + R"(", "build": 7, "release": 2 },
  "hwids": [")" +
           kSmallHwid + R"("],)" +
           (v2 ? R"( "fwids": [{ "label": "v1", "flash_file": "v1/flash.bin", "fl": true }],)"
               : "") +
           R"(
  "partitions": [
    { "name": "factoryInfo", "base": 0, "size": "4K",
      "options": [{ "type": 4, "text": ")" +
           kSmallHwid + R"(" }, { "type": 2, "text": "small-EU" }] },
    { "name": "art", "size": "4K", "file": "art.bin" },
    { "name": "bootloader", "size": "56K", "file": "boot.bin" },
    { "name": "qvHead", "size": "4K" },
    { "name": "kernel", "size": "32K", "file": "kernel)" +
           v + R"(.bin", "upgrade": true },
    { "name": "rootfs", "size": "0x23000", "file": "rootfs)" +
           v + R"(.bin", "upgrade": true },
    { "name": "rootfs_data", "base": "0x3C000", "size": "16K" } ] }
)";
}

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonDoc = std::unique_ptr<cJSON, JsonFree>;

inline JsonDoc parse(const std::string &text) {
    return JsonDoc(cJSON_Parse(text.c_str()));
}

inline std::string str(const cJSON *obj, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

inline const cJSON *item(const cJSON *obj, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

// A test's own folder holding the small model's inputs and its "v1.json"
// and "v2.json" (model's text of each version); the tool runs in it.
class SmallModelTest : public ::testing::Test {
protected:
    SmallModelTest(std::string prefix, std::function<std::string(int)> model)
        : prefix_(std::move(prefix)), model_(std::move(model)) {}
    void SetUp() override {
        dir_ = temp_folder(prefix_);
        ASSERT_FALSE(dir_.empty());
        write_small_inputs(dir_);
        write_text(dir_ / "v1.json", model_(1));
        write_text(dir_ / "v2.json", model_(2));
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    Result run(const std::vector<std::string> &args) const { return run_tool(dir_, args); }

    fs::path dir_;

private:
    std::string prefix_;
    std::function<std::string(int)> model_;
};

}  // namespace e2e
