// File access over plain POSIX descriptors. Every call opens, works and closes;
// nothing survives a call.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dkmgt_internal.h"

// Reads, writes and measures files by path and creates chains of directories, with exported C
// functions on top and shared helpers for the rest of the library in the namespace. An exported
// file call checks its arguments, opens the path through open_retry, holds the descriptor in an Fd
// and moves the data with read_full or write_full, which turn short transfers into whole ones.
// Writes at an offset first compare the range with the measured size and refuse one that would run
// past it. Failures return -1 with a reason: RI where the code itself refuses, RE where errno
// explains it, and the DKMGT_FAIL macros where a message goes along.
#define DKMGT_UNIT "dkmgt_file.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

bool valid_path(const char *path) {
    return path != nullptr && path[0] != '\0';
}

// Closes a descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Setting fd_ to -1 makes a second call harmless, so the block writer can close early and the
    // destructor then does nothing. Closing the same number twice could hit a descriptor another
    // thread has just opened.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

int open_retry(const char *path, int flags) {
    int fd;
    do {
        // The mode counts only when flags hold O_CREAT, and the umask still narrows it. O_CLOEXEC
        // keeps the descriptor out of programs started by exec.
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Size of an open file as a seek to its end reports it (block devices too);
// -1 for an error or a directory.
int64_t length_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    // This moves the shared file offset to the end and leaves it there. A caller that goes on to
    // read must seek first, or it gets end of file at once.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : int64_t(end);
}

// The same for the 32-bit interface of the whole-file calls: -1 also for a
// size that does not fit it.
int64_t size_of(int fd) {
    const int64_t end = length_of(fd);
    // An error's -1 passes through unchanged. A size of 2147483647 is still reported, 2147483648
    // gives -1.
    return end > INT32_MAX ? -1 : end;
}

// Reads until want bytes arrived or the file ended; -1 on an error.
int64_t read_full(int fd, uint8_t *buf, int64_t want) {
    int64_t done = 0;
    while (done < want) {
        const ssize_t n = ::read(fd, buf + done, size_t(want - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file is not an error: the caller gets the shorter count and decides what it
        // means.
        if (n == 0) break;
        done += n;
    }
    return done;
}

struct WriteResult {
    int64_t done = 0;     // bytes that reached the file
    ssize_t last = 0;     // what the failing write returned
    bool failed = false;  // a write failed or wrote nothing
};

// Writes until all len bytes went out or a write fails.
WriteResult write_full(int fd, const uint8_t *buf, int64_t len) {
    WriteResult r;
    while (r.done < len) {
        const ssize_t n = ::write(fd, buf + r.done, size_t(len - r.done));
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure too, since retrying it could loop forever.
        // What went out before stays counted in done.
        if (n <= 0) {
            r.last = n;
            r.failed = true;
            break;
        }
        r.done += n;
    }
    return r;
}

}  // namespace

// Reads at an explicit position and leaves the descriptor's own offset alone. Unlike read_full, it
// returns false when the file ends before len bytes arrived, and buf may then be partly filled. A
// len of 0 succeeds without a system call.
bool pread_full(int fd, void *buf, size_t len, uint64_t at) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        const ssize_t n = ::pread(fd, p, len, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

// The writing twin of pread_full. On false, a leading part of the data may already be in the file,
// and the caller isn't told how much.
bool pwrite_full(int fd, const void *buf, size_t len, uint64_t at) {
    auto *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, len, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

// A descriptor of 0 or more is borrowed: path is ignored and the destructor leaves it open. A
// negative one makes the object open path read-only and own the result; with a null path, or when
// the open fails, fd_ stays negative.
Opened::Opened(int given, const char *path) : fd_(given), own_(given < 0) {
    if (own_ && path != nullptr) fd_ = open_retry(path, O_RDONLY);
}

Opened::~Opened() {
    if (own_ && fd_ >= 0) ::close(fd_);
}

// Not capped at 32 bits, unlike dkmgt_file_get_size. It moves the offset of the descriptor passed
// in to the end, so use positioned reads afterwards or seek again.
int64_t fd_size(int fd) {
    return fd < 0 ? -1 : length_of(fd);
}

int32_t fail_silently(int32_t reason) {
    reason_set(reason);
    return -1;
}

namespace {

// Images of a few MiB and more are read into buffers asked for in huge
// pages: filling 4 KiB pages one fault at a time costs more than the copy.
constexpr size_t kHugePage = size_t(2) << 20;

// Both branches return memory that free() releases, so the owner needn't know which one ran. The 2
// MiB alignment lets a huge page start at the first byte; for a 3 MiB image the first 2 MiB can be
// one such page. The contents are uninitialised.
uint8_t *alloc_image(size_t size) {
    if (size < kHugePage) return static_cast<uint8_t *>(std::malloc(size));
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0) return nullptr;
    // Only advice: without huge pages the buffer is an ordinary one.
    (void)madvise(p, size, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(p);
}

}  // namespace

WholeFile read_whole_file_of_size(const char *path, int32_t size, HeapBytes *out) {
    // buf owns the memory until the final move, so each failure return frees it and leaves *out as
    // it was.
    HeapBytes buf(alloc_image(size_t(size)));
    if (!buf) return WholeFile::no_memory;
    uint32_t count = 0;
    // A file that changed size under us is not the file we were asked for.
    if (dkmgt_file_read(path, buf.get(), size, &count) != 0 || count != uint32_t(size))
        return WholeFile::read_failed;
    *out = std::move(buf);
    return WholeFile::ok;
}

// *size is written on failure as well: -1 when the size could not be had, 0 for an empty file.
// Both give no_size, and *out is not touched.
WholeFile read_whole_file(const char *path, HeapBytes *out, int32_t *size) {
    *size = dkmgt_file_get_size(path);
    if (*size <= 0) return WholeFile::no_size;
    return read_whole_file_of_size(path, *size, out);
}

}  // namespace dkmgt

using dkmgt::Fd;

// A silent failure: -1 with its reason.
#define RI(reason) ::dkmgt::fail_silently(DKMGT_REASON_##reason)
// Records errno, so it must come straight after the failing call. In a return statement it is
// evaluated before ~Fd runs, so closing the descriptor cannot disturb the recorded value.
#define RE(reason) ::dkmgt::fail_silently_os(DKMGT_REASON_##reason)
extern "C" {

DKMGT_API int32_t dkmgt_file_get_size(const char *path) {
    DKMGT_API_CALL();
    if (!dkmgt::valid_path(path)) return RI(INVALID_ARGUMENT);
    Fd fd(dkmgt::open_retry(path, O_RDONLY));
    if (!fd.ok()) return RE(UNREADABLE_FILE);
    const int64_t size = dkmgt::size_of(fd.get());
    // RI rather than RE, because a directory or a size over the limit fails without any errno that
    // would explain it.
    return size < 0 ? RI(UNREADABLE_FILE) : int32_t(size);
}

DKMGT_API int32_t dkmgt_file_read(const char *path, void *buf, int32_t max_len, uint32_t *count) {
    DKMGT_API_CALL();
    if (!dkmgt::valid_path(path) || buf == nullptr || max_len < 1) return RI(INVALID_ARGUMENT);
    Fd fd(dkmgt::open_retry(path, O_RDONLY));
    if (!fd.ok()) return RE(UNREADABLE_FILE);
    const int64_t size = dkmgt::size_of(fd.get());
    if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return RI(UNREADABLE_FILE);
    // With a 100-byte file, max_len 4096 reads 100 bytes and max_len 64 reads the first 64; both
    // return 0. An empty file also succeeds, with a count of 0.
    const int64_t want = size < max_len ? size : max_len;
    const int64_t got = dkmgt::read_full(fd.get(), static_cast<uint8_t *>(buf), want);
    if (got < 0) return RE(UNREADABLE_FILE);
    if (count) *count = uint32_t(got);
    return 0;
}

DKMGT_API int32_t dkmgt_file_read_by_offset(const char *path, int32_t offset, void *buf,
                                            int32_t max_len, uint32_t *count) {
    DKMGT_API_CALL();
    if (!dkmgt::valid_path(path) || buf == nullptr || max_len < 1) return RI(INVALID_ARGUMENT);
    Fd fd(dkmgt::open_retry(path, O_RDONLY));
    if (!fd.ok()) return RE(UNREADABLE_FILE);
    const int64_t size = dkmgt::size_of(fd.get());
    if (size < 0) return RI(UNREADABLE_FILE);
    // An offset equal to the size is refused, so an empty file has no valid offset.
    if (offset < 0 || offset >= size) return RI(OFFSET_OUTSIDE_FILE);
    if (::lseek(fd.get(), offset, SEEK_SET) != offset) return RE(UNREADABLE_FILE);
    // With size 100, offset 90 and max_len 64, rest is 10 and only those 10 bytes are read.
    const int64_t rest = size - offset;
    const int64_t want = rest < max_len ? rest : max_len;
    const int64_t got = dkmgt::read_full(fd.get(), static_cast<uint8_t *>(buf), want);
    if (got < 0) return RE(UNREADABLE_FILE);
    if (count) *count = uint32_t(got);
    return 0;
}

DKMGT_API int32_t dkmgt_file_write(const char *path, const void *buf, int32_t len,
                                   uint32_t *count) {
    DKMGT_API_CALL();
    if (!dkmgt::valid_path(path) || buf == nullptr || len < 1) return RI(INVALID_ARGUMENT);
    // O_TRUNC discards the old contents as soon as the open succeeds, so a later write error
    // leaves a partial new file and not the old one.
    Fd fd(dkmgt::open_retry(path, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC));
    if (!fd.ok()) return RE(UNWRITABLE_FILE);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return RE(UNWRITABLE_FILE);
    const auto r = dkmgt::write_full(fd.get(), static_cast<const uint8_t *>(buf), len);
    const bool synced = ::fsync(fd.get()) == 0;
    // The count tells how much reached the file, also when not all of it did.
    if (count) *count = uint32_t(r.done);
    return (r.failed || !synced) ? RE(UNWRITABLE_FILE) : 0;
}

DKMGT_API int32_t dkmgt_file_write_by_offset(const char *path, int32_t offset, const void *buf,
                                             int32_t len, uint32_t *count) {
    DKMGT_API_CALL();
    if (!dkmgt::valid_path(path) || buf == nullptr || len < 1) return RI(INVALID_ARGUMENT);
    const int32_t size = dkmgt_file_get_size(path);
    if (size < 0) return RI(UNREADABLE_FILE);
    if (offset < 0 || offset >= size) return RI(OFFSET_OUTSIDE_FILE);
    // Widened first, because offset 2147483000 plus len 1000 would overflow 32 bits. A range may
    // end exactly at the end: with size 100 and offset 90, len 10 passes and len 11 is refused.
    if (int64_t(offset) + len > size) return RI(WRITE_BEYOND_FILE);
    Fd fd(dkmgt::open_retry(path, O_WRONLY | O_SYNC));
    if (!fd.ok()) return RE(UNWRITABLE_FILE);
    if (::lseek(fd.get(), offset, SEEK_SET) != offset) return RE(UNWRITABLE_FILE);
    const auto r = dkmgt::write_full(fd.get(), static_cast<const uint8_t *>(buf), len);
    const bool synced = ::fsync(fd.get()) == 0;
    if (r.failed || !synced) return RE(UNWRITABLE_FILE);
    // Set only on success here, whereas dkmgt_file_write also reports a partial count.
    if (count) *count = uint32_t(r.done);
    return 0;
}

DKMGT_API int32_t dkmgt_file_write_by_offset_block_mode(const char *path, int32_t offset,
                                                        const void *buf, int32_t len,
                                                        int32_t block_size, uint32_t *count) {
    DKMGT_API_CALL();
    if (!dkmgt::valid_path(path) || buf == nullptr || len < 1) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    // A block size below 1 would never advance the loop.
    if (block_size < 1) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_BLOCK_SIZE, block_size);
        return -1;
    }
    const int32_t size = dkmgt_file_get_size(path);
    if (size < 0) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FILE_SIZE);
        return -1;
    }
    if (offset >= size || offset < 0) {
        DKMGT_FAIL(DKMGT_REASON_OFFSET_OUTSIDE_FILE, DKMGT_MSG_INVALID_OFFSET, offset);
        return -1;
    }
    if (int64_t(offset) + len > size) {
        DKMGT_FAIL(DKMGT_REASON_WRITE_BEYOND_FILE, DKMGT_MSG_WRITE_OVERFLOW, offset, uint32_t(len),
                   size);
        return -1;
    }
    // Opened without O_SYNC, so blocks may sit in the page cache until the sync() after the loop,
    // which flushes the whole system and not just this file.
    Fd fd(dkmgt::open_retry(path, O_WRONLY));
    if (!fd.ok()) {
        DKMGT_FAIL_ERRNO(DKMGT_REASON_UNWRITABLE_FILE, errno, DKMGT_MSG_OPEN_FAILED, path);
        return -1;
    }
    DKMGT_TRACE(DKMGT_MSG_OPEN_NO_O_SYNC);
    DKMGT_TRACE(DKMGT_MSG_FILE_WRITE_BLOCKS_START, path, uint32_t(len), uint32_t(len),
                uint32_t(offset));

    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    int32_t done = 0;
    do {
        // Comparing what is left avoids adding block_size to done, which could overflow. With len
        // 10 and block_size 4 the chunks are 4, 4 and 2.
        const int32_t chunk = (len - done) < block_size ? (len - done) : block_size;
        const off_t at = off_t(offset) + done;
        dkmgt::WriteResult r;
        if (::lseek(fd.get(), at, SEEK_SET) != at) {
            // A failed seek is dressed up as a write that returned -1, so the report below covers
            // both cases.
            r.failed = true;
            r.last = -1;
        } else {
            r = dkmgt::write_full(fd.get(), bytes + done, chunk);
        }
        if (r.failed) {
            // The last number is the part of this chunk that went out, or the failing write's own
            // result if none did: 2 of 4 bytes gives 2, none gives 0 or -1. Earlier blocks stay
            // written, and count is not set.
            DKMGT_FAIL_PLAIN(DKMGT_REASON_UNWRITABLE_FILE, DKMGT_MSG_WRITE_ERROR, chunk,
                             int(r.done > 0 ? r.done : r.last));
            fd.close();
            ::sync();
            return -1;
        }
        done += chunk;
    } while (done < len);

    if (count) *count = uint32_t(done);
    DKMGT_TRACE(DKMGT_MSG_FILE_WRITE_BLOCKS_DONE, path, uint32_t(len), uint32_t(len),
                uint32_t(offset));
    fd.close();
    ::sync();
    return 0;
}

