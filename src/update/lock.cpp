// The flash lock: one flock per flash, exclusive to write, shared to read,
// taken on the descriptor every call of a command uses.
//
// flock goes by inode, and a loop device (or a partition of one) is its
// backing file under another inode: two writers, one through each name, would
// both get the flash. So a loop device's lock also takes its backing file's,
// which every name of that flash meets. The backing descriptor must stay open
// as long as the flash's lock, so this unit keeps it until dkmgt_flash_close.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "dkmgt_internal.h"
#include "dkmgt_reason.h"
#include "update/device_internal.h"

#define DKMGT_UNIT "update/lock.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

using namespace dkmgt;

namespace {

// Tries flock on fd until it is taken or wait_seconds from start have passed:
// 0, EWOULDBLOCK when it stayed busy, or the errno of another failure.
int take_lock(int fd, int op, const timespec &start, uint32_t wait_seconds) {
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited_ns =
            int64_t(now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
        if (waited_ns >= int64_t(wait_seconds) * 1000000000) return EWOULDBLOCK;
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// A busy backing file is told as a busy flash: it is the same flash.
int32_t refuse(int err) {
    if (err != EWOULDBLOCK) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return -1;
    }
    DKMGT_FAULT_AS("dkmgt_flash_lock", DKMGT_MSG_FLASH_IN_USE);
    reason_set(DKMGT_REASON_FLASH_BUSY);
    return -1;
}

// The file a loop device reads and writes, as the kernel names it.
struct Backing {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// The backing file of fd, a block device numbered rdev, when it is a loop
// device or a partition of one. The path comes from sysfs, since the loop
// status holds only its first 64 bytes; the identity from the loop status.
std::optional<Backing> loop_backing(int fd, dev_t rdev) {
    char sys[64];
    std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
    int dir = ::open(sys, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    if (::faccessat(dir, "partition", F_OK, 0) == 0) {
        // A partition's folder lies in its whole device's.
        const int whole = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        if (whole < 0) return std::nullopt;
        dir = whole;
    }
    const int name = ::openat(dir, "loop/backing_file", O_RDONLY | O_CLOEXEC);
    ::close(dir);
    if (name < 0) return std::nullopt;  // not a loop device
    std::string path;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(name, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        path.append(buf, size_t(n));
    }
    ::close(name);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    loop_info64 info{};
    if (path.empty() || ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
    return Backing{path, dev_t(info.lo_device), ino_t(info.lo_inode)};
}

bool is_file(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Opens the backing file read-only, or -1 when it is gone or the path now
// names another file: only the file the kernel reads is ever locked.
int open_backing(const Backing &b) {
    const int fd = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (is_file(fd, b.dev, b.ino)) return fd;
    ::close(fd);
    return -1;
}

// What a locked loop device holds: its backing file's descriptor. The
// device's number tells a flash descriptor closed without dkmgt_flash_close,
// and its number reused, from the one that was locked.
struct Held {
    dev_t rdev;
    int backing;
    dev_t backing_dev;
    ino_t backing_ino;
};

struct Table {
    std::mutex mutex;
    std::map<int, Held> held;  // by flash descriptor
};

// Never destroyed: a host may close a flash from its own exit handlers.
Table &table() {
    static Table *t = new Table;
    return *t;
}

std::optional<Held> take_held(int flash_fd) {
    Table &t = table();
    const std::lock_guard<std::mutex> guard(t.mutex);
    const auto it = t.held.find(flash_fd);
    if (it == t.held.end()) return std::nullopt;
    const Held h = it->second;
    t.held.erase(it);
    return h;
}

// Closes the backing descriptor, unless its number no longer names that file
// (the host closed it behind our back and the number went to another file).
void release(const std::optional<Held> &h) {
    const int saved = errno;
    if (h && is_file(h->backing, h->backing_dev, h->backing_ino)) ::close(h->backing);
    errno = saved;
}

void keep_held(int flash_fd, const Held &h) {
    std::optional<Held> displaced;
    {
        Table &t = table();
        const std::lock_guard<std::mutex> guard(t.mutex);
        const auto [it, added] = t.held.emplace(flash_fd, h);
        if (!added) {
            // Another thread locked the same descriptor meanwhile: one entry stays.
            displaced = it->second;
            it->second = h;
        }
    }
    release(displaced);
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_flash_lock(int32_t fd, int32_t exclusive, uint32_t wait_seconds) {
    reason_clear();
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(errno);
    const int op = exclusive ? LOCK_EX : LOCK_SH;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Held again, the same backing descriptor changes its mode with the flash's.
    std::optional<Held> old = take_held(fd);
    if (old && (!S_ISBLK(st.st_mode) || old->rdev != st.st_rdev)) {
        // The descriptor number was closed without dkmgt_flash_close and now
        // names another flash: the old backing lock must not stand in its way.
        release(old);
        old.reset();
    }
    int err = take_lock(fd, op, start, wait_seconds);
    if (err != 0) {
        // A failed change of mode has lost the flash's lock (flock's way): the
        // backing file's goes with it.
        release(old);
        return refuse(err);
    }
    const std::optional<Backing> b =
        S_ISBLK(st.st_mode) ? loop_backing(fd, st.st_rdev) : std::nullopt;
    if (!b) {
        release(old);
        return 0;
    }
    Held h{st.st_rdev, -1, b->dev, b->ino};
    if (old && old->backing_dev == b->dev && old->backing_ino == b->ino &&
        is_file(old->backing, b->dev, b->ino)) {
        h.backing = old->backing;
    } else {
        release(old);
        h.backing = open_backing(*b);
        if (h.backing < 0) return 0;  // deleted: the loop device is locked alone
    }
    err = take_lock(h.backing, op, start, wait_seconds);
    if (err != 0) {
        ::close(h.backing);
        ::flock(fd, LOCK_UN);
        return refuse(err);
    }
    keep_held(fd, h);
    return 0;
}

DKMGT_API int32_t dkmgt_flash_open(const char *path, int32_t exclusive, uint32_t wait_seconds) {
    reason_clear();
    // Raw flash is refused before it is ever opened for writing.
    struct stat st;
    if (exclusive && path && ::stat(path, &st) == 0 &&
        !device::flash_kind_usable("dkmgt_flash_open", path, st))
        return -1;
    const int fd = path ? ::open(path, (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC) : -1;
    if (fd < 0) {
        DKMGT_ERRNO(DKMGT_MSG_OPEN_FAILED, path ? path : "");
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return -1;
    }
    if (exclusive &&
        (::fstat(fd, &st) != 0 || !device::flash_kind_usable("dkmgt_flash_open", path, st))) {
        ::close(fd);
        if (reason_get() == DKMGT_OK) reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return -1;
    }
    if (dkmgt_flash_lock(fd, exclusive, wait_seconds) != 0) {
        ::close(fd);  // a refused lock holds nothing
        return -1;
    }
    return fd;
}

DKMGT_API int32_t dkmgt_flash_check_device(const char *path) {
    reason_clear();
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return 0;
    return device::flash_kind_usable("dkmgt_flash_check_device", path, st) ? 0 : -1;
}

// Leaves the reason as it is unless it fails: a failure path may close the
// flash before it reads dkmgt_last_reason().
DKMGT_API int32_t dkmgt_flash_close(int32_t fd) {
    const std::optional<Held> h = take_held(fd);
    const int r = ::close(fd);
    release(h);
    if (r == 0) return 0;
    reason_set(DKMGT_REASON_UNREADABLE_FILE);
    return -1;
}

}  // extern "C"
