#include "trace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common.h"

namespace tool {

namespace {

bool g_verbose = false;
int g_saved_stdout = -1;
int g_capture_fd = -1;

int open_memory_file() {
    int fd = memfd_create("dkmgt-trace", MFD_CLOEXEC);
    if (fd >= 0) return fd;
    FILE *f = std::tmpfile();  // a system without memfd
    if (f == nullptr) fail("cannot create a file for the library's trace lines");
    int dupped = dup(fileno(f));
    std::fclose(f);
    return dupped;
}

}  // namespace

void set_verbose(bool verbose) {
    g_verbose = verbose;
}
bool verbose() {
    return g_verbose;
}

TraceLog &trace_log() {
    static TraceLog log;
    return log;
}

TraceLine parse_trace_line(const std::string &line) {
    TraceLine out;
    out.text = line;
    static const std::string kMark = ": [TRACE]";
    static const std::string kSep = "() | ";
    size_t mark = line.find(kMark);
    if (mark == std::string::npos) return out;
    // "<unit>:<line>" before the mark.
    size_t colon = line.rfind(':', mark - 1);
    if (colon == std::string::npos || colon + 1 >= mark) return out;
    for (size_t i = colon + 1; i < mark; ++i)
        if (line[i] < '0' || line[i] > '9') return out;
    size_t func_start = mark + kMark.size();
    size_t sep = line.find(kSep, func_start);
    if (sep == std::string::npos) return out;
    out.traced = true;
    out.func = line.substr(func_start, sep - func_start);
    out.text = line.substr(sep + kSep.size());
    return out;
}

void TraceLog::add_output(const std::string &raw) {
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\n', start);
        if (end == std::string::npos) end = raw.size();
        lines_.push_back(parse_trace_line(raw.substr(start, end - start)));
        start = end + 1;
    }
}

std::string TraceLog::last_message(size_t from) const {
    for (size_t i = lines_.size(); i > from; --i)
        if (lines_[i - 1].traced) return trim(lines_[i - 1].text);
    return "";
}

bool TraceLog::has(const std::string &prefix, size_t from) const {
    for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].traced && lines_[i].text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

void capture_begin() {
    std::fflush(stdout);
    g_capture_fd = open_memory_file();
    g_saved_stdout = dup(STDOUT_FILENO);
    if (g_saved_stdout < 0 || dup2(g_capture_fd, STDOUT_FILENO) < 0)
        fail("cannot capture the library's trace lines");
}

void capture_end() {
    std::fflush(stdout);
    dup2(g_saved_stdout, STDOUT_FILENO);
    close(g_saved_stdout);
    g_saved_stdout = -1;
    std::string raw;
    if (lseek(g_capture_fd, 0, SEEK_SET) == 0) {
        char chunk[65536];
        ssize_t n;
        while ((n = read(g_capture_fd, chunk, sizeof chunk)) > 0) raw.append(chunk, size_t(n));
    }
    close(g_capture_fd);
    g_capture_fd = -1;
    if (g_verbose && !raw.empty()) {
        std::fflush(stderr);
        std::fwrite(raw.data(), 1, raw.size(), stderr);
        if (raw.back() != '\n') std::fputc('\n', stderr);
    }
    trace_log().add_output(raw);
}

}  // namespace tool
