#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "common.h"
#include "json.h"

namespace tool {

namespace {

bool g_json_errors = false;
// Why a write of bytes to standard output failed: stdio keeps only that it
// failed, and a later flush of an emptied buffer succeeds.
int g_stdout_errno = 0;
std::string g_staged;  // the copy of standard input, once made

// Standard input, read whole into an unlinked temporary file.
std::string stage_stdin() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dkmgt-stdin.XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot keep standard input: ") + std::strerror(errno));
    unlink(name.data());
    std::vector<char> chunk(1 << 16);
    for (;;) {
        ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::string("standard input: ") + std::strerror(errno));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fd, chunk.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(std::string("cannot keep standard input: ") + std::strerror(errno));
            done += w;
        }
    }
    // The descriptor stays open for the run; the library opens it by this name.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

const std::string &image_path(const std::string &arg) {
    if (!is_stdio(arg)) return arg;
    if (g_staged.empty()) g_staged = stage_stdin();
    return g_staged;
}

std::string shown_path(const std::string &path) {
    return !g_staged.empty() && path == g_staged ? "standard input" : path;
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
