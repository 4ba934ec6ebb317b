// Images as the library decodes them (dkmgt_image_inspect): the tool knows no
// offset of its own. Also the one way a command reaches a flash: opened once,
// locked, and refused while it holds an interrupted upgrade.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "dkmgt.h"
#include "files.h"

namespace tool {

// Sizes the model's checks need, from the library's header.
constexpr uint32_t kHeadBytes = DKMGT_QV_HEADS_SIZE;
constexpr uint32_t kUpgradeHeadsSize = DKMGT_UPGRADE_HEADS_SIZE;
constexpr uint32_t kListRoom = DKMGT_LIST_ROOM;
constexpr uint32_t kBlRoom = DKMGT_BL_ROOM;

// Something wrong or odd in a head: a stable code and a sentence.
struct Problem {
    std::string code;
    std::string message;
};

// The heads of "qvHead", with their texts escaped for printing.
struct QvHeads {
    dkmgt_qv_heads raw{};
    std::string sw_version, fw_description;
    Id fwid{};
};
QvHeads qv_heads_of(const dkmgt_qv_heads &raw);

struct UpgradeImage {
    std::vector<Problem> problems;
};

// A finding as the tool shows it.
Problem problem_of(const dkmgt_finding &f);

// The inspection of a file or an open descriptor: an Error naming path when
// the library cannot decode it.
std::unique_ptr<dkmgt_inspection> inspect_file(const std::string &path, int fd, uint32_t flags,
                                               std::optional<uint32_t> offset);

// The 1536 head bytes at p, which must exist.
QvHeads decode_qv_heads(const uint8_t *p, uint64_t offset);
// An upgrade image in memory; one that is not decodable is an Error.
UpgradeImage decode_upgrade(const Bytes &bytes, const std::string &path);
// The heads of a flash image in memory at its qv head, both markers required (Error).
QvHeads read_flash_heads(const Bytes &flash, std::optional<uint32_t> offset,
                         const std::string &path);
// The same from an open flash.
QvHeads flash_heads(int fd, const std::string &path, std::optional<uint32_t> offset);

// A flash opened and locked for one command, with the journal path it was given.
class Flash {
public:
    Flash(const std::string &path, bool exclusive, uint32_t wait_seconds,
          const std::string &journal);
    ~Flash();
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;
    int fd() const { return fd_; }
    const char *journal() const { return journal_.empty() ? nullptr : journal_.c_str(); }
    // The interrupted upgrade, if any; no-journal-path is an Error.
    std::optional<dkmgt_upgrade_status> interrupted() const;
    // Refuses (exit 3) a flash with an interrupted upgrade.
    void refuse_if_interrupted() const;

private:
    std::string path_, journal_;
    int fd_ = -1;
};

// The line of an interrupted upgrade, and the exit error.
std::string interrupted_line(const dkmgt_upgrade_status &st);
[[noreturn]] void interrupted(const std::string &flash, const dkmgt_upgrade_status &st);

}  // namespace tool

namespace tool {

// Where the qv head of an open flash lies (given, or found by the library's
// search); the refusal, with the library's reason name as its code, when none.
std::optional<Problem> locate_qv_head(int fd, const std::string &path,
                                      std::optional<uint32_t> offset, uint32_t *at);

}  // namespace tool
