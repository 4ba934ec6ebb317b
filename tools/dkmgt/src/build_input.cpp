/*
 * Turns a path given to the build into bytes in memory, or into an error message that fits on one
 * line. read_input_whole takes a descriptor from open_input, which tests the kind of file by name
 * through refuse_special_input and again on the opened descriptor. It then reads to the end and
 * trims the buffer to what arrived. Failures end in fail, with file names passed through shown
 * first.
 */
#include "build_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"

namespace tool {

namespace {

// The cast comes before the shift because 1 << 31 does not fit a signed 32-bit int.
constexpr uint64_t kInputLimit = uint64_t(1) << 31;

// What a file that is no input of this use is, or null when it can be one.
const char *unusable_kind(mode_t mode, InputUse use) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISBLK(mode)) return use == InputUse::flash ? nullptr : "is a block device";
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISCHR(mode)) return "is a character device";
    return "is not a regular file";
}

[[noreturn]] void refuse(const std::string &path, const char *kind, InputUse use) {
    const char *wanted = use == InputUse::flash ? "a file or a block device" : "a regular file";
    std::string hint = use == InputUse::model ? " (\"-\" reads the model from standard input)" : "";
    fail(shown(path, 256) + ": " + kind + "; give " + wanted + hint);
}

// Opens path without blocking on it, checked once more on the open file (it
// may have been swapped since the first look).
int open_input(const std::string &path, InputUse use, off_t *size) {
    refuse_special_input(path, use);
    // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
    // check, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fail(shown(path, 256) + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::string why = std::strerror(errno);
        close(fd);
        fail(shown(path, 256) + ": " + why);
    }
    if (const char *kind = unusable_kind(st.st_mode, use)) {
        close(fd);
        refuse(path, kind, use);
    }
    // The kind is settled, so later reads may wait for data as usual. A block device reports size
    // 0, and the reader finds its end by reading.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = S_ISREG(st.st_mode) ? st.st_size : 0;
    return fd;
}

}  // namespace

std::string input_label(const std::string &path) {
    return path == "-" ? "standard input" : shown(path, 256);
}

void refuse_special_input(const std::string &path, InputUse use) {
    struct stat st;
    // stat follows symbolic links, so a link is judged by its target.
    if (stat(path.c_str(), &st) != 0) fail(shown(path, 256) + ": " + std::strerror(errno));
    if (const char *kind = unusable_kind(st.st_mode, use)) refuse(path, kind, use);
}

Bytes read_input_whole(const std::string &path, InputUse use) {
    const bool standard_input = path == "-" && use == InputUse::model;
    // Stays 0 for standard input, so the size test below cannot close that descriptor.
    off_t size = 0;
    const int fd = standard_input ? STDIN_FILENO : open_input(path, use, &size);
    const std::string label = input_label(path);
    if (uint64_t(size) >= kInputLimit) {
        close(fd);
        fail(label + ": 2 GiB or larger; image files must be smaller");
    }
    Bytes data(static_cast<size_t>(size));
    size_t done = 0;
    for (;;) {
        // Keeps at least 64 KiB free until the cap is near. A 100000-byte file fills its first
        // buffer, which then grows to 165536 so that one more read can return 0 and prove the end.
        if (data.size() - done < 65536)
            data.resize(std::min<size_t>(done + std::max<size_t>(done / 2, 65536), kInputLimit));
        // Only at the cap does the resize add no room. This catches inputs whose size was unknown
        // or grew while being read.
        if (done == data.size()) {
            if (!standard_input) close(fd);
            fail(label + ": 2 GiB or larger; image files must be smaller");
        }
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string why = std::strerror(errno);
            if (!standard_input) close(fd);
            fail(label + ": " + why);
        }
        if (n == 0) break;
        done += size_t(n);
    }
    if (!standard_input) close(fd);
    data.resize(done);
    return data;
}

// max counts input bytes, not the longer escaped output. A newline becomes \x0A, and a 300-byte
// path with max 256 ends in "... (300 bytes)". Escaping the backslash keeps a literal \x0A in the
// text distinct from an escaped byte.
std::string shown(std::string_view text, size_t max) {
    std::string out;
    const size_t n = std::min(text.size(), max);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    if (text.size() > max) {
        out += "... (";
        out += std::to_string(text.size());
        out += " bytes)";
    }
    return out;
}

std::string shown_quoted(std::string_view text, size_t max) {
    // Appended piece by piece: GCC 12 misreads "a" + s + "b" as overlapping copies.
    std::string out(1, '"');
    out += shown(text, max);
    out += '"';
    return out;
}

}  // namespace tool
