// The tool's own reading of the image heads, after the documented layout
// (docs/format.md). Every read is checked against the bytes at hand, so the
// tool can describe damaged images and can refuse, before the library sees
// them, images whose heads would lead a reader outside the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "files.h"

namespace tool {

constexpr uint32_t kQvHeadSize = 512;
constexpr uint32_t kCustomQvHeadSize = 1024;
constexpr uint32_t kHeadBytes = kQvHeadSize + kCustomQvHeadSize;  // of a "qvHead" partition
constexpr uint32_t kUpgradeHeadsSize = 1024;                      // upgrade + custom upgrade head
constexpr size_t kSignatureOffset = 32;
constexpr size_t kSignatureSize = 128;
constexpr uint32_t kQvSearchStep = 64 * 1024;
constexpr uint32_t kMaxTableEntries = 16;  // what the library's records hold
constexpr uint32_t kCustomQvRoom = 23;     // entries the custom qv head has room for
constexpr uint32_t kIndexRoom = 24;        // entries the custom upgrade head has room for
constexpr uint32_t kListRoom = 21;         // HwIDs and FL entries together
constexpr uint32_t kBlRoom = 19;
constexpr uint32_t kSlotCount = 9;
extern const char *const kSlotNames[kSlotCount];  // "" for the unused ninth

uint16_t be16(const uint8_t *p);
uint32_t be32(const uint8_t *p);

struct TableEntry {
    uint32_t attr = 0;
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    Id md5{};
};

// Something wrong or odd in a head: a stable code and a sentence.
struct Problem {
    std::string code;
    std::string message;
};

// The qv head and the custom qv head (the 1536 head bytes of "qvHead").
struct QvHeads {
    uint64_t offset = 0;  // where they start in the file they came from
    bool qv_magic = false;
    bool cq_magic = false;
    uint32_t head_version = 0;
    uint32_t model_param_0 = 0, model_param_1 = 0;
    uint16_t vendor_id = 0, zone_code = 0;
    uint32_t slot_num = 0;
    std::array<uint32_t, kSlotCount> slot_base{}, slot_size{};
    Id factory_info_md5{}, head_md5_spare{}, bootloader_md5{}, firmware_md5{}, fwid{};
    std::string fw_description;
    uint32_t bl_num = 0;
    std::vector<Id> bl;  // at most the room of the head
    uint32_t cq_head_version = 0;
    std::string sw_version;
    uint32_t ptn_num = 0;
    std::vector<TableEntry> ptns;  // at most the room of the head
    std::vector<Problem> problems;

    // Slot of a name, or -1.
    static int slot_of(const std::string &name);
    const TableEntry *entry(const std::string &name) const;  // first of that name
};

// Decodes the 1536 bytes at p, which must exist.
QvHeads decode_qv_heads(const uint8_t *p, uint64_t offset);

struct IndexEntry {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
};

struct UpgradeImage {
    uint64_t length = 0;
    bool up_magic = false;
    bool cu_magic = false;
    uint32_t head_version = 0;
    uint16_t head_size = 0, vendor_id = 0, zone_code = 0, reserved = 0;
    std::array<uint8_t, kSignatureSize> signature{};
    bool signature_zero = true;
    uint16_t hwid_num = 0, fl_num = 0;
    std::array<uint8_t, 12> fl_bitmap{};
    std::vector<Id> hwids;
    std::vector<Id> fl;
    std::vector<bool> fl_enabled;
    uint32_t cu_head_version = 0, total_size = 0;
    uint16_t cu_head_size = 0, index_num = 0;
    std::vector<IndexEntry> index;  // at most the room of the head
    int qv_entry = -1;              // position of the last index entry named "qvHead"
    std::optional<QvHeads> firmware;
    // Problems that stop the library's readers or the update from using the
    // image safely (the tool refuses before calling), and notes that do not.
    std::vector<Problem> problems;
    std::vector<Problem> notes;
};

// True when the bytes begin with the upgrade head magic.
bool is_upgrade_image(const Bytes &bytes);
// Decodes what is there; an image shorter than its two heads is an Error.
UpgradeImage decode_upgrade(const Bytes &bytes, const std::string &path);

// Where the qv head of a flash image lies: at the given offset (checked), or
// else the first 64 KiB step that carries the qv head magic. Error otherwise.
uint64_t locate_qv_head(const Bytes &flash, std::optional<uint32_t> offset,
                        const std::string &path);
// The heads of a flash image at its qv head, both magics required (Error).
QvHeads read_flash_heads(const Bytes &flash, std::optional<uint32_t> offset,
                         const std::string &path);

// One stored digest, and what the bytes give under the rule that made it.
struct DigestCheck {
    std::string what;  // "fwid", "partition kernel", ...
    Id stored{};
    bool computed = false;  // false: the range is not in the image
    Id actual{};
    std::string note;
    bool matches() const { return computed && stored == actual; }
};

// Every digest of a flash image's heads, recomputed from the bytes.
std::vector<DigestCheck> verify_flash_digests(const Bytes &flash, const QvHeads &heads);
// The table digests of the partitions an upgrade image carries, taken as the
// flash build saw them: the content, then 0xFF to the partition's end.
std::vector<DigestCheck> verify_carried_digests(const Bytes &up, const UpgradeImage &image);

}  // namespace tool
