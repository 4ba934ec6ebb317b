// A power cut for the test host. Every call that changes a file or a folder
// is wrapped (the host is linked with --wrap for each), and what is not
// durable yet is kept on the side, so that at a stop the real files can be
// turned into what the device would hold after losing power there.
//
// The model, by file system object rather than by call sequence:
// - a file's writes and size changes (write, pwrite, ftruncate, fallocate,
//   O_TRUNC) are durable once that file (its inode, through any descriptor)
//   is fsynced or fdatasynced; sync_file_range, posix_fadvise and close make
//   nothing durable, so they are not wrapped;
// - a folder's entry changes (a name created by open or openat, renamed,
//   unlinked, linked) are durable once that folder is fsynced; each change is
//   whole or not at all, and a rename across two folders needs both fsynced;
// - sync and syncfs make everything durable.
// At the stop every pending change is kept or undone: all undone (drop), all
// kept (keep: a kill, the page cache survives), or a seeded pick: each write
// and each entry change kept by a coin, and, by another coin, one kept write
// torn at a 4 KiB boundary (only the pages on one side of it landed). Kept
// writes that overlap end as the later one left them, since a page cache
// holds only the newest bytes of a page: the order writes land in shows only
// in which one is torn.
//
//   DKMGT_FAULT_AT=N     stop before the Nth such call of the main thread, or
//                        at the exit when it made N-1 (0 or unset: never)
//   DKMGT_CRASH_STATE=S  drop, keep, or a number: the seed
//   DKMGT_CRASH_DIR=D    a folder on the same file system as the files, where
//                        the inodes an undo may need again are hard-linked
//
// A stopped process ends with _exit(77). A call the model does not know
// (writev, copy_file_range, ...), or an inode it cannot keep, ends it with
// _exit(3) and a line on standard error: a gap in the model fails loudly.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// The names without "64" take the offset type of a build without large files
// (__off_t: 32 bits on 32-bit hosts), whatever _FILE_OFFSET_BITS says here.
extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real_openat(int dirfd, const char *path, int flags, ...);
int __real_openat64(int dirfd, const char *path, int flags, ...);
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __real_pwrite(int fd, const void *buf, size_t n, __off_t at);
ssize_t __real_pwrite64(int fd, const void *buf, size_t n, off64_t at);
int __real_ftruncate(int fd, __off_t len);
int __real_ftruncate64(int fd, off64_t len);
int __real_fallocate(int fd, int mode, __off_t at, __off_t len);
int __real_fallocate64(int fd, int mode, off64_t at, off64_t len);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
void __real_sync(void);
int __real_syncfs(int fd);
int __real_rename(const char *from, const char *to);
int __real_renameat(int from_dir, const char *from, int to_dir, const char *to);
int __real_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
int __real_unlink(const char *path);
int __real_unlinkat(int dirfd, const char *path, int flags);
int __real_link(const char *from, const char *to);
int __real_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags);
ssize_t __real_writev(int fd, const struct iovec *v, int n);
ssize_t __real_pwritev(int fd, const struct iovec *v, int n, __off_t at);
ssize_t __real_pwritev2(int fd, const struct iovec *v, int n, __off_t at, int flags);
ssize_t __real_copy_file_range(int in, off64_t *in_at, int out, off64_t *out_at, size_t n,
                               unsigned flags);
int __real_truncate(const char *path, __off_t len);
}

