// What an in-place upgrade may stand on: a flash it can rewrite safely, and
// an image and journal that are still there, unchanged, at the next boot.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dkmgt::device {

// False (reason flash-raw-device, a line saying why) for a character device
// or an mtdblock device: raw NOR and NAND flash erase whole eraseblocks, which
// no journal of ours makes safe. Judged on the path's stat before it is
// opened, and again on the descriptor.
bool flash_kind_usable(const char *func, const char *path, const struct stat &st);

// The absolute path that finds the opened image again after a power loss
// (symbolic links resolved): false (image-not-a-file, image-path-too-long)
// when it is not a regular file, names a descriptor of this process, is gone
// from its name, or does not fit the journal's room (room bytes with the NUL).
bool image_findable(const char *func, const char *given, const struct stat &opened, size_t room,
                    std::string *absolute);

// False (image-volatile) for an image on tmpfs or ramfs, unless allowed.
bool image_durable(const char *func, int fd, const char *path, bool allowed);

// False (on-the-flash) when file, the image or the journal's folder, lives in
// a file system on the flash being rewritten: the flash itself or one of its
// partitions.
bool off_the_flash(const char *func, const struct stat &flash, const struct stat &file,
                   const char *what, const char *path);

}  // namespace dkmgt::device
