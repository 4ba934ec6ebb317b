// The format's reports: the cloud info report of a flash image file and the
// current firmware report of a built firmware, each written by the reports of
// src/flash with the format's lines at the numbers the format gives them.
#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "flash/tools_internal.h"
#include "image/heads.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace {

namespace L = dkmgt::layout;

// The line numbers the format gives the calls' own lines.
namespace N {
constexpr int kCloudInvalidPath = 221;
constexpr int kCloudInvalidReport = 226;
constexpr int kCurrentInvalidParams = 243;
}  // namespace N

// The format writes the current firmware report to this file of the working folder.
constexpr const char *kCurrentFirmwareFile = "current_firmware";

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmware_flash_file_read_cloud_info(const char *flash_path, uint32_t offset,
                                                            const char *report_path) {
    DKMGT_API_CALL();
    if (flash_path == nullptr) {
        DKMGT_FAULT_AT(N::kCloudInvalidPath, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAMS_OFFSET_PATH, offset,
                       static_cast<const void *>(flash_path));
        return -1;
    }
    if (report_path == nullptr) {
        DKMGT_FAULT_AT(N::kCloudInvalidReport, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_REPORT_PATH, static_cast<const void *>(report_path));
        return -1;
    }
    dkmgt::HeapBytes heads;
    if (!dkmgt::read_flash_file_heads(__func__, flash_path, offset, &heads)) return -1;
    const dkmgt::heads::QvHeads h = dkmgt::heads::QvHeads::of(heads.get());
    if (!dkmgt::heads_marked(__func__, h)) return -1;

    return dkmgt::write_cloud_info(__func__, h, report_path);
}

DKMGT_API int32_t dkmgt_firmware_current_config_output(const dkmgt_model *model,
                                                       const uint8_t *flash_buf,
                                                       const uint8_t *up_buf) {
    DKMGT_API_CALL();
    if (model == nullptr || flash_buf == nullptr || up_buf == nullptr) {
        DKMGT_FAULT_AT(N::kCurrentInvalidParams, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_MODEL_PARAM);
        return -1;
    }
    dkmgt::heads::QvHeads h;
    if (!dkmgt::model_heads(__func__, model, flash_buf, &h)) return -1;
    const dkmgt::heads::UpgradeHead up = dkmgt::heads::UpgradeHead::of(up_buf, L::up::kSize);
    return dkmgt::write_current(__func__, h, up, kCurrentFirmwareFile);
}

}  // extern "C"