namespace {

constexpr int kStopped = 77;
constexpr int kModelGap = 3;
constexpr uint64_t kPage = 4096;

[[noreturn]] __attribute__((format(printf, 1, 2))) void gap(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    dprintf(2, "crash model: %s (errno %d)\n", line, errno);
    _exit(kModelGap);
}

struct Key {
    dev_t dev = 0;
    ino_t ino = 0;  // 0: no such entry
    bool none() const { return ino == 0; }
    bool operator==(const Key &o) const { return dev == o.dev && ino == o.ino; }
};

Key key_of(const struct stat &st) {
    return Key{st.st_dev, st.st_ino};
}

// One write (at, now) or one size change (resize, to size at), with what it
// replaced: the old size, and the old bytes from at up to the old size.
struct DataChange {
    bool resize = false;
    uint64_t at = 0;
    std::vector<uint8_t> now, was;
    uint64_t old_size = 0;
};

struct Inode {
    Key key;
    int fd = -1;  // ours, on the kept link
    std::vector<DataChange> pending;
};

struct Folder {
    Key key;
    int fd = -1;  // ours
};

// One name of a folder going from one inode (or none) to another.
struct Edit {
    size_t folder;
    std::string name;
    Key before, after;
    bool synced = false;
};

struct EntryChange {
    std::vector<Edit> edits;  // two for a rename
};

struct Model {
    std::mutex lock;
    long stop_at = 0;
    long calls = 0;
    std::string state;
    std::string keep_path;
    int keep_fd = -1;
    std::vector<Key> kept;
    std::vector<Inode> inodes;
    std::vector<Folder> folders;
    std::vector<EntryChange> entries;
};

Model &model() {
    static Model m;
    return m;
}

bool armed() {
    static const bool on = [] {
        const char *at = std::getenv("DKMGT_FAULT_AT");
        const char *state = std::getenv("DKMGT_CRASH_STATE");
        model().stop_at = at ? std::strtol(at, nullptr, 10) : 0;
        model().state = state ? state : "drop";
        return model().stop_at > 0;
    }();
    return on;
}

// The library's helper threads only read; the stop points are the calls of
// the thread that drives the transaction, so that they are the same each run.
bool main_thread() {
    return pid_t(syscall(SYS_gettid)) == getpid();
}

// ---- inodes kept by a hard link of our own ----

int keep_fd() {
    Model &m = model();
    if (m.keep_fd >= 0) return m.keep_fd;
    const char *dir = std::getenv("DKMGT_CRASH_DIR");
    if (dir == nullptr || dir[0] == '\0') gap("DKMGT_CRASH_DIR is not set");
    m.keep_path = std::string(dir) + "/dkmgt-crash-" + std::to_string(getpid());
    if (::mkdir(m.keep_path.c_str(), 0700) != 0 && errno != EEXIST)
        gap("cannot make %s", m.keep_path.c_str());
    m.keep_fd = __real_open(m.keep_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m.keep_fd < 0) gap("cannot open %s", m.keep_path.c_str());
    return m.keep_fd;
}

std::string kept_name(Key k) {
    return "i" + std::to_string(uint64_t(k.dev)) + "-" + std::to_string(uint64_t(k.ino));
}

bool is_kept(Key k) {
    for (const Key &x : model().kept)
        if (x == k) return true;
    return false;
}

// Links the inode that (dirfd, path) names, or that fd is open on, into the
// keep folder, before a call may take its last name away.
void keep(Key k, int dirfd, const char *path, int flags) {
    if (k.none() || is_kept(k)) return;
    if (__real_linkat(dirfd, path, keep_fd(), kept_name(k).c_str(), flags) != 0 && errno != EEXIST)
        gap("cannot keep inode %llu (%s)", (unsigned long long)k.ino, path);
    model().kept.push_back(k);
}

void keep_open(Key k, int fd) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    keep(k, AT_FDCWD, proc.c_str(), AT_SYMLINK_FOLLOW);
}

// The data record of the regular file fd is open on.
Inode &inode_of(int fd, const struct stat &st) {
    Model &m = model();
    const Key k = key_of(st);
    for (Inode &i : m.inodes)
        if (i.key == k) return i;
    keep_open(k, fd);
    Inode i;
    i.key = k;
    i.fd = __real_openat(keep_fd(), kept_name(k).c_str(), O_RDWR | O_CLOEXEC);
    if (i.fd < 0) gap("cannot open the kept inode %llu", (unsigned long long)k.ino);
    m.inodes.push_back(i);
    return m.inodes.back();
}

std::vector<uint8_t> read_range(int fd, uint64_t at, uint64_t end) {
    std::vector<uint8_t> out(end > at ? size_t(end - at) : 0);
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) gap("cannot read old bytes");
        done += size_t(n);
    }
    return out;
}

void write_range(int fd, const uint8_t *p, size_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t w = __real_pwrite64(fd, p, n, off64_t(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) gap("cannot restore bytes");
        p += w;
        n -= size_t(w);
        at += uint64_t(w);
    }
}

void set_size(int fd, uint64_t size) {
    if (__real_ftruncate64(fd, off64_t(size)) != 0) gap("cannot restore a size");
}

// ---- folders ----

// The folder of (dirfd, path) and the last part of path.
size_t folder_of(int dirfd, const char *path, std::string *name) {
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    *name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..") gap("no entry name in '%s'", path);
    const int fd = __real_openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) gap("cannot open the folder of '%s'", path);
    Model &m = model();
    for (size_t i = 0; i < m.folders.size(); ++i) {
        if (m.folders[i].key == key_of(st)) {
            ::close(fd);
            return i;
        }
    }
    m.folders.push_back(Folder{key_of(st), fd});
    return m.folders.size() - 1;
}

