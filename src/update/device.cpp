// What an in-place upgrade may stand on. The resume at the next boot finds
// the image by the path its journal records and the journal by the path the
// marker records; both must be files that survive the power loss and that the
// upgrade does not rewrite itself.
#include "update/device_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dkmgt_internal.h"
#include "dkmgt_reason.h"

#define DKMGT_UNIT "update/device.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

#ifndef RAMFS_MAGIC
#define RAMFS_MAGIC 0x858458f6
#endif

namespace dkmgt::device {
namespace {

// The block major number that Linux gives to mtdblock devices.
constexpr unsigned kMtdBlockMajor = 31;

// Lets a check end in one statement once its line is told: the reason is set and false is
// returned.
bool refuse(int32_t reason) {
    reason_set(reason);
    return false;
}

// The whole device a partition's number belongs to; dev itself otherwise.
dev_t whole_device(dev_t dev) {
    // For partition 8:3 this opens /sys/dev/block/8:3, a link to the partition's own sysfs
    // directory. That directory holds a file named partition, and its parent is the disk's, whose
    // dev file reads 8:0, so 8:0 is returned.
    char sys[64];
    std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    const int dir = ::open(sys, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Any failure on the way, here or below, gives back dev itself, so the caller then compares
    // just the number it already had.
    if (dir < 0) return dev;
    dev_t whole = dev;
    if (::faccessat(dir, "partition", F_OK, 0) == 0) {
        const int fd = ::openat(dir, "../dev", O_RDONLY | O_CLOEXEC);
        char text[32] = {};
        unsigned maj = 0, min = 0;
        // One byte less than the buffer is read, so the zeroed last byte always ends the text for
        // sscanf. Both numbers must parse before whole changes.
        if (fd >= 0 && ::read(fd, text, sizeof text - 1) > 0 &&
            std::sscanf(text, "%u:%u", &maj, &min) == 2)
            whole = makedev(maj, min);
        if (fd >= 0) ::close(fd);
    }
    ::close(dir);
    return whole;
}

// The path made absolute without looking at the file system.
std::string absolute_of(const char *given) {
    // Dots and symbolic links stay as they are. If the working directory cannot be had, the path
    // comes back as given, still relative.
    if (given[0] == '/') return given;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return given;
    return std::string(cwd) + "/" + given;
}

// A test on the text alone, so it needs an absolute path. Everything under /proc/ counts: a name
// like /proc/self/fd/3 means something else, or nothing, to the process that resumes after a
// reboot.
bool names_a_descriptor(const std::string &path) {
    return path == "/dev/stdin" || path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0;
}

}  // namespace

bool flash_kind_usable(const char *func, const char *path, const struct stat &st) {
    if (S_ISCHR(st.st_mode)) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_FLASH_CHARACTER_DEVICE, path);
        return refuse(DKMGT_REASON_FLASH_RAW_DEVICE);
    }
    // st_rdev is the device the node stands for, whereas st_dev would be the file system that
    // holds the node. Regular files and other block devices pass.
    if (S_ISBLK(st.st_mode) && major(st.st_rdev) == kMtdBlockMajor) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_FLASH_MTDBLOCK_DEVICE, path);
        return refuse(DKMGT_REASON_FLASH_RAW_DEVICE);
    }
    return true;
}

// The checks run from the opened file to its name, and absolute is written only when all of them
// pass.
bool image_findable(const char *func, const char *given, const struct stat &opened, size_t room,
                    std::string *absolute) {
    if (!S_ISREG(opened.st_mode)) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_IMAGE_REGULAR_FILE_INTERRUPTED_UPGRADE, given);
        return refuse(DKMGT_REASON_IMAGE_NOT_A_FILE);
    }
    // Must look at the name before realpath does: realpath follows a descriptor link to the file
    // behind it, and the resolved path would no longer show where it came from.
    if (names_a_descriptor(absolute_of(given))) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_IMAGE_NAMES_DESCRIPTOR_THIS_PROCESS, given);
        return refuse(DKMGT_REASON_IMAGE_NOT_A_FILE);
    }
    char real[PATH_MAX];
    struct stat again;
    // Device and inode together identify a file. If the name was removed or now leads to another
    // file since the image was opened, the resume would find the wrong bytes, so it is refused.
    if (::realpath(given, real) == nullptr || ::stat(real, &again) != 0 ||
        again.st_dev != opened.st_dev || again.st_ino != opened.st_ino) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_IMAGE_CANNOT_FOUND_AGAIN_PATH, given);
        return refuse(DKMGT_REASON_IMAGE_NOT_A_FILE);
    }
    // The NUL needs a byte too: with a room of 256, a path of 255 characters passes and one of 256
    // is refused.
    if (std::strlen(real) >= room) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_IMAGE_PATH_TOO_LONG_JOURNAL, real, unsigned(room - 1));
        return refuse(DKMGT_REASON_IMAGE_PATH_TOO_LONG);
    }
    *absolute = real;
    return true;
}

bool image_durable(const char *func, int fd, const char *path, bool allowed) {
    struct statfs fs;
    // Only a file system known to be volatile is refused. When fstatfs cannot tell, the image
    // passes.
    if (allowed || ::fstatfs(fd, &fs) != 0) return true;
    // RAMFS_MAGIC has its top bit set, so in a signed 32-bit word it would be negative. The cast
    // makes both sides of the comparison unsigned.
    const auto type = static_cast<uint32_t>(fs.f_type);  // a signed word on 32-bit hosts
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) return true;
    DKMGT_FAULT_AS(func, DKMGT_MSG_IMAGE_FILE_SYSTEM_THAT_KEEPS, path,
                   type == TMPFS_MAGIC ? "tmpfs" : "ramfs");
    return refuse(DKMGT_REASON_IMAGE_VOLATILE);
}

bool off_the_flash(const char *func, const struct stat &flash, const struct stat &file,
                   const char *what, const char *path) {
    // A flash that is not a block device, such as an image in a regular file, has no partitions to
    // check against.
    if (!S_ISBLK(flash.st_mode)) return true;
    const dev_t on = file.st_dev;
    // With the flash at 8:0, a file system on 8:0 matches directly and one on 8:3 matches through
    // whole_device. The direct comparison comes first and spares the sysfs lookup when it already
    // matches.
    if (on != flash.st_rdev && whole_device(on) != flash.st_rdev) return true;
    DKMGT_FAULT_AS(func, DKMGT_MSG_FILE_SYSTEM_THAT_LIVES_FLASH, what, path, major(on), minor(on));
    return refuse(DKMGT_REASON_ON_THE_FLASH);
}

}  // namespace dkmgt::device
