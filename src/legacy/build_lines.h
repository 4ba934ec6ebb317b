// The line numbers the format gives the lines of its builders (unit
// "dkmgt_firmware.cpp"). They are the format's numbers, not positions in any
// file of ours: keep them as they are wherever the builders' code moves.
#pragma once

#include "build/build_internal.h"

namespace dkmgt::build_lines {

// The flash build's copy step (dkmgt_firmware_copy_ptn_to_buf).
constexpr int kFlashBadBuffer = 37;
constexpr int kNotForFlash = 42;
constexpr int kNoFlashContent = 46;
constexpr int kFlashCopied = 50;
// The upgrade build's copy step (dkmgt_firmware_copy_ptn).
constexpr int kUpgradeBadBuffer = 61;
constexpr int kNotCarried = 66;
constexpr int kNoCarriedContent = 70;
constexpr int kAppended = 74;
// The null-pointer stops (three in a row in each builder).
constexpr int kFlashAssert = 91;
constexpr int kUpgradeAssert = 129;
constexpr int kJsonAssert = 175;
constexpr int kImagesAssert = 183;  // dkmgt_firmware_build_images
// The builders' own failures.
constexpr int kFlashNoMemory = 105;
constexpr int kFlashCopyRefused = 115;
constexpr int kUpgradeNoMemory = 142;
constexpr int kUpgradeCopyRefused = 164;
// dkmgt_firmware_up_ptn_table_build_json.
constexpr int kJsonTooManyPtns = 179;
constexpr int kJsonNoRoot = 185;
constexpr int kJsonNoArray = 191;
constexpr int kJsonNoEntry = 199;
constexpr int kJsonNoMember = 214;
constexpr int kJsonNotAdded = 221;

// The line of each refusal of the builders' check, under the building call.
constexpr int refusal_line(ModelFault fault) {
    switch (fault) {
        case ModelFault::none:
            return 0;
        case ModelFault::no_id_config:
            return 46;
        case ModelFault::no_firmware_info:
            return 48;
        case ModelFault::no_flash_image:
            return 51;
        case ModelFault::too_many_ptns:
            return 60;
        case ModelFault::name_too_long:
            return 65;
        case ModelFault::several_qvheads:
            return 73;
        case ModelFault::no_qvhead:
            return 78;
        case ModelFault::qvhead_too_small:
            return 80;
        case ModelFault::no_bootloader:
            return 102;
        case ModelFault::no_kernel:
            return 103;
        case ModelFault::no_rootfs:
            return 104;
        case ModelFault::ptn_past_flash:
            return 108;
        case ModelFault::content_too_large:
            return 114;
        case ModelFault::base_above_rootfs_end:
            return 123;
        case ModelFault::too_many_fwids:
            return 134;
        case ModelFault::too_many_hwids:
            return 137;
        case ModelFault::bl_count_mismatch:
            return 145;
        case ModelFault::fl_count_mismatch:
            return 149;
        case ModelFault::bl_over_capacity:
            return 153;
        case ModelFault::lists_over_capacity:
            return 156;
        case ModelFault::qvhead_not_carried:
            return 168;
        case ModelFault::carried_size_without_content:
            return 176;
        case ModelFault::carried_data_too_large:
            return 183;
    }
    return 0;
}

}  // namespace dkmgt::build_lines
