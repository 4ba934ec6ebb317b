// The flash lock: one flock per flash, exclusive to write, shared to read,
// taken on the descriptor every call of a command uses.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "dkmgt_internal.h"
#include "dkmgt_reason.h"

#define DKMGT_UNIT "dkmgt_firmware_lock.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

using namespace dkmgt;

extern "C" {

DKMGT_API int32_t dkmgt_flash_lock(int32_t fd, int32_t exclusive, uint32_t wait_seconds) {
    reason_clear();
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::flock(fd, op) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            reason_set(DKMGT_REASON_UNREADABLE_FILE);
            return -1;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited_ns =
            int64_t(now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
        if (waited_ns >= int64_t(wait_seconds) * 1000000000) break;
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    DKMGT_TRACE("The flash is in use by another process\n");
    reason_set(DKMGT_REASON_FLASH_BUSY);
    return -1;
}

DKMGT_API int32_t dkmgt_flash_open(const char *path, int32_t exclusive, uint32_t wait_seconds) {
    reason_clear();
    const int fd = path ? ::open(path, (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC) : -1;
    if (fd < 0) {
        DKMGT_TRACE(DKMGT_MSG_OPEN_FAILED, path ? path : "");
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return -1;
    }
    if (dkmgt_flash_lock(fd, exclusive, wait_seconds) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // extern "C"
