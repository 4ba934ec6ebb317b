#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "common.h"
#include "output.h"

namespace tool {

namespace {

std::string reason() {
    return std::strerror(errno);
}

// A new empty file beside target, opened for writing; its name goes to *temp.
int create_temp_beside(const std::string &target, std::string *temp) {
    // For /fw/up.bin the pattern is /fw/.up.bin.XXXXXX. Staying in the target's folder keeps both
    // names on one filesystem, which rename needs.
    std::string pattern = folder_of(target) + "/.";
    size_t slash = target.find_last_of('/');
    pattern += (slash == std::string::npos) ? target : target.substr(slash + 1);
    pattern += ".XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
    // The caller owns the returned descriptor and the file behind it.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) fail(target + ": cannot create a file beside it: " + reason());
    *temp = name.data();
    return fd;
}

}  // namespace

const char *kind_of(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    return "is not a regular file";
}

namespace {

// What the role refuses a path for, or null.
const char *refused_kind(mode_t mode, Reading role) {
    if (S_ISREG(mode)) return nullptr;
    if (role == Reading::flash && S_ISBLK(mode)) return nullptr;
    if (role == Reading::whole && S_ISFIFO(mode)) return nullptr;
    return kind_of(mode);
}

[[noreturn]] void refuse_input(const std::string &path, const char *kind, Reading role) {
    fail_as("unreadable-file", path + ": " + kind +
                                   (role == Reading::flash ? "; a flash is a file or a block device"
                                                           : "; give a file"));
}

}  // namespace

int open_input(const std::string &path, Reading role, int access, struct stat *st) {
    // A look first: a device or socket refused is never opened.
    if (stat(path.c_str(), st) != 0) {
        const char *code = access == O_RDWR ? "unwritable-file" : "unreadable-file";
        fail_as(code,
                path + (access == O_RDWR ? ": cannot open it for writing: " : ": ") + reason());
    }
    if (const char *kind = refused_kind(st->st_mode, role)) refuse_input(path, kind, role);
    int fd = open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const char *code = access == O_RDWR ? "unwritable-file" : "unreadable-file";
        fail_as(code,
                path + (access == O_RDWR ? ": cannot open it for writing: " : ": ") + reason());
    }
    // It may have been swapped since the look.
    const char *kind = fstat(fd, st) != 0 ? "cannot be looked at" : refused_kind(st->st_mode, role);
    if (kind == nullptr && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        kind = "cannot be read blocking";
    if (kind != nullptr) {
        close(fd);
        refuse_input(path, kind, role);
    }
    return fd;
}

Bytes read_file(const std::string &path) {
    // A FIFO gives its bytes once: a key read twice in a run is read from here.
    static std::map<std::string, Bytes> fifo_bytes;
    if (auto it = fifo_bytes.find(path); it != fifo_bytes.end()) return it->second;
    struct stat st;
    int fd = open_input(path, Reading::whole, O_RDONLY, &st);
    constexpr size_t kLimit = size_t(1) << 31;
    if (st.st_size >= off_t(kLimit)) {
        close(fd);
        fail(path + ": 2 GiB or larger; image files must be smaller");
    }
    // A FIFO tells no size: it is read until its writer closes it.
    Bytes data(S_ISREG(st.st_mode) ? size_t(st.st_size) : size_t(65536));
    size_t done = 0;
    for (;;) {
        if (done == data.size()) {
            if (S_ISREG(st.st_mode)) break;
            if (data.size() >= kLimit) {
                close(fd);
                fail(path + ": 2 GiB or larger; image files must be smaller");
            }
            data.resize(std::min(kLimit, data.size() * 2));
        }
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string why = reason();
            close(fd);
            fail(path + ": " + why);
        }
        if (n == 0) break;
        done += size_t(n);
    }
    close(fd);
    data.resize(done);
    if (done == 0 && S_ISFIFO(st.st_mode))
        fail_as("unreadable-file",
                path + ": is a FIFO (named pipe) that gave nothing: no one wrote to it");
    if (S_ISFIFO(st.st_mode)) fifo_bytes[path] = data;
    return data;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // In "/up.bin" the only slash is at 0, where substr would give an empty folder instead of the
    // root.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string resolve(const std::string &folder, const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    if (folder.empty() || folder == ".") return path;
    return folder + "/" + path;
}