// What (dirfd, path) names now, without following a last symbolic link.
Key entry_at(int dirfd, const char *path, int flags = AT_SYMLINK_NOFOLLOW) {
    struct stat st;
    if (::fstatat(dirfd, path, &st, flags) != 0) return Key{};
    if (S_ISDIR(st.st_mode)) gap("'%s' is a folder: folders are not modelled", path);
    return key_of(st);
}

void set_entry(size_t folder, const std::string &name, Key k) {
    const int dir = model().folders[folder].fd;
    if (k.none()) {
        if (__real_unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            gap("cannot undo the entry %s", name.c_str());
        return;
    }
    if (!is_kept(k)) gap("inode %llu of %s was not kept", (unsigned long long)k.ino, name.c_str());
    const int kf = keep_fd();
    (void)__real_unlinkat(kf, "restoring", 0);
    if (__real_linkat(kf, kept_name(k).c_str(), kf, "restoring", 0) != 0 ||
        __real_renameat(kf, "restoring", dir, name.c_str()) != 0)
        gap("cannot restore the entry %s", name.c_str());
}

// ---- the power cut ----

class Seeded {
public:
    explicit Seeded(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    bool coin() { return (next() & 1) != 0; }

private:
    uint64_t s_;
};

// The 4 KiB boundaries strictly inside a write.
uint64_t boundaries(const DataChange &c) {
    if (c.resize || c.now.empty()) return 0;
    const uint64_t first = (c.at / kPage + 1) * kPage, end = c.at + c.now.size();
    return first < end ? (end - 1 - first) / kPage + 1 : 0;
}

void undo(const Inode &i, const DataChange &c) {
    if (c.resize) {
        set_size(i.fd, c.old_size);
        write_range(i.fd, c.was.data(), c.was.size(), c.at);
    } else {
        write_range(i.fd, c.was.data(), c.was.size(), c.at);
        set_size(i.fd, c.old_size);
    }
}

// Lands c, or only its bytes [lo, hi).
void redo(const Inode &i, const DataChange &c, size_t lo, size_t hi) {
    if (c.resize)
        set_size(i.fd, c.at);
    else
        write_range(i.fd, c.now.data() + lo, hi - lo, c.at + lo);
}

void undo_entry(const EntryChange &c) {
    for (size_t e = c.edits.size(); e-- > 0;) {
        const Edit &d = c.edits[e];
        // A later change kept on the same name decides that name.
        if (entry_at(model().folders[d.folder].fd, d.name.c_str()) == d.after)
            set_entry(d.folder, d.name, d.before);
    }
}

void power_cut() {
    Model &m = model();
    if (m.state == "keep") return;
    const bool drop = m.state == "drop";
    char *end = nullptr;
    const uint64_t seed = drop ? 0 : std::strtoull(m.state.c_str(), &end, 10);
    if (!drop && (end == m.state.c_str() || *end != '\0')) gap("bad DKMGT_CRASH_STATE");
    Seeded rng(seed);

    std::vector<bool> keep_entry;
    for (size_t c = 0; c < m.entries.size(); ++c) keep_entry.push_back(!drop && rng.coin());
    for (size_t c = m.entries.size(); c-- > 0;)
        if (!keep_entry[c]) undo_entry(m.entries[c]);

    std::vector<std::vector<bool>> kept(m.inodes.size());
    struct Torn {
        size_t inode = 0, change = 0;
    };
    std::vector<Torn> tearable;
    for (size_t i = 0; i < m.inodes.size(); ++i) {
        for (size_t c = 0; c < m.inodes[i].pending.size(); ++c) {
            kept[i].push_back(!drop && rng.coin());
            if (kept[i].back() && boundaries(m.inodes[i].pending[c]) > 0)
                tearable.push_back(Torn{i, c});
        }
    }
    Torn torn{m.inodes.size(), 0};
    uint64_t cut = 0;
    bool first_half = false;
    if (!tearable.empty() && rng.coin()) {
        torn = tearable[rng.next() % tearable.size()];
        const DataChange &c = m.inodes[torn.inode].pending[torn.change];
        const uint64_t b = (c.at / kPage + 1 + rng.next() % boundaries(c)) * kPage;
        cut = b - c.at;
        first_half = rng.coin();
    }
    for (size_t i = 0; i < m.inodes.size(); ++i) {
        const Inode &in = m.inodes[i];
        for (size_t c = in.pending.size(); c-- > 0;) undo(in, in.pending[c]);
        for (size_t c = 0; c < in.pending.size(); ++c) {
            if (!kept[i][c]) continue;
            const size_t n = in.pending[c].now.size();
            if (i == torn.inode && c == torn.change)
                redo(in, in.pending[c], first_half ? 0 : size_t(cut), first_half ? size_t(cut) : n);
            else
                redo(in, in.pending[c], 0, n);
        }
    }
}

// The keep folder goes; nothing else of ours stays behind.
void clean_up() {
    Model &m = model();
    for (Inode &i : m.inodes) ::close(i.fd);
    m.inodes.clear();
    if (m.keep_fd < 0) return;
    for (const Key &k : m.kept) (void)__real_unlinkat(m.keep_fd, kept_name(k).c_str(), 0);
    (void)__real_unlinkat(m.keep_fd, "restoring", 0);
    ::close(m.keep_fd);
    m.keep_fd = -1;
    (void)__real_unlinkat(AT_FDCWD, m.keep_path.c_str(), AT_REMOVEDIR);
}

// Counts a stop point; at the chosen one the files take their power-loss
// state and the process ends. Called with the lock held.
void stop_point() {
    Model &m = model();
    if (!main_thread() || ++m.calls != m.stop_at) return;
    power_cut();
    clean_up();
    _exit(kStopped);
}

// The exit is the last stop point: a power cut right after the call returned.
__attribute__((constructor)) void arm_exit() {
    if (!armed()) return;
    std::atexit([] {
        std::lock_guard<std::mutex> g(model().lock);
        stop_point();
        clean_up();
    });
}

// ---- what the calls change ----

void record_write(uint64_t at, const void *buf, ssize_t done, uint64_t old_size,
                  std::vector<uint8_t> was, Inode &i) {
    if (done <= 0) return;
    DataChange c;
    c.at = at;
    c.now.assign(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + done);
    if (was.size() > size_t(done)) was.resize(size_t(done));
    c.was = std::move(was);
    c.old_size = old_size;
    i.pending.push_back(std::move(c));
}

template <class Call>
ssize_t modelled_write(int fd, const void *buf, size_t n, int64_t at, Call call) {
    if (!armed()) return call();
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return call();
    Inode &i = inode_of(fd, st);
    if (at < 0) at = (::fcntl(fd, F_GETFL) & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    const uint64_t from = uint64_t(at), old_size = uint64_t(st.st_size);
    std::vector<uint8_t> was = read_range(i.fd, from, std::min<uint64_t>(from + n, old_size));
    const ssize_t done = call();
    record_write(from, buf, done, old_size, std::move(was), i);
    return done;
}

// A size change of the file fd is open on (shrinking keeps the cut bytes).
template <class Call>
int modelled_resize(int fd, uint64_t size, Call call) {
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return call();
    Inode &i = inode_of(fd, st);
    DataChange c;
    c.resize = true;
    c.at = size;
    c.old_size = uint64_t(st.st_size);
    c.was = read_range(i.fd, size, c.old_size);
    const int r = call();
    if (r == 0 && size != c.old_size) i.pending.push_back(std::move(c));
    return r;
}

void record_entries(std::vector<Edit> edits) {
    EntryChange c;
    c.edits = std::move(edits);
    model().entries.push_back(std::move(c));
}

template <class Call>
int modelled_open(int dirfd, const char *path, int flags, Call call) {
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    if (!armed() || (!(flags & (O_CREAT | O_TRUNC)) && !tmpfile)) return call();
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    if (tmpfile) return call();  // an inode without a name: its linkat is the entry change
    const Key before = entry_at(dirfd, path, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0);
    // A truncation of an existing file is a size change of that file.
    int pre = -1;
    DataChange cut;
    Key truncated;
    if (!before.none() && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        pre = __real_openat(dirfd, path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (pre >= 0 && ::fstat(pre, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            truncated = key_of(st);
            cut.resize = true;
            cut.old_size = uint64_t(st.st_size);
            cut.was = read_range(inode_of(pre, st).fd, 0, cut.old_size);
        }
    }
    const int fd = call();
    if (pre >= 0) ::close(pre);
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) gap("cannot stat '%s'", path);
    if (!truncated.none() && truncated == key_of(st)) inode_of(fd, st).pending.push_back(cut);
    if (before.none()) {
        std::string name;
        const size_t folder = folder_of(dirfd, path, &name);
        keep_open(key_of(st), fd);
        record_entries({Edit{folder, name, Key{}, key_of(st)}});
    }
    return fd;
}

template <class Call>
int modelled_rename(int from_dir, const char *from, int to_dir, const char *to, Call call) {
    if (!armed()) return call();
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    const Key moved = entry_at(from_dir, from), replaced = entry_at(to_dir, to);
    if (moved.none()) return call();  // fails: nothing to move
    keep(moved, from_dir, from, 0);
    keep(replaced, to_dir, to, 0);
    const int r = call();
    if (r != 0 || moved == replaced) return r;
    std::string from_name, to_name;
    const size_t a = folder_of(from_dir, from, &from_name), b = folder_of(to_dir, to, &to_name);
    record_entries({Edit{a, from_name, moved, Key{}}, Edit{b, to_name, replaced, moved}});
    return r;
}

template <class Call>
int modelled_unlink(int dirfd, const char *path, int flags, Call call) {
    if (!armed()) return call();
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    if (flags & AT_REMOVEDIR) gap("rmdir of '%s': folders are not modelled", path);
    const Key gone = entry_at(dirfd, path);
    if (gone.none()) return call();
    keep(gone, dirfd, path, 0);
    const int r = call();
    if (r != 0) return r;
    std::string name;
    const size_t folder = folder_of(dirfd, path, &name);
    record_entries({Edit{folder, name, gone, Key{}}});
    return r;
}

template <class Call>
int modelled_link(int from_dir, const char *from, int to_dir, const char *to, int flags,
                  Call call) {
    if (!armed()) return call();
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    Key k;
    struct stat st;
    if ((flags & AT_EMPTY_PATH) && from[0] == '\0') {
        if (::fstat(from_dir, &st) == 0) k = key_of(st);
    } else {
        k = entry_at(from_dir, from, (flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
    }
    if (!entry_at(to_dir, to).none()) return call();  // fails: the name is taken
    const int r = call();
    if (r != 0) return r;
    std::string name;
    const size_t folder = folder_of(to_dir, to, &name);
    keep(k, to_dir, to, 0);
    record_entries({Edit{folder, name, Key{}, k}});
    return r;
}

// fsync and fdatasync: the file's data, or the folder's entries, are durable.
template <class Call>
int modelled_sync(int fd, Call call) {
    if (!armed()) return call();
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    const int r = call();
    struct stat st;
    if (r != 0 || ::fstat(fd, &st) != 0) return r;
    Model &m = model();
    if (S_ISDIR(st.st_mode)) {
        for (EntryChange &c : m.entries)
            for (Edit &e : c.edits)
                if (m.folders[e.folder].key == key_of(st)) e.synced = true;
        std::vector<EntryChange> left;
        for (EntryChange &c : m.entries) {
            bool all = true;
            for (const Edit &e : c.edits) all = all && e.synced;
            if (!all) left.push_back(std::move(c));
        }
        m.entries = std::move(left);
    } else {
        for (Inode &i : m.inodes)
            if (i.key == key_of(st)) i.pending.clear();
    }
    return r;
}

void everything_durable() {
    Model &m = model();
    for (Inode &i : m.inodes) i.pending.clear();
    m.entries.clear();
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

[[noreturn]] void unknown(const char *call) {
    gap("%s is not modelled", call);
}

}  // namespace

extern "C" {

int __wrap_open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return modelled_open(AT_FDCWD, path, flags, [&] { return __real_open(path, flags, mode); });
}

int __wrap_open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return modelled_open(AT_FDCWD, path, flags, [&] { return __real_open64(path, flags, mode); });
}

int __wrap_openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return modelled_open(dirfd, path, flags,
                         [&] { return __real_openat(dirfd, path, flags, mode); });
}

int __wrap_openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return modelled_open(dirfd, path, flags,
                         [&] { return __real_openat64(dirfd, path, flags, mode); });
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    return modelled_write(fd, buf, n, -1, [&] { return __real_write(fd, buf, n); });
}

ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, __off_t at) {
    return modelled_write(fd, buf, n, at, [&] { return __real_pwrite(fd, buf, n, at); });
}

ssize_t __wrap_pwrite64(int fd, const void *buf, size_t n, off64_t at) {
    return modelled_write(fd, buf, n, at, [&] { return __real_pwrite64(fd, buf, n, at); });
}

int __wrap_ftruncate(int fd, __off_t len) {
    if (!armed()) return __real_ftruncate(fd, len);
    return modelled_resize(fd, uint64_t(len), [&] { return __real_ftruncate(fd, len); });
}

int __wrap_ftruncate64(int fd, off64_t len) {
    if (!armed()) return __real_ftruncate64(fd, len);
    return modelled_resize(fd, uint64_t(len), [&] { return __real_ftruncate64(fd, len); });
}

}  // extern "C"

namespace {

// Mode 0 may grow the file (zeros, as a size change); FALLOC_FL_KEEP_SIZE
// changes no byte anyone reads. Other modes are not modelled.
template <class Real>
int modelled_fallocate(int fd, int mode, int64_t at, int64_t len, Real real) {
    if (!armed() || mode == FALLOC_FL_KEEP_SIZE) return real();
    if (mode != 0) unknown("fallocate with this mode");
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size >= at + len) {
        std::lock_guard<std::mutex> g(model().lock);
        stop_point();
        return real();
    }
    return modelled_resize(fd, uint64_t(at + len), real);
}

}  // namespace

