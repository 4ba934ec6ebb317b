/*
 * Publishes a build's files as one folder that is replaced whole, so a reader finds the earlier
 * set or the new one but not a mixture. The constructor locks the parent folder, clears leftovers,
 * checks the target and makes a hidden staging folder beside it, which puts both on one file
 * system for the renames. Files are then added to staging with their sizes and digests kept for
 * the manifest, and commit writes that manifest and swaps the folders. Without a commit, the
 * destructor deletes the staging folder and the target stays as it was. Work goes through the
 * parent and staging descriptors, and the parent's also carries the lock until it is closed.
 */
#include "build_output.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "build_input.h"
#include "common.h"
#include "sha256.h"

namespace tool {

namespace {

// Every name a build writes; a sibling left by a killed run holds only these.
const std::set<std::string> kKnownOutputs = {"flash.bin", "up.bin", "up-ptn-table.json",
                                             kBuildManifest};
// clean_stale recognises leftovers by these marks, so changing one strands the folders that
// earlier runs left under the old mark. For the target "out" the names are ".out.dkmgt-new.XXXXXX"
// and ".out.dkmgt-old.XXXXXX".
constexpr const char *kNewMark = ".dkmgt-new.";
constexpr const char *kOldMark = ".dkmgt-old.";

// Reads errno as it stands, so call it before any cleanup that could overwrite it.
std::string why() {
    return std::strerror(errno);
}

bool plain_name(const std::string &n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// The entries of a folder, "." and ".." left out.
std::vector<std::string> entries(int dir_fd) {
    std::vector<std::string> out;
    // Opening "." anew gives the listing its own read position and leaves dir_fd open, since
    // closedir closes the descriptor that fdopendir took over.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        fail("cannot list a folder: " + why());
    }
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// The files a folder's manifest names, when it holds a manifest of ours.
bool read_manifest(int dir_fd, std::set<std::string> *files) {
    // O_NONBLOCK keeps a FIFO of this name from blocking the open, and O_NOFOLLOW refuses a
    // symbolic link; fstat then lets only a regular file be read.
    int fd = openat(dir_fd, kBuildManifest, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536) {
        text.resize(size_t(st.st_size));
        // A short read empties the text, which then fails to parse, so a partly read manifest
        // counts as none.
        if (read(fd, text.data(), text.size()) != ssize_t(text.size())) text.clear();
    }
    close(fd);
    cJSON *doc = cJSON_Parse(text.c_str());
    const cJSON *mark = cJSON_GetObjectItemCaseSensitive(doc, "dkmgt-build");
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(doc, "files");
    bool ours = cJSON_IsNumber(mark) && mark->valuedouble == 1 && cJSON_IsArray(list);
    // One entry that is not a plain file name disowns the whole manifest, though names already
    // inserted stay in *files.
    for (const cJSON *f = ours ? list->child : nullptr; f != nullptr; f = f->next) {
        if (cJSON_IsString(f) && plain_name(f->valuestring))
            files->insert(f->valuestring);
        else
            ours = false;
    }
    cJSON_Delete(doc);
    return ours;
}

// A symbolic link is not followed, so a link named "flash.bin" counts as a foreign entry and is
// not deleted as an output.
bool regular_at(int dir_fd, const std::string &name) {
    struct stat st;
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Removes a set of outputs: only files a build writes, then the folder. An
// entry of anyone else stays, and so does the folder (its name in *kept).
bool remove_set(int parent_fd, const std::string &name, std::string *kept) {
    int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::set<std::string> allowed = kKnownOutputs;
    // Read before the loop, which deletes the manifest along with the other files. A staging
    // folder from a killed run may have none, and then the known names alone decide.
    read_manifest(fd, &allowed);
    for (const std::string &e : entries(fd)) {
        if (allowed.count(e) && regular_at(fd, e) && unlinkat(fd, e.c_str(), 0) == 0) continue;
        if (kept->empty()) *kept = e;
    }
    close(fd);
    // AT_REMOVEDIR succeeds only on an empty folder. A false result with *kept empty means that
    // the folder could not be opened or removed, not that a foreign entry was found.
    return kept->empty() && unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

// Siblings that a killed run of a build into base left behind. The caller
// holds the parent's lock, so no running build owns them.
void clean_stale(int parent_fd, const std::string &base) {
    const std::string prefix = "." + base;
    for (const std::string &e : entries(parent_fd)) {
        if (e.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = e.substr(prefix.size());
        // The mark must follow the base name at once: for "out", ".out2.dkmgt-new.abc123" leaves
        // "2.dkmgt-new.abc123" and is passed over, as it belongs to "out2".
        if (rest.rfind(kNewMark, 0) != 0 && rest.rfind(kOldMark, 0) != 0) continue;
        std::string kept;
        remove_set(parent_fd, e, &kept);
    }
}

void make_parents(const std::string &path) {
    // Searching from index 1 skips the slash of an absolute path. "a/b/c" makes "a", "a/b" and
    // "a/b/c"; the last round has slash at npos, where substr takes the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            fail(shown(part, 256) + ": cannot create folder: " + why());
        if (slash == std::string::npos) break;
    }
}

// "" when all of data was written and synced, else why not.
std::string write_all(int fd, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        // write may take fewer bytes than asked, so the loop goes on from done; an interrupted
        // call is simply repeated.
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? why() : "nothing more could be written";
        done += size_t(n);
    }
    return fsync(fd) == 0 ? "" : why();
}

// The folder as it stands: missing (false), or empty or an earlier set (true,
// its mode in *mode). Anything else is refused before a byte is written.
bool check_folder(int parent_fd, const std::string &base, const std::string &dir, mode_t *mode) {
    const std::string label = shown(dir, 256);
    struct stat st;
    // *mode is not touched when the folder is missing, so the caller's default holds for a new
    // folder, while an existing one passes its permissions on to its replacement.
    if (fstatat(parent_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail(label + ": " + why());
    }
    if (S_ISLNK(st.st_mode))
        fail(label + ": is a symbolic link; -o takes the folder itself (nothing was written)");
    if (!S_ISDIR(st.st_mode)) fail(label + ": is not a folder (nothing was written)");
    *mode = st.st_mode & 07777;
    int fd = openat(parent_fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(label + ": " + why());
    std::set<std::string> files;
    const bool ours = read_manifest(fd, &files);
    files.insert(kBuildManifest);
    std::string foreign;
    const std::vector<std::string> names = entries(fd);
    // Without a valid manifest the first entry found is already foreign, so only an empty folder
    // passes; with one, every entry must be a regular file that it lists, or the manifest itself.
    for (const std::string &e : names)
        if (foreign.empty() && (!ours || !files.count(e) || !regular_at(fd, e))) foreign = e;
    close(fd);
    if (foreign.empty()) return true;
    fail(label + ": holds " + shown_quoted(foreign) +
         (ours ? ", which is not an output of the earlier build"
               : std::string(" and no ") + kBuildManifest + " of an earlier build") +
         "; -o takes a new folder, an empty one or an earlier build's (nothing was written)");
}

// The umask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
// gives 0755.
mode_t folder_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0777 & ~mask;
}

}  // namespace

OutputSet::OutputSet(const std::string &dir) : dir_(dir) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    // "/srv/out/" becomes "/srv/out" and splits into "/srv" and "out"; "out" alone gets the parent
    // "."; "/out" gets "/". For "/" the base is empty, and it is refused like "." and "..".
    const size_t slash = dir_.find_last_of('/');
    base_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
    parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : dir_.substr(0, slash);
    if (!plain_name(base_))
        fail(shown_quoted(dir_, 256) +
             ": the build swaps its output folder whole, so -o names a folder of its own, such "
             "as -o out (nothing was written)");
    if (parent_ != "." && parent_ != "/") make_parents(parent_);
    parent_fd_ = open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd_ < 0) fail(shown(parent_, 256) + ": cannot open folder: " + why());
    // One build at a time beside this folder; a killed run's lock is gone with it.
    while (flock(parent_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Must come after the lock, or it could delete the staging folder of a build still running.
    clean_stale(parent_fd_, base_);
    mode_t mode = folder_mode();
    existed_ = check_folder(parent_fd_, base_, dir_, &mode);
    std::string pattern = parent_ + "/." + base_ + kNewMark + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail(shown(dir_, 256) + ": cannot create a folder beside it: " + why());
    // mkdtemp has filled in the X's within pattern; only the last component is kept, since later
    // calls are relative to parent_fd_.
    staging_ = pattern.substr(pattern.find_last_of('/') + 1);
    staging_fd_ = openat(parent_fd_, staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // mkdtemp creates the folder with mode 0700, so the intended mode has to be set explicitly.
    if (staging_fd_ < 0 || fchmod(staging_fd_, mode) != 0) {
        // Saved first, because unlinkat may change errno.
        std::string reason = why();
        unlinkat(parent_fd_, staging_.c_str(), AT_REMOVEDIR);
        fail(shown(dir_, 256) + ": cannot create a folder beside it: " + reason);
    }
}

OutputSet::~OutputSet() {
    if (!committed_ && staging_fd_ >= 0) {
        // The files go before the folder, which can only be removed once empty.
        for (const std::string &n : written_) unlinkat(staging_fd_, n.c_str(), 0);
        unlinkat(staging_fd_, kBuildManifest, 0);
        unlinkat(parent_fd_, staging_.c_str(), AT_REMOVEDIR);
    }
    if (staging_fd_ >= 0) close(staging_fd_);
    if (parent_fd_ >= 0) close(parent_fd_);
}

std::string OutputSet::path_of(const std::string &name) const {
    return dir_ == "." ? name : dir_ + "/" + name;
}

void OutputSet::add(const std::string &name, const void *data, size_t len) {
    // Recorded before the file is opened, so that the destructor also removes a partly written
    // one. The manifest stays out of written_ because commit lists that set as the build's
    // outputs.
    if (name != kBuildManifest) written_.insert(name);
    // O_EXCL makes adding the same name twice an error instead of overwriting the first file.
    int fd = openat(staging_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::string reason = fd < 0 ? why() : write_all(fd, data, len);
    if (fd >= 0 && close(fd) != 0 && reason.empty()) reason = why();
    if (!reason.empty()) fail(shown(path_of(name), 256) + ": cannot write: " + reason);
    files_[name] = {uint64_t(len), sha256_hex(data, len)};
}

// The manifest goes in last: a folder holding it holds a whole set.
// "dkmgt-build" and "files" stay as they were, so that a tool of 1.1 still
// knows the folder for an earlier build's.
void OutputSet::commit(const std::string &fwid) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "dkmgt-build", 1);
    cJSON_AddNumberToObject(doc, "schema", 2);
    cJSON_AddStringToObject(doc, "fwid", fwid.c_str());
    cJSON *files = cJSON_AddArrayToObject(doc, "files");
    cJSON *outputs = cJSON_AddArrayToObject(doc, "outputs");
    for (const std::string &n : written_) {
        cJSON_AddItemToArray(files, cJSON_CreateString(n.c_str()));
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", n.c_str());
        cJSON_AddNumberToObject(o, "size", double(files_[n].size));
        cJSON_AddStringToObject(o, "sha256", files_[n].sha256.c_str());
        cJSON_AddItemToArray(outputs, o);
    }
    char *text = cJSON_Print(doc);
    cJSON_Delete(doc);
    if (text == nullptr) fail(shown(dir_, 256) + ": cannot write " + kBuildManifest);
    const std::string manifest = std::string(text) + "\n";
    std::free(text);
    add(kBuildManifest, manifest.data(), manifest.size());
    // write_all synced the files' contents; this syncs the folder's entries, so that both are on
    // disk before the rename makes them visible.
    if (fsync(staging_fd_) != 0) fail(shown(dir_, 256) + ": cannot write: " + why());
    swap_in();
}

// One rename where the file system can exchange two names; two where it
// cannot (a reader then sees no folder for a moment, never a mixed one).
void OutputSet::swap_in() {
    const std::string label = shown(dir_, 256);
    const char *stage = staging_.c_str(), *base = base_.c_str();
    std::string old;  // where the earlier set went
    if (!existed_) {
        // RENAME_NOREPLACE fails if something has appeared under the target's name since
        // check_folder found it missing.
        int r = renameat2(parent_fd_, stage, parent_fd_, base, RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS))
            r = renameat(parent_fd_, stage, parent_fd_, base);
        if (r != 0) fail(label + ": cannot move the new outputs into place: " + why());
    } else if (renameat2(parent_fd_, stage, parent_fd_, base, RENAME_EXCHANGE) == 0) {
        // After the exchange the staging name refers to the earlier set, so that is the folder to
        // remove.
        old = staging_;
    } else if (errno == EINVAL || errno == ENOSYS) {
        // Reuses the six random characters of the staging name: ".out.dkmgt-new.a1B2c3" gives
        // ".out.dkmgt-old.a1B2c3".
        old = "." + base_ + kOldMark + staging_.substr(staging_.size() - 6);
        if (renameat(parent_fd_, base, parent_fd_, old.c_str()) != 0)
            fail(label + ": cannot move the earlier outputs aside: " + why());
        if (renameat(parent_fd_, stage, parent_fd_, base) != 0) {
            std::string reason = why();
            // Tries to put the earlier set back under its name, so that a failed second rename
            // does not leave the target missing.
            renameat(parent_fd_, old.c_str(), parent_fd_, base);
            fail(label + ": cannot move the new outputs into place: " + reason);
        }
    } else {
        fail(label + ": cannot swap the new outputs in: " + why());
    }
    // staging_fd_ still refers to the same folder, which is now the published one, so without this
    // flag the destructor would delete the new outputs.
    committed_ = true;
    fsync(parent_fd_);
    std::string kept;
    // The new set is already in place, so a foreign file in the old one brings only a warning and
    // the build still succeeds.
    if (!old.empty() && !remove_set(parent_fd_, old, &kept) && !kept.empty())
        std::fprintf(stderr,
                     "dkmgt: warning: the earlier outputs of %s are kept in %s: it holds %s, "
                     "which no build wrote\n",
                     label.c_str(), shown(parent_ + "/" + old, 256).c_str(),
                     shown_quoted(kept).c_str());
}

}  // namespace tool