void write_file_whole(const std::string &path, const void *data, size_t len, unsigned mode) {
    OutputTarget out(path);
    if (!out.renamed()) {
        out.write(data, len);
        return;
    }
    std::string temp;
    int fd = create_temp_beside(out.file(), &temp);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    bool ok = true;
    std::string why;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            why = reason();
            break;
        }
        done += size_t(n);
    }
    mode_t mask = umask(0);
    umask(mask);
    if (ok && fchmod(fd, mode & ~mask) != 0) ok = false, why = reason();
    if (ok && fsync(fd) != 0) ok = false, why = reason();
    if (close(fd) != 0 && ok) ok = false, why = reason();
    if (ok && rename(temp.c_str(), out.file().c_str()) != 0) ok = false, why = reason();
    if (!ok) {
        unlink(temp.c_str());
        fail(path + ": cannot write: " + why);
    }
}

OutputTarget::OutputTarget(const std::string &path) : path_(path), file_(path) {
    if (path.empty() || is_stdio(path)) {
        stdout_ = true;
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;  // a new file, or a link to where one will be
        fail_as("unwritable-file", path + ": cannot write: " + reason());
    }
    struct stat link;
    if (S_ISREG(st.st_mode) && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char *real = realpath(path.c_str(), nullptr);
        if (real == nullptr)
            fail_as("unwritable-file", path + ": cannot follow the link: " + reason());
        file_ = real;
        free(real);
    }
    if (S_ISREG(st.st_mode)) return;
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
        fail_as("unwritable-file", path + ": " + kind_of(st.st_mode) +
                                       "; an output is a file, a character device or a FIFO");
    fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENXIO && S_ISFIFO(st.st_mode))
        fail_as("unwritable-file", path + ": is a FIFO (named pipe) that no one reads");
    if (fd_ < 0) fail_as("unwritable-file", path + ": cannot write: " + reason());
    struct stat now;
    const bool same = fstat(fd_, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!same || fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd_);
        fd_ = -1;
        fail_as("unwritable-file", path + ": changed while it was opened; not written");
    }
}

OutputTarget::~OutputTarget() {
    if (fd_ >= 0) close(fd_);
}

void OutputTarget::write(const void *data, size_t len) {
    if (stdout_) {
        write_stdout(data, len);
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t done = 0; done < len;) {
        ssize_t n = ::write(fd_, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_as("unwritable-file", path_ + ": cannot write: " + reason());
        done += size_t(n);
    }
}

std::string make_private_folder(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        fail(std::string("cannot create a private folder for a copy: ") + reason());
    return name.data();
}

PendingFile::PendingFile(const std::string &target) : target_(target), out_(target) {
    if (copied_out()) folder_ = make_private_folder("dkmgt-out");
    int fd = create_temp_beside(copied_out() ? folder_ + "/out" : out_.file(), &temp_);
    close(fd);
}

PendingFile::~PendingFile() {
    if (!committed_ || copied_out()) unlink(temp_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
}

void PendingFile::commit(unsigned mode) {
    if (copied_out()) {
        Bytes data = read_file(temp_);
        out_.write(data.data(), data.size());
        committed_ = true;
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp_.c_str(), mode & ~mask);
    if (rename(temp_.c_str(), out_.file().c_str()) != 0)
        fail(target_ + ": cannot write: " + reason());
    committed_ = true;
}

void copy_file(const std::string &from, const std::string &to) {
    struct stat st;
    int in = open_input(from, Reading::whole, O_RDONLY, &st);
    int out = open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        std::string why = reason();
        close(in);
        fail(to + ": cannot write: " + why);
    }
    std::vector<char> chunk(1 << 20);
    std::string why;
    for (;;) {
        ssize_t n = read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) why = from + ": " + reason();
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, chunk.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = to + ": cannot write: " + reason();
                break;
            }
            done += w;
        }
        if (!why.empty()) break;
    }
    close(in);
    if (close(out) != 0 && why.empty()) why = to + ": cannot write: " + reason();
    if (!why.empty()) fail(why);
}

void make_folders(const std::string &path) {
    std::string partial;
    size_t pos = 0;
    // Each pass makes one prefix: a/b/c gives a, a/b and a/b/c. The empty prefix before a leading
    // slash is skipped.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        pos = slash + 1;
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            fail(partial + ": cannot create folder: " + reason());
    }
    struct stat st;
    // mkdir gives EEXIST for a plain file too, so this last check makes sure the path is a folder
    // or a link to one.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(path + ": not a folder");
}

}  // namespace tool