extern "C" {

int __wrap_fallocate(int fd, int mode, __off_t at, __off_t len) {
    return modelled_fallocate(fd, mode, at, len,
                              [&] { return __real_fallocate(fd, mode, at, len); });
}

int __wrap_fallocate64(int fd, int mode, off64_t at, off64_t len) {
    return modelled_fallocate(fd, mode, at, len,
                              [&] { return __real_fallocate64(fd, mode, at, len); });
}

int __wrap_fsync(int fd) {
    return modelled_sync(fd, [&] { return __real_fsync(fd); });
}

int __wrap_fdatasync(int fd) {
    return modelled_sync(fd, [&] { return __real_fdatasync(fd); });
}

void __wrap_sync(void) {
    if (armed()) {
        std::lock_guard<std::mutex> g(model().lock);
        stop_point();
        __real_sync();
        everything_durable();
        return;
    }
    __real_sync();
}

int __wrap_syncfs(int fd) {
    if (!armed()) return __real_syncfs(fd);
    std::lock_guard<std::mutex> g(model().lock);
    stop_point();
    const int r = __real_syncfs(fd);
    if (r == 0) everything_durable();
    return r;
}

int __wrap_rename(const char *from, const char *to) {
    return modelled_rename(AT_FDCWD, from, AT_FDCWD, to, [&] { return __real_rename(from, to); });
}

int __wrap_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return modelled_rename(from_dir, from, to_dir, to,
                           [&] { return __real_renameat(from_dir, from, to_dir, to); });
}

