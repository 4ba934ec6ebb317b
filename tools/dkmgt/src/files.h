// File access of the tool. Every file the tool creates is written whole or not
// at all: a temporary file in the target's own folder, then one rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

using Bytes = std::vector<uint8_t>;

// The whole file; a missing or unreadable file is an Error naming it. Files of
// 2 GiB or more are refused: the library's sizes are 32-bit.
Bytes read_file(const std::string &path);
// The folder part of a path ("." when there is none).
std::string folder_of(const std::string &path);
// path taken relative to folder unless it is absolute.
std::string resolve(const std::string &folder, const std::string &path);

// Writes data to path by way of a temporary file beside it and a rename; the
// new file gets mode, less the umask.
void write_file_whole(const std::string &path, const void *data, size_t len, unsigned mode = 0644);

// A reserved temporary name beside a target, for files the library writes
// itself: commit() renames it onto the target, the destructor removes it if
// it was not committed. A target of "-" is standard output: the file lies in
// the temporary folder and commit() copies it out.
class PendingFile {
public:
    explicit PendingFile(const std::string &target);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    const std::string &path() const { return temp_; }
    // Renames it onto the target with mode, less the umask.
    void commit(unsigned mode = 0644);

private:
    std::string target_;
    std::string temp_;
    bool committed_ = false;
};

// Copies the bytes of from over the file to, in pieces.
void copy_file(const std::string &from, const std::string &to);

// Creates a folder and its missing parents.
void make_folders(const std::string &path);

}  // namespace tool
