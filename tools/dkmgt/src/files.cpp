/*
 * Reads, writes, copies and creates files and folders through POSIX calls, with errors that name
 * the path. New content goes to a temporary name made by create_temp_beside, and a rename then
 * puts it in place: write_file_whole does both in one call, while PendingFile spreads them over
 * constructor, commit and destructor so that other code can fill the file by path. copy_file
 * instead overwrites an existing file. Where a close or unlink comes before the report, the errno
 * text is saved first, since those calls may change errno.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

Bytes read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path + ": " + reason());
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::string why = reason();
        close(fd);
        fail(path + ": " + why);
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        fail(path + ": is a folder, not a file");
    }
    // Checked before the buffer is allocated: 2147483648 bytes are refused, one byte fewer is
    // accepted.
    if (st.st_size >= (off_t(1) << 31)) {
        close(fd);
        fail(path + ": 2 GiB or larger; image files must be smaller");
    }
    Bytes data(size_t(st.st_size));
    size_t done = 0;
    // read may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from done. A file that shrank meanwhile ends it early, and the resize below cuts the buffer
    // to what arrived.
    while (done < data.size()) {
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
    std::string temp;
    int fd = create_temp_beside(path, &temp);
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
    // umask has no form that only reads, so it is set to 0 and put back at once. mkstemp creates
    // the file with mode 0600; a mode of 0644 under a umask of 027 gives 0640.
    mode_t mask = umask(0);
    umask(mask);
    if (ok && fchmod(fd, mode & ~mask) != 0) ok = false, why = reason();
    // The data is flushed before the rename, so that the target's name does not come to stand for
    // content still missing on the disk. close runs in any case, and why keeps the first failure.
    if (ok && fsync(fd) != 0) ok = false, why = reason();
    if (close(fd) != 0 && ok) ok = false, why = reason();
    if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false, why = reason();
    if (!ok) {
        unlink(temp.c_str());
        fail(path + ": cannot write: " + why);
    }
}

PendingFile::PendingFile(const std::string &target) : target_(target) {
    const std::string beside =
        is_stdio(target) ? (std::filesystem::temp_directory_path() / "dkmgt-out").string() : target;
    int fd = create_temp_beside(beside, &temp_);
    // Only the name is reserved; whoever fills the file opens it again through path().
    close(fd);
}

PendingFile::~PendingFile() {
    if (!committed_) unlink(temp_.c_str());
}

void PendingFile::commit(unsigned mode) {
    if (is_stdio(target_)) {
        Bytes data = read_file(temp_);
        write_stdout(data.data(), data.size());
        // committed_ stays false on this way out, so the destructor removes the temporary file
        // once its bytes are written.
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp_.c_str(), mode & ~mask);
    if (rename(temp_.c_str(), target_.c_str()) != 0) fail(target_ + ": cannot write: " + reason());
    committed_ = true;
}

void copy_file(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(from + ": " + reason());
    // There is no O_CREAT, so the file must exist already; being rewritten in place, it keeps its
    // inode and mode.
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
