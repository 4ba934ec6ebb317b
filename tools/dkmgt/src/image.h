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
struct InspectionFree {
    void operator()(dkmgt_inspection *in) const { dkmgt_inspection_free(in); }
};
using Inspection = std::unique_ptr<dkmgt_inspection, InspectionFree>;
Inspection inspect_file(const std::string &path, int fd, uint32_t flags,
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

// What dkmgt_upgrade_state says of a flash: r 1 an upgrade under way (res
// says which: a journal, a damaged one, or a marker whose journal is gone),
// 0 none, -1 not told (res->reason: a journal path that cannot be used).
struct FlashState {
    int32_t r = -1;
    std::unique_ptr<dkmgt_upgrade_result> res;
    bool under_way() const { return r == 1; }
    bool damaged() const { return res->status.damaged != 0; }
    bool missing() const { return res->journal_missing != 0; }
};

// A flash opened and locked for one command, with the journal path and the
// qv head offset it was given.
class Flash {
public:
    Flash(const std::string &path, bool exclusive, uint32_t wait_seconds,
          const std::string &journal, std::optional<uint32_t> offset = std::nullopt);
    ~Flash();
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const char *journal() const { return journal_.empty() ? nullptr : journal_.c_str(); }
    // The state as the library tells it; never throws.
    FlashState query() const;
    // An upgrade under way, or null; a state that cannot be told is an Error
    // (exit 3 when the flash is marked, else 1).
    std::unique_ptr<dkmgt_upgrade_result> state() const;
    // Refuses (exit 3) a flash with an upgrade under way.
    void refuse_if_interrupted() const;
    // The line of an upgrade under way, naming the journal it needs.
    std::string interrupted_line(const dkmgt_upgrade_result &res) const;
    // The exit error of an upgrade under way.
    [[noreturn]] void interrupted(const dkmgt_upgrade_result &res) const;

private:
    std::string path_, journal_;
    std::optional<uint32_t> offset_;
    int fd_ = -1;
};

// The reason name of an upgrade under way: journal-damaged, journal-missing
// or interrupted-upgrade.
std::string interrupted_code(const dkmgt_upgrade_result &res);
// Why a journal path cannot be used, for the reasons that name it.
std::string journal_refusal(const std::string &journal, int32_t reason);

}  // namespace tool

namespace tool {

// Where the qv head of an open flash lies (given, or found by the library's
// search); the refusal, with the library's reason name as its code, when none.
std::optional<Problem> locate_qv_head(int fd, const std::string &path,
                                      std::optional<uint32_t> offset, uint32_t *at);

}  // namespace tool
