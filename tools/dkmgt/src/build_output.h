// The outputs of build as one set. They are written into a hidden sibling of
// the output folder, a small manifest last, and the sibling is swapped in with
// one rename: a reader sees the old set or the new one, never a mix. The
// output folder must be missing, empty, or hold only an earlier build's
// outputs (named in its manifest); nothing else is ever removed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tool {

// The manifest's name inside an output folder.
inline constexpr const char *kBuildManifest = "dkmgt-build.json";

// An output as written: its size and SHA-256 (lower-case hex).
struct OutputFile {
    uint64_t size = 0;
    std::string sha256;
};

class OutputSet {
public:
    // Checks the folder (an Error, and nothing written, when it holds anything
    // else), removes what a killed run left beside it, and opens the sibling.
    explicit OutputSet(const std::string &dir);
    // An uncommitted set is removed: no temporary file outlives the run.
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Writes one output (a plain file name) into the sibling.
    void add(const std::string &name, const void *data, size_t len);
    // Writes the manifest (the build's FwID, every output's size and digest),
    // swaps the set in and removes the earlier one.
    void commit(const std::string &fwid);
    // Every file of the set, the manifest included once committed.
    const std::map<std::string, OutputFile> &files() const { return files_; }
    // Where name will stand once committed.
    std::string path_of(const std::string &name) const;

private:
    void swap_in();

    std::string dir_;      // as the user named it, trailing slashes gone
    std::string parent_;   // its folder
    std::string base_;     // its own name
    std::string staging_;  // the sibling's name
    int parent_fd_ = -1;   // locked for the whole run
    int staging_fd_ = -1;
    bool existed_ = false;  // the folder was there (empty or an earlier set)
    bool committed_ = false;
    std::set<std::string> written_;
    std::map<std::string, OutputFile> files_;
};

}  // namespace tool
