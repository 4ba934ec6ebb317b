#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "common.h"
#include "files.h"
#include "json.h"

namespace tool {

namespace {

bool g_json_errors = false;
// Why a write of bytes to standard output failed: stdio keeps only that it
// failed, and a later flush of an emptied buffer succeeds.
int g_stdout_errno = 0;
// The path the library is given for each path read once, and how messages
// name the private copies among them.
std::map<std::string, std::string> g_inputs;
std::map<std::string, std::string> g_shown;

// All of in, read whole into an unlinked temporary file.
std::string stage(int in, const std::string &label) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dkmgt-stdin.XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot keep " + label + ": " + std::strerror(errno));
    unlink(name.data());
    std::vector<char> chunk(1 << 16);
    for (;;) {
        ssize_t n = read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(label + ": " + std::strerror(errno));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fd, chunk.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail("cannot keep " + label + ": " + std::strerror(errno));
            done += w;
        }
    }
    // The descriptor stays open for the run; the library opens it by this name.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

const std::string &input_path(const std::string &path) {
    if (auto it = g_inputs.find(path); it != g_inputs.end()) return it->second;
    if (g_shown.count(path)) return g_inputs.emplace(path, path).first->second;
    struct stat st;
    // A missing file is the library's to name, as before.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return g_inputs.emplace(path, path).first->second;
    const int fd = open_input(path, Reading::whole, O_RDONLY, &st);
    const std::string staged = stage(fd, path);
    close(fd);
    struct stat kept;
    if (stat(staged.c_str(), &kept) != 0 || kept.st_size == 0)
        fail_as("unreadable-file",
                path + ": is a FIFO (named pipe) that gave nothing: no one wrote to it");
    g_shown[staged] = path;
    return g_inputs.emplace(path, staged).first->second;
}

const std::string &image_path(const std::string &arg) {
    if (!is_stdio(arg)) return input_path(arg);
    if (auto it = g_inputs.find(arg); it != g_inputs.end()) return it->second;
    const std::string staged = stage(STDIN_FILENO, "standard input");
    g_shown[staged] = "standard input";
    return g_inputs.emplace(arg, staged).first->second;
}

bool read_once(const std::string &arg) {
    if (is_stdio(arg)) return true;
    struct stat st;
    return stat(arg.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string shown_path(const std::string &path) {
    auto it = g_shown.find(path);
    return it != g_shown.end() ? it->second : path;
}

std::FILE *message_stream(const std::string &output) {
    return is_stdio(output) ? stderr : stdout;
}

void write_stdout(const void *data, size_t len) {
    errno = 0;
    if (std::fwrite(data, 1, len, stdout) != len && g_stdout_errno == 0) g_stdout_errno = errno;
}

void set_json_errors(bool json) {
    g_json_errors = json;
}

void report_error(const std::string &code, const std::string &message) {
    std::fflush(stdout);
    std::fprintf(stderr, "dkmgt: %s\n", message.c_str());
    if (!g_json_errors) return;
    Json error = Json::object();
    error.set("code", code).set("message", message);
    Json doc = Json::object();
    doc.set("error", std::move(error));
    doc.print();
}

int finish(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    int err = errno;
    const bool clean = flushed && !std::ferror(stdout);
    if (std::fclose(stdout) == 0 && clean) return status;
    if (err == 0) err = errno;
    if (err == 0) err = g_stdout_errno;
    std::fprintf(stderr, "dkmgt: cannot write standard output: %s\n",
                 err != 0 ? std::strerror(err) : "write error");
    return worst_exit(status, kExitFailed);
}

}  // namespace tool