DKMGT_API int32_t dkmgt_file_mkdirs(const char *path) {
    DKMGT_API_CALL();
    if (path == nullptr) return 0;
    // A private copy, because the loop cuts the string in place and the caller's path is const.
    char *copy = ::strdup(path);
    if (copy == nullptr) {
        DKMGT_FAIL_PLAIN(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_STRDUP_FAILED, errno);
        return -1;
    }
    const size_t len = std::strlen(copy);
    DKMGT_MESSAGE(DKMGT_MSG_PDIR_LEN, copy, int(len));

    auto ensure = [](const char *dir) {
        DKMGT_MESSAGE(DKMGT_MSG_TRY_ACCESS, dir);
        // A directory that already exists is accepted without an mkdir, so repeating the call
        // succeeds. The umask narrows 0775.
        if (::access(dir, F_OK) != 0 && ::mkdir(dir, 0775) != 0) {
            DKMGT_FAIL_PLAIN(DKMGT_REASON_MKDIR_FAILED, DKMGT_MSG_MKDIR_FAILED, dir, errno);
            return false;
        }
        return true;
    };
    bool ok = true;
    // A '/' at index 0 is never cut: an absolute path starts at its first component.
    for (size_t i = 1; ok && i < len; ++i) {
        if (copy[i] != '/') continue;
        // For "/a/b/c" the cuts give "/a" and "/a/b"; the call after the loop handles the full
        // path. The slash goes back at once, so the next prefix is whole. A failure stops the
        // loop, and directories made so far remain.
        copy[i] = '\0';
        ok = ensure(copy);
        copy[i] = '/';
    }
    if (ok) ok = ensure(copy);
    if (ok) DKMGT_MESSAGE(DKMGT_MSG_MKDIR_RETURN_PDIR_ERRNO, 0, path, errno);
    std::free(copy);
    return ok ? 0 : -1;
}

}  // extern "C"
