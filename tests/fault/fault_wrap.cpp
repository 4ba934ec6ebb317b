// Stops the process at the Nth call of the calls that change files
// (write, pwrite, fsync, fdatasync, rename, renameat, unlink, unlinkat), the
// way a kill would: the test host is linked with --wrap for each of them, so
// the library itself carries no hook.
//
//   DKMGT_FAULT_AT=N    stop at the Nth such call (unset or 0: never)
//   DKMGT_FAULT_TORN=1  at a write or pwrite, write half of it first
//
// The process ends with _exit(77) before the call (or after the half write).
//
// A write the device gets wrong, without any error:
//
//   DKMGT_FAULT_FLIP=N  the Nth pwrite to the file DKMGT_FAULT_FLIP_FILE
//                       lands with its first byte inverted; a process that
//                       ends before making it exits 78 instead. A file that
//                       does not exist yet when the first pwrite is made (a
//                       temporary journal) is found by its path.
//
// A device that fails a call and goes on:
//
//   DKMGT_FAULT_EIO=N   the Nth such call does nothing and fails with EIO;
//                       the process goes on (a process that ends before
//                       making it exits 78 instead)
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

extern "C" {
ssize_t __real_write(int fd, const void *buf, size_t n);
// pwrite without "64" takes a build without large files' offset (__off_t).
ssize_t __real_pwrite(int fd, const void *buf, size_t n, __off_t at);
ssize_t __real_pwrite64(int fd, const void *buf, size_t n, off64_t at);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_rename(const char *from, const char *to);
int __real_renameat(int from_dir, const char *from, int to_dir, const char *to);
int __real_unlink(const char *path);
int __real_unlinkat(int dir, const char *path, int flags);
}

namespace {

constexpr int kStopped = 77;
constexpr int kNotReached = 78;

long fault_at() {
    static const long at = [] {
        const char *v = std::getenv("DKMGT_FAULT_AT");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return at;
}

bool torn() {
    static const bool t = [] {
        const char *v = std::getenv("DKMGT_FAULT_TORN");
        return v && v[0] == '1';
    }();
    return t;
}

long calls = 0;

// True when this call is the one to stop at.
bool stop_here() {
    return fault_at() > 0 && ++calls == fault_at();
}

long flip_at() {
    static const long at = [] {
        const char *v = std::getenv("DKMGT_FAULT_FLIP");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return at;
}

bool flipped = false;

void flip_not_reached() {
    if (!flipped) _exit(kNotReached);
}

// The path fd was opened by, its folder's links resolved as the kernel keeps
// it ("" when unknown).
std::string path_of(int fd) {
    char link[64], out[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, out, sizeof out - 1);
    return n > 0 ? std::string(out, size_t(n)) : std::string();
}

// path with its folder resolved, so that it compares with path_of.
std::string resolved(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return path;
    char folder[PATH_MAX];
    if (::realpath(path.substr(0, slash).c_str(), folder) == nullptr) return path;
    return std::string(folder) + path.substr(slash);
}

// True when this pwrite to fd is the one that lands wrong.
bool flip_here(int fd) {
    static long writes = 0;
    static struct stat target {};
    static bool by_inode = false;
    static std::string target_path;
    static const bool armed = [] {
        const char *path = std::getenv("DKMGT_FAULT_FLIP_FILE");
        if (flip_at() <= 0 || path == nullptr) return false;
        by_inode = ::stat(path, &target) == 0;
        if (!by_inode) target_path = resolved(path);
        std::atexit(flip_not_reached);
        return true;
    }();
    if (!armed) return false;
    struct stat st;
    const bool same =
        by_inode ? ::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino
                 : path_of(fd) == target_path;
    return same && ++writes == flip_at();
}

long eio_at() {
    static const long at = [] {
        const char *v = std::getenv("DKMGT_FAULT_EIO");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return at;
}

bool eio_made = false;

void eio_not_reached() {
    if (!eio_made) _exit(kNotReached);
}

// True when this call is the one that fails (errno set to EIO).
bool fail_here() {
    static long seen = 0;
    static const bool armed = [] {
        if (eio_at() <= 0) return false;
        std::atexit(eio_not_reached);
        return true;
    }();
    if (!armed || ++seen != eio_at()) return false;
    eio_made = true;
    errno = EIO;
    return true;
}

// One positioned write with the faults a test asked for: a stop (torn: its
// first half written), a failure, or its first byte inverted. real writes k
// bytes from p at the call's offset.
template <class Real>
ssize_t faulted_pwrite(int fd, const void *buf, size_t n, Real real) {
    if (stop_here()) {
        if (torn() && n > 1) (void)real(buf, n / 2);
        _exit(kStopped);
    }
    if (fail_here()) return -1;
    if (n > 0 && flip_here(fd)) {
        std::vector<unsigned char> wrong(static_cast<const unsigned char *>(buf),
                                         static_cast<const unsigned char *>(buf) + n);
        wrong[0] ^= 0xFF;
        flipped = true;
        return real(wrong.data(), n);
    }
    return real(buf, n);
}

}  // namespace

extern "C" {

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (stop_here()) {
        if (torn() && n > 1) (void)__real_write(fd, buf, n / 2);
        _exit(kStopped);
    }
    if (fail_here()) return -1;
    return __real_write(fd, buf, n);
}

ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, __off_t at) {
    return faulted_pwrite(fd, buf, n,
                          [&](const void *p, size_t k) { return __real_pwrite(fd, p, k, at); });
}

// With 64-bit file offsets the library's pwrite is this one; the same stops.
ssize_t __wrap_pwrite64(int fd, const void *buf, size_t n, off64_t at) {
    return faulted_pwrite(fd, buf, n,
                          [&](const void *p, size_t k) { return __real_pwrite64(fd, p, k, at); });
}

int __wrap_fsync(int fd) {
    if (stop_here()) _exit(kStopped);
    if (fail_here()) return -1;
    return __real_fsync(fd);
}

int __wrap_fdatasync(int fd) {
    if (stop_here()) _exit(kStopped);
    if (fail_here()) return -1;
    return __real_fdatasync(fd);
}

int __wrap_rename(const char *from, const char *to) {
    if (stop_here()) _exit(kStopped);
    if (fail_here()) return -1;
    return __real_rename(from, to);
}

int __wrap_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (stop_here()) _exit(kStopped);
    if (fail_here()) return -1;
    return __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_unlink(const char *path) {
    if (stop_here()) _exit(kStopped);
    if (fail_here()) return -1;
    return __real_unlink(path);
}

int __wrap_unlinkat(int dir, const char *path, int flags) {
    if (stop_here()) _exit(kStopped);
    if (fail_here()) return -1;
    return __real_unlinkat(dir, path, flags);
}

}  // extern "C"
