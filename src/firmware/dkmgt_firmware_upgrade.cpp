// The upgrade entry: reads both files whole, learns the device, judges the
// upgrade image and hands an accepted one to the update driver.
#include <sys/mman.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "firmware/dkmgt_firmware_update_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace {

namespace L = dkmgt::layout;
constexpr const char *kEntryName = "dkmgt_firmware_upgrade";

// Images of a few MiB and more are read into buffers asked for in huge
// pages: filling 4 KiB pages one fault at a time costs more than the copy.
constexpr size_t kHugePage = size_t(2) << 20;

uint8_t *alloc_image(size_t size) {
    if (size < kHugePage) return static_cast<uint8_t *>(std::malloc(size));
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0) return nullptr;
    // Only advice: without huge pages the buffer is an ordinary one.
    (void)madvise(p, size, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(p);
}

// Reads one image file whole into a buffer of its size (released with free),
// with the entry's message for each failure.
bool read_image(const char *path, dkmgt::HeapBytes *buf, int32_t *size) {
    *size = dkmgt_file_get_size(path);
    if (*size <= 0) {
        DKMGT_FAIL_AS(kEntryName, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FILE_SIZE_OF, path);
        return false;
    }
    dkmgt::HeapBytes image(alloc_image(size_t(*size)));
    if (!image) {
        DKMGT_FAIL_AS(kEntryName, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY, *size);
        return false;
    }
    uint32_t count = 0;
    // A file that changed size under us is not the file we were asked for.
    if (dkmgt_file_read(path, image.get(), *size, &count) != 0 || count != uint32_t(*size)) {
        DKMGT_FAIL_AS(kEntryName, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, path);
        return false;
    }
    *buf = std::move(image);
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
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS_OFFSET_2PATHS, offset,
                   static_cast<const void *>(flash_path), static_cast<const void *>(up_path));
        return -1;
    }

    dkmgt::HeapBytes flash;
    int32_t flash_size = 0;
    if (!read_image(flash_path, &flash, &flash_size)) return -1;
    DKMGT_TRACE(DKMGT_MSG_FLASH_BUF, static_cast<void *>(flash.get()));
    DKMGT_TRACE(DKMGT_MSG_FLASH_SIZE, flash_size, uint32_t(flash_size));

    // An identity that could not be read is not judged against: the record
    // would still describe whatever device an earlier call read. With every
    // check skipped nothing is judged, and the update goes on.
    if (localInfoInit(flash.get(), flash_size, offset) != 0) {
        if (!options.skip_all) {
            DKMGT_TRACE(DKMGT_MSG_NO_LOCAL_IDENTITY, flash_path);
            dkmgt::reason_set(DKMGT_REASON_NO_LOCAL_IDENTITY, true);
            return -1;
        }
        dkmgt::reason_clear();  // nothing is judged against it
    }

    dkmgt::HeapBytes up;
    int32_t up_size = 0;
    if (!read_image(up_path, &up, &up_size)) return -1;
    DKMGT_TRACE(DKMGT_MSG_UP_BUF, static_cast<void *>(up.get()));
    DKMGT_TRACE(DKMGT_MSG_UP_SIZE, up_size, uint32_t(up_size));

    // Both heads of an upgrade image (1024 bytes) are read from here on, and
    // the image is as long as its custom upgrade head says: a file that does
    // not hold them is refused before they are read.
    if (up_size < int32_t(L::kUpgradeDataOffset)) {
        DKMGT_FAIL(DKMGT_REASON_UPGRADE_TOO_SHORT, DKMGT_MSG_UPGRADE_TOO_SHORT, up_size);
        return -1;
    }
    if (std::memcmp(up.get() + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize) != 0) {
        DKMGT_FAIL(DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
        return -1;
    }
    const uint32_t total_size = dkmgt::load_be32(up.get() + L::cu::kTotalSize);
    if (total_size > uint32_t(up_size)) {
        DKMGT_FAIL(DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE, DKMGT_MSG_TOTAL_SIZE_BEYOND, total_size,
                   up_size);
        return -1;
    }

    if (!checkFirmware(up.get(), up_size, options)) {
        DKMGT_TRACE(DKMGT_MSG_NOT_ALLOWED);  // the check set its reason
        return -1;
    }
    DKMGT_TRACE("up_file_buf\t\t %p \n", static_cast<void *>(up.get()));
    DKMGT_TRACE("flash_file_buf \t %p \n", static_cast<void *>(flash.get()));

    // The flash buffer was read whole from the file and nothing has written
    // the file since: it is the snapshot that the moves copy from.
    const int32_t result = dkmgt::update::apply_update(
        flash_path, up.get(), total_size, flash.get(), uint32_t(flash_size), offset, true);
    timeval end;
    gettimeofday(&end, nullptr);
    DKMGT_TRACE(
        "total time use:%f second\n\n",
        double((end.tv_sec - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec)) / 1000000);
    if (result != 0) {
        DKMGT_FAIL(DKMGT_REASON_WRITE_FAILED, DKMGT_MSG_UPGRADE_FAILED);
        return -1;
    }
    return 0;
}

}  // extern "C"
