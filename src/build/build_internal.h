// What the image builders share: the check they run on a model and its id
// config before they allocate or write anything, the heads with their digest
// schedule, and the image buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dkmgt.h"
#include "dkmgt_layout.h"

namespace dkmgt {

enum class BuildKind {
    flash,    // the flash image alone
    upgrade,  // the upgrade image from a flash image handed in
    both,     // both images in one call (no flash image handed in)
};

// The capacities of the records and heads, held by the builders' check and by
// the model loader alike.
constexpr uint32_t kModelCapacity = std::extent_v<decltype(dkmgt_model::ptns)>;
constexpr uint32_t kHwidCapacity = std::extent_v<decltype(dkmgt_id_config::hwids)>;
constexpr uint32_t kFwidCapacity = std::extent_v<decltype(dkmgt_id_config::fwids)>;
constexpr uint32_t kModelNameSize = sizeof(dkmgt_model_ptn::name);
constexpr uint32_t kNameMaxLength = layout::kNameSize - 1;  // what a partition name may hold
constexpr uint32_t kLabelMaxLength = sizeof(fwid_entry::name) - 1;
constexpr uint32_t kListCapacity = layout::up::kListCapacity;  // HwIDs and FL entries together
constexpr uint32_t kBlCapacity = layout::qv::kBlCapacity;
constexpr uint32_t kQvHeadBytes = layout::kQvHeadBytes;

// Why a build refuses its input; one reason per broken rule, each the reason
// code the builders report.
enum class ModelFault : int32_t {
    none = DKMGT_OK,
    no_id_config = DKMGT_REASON_BUILD_NO_ID_CONFIG,
    no_firmware_info = DKMGT_REASON_BUILD_NO_FIRMWARE_INFO,  // no version record to format
    no_flash_image = DKMGT_REASON_BUILD_NO_FLASH_IMAGE,      // nothing to take the heads from
    too_many_ptns = DKMGT_REASON_BUILD_TOO_MANY_PARTITIONS,
    name_too_long = DKMGT_REASON_BUILD_NAME_TOO_LONG,
    no_qvhead = DKMGT_REASON_BUILD_NO_QVHEAD,
    several_qvheads = DKMGT_REASON_BUILD_SEVERAL_QVHEADS,
    qvhead_too_small = DKMGT_REASON_BUILD_QVHEAD_TOO_SMALL,
    no_bootloader = DKMGT_REASON_BUILD_NO_BOOTLOADER,
    no_kernel = DKMGT_REASON_BUILD_NO_KERNEL,
    no_rootfs = DKMGT_REASON_BUILD_NO_ROOTFS,
    ptn_past_flash = DKMGT_REASON_BUILD_PARTITION_PAST_FLASH,
    content_too_large = DKMGT_REASON_BUILD_CONTENT_TOO_LARGE,
    base_above_rootfs_end = DKMGT_REASON_BUILD_BASE_ABOVE_ROOTFS_END,
    too_many_fwids = DKMGT_REASON_BUILD_TOO_MANY_FWIDS,
    too_many_hwids = DKMGT_REASON_BUILD_TOO_MANY_HWIDS,
    bl_count_mismatch = DKMGT_REASON_BUILD_BL_COUNT_MISMATCH,
    fl_count_mismatch = DKMGT_REASON_BUILD_FL_COUNT_MISMATCH,
    bl_over_capacity = DKMGT_REASON_BUILD_BL_OVER_CAPACITY,
    lists_over_capacity = DKMGT_REASON_BUILD_LISTS_OVER_CAPACITY,
    qvhead_not_carried = DKMGT_REASON_BUILD_QVHEAD_NOT_CARRIED,
    carried_size_without_content = DKMGT_REASON_BUILD_CARRIED_SIZE_WITHOUT_CONTENT,
    carried_data_too_large = DKMGT_REASON_BUILD_CARRIED_DATA_TOO_LARGE,
};

// What a refusal concerns: the call's inputs (a record not given), a field
// of the model, one of its partitions, or the id config's lists.
enum class Where : uint8_t { input, model, partition, id_config };

// A build's refusal or failure as a value: the reason, the sentence its line
// shows (line end included) and what it concerns. The builders print nothing;
// their callers print and record it.
struct BuildRefusal {
    ModelFault fault = ModelFault::none;
    int32_t reason = DKMGT_OK;  // fault's reason, or no-memory / copy-step-refused
    Where where = Where::input;
    int32_t ptn = -1;  // the partition's position when where is partition
    char message[512] = {};
    explicit operator bool() const { return reason != DKMGT_OK; }
};

// Checks the model, the id config and the two list lengths against every rule
// the heads depend on. content_files (null for the step-by-step builders)
// names files that stand for contents. Prints nothing: the first broken rule
// comes back as the refusal.
BuildRefusal check_build_input(const dkmgt_model *model, const dkmgt_id_config *id_config,
                               const uint8_t *flash_buf, BuildKind kind, uint32_t fl_num,
                               uint32_t bl_num, const char *const *content_files = nullptr);

// What one partition's copy step did, in the order the steps ran.
enum class Step : uint8_t {
    flash_copied,        // content written at its base
    not_for_flash,       // no to_flash flag
    no_flash_content,    // to_flash without content
    not_carried,         // no to_upgrade flag
    no_carried_content,  // to_upgrade without content
    appended,            // content appended at offset
    bad_buffer,          // the image is too large for the copy step, which refused
};
struct StepLine {
    Step step;
    uint32_t ptn;         // position in the model
    uint32_t offset;      // in the upgrade image (appended, bad_buffer)
    const uint8_t *dest;  // where the content went (flash_copied)
};

// A step-by-step build's result: the image (owned by the caller, released
// with free) or the failure, and the copy steps that ran before it.
struct BuildResult {
    BuildRefusal failure;
    uint8_t *image = nullptr;
    uint32_t size = 0;
    StepLine steps[kModelCapacity];
    uint32_t step_count = 0;
};

// The flash image of a model and its id config, from the list lengths given.
void build_flash(const dkmgt_model &model, const dkmgt_id_config *ids, uint32_t fl_num,
                 uint32_t bl_num, BuildResult *out);
// The upgrade image, its heads taken from flash_buf (the flash image).
void build_upgrade(const dkmgt_model &model, const dkmgt_id_config *ids, const uint8_t *flash_buf,
                   uint32_t fl_num, uint32_t bl_num, BuildResult *out);

// Both images in one call (dkmgt_firmware_build_images) from the list lengths
// given. A refusal of the input comes back in *refused without a line; the
// other failures print their own lines under the exported call's name.
int32_t build_images(const dkmgt_model *model, const dkmgt_id_config *id_config,
                     const char *const *content_files, uint32_t fl_num, uint32_t bl_num,
                     uint8_t **flash_ptr, uint8_t **up_ptr, uint32_t *up_size_ptr,
                     BuildRefusal *refused);

// ---- names and sizes ----
bool is_qvhead(const dkmgt_model_ptn &ptn);
// Slot of the qv head that holds a partition of this name, or -1.
int slot_of(const char *name);
// Base of the "qvHead" partition (the check made sure there is one).
uint32_t qvhead_base(const dkmgt_model &model);
// Length of the upgrade image: both heads, 1536 bytes for "qvHead", the
// content_size of every other carried partition.
uint64_t upgrade_total_size(const dkmgt_model &model);

// ---- buffers ----
// size bytes for an image, released with free; asked for in huge pages when
// large (only advice: without them it is an ordinary buffer). Null on failure.
uint8_t *alloc_image(size_t size);
// True when partition i has a content: a pointer, or a file in content_files
// (which may be null).
bool has_content(const dkmgt_model &model, uint32_t i, const char *const *content_files);
// Fills with 0xFF every byte of the flash image that no content will cover:
// all but [base, base + content_size) of each partition other than "qvHead"
// with to_flash set and a content.
void fill_outside_contents(uint8_t *image, const dkmgt_model &model,
                           const char *const *content_files);

// ---- heads ----
// Writes the qv head and the custom qv head into the "qvHead" partition at
// qv_base of a flash image whose contents are in place (and whose head bytes
// are as the copies left them), with every digest over the image as it stands
// at the digest's moment. Every byte is read once per sequential pass: the
// digests of bytes the heads do not touch share one pass, side by side, and
// the digests that cover the heads each finish in a pass of their own, the
// FwID's last but for the heads' own partition.
void write_qv_heads(uint8_t *image, const dkmgt_model &model, const dkmgt_id_config &ids,
                    uint32_t qv_base, uint32_t bl_num);

// Writes the upgrade head and the custom upgrade head (1024 bytes, the index
// included) at image; returns total_size.
uint32_t write_upgrade_heads(uint8_t *image, const dkmgt_model &model, const dkmgt_id_config &ids,
                             uint32_t fl_num);

}  // namespace dkmgt
