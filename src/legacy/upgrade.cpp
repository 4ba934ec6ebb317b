// The upgrade entry: reads both files whole, learns the device, judges the
// upgrade image and hands an accepted one to the update driver.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/heads.h"
#include "judge/accept_internal.h"
#include "legacy/update_internal.h"
#include "legacy/update_lines.h"
#include "update/txn_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace {

namespace L = dkmgt::layout;
namespace N = dkmgt::legacy::lines;
constexpr const char *kEntryName = "dkmgt_firmware_upgrade";

// The entry's refusals of an upgrade image of up_size bytes before its
// checks: both heads (1024 bytes) are read from here on, and the image is as
// long as its custom upgrade head says.
bool upgrade_image_fits(const uint8_t *up, int32_t up_size, uint32_t *total_size) {
    if (up_size < int32_t(L::kUpgradeDataOffset)) {
        DKMGT_FAULT_AT(N::kUpgradeTooShort, kEntryName, DKMGT_REASON_UPGRADE_TOO_SHORT, 0,
                       DKMGT_MSG_UPGRADE_TOO_SHORT, up_size);
        return false;
    }
    const auto cu = dkmgt::heads::CustomUpgradeHead::at(up, uint64_t(up_size));
    if (!cu.has_magic()) {
        DKMGT_FAULT_AT(N::kUpgradeNoCustomUpgradeHead, kEntryName,
                       DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, 0, DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
        return false;
    }
    *total_size = cu.total_size();
    if (*total_size > uint32_t(up_size)) {
        DKMGT_FAULT_AT(N::kUpgradeTotalSizeBeyond, kEntryName, DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE,
                       0, DKMGT_MSG_TOTAL_SIZE_BEYOND, *total_size, up_size);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmware_upgrade(uint32_t offset, const char *flash_path,
                                         const char *up_path, check_options options) {
    DKMGT_API_CALL();
    timeval start;
    gettimeofday(&start, nullptr);
    if (flash_path == nullptr || up_path == nullptr) {
        DKMGT_FAULT_AT(N::kUpgradeInvalidParams, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAMS_OFFSET_2PATHS, offset,
                       static_cast<const void *>(flash_path), static_cast<const void *>(up_path));
        return -1;
    }
    // A flash an upgrade transaction is rewriting is neither firmware: its
    // journal holds data only that transaction can put back.
    if (dkmgt::txn::firmware_upgrade_refused(__func__, flash_path, offset)) return -1;

    dkmgt::HeapBytes flash;
    int32_t flash_size = 0;
    if (!dkmgt::accept::read_image_file(__func__, flash_path, &flash, &flash_size)) return -1;
    DKMGT_TRACE_AT(N::kUpgradeFlashBuf, __func__, DKMGT_MSG_FLASH_BUF,
                   static_cast<void *>(flash.get()));
    DKMGT_TRACE_AT(N::kUpgradeFlashSize, __func__, DKMGT_MSG_FLASH_SIZE, flash_size,
                   uint32_t(flash_size));

    // An identity that could not be read is not judged against: the record
    // would still describe whatever device an earlier call read. With every
    // check skipped nothing is judged, and the update goes on.
    if (localInfoInit(flash.get(), flash_size, offset) != 0) {
        if (!options.skip_all) {
            DKMGT_FAULT_AT(N::kUpgradeNoLocalIdentity, __func__, dkmgt::kNoReason, 0,
                           DKMGT_MSG_NO_LOCAL_IDENTITY, flash_path);
            dkmgt::reason_set(DKMGT_REASON_NO_LOCAL_IDENTITY, true);
            return -1;
        }
        dkmgt::reason_clear();  // nothing is judged against it
    }

    dkmgt::HeapBytes up;
    int32_t up_size = 0;
    if (!dkmgt::accept::read_image_file(__func__, up_path, &up, &up_size)) return -1;
    DKMGT_TRACE_AT(N::kUpgradeUpBuf, __func__, DKMGT_MSG_UP_BUF, static_cast<void *>(up.get()));
    DKMGT_TRACE_AT(N::kUpgradeUpSize, __func__, DKMGT_MSG_UP_SIZE, up_size, uint32_t(up_size));

    uint32_t total_size = 0;
    if (!upgrade_image_fits(up.get(), up_size, &total_size)) return -1;

    if (!checkFirmware(up.get(), up_size, options)) {
        // The check set its reason.
        DKMGT_TRACE_AT(N::kUpgradeNotAllowed, __func__, DKMGT_MSG_NOT_ALLOWED);
        return -1;
    }
    DKMGT_TRACE_AT(N::kUpgradeUpFileBuf, __func__, DKMGT_MSG_UP_FILE_BUF,
                   static_cast<void *>(up.get()));
    DKMGT_TRACE_AT(N::kUpgradeFlashFileBuf, __func__, DKMGT_MSG_FLASH_FILE_BUF,
                   static_cast<void *>(flash.get()));

    // The flash buffer was read whole from the file and nothing has written
    // the file since: it is the snapshot that the moves copy from.
    const int32_t result = dkmgt::legacy::apply_update(
        flash_path, up.get(), total_size, flash.get(), uint32_t(flash_size), offset, true);
    timeval end;
    gettimeofday(&end, nullptr);
    DKMGT_TRACE_AT(
        N::kUpgradeTotalTime, __func__, DKMGT_MSG_TOTAL_TIME_USE_SECOND,
        double((end.tv_sec - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec)) / 1000000);
    if (result != 0) {
        DKMGT_FAULT_AT(N::kUpgradeFailed, __func__, DKMGT_REASON_WRITE_FAILED, 0,
                       DKMGT_MSG_UPGRADE_FAILED);
        return -1;
    }
    return 0;
}

}  // extern "C"
