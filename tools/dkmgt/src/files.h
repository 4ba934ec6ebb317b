// File access of the tool. Every file the tool creates is written whole or not
// at all: a temporary file in the target's own folder, then one rename.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

using Bytes = std::vector<uint8_t>;

// What a path the tool reads may be. A flash is changed or locked in place: a
// file or a block device. Anything read whole once (keys, .sig files, contents,
// images of commands that only read them) may also be a FIFO, so that a
// process substitution can hand over a secret.
enum class Reading { flash, whole };

// "is a folder", "is a FIFO (named pipe)", ...: what a path is that no role
// takes; null for a regular file.
const char *kind_of(mode_t mode);

// Opens path (O_RDONLY, or O_RDWR) without ever waiting on it: looked at
// first, so that nothing the role refuses is opened at all, then checked
// again on the open descriptor, which is returned blocking. A refusal names
// the path and what it is (exit 1, code unreadable-file).
int open_input(const std::string &path, Reading role, int access, struct stat *st);

// The whole file, or all a FIFO gives until its writer closes it; a missing
// or unreadable file is an Error naming it, and so is a FIFO that gives
// nothing (no writer). Files of 2 GiB or more are refused: the library's
// sizes are 32-bit.
Bytes read_file(const std::string &path);
// The folder part of a path ("." when there is none).
std::string folder_of(const std::string &path);
// path taken relative to folder unless it is absolute.
std::string resolve(const std::string &folder, const std::string &path);

// Where an output path leads, looked at before any work is done. A new or
// regular file is written beside and renamed into place; through a link to
// one, the file it names is (the link stays, so that a link in a system
// folder is never replaced). An existing character device
// or FIFO is written through, opened now: a FIFO that no one reads is refused
// at once (ENXIO), never waited on. A block device, a folder or a socket is
// refused by name, never opened for writing. "-" and "" are standard output.
class OutputTarget {
public:
    explicit OutputTarget(const std::string &path);
    ~OutputTarget();
    OutputTarget(const OutputTarget &) = delete;
    OutputTarget &operator=(const OutputTarget &) = delete;
    bool standard_output() const { return stdout_; }
    // A device or FIFO, written through its open descriptor.
    bool through() const { return fd_ >= 0; }
    // A file renamed into place.
    bool renamed() const { return !stdout_ && fd_ < 0; }
    // All of data, onto standard output or through the descriptor.
    void write(const void *data, size_t len);
    // The name a renamed file takes: the path, or the file a link to one names.
    const std::string &file() const { return file_; }

private:
    std::string path_, file_;
    bool stdout_ = false;
    int fd_ = -1;
};

// Writes data to path by way of a temporary file beside it and a rename; the
// new file gets mode, less the umask. A device or FIFO is written through.
void write_file_whole(const std::string &path, const void *data, size_t len, unsigned mode = 0644);

// A reserved temporary name beside a target, for files the library writes
// itself: commit() renames it onto the target, the destructor removes it if
// it was not committed. A target of "-" is standard output, and a device or
// FIFO is written through: then the file lies in a private folder of the
// temporary one and commit() copies it out.
class PendingFile {
public:
    explicit PendingFile(const std::string &target);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    const std::string &path() const { return temp_; }
    // The target gets a copy of the file, which stays where it is.
    bool copied_out() const { return !out_.renamed(); }
    // Renames it onto the target with mode, less the umask.
    void commit(unsigned mode = 0644);

private:
    std::string target_;
    OutputTarget out_;
    std::string folder_;  // the private folder of a copied-out file
    std::string temp_;
    bool committed_ = false;
};

// A private folder (mode 0700) of the temporary folder, removed when empty.
std::string make_private_folder(const std::string &prefix);

// Copies the bytes of from over the file to, in pieces.
void copy_file(const std::string &from, const std::string &to);

// Creates a folder and its missing parents.
void make_folders(const std::string &path);

}  // namespace tool
