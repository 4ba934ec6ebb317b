// The check that both image builders run on a model and its id config before
// they allocate or write anything.
#pragma once

#include <cstdint>

#include "dkmgt.h"

namespace dkmgt {

enum class BuildKind { flash, upgrade };

// Why a build refuses its input; one reason per broken rule.
enum class ModelFault {
    none,
    no_id_config,
    no_firmware_info,  // flash build: no version record to format
    no_flash_image,    // upgrade build: nothing to take the heads from
    too_many_ptns,
    name_too_long,
    no_qvhead,
    several_qvheads,
    qvhead_too_small,
    no_bootloader,
    no_kernel,
    no_rootfs,
    ptn_past_flash,
    content_too_large,
    base_above_rootfs_end,
    too_many_fwids,
    too_many_hwids,
    bl_count_mismatch,
    fl_count_mismatch,
    bl_over_capacity,
    lists_over_capacity,
    qvhead_not_carried,
    carried_size_without_content,
    carried_data_too_large,
};

// Checks the model, the id config and the two list lengths against every rule
// the heads depend on. On a broken rule prints one trace line under the name
// caller (naming the rule and the partition) and returns its fault.
ModelFault check_build_input(const dkmgt_model *model, const dkmgt_id_config *id_config,
                             const uint8_t *flash_buf, BuildKind kind, uint32_t fl_num,
                             uint32_t bl_num, const char *caller);

}  // namespace dkmgt
