// Where a journal lives and who may have written it. The journal holds the
// only copy of the device's moved data and tells a resume what to write, so
// only root, the caller and the flash's owner may have written it, its
// temporary file or its folder; the folder is judged through the descriptor
// every later call goes through.
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dkmgt_internal.h"
#include "dkmgt_reason.h"
#include "update/txn_internal.h"

#define DKMGT_UNIT "update/place.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

#ifndef RAMFS_MAGIC
#define RAMFS_MAGIC 0x858458f6
#endif

namespace dkmgt::txn {
namespace {

bool trusted_owner(uid_t uid, uid_t flash_owner) {
    return uid == 0 || uid == ::geteuid() || uid == flash_owner;
}

// The primary group of uid, the one group whose write bit is its owner's own.
bool primary_group(uid_t uid, gid_t *gid) {
    long room = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size_t(room > 0 ? room : 16384));
    struct passwd pw, *found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    *gid = pw.pw_gid;
    return true;
}

// Why st may not hold a journal (null when it may): its owner, or who else
// may write it. A sticky folder keeps others from replacing what they did
// not make.
const char *untrusted_why(const struct stat &st, uid_t flash_owner, bool folder, char *buf,
                          size_t room) {
    if (!trusted_owner(st.st_uid, flash_owner)) {
        std::snprintf(buf, room, DKMGT_MSG_BELONGS_USER_WHO_MAY_STEER, unsigned(st.st_uid));
        return buf;
    }
    const bool sticky = folder && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky) {
        std::snprintf(buf, room, DKMGT_MSG_EVERY_USER_MAY_WRITE_MODE, unsigned(st.st_mode & 07777));
        return buf;
    }
    gid_t own = 0;
    if ((st.st_mode & S_IWGRP) != 0 && !sticky &&
        !(primary_group(st.st_uid, &own) && own == st.st_gid)) {
        std::snprintf(buf, room, DKMGT_MSG_GROUP_MAY_WRITE_MODE, unsigned(st.st_gid),
                      unsigned(st.st_mode & 07777));
        return buf;
    }
    return nullptr;
}

const char *kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// Lexically absolute: the caller's folder before a relative path, "." and
// empty components dropped (no link is resolved: the name stays the user's).
std::string absolute(const std::string &path) {
    std::string whole = path;
    if (path.empty() || path[0] != '/') {
        std::vector<char> cwd(4096);
        if (::getcwd(cwd.data(), cwd.size()) != nullptr)
            whole = std::string(cwd.data()) + "/" + path;
    }
    std::string out;
    size_t i = 0;
    while (i < whole.size()) {
        size_t j = whole.find('/', i);
        if (j == std::string::npos) j = whole.size();
        const std::string part = whole.substr(i, j - i);
        if (!part.empty() && part != ".") out += "/" + part;
        i = j + 1;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

Place::~Place() {
    if (dir >= 0) ::close(dir);
}

bool open_place(const char *func, const std::string &journal_path, uid_t flash_owner, Place *out) {
    out->path = absolute(journal_path);
    const size_t slash = out->path.rfind('/');
    out->folder = slash == 0 ? "/" : out->path.substr(0, slash);
    out->name = out->path.substr(slash + 1);
    out->tmp = out->name + ".tmp";
    if (out->dir >= 0) ::close(out->dir);
    out->dir = ::open(out->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (out->dir < 0 || ::fstat(out->dir, &st) != 0) {
        DKMGT_ERRNO_AS(func, DKMGT_MSG_FAILED_OPEN_JOURNAL_FOLDER, out->folder.c_str(),
                       std::strerror(errno));
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return false;
    }
    char why[128];
    if (untrusted_why(st, flash_owner, true, why, sizeof why) != nullptr) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_JOURNAL_FOLDER_UNTRUSTED, out->folder.c_str(), why);
        reason_set(DKMGT_REASON_JOURNAL_FOLDER_UNTRUSTED);
        return false;
    }
    return true;
}

bool place_durable(const char *func, const Place &place, bool allowed) {
    struct statfs fs;
    if (allowed || ::fstatfs(place.dir, &fs) != 0) return true;
    // f_type is a signed word (32 bits on 32-bit hosts); the magics are 32-bit patterns.
    const auto type = static_cast<uint32_t>(fs.f_type);
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) return true;
    DKMGT_FAULT_AS(func, DKMGT_MSG_JOURNAL_WOULD_FILE_SYSTEM_THAT, place.path.c_str(),
                   type == TMPFS_MAGIC ? "tmpfs" : "ramfs");
    reason_set(DKMGT_REASON_JOURNAL_VOLATILE);
    return false;
}

Opened open_journal(const char *func, const Place &place, uid_t flash_owner, bool write, int *fd) {
    *fd = ::openat(place.dir, place.name.c_str(),
                   (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (*fd < 0) {
        if (errno == ENOENT) return Opened::missing;
        // A link, a FIFO or a socket is told by what it is, without opening it.
        if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode)) {
            DKMGT_FAULT_AS(func, DKMGT_MSG_JOURNAL_NOT_A_JOURNAL, place.path.c_str(),
                           kind_of(st.st_mode));
            reason_set(DKMGT_REASON_JOURNAL_NOT_A_FILE);
            return Opened::refused;
        }
        DKMGT_ERRNO_AS(func, DKMGT_MSG_FAILED_OPEN_JOURNAL, place.path.c_str(),
                       std::strerror(errno));
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return Opened::refused;
    }
    char why[128];
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_JOURNAL_NOT_A_JOURNAL, place.path.c_str(),
                       kind_of(st.st_mode));
        reason_set(DKMGT_REASON_JOURNAL_NOT_A_FILE);
    } else if (untrusted_why(st, flash_owner, false, why, sizeof why) != nullptr) {
        DKMGT_FAULT_AS(func, DKMGT_MSG_JOURNAL_NOT_TRUSTED, place.path.c_str(), why);

        reason_set(DKMGT_REASON_JOURNAL_UNTRUSTED);
    } else {
        // Reads and writes of a regular file never wait; the flag only kept
        // the open from waiting on a FIFO.
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
        return Opened::ok;
    }
    ::close(*fd);
    *fd = -1;
    return Opened::refused;
}

void discard_temporary(const Place &place) {
    if (::unlinkat(place.dir, place.tmp.c_str(), 0) == 0) (void)sync_place(place);
}

bool remove_journal(const Place &place) {
    return ::unlinkat(place.dir, place.name.c_str(), 0) == 0;
}

bool sync_place(const Place &place) {
    return ::fsync(place.dir) == 0;
}

}  // namespace dkmgt::txn