// RENAME_NOREPLACE is a rename that may fail; an exchange is not modelled.
int __wrap_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    if (armed() && (flags & ~unsigned(RENAME_NOREPLACE)) != 0) unknown("renameat2 with this flag");
    return modelled_rename(from_dir, from, to_dir, to,
                           [&] { return __real_renameat2(from_dir, from, to_dir, to, flags); });
}

int __wrap_unlink(const char *path) {
    return modelled_unlink(AT_FDCWD, path, 0, [&] { return __real_unlink(path); });
}

int __wrap_unlinkat(int dirfd, const char *path, int flags) {
    return modelled_unlink(dirfd, path, flags, [&] { return __real_unlinkat(dirfd, path, flags); });
}

int __wrap_link(const char *from, const char *to) {
    return modelled_link(AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return __real_link(from, to); });
}

int __wrap_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    return modelled_link(from_dir, from, to_dir, to, flags,
                         [&] { return __real_linkat(from_dir, from, to_dir, to, flags); });
}

// Calls that change files in ways the model does not follow.
ssize_t __wrap_writev(int fd, const struct iovec *v, int n) {
    if (armed()) unknown("writev");
    return __real_writev(fd, v, n);
}

ssize_t __wrap_pwritev(int fd, const struct iovec *v, int n, __off_t at) {
    if (armed()) unknown("pwritev");
    return __real_pwritev(fd, v, n, at);
}

ssize_t __wrap_pwritev2(int fd, const struct iovec *v, int n, __off_t at, int flags) {
    if (armed()) unknown("pwritev2");
    return __real_pwritev2(fd, v, n, at, flags);
}

ssize_t __wrap_copy_file_range(int in, off64_t *in_at, int out, off64_t *out_at, size_t n,
                               unsigned flags) {
    if (armed()) unknown("copy_file_range");
    return __real_copy_file_range(in, in_at, out, out_at, n, flags);
}

int __wrap_truncate(const char *path, __off_t len) {
    if (armed()) unknown("truncate");
    return __real_truncate(path, len);
}

}  // extern "C"
