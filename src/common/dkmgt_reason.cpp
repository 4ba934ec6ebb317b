// Reason codes: the per-thread last reason and the stable name of each code.
#include "dkmgt_reason.h"

namespace {

thread_local int32_t t_reason = DKMGT_OK;
// Depth of exported calls on this thread, and whether the outermost one set a
// reason itself.
thread_local int32_t t_depth = 0;
thread_local bool t_outer_failed = false;

}  // namespace

namespace dkmgt {

void reason_clear() {
    t_reason = DKMGT_OK;
    t_outer_failed = false;
}

void reason_set(int32_t reason, bool overwrite) {
    if (overwrite || t_reason == DKMGT_OK) t_reason = reason;
    if (t_depth <= 1) t_outer_failed = true;
}

int32_t reason_get() {
    return t_reason;
}

ApiCall::ApiCall() {
    if (t_depth++ == 0) reason_clear();
}

ApiCall::~ApiCall() {
    if (--t_depth == 0) {
        if (!t_outer_failed) t_reason = DKMGT_OK;
        t_outer_failed = false;
    }
}

}  // namespace dkmgt

extern "C" DKMGT_API int32_t dkmgt_last_reason(void) {
    return t_reason;
}
// A switch over the enum, so the compiler names any reason left without a name.
extern "C" DKMGT_API const char *dkmgt_reason_name(int32_t reason) {
    switch (static_cast<dkmgt_reason>(reason)) {
        case DKMGT_OK:
            return "ok";
        case DKMGT_REASON_NO_MEMORY:
            return "no-memory";
        case DKMGT_REASON_UNREADABLE_FILE:
            return "unreadable-file";
        case DKMGT_REASON_NO_VENDOR_KEY:
            return "no-vendor-key";
        case DKMGT_REASON_BAD_SIGNATURE:
            return "bad-signature";
        case DKMGT_REASON_HWID_NOT_LISTED:
            return "hwid-not-listed";
        case DKMGT_REASON_VENDOR_MISMATCH:
            return "vendor-mismatch";
        case DKMGT_REASON_ZONE_MISMATCH:
            return "zone-mismatch";
        case DKMGT_REASON_SAME_FWID:
            return "same-fwid";
        case DKMGT_REASON_NO_UPGRADE_PATH:
            return "no-upgrade-path";
        case DKMGT_REASON_NO_LOCAL_IDENTITY:
            return "no-local-identity";
        case DKMGT_REASON_STRONG_SIGNATURE_MISSING:
            return "strong-signature-missing";
        case DKMGT_REASON_STRONG_SIGNATURE_BAD:
            return "strong-signature-bad";
        case DKMGT_REASON_STRONG_KEY_UNKNOWN:
            return "strong-key-unknown";
        case DKMGT_REASON_NO_UPGRADE_HEAD:
            return "no-upgrade-head";
        case DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD:
            return "no-custom-upgrade-head";
        case DKMGT_REASON_UPGRADE_TOO_SHORT:
            return "upgrade-too-short";
        case DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE:
            return "no-qv-head-in-firmware";
        case DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE:
            return "no-custom-qv-head-in-firmware";
        case DKMGT_REASON_NO_QV_HEAD_IN_FLASH:
            return "no-qv-head-in-flash";
        case DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH:
            return "no-custom-qv-head-in-flash";
        case DKMGT_REASON_MOVE_SOURCE_OUTSIDE_FLASH:
            return "move-source-outside-flash";
        case DKMGT_REASON_MOVE_LARGER_THAN_PARTITION:
            return "move-larger-than-partition";
        case DKMGT_REASON_INDEX_NOT_IN_TABLE:
            return "index-not-in-table";
        case DKMGT_REASON_INDEX_OUTSIDE_IMAGE:
            return "index-outside-image";
        case DKMGT_REASON_INDEX_LARGER_THAN_PARTITION:
            return "index-larger-than-partition";
        case DKMGT_REASON_DESTINATION_OUTSIDE_FLASH:
            return "destination-outside-flash";
        case DKMGT_REASON_DESTINATIONS_OVERLAP:
            return "destinations-overlap";
        case DKMGT_REASON_OVERWRITES_KEPT_PARTITION:
            return "overwrites-kept-partition";
        case DKMGT_REASON_NEW_HEADS_CUT_SHORT:
            return "new-heads-cut-short";
        case DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE:
            return "total-size-beyond-file";
        case DKMGT_REASON_UNTERMINATED_NAME:
            return "unterminated-name";
        case DKMGT_REASON_MOVE_FAILED:
            return "move-failed";
        case DKMGT_REASON_WRITE_FAILED:
            return "write-failed";
        case DKMGT_REASON_FLASH_BUSY:
            return "flash-busy";
        case DKMGT_REASON_INVALID_ARGUMENT:
            return "invalid-argument";
        case DKMGT_REASON_OFFSET_OUTSIDE_FILE:
            return "offset-outside-file";
        case DKMGT_REASON_WRITE_BEYOND_FILE:
            return "write-beyond-file";
        case DKMGT_REASON_UNWRITABLE_FILE:
            return "unwritable-file";
        case DKMGT_REASON_MKDIR_FAILED:
            return "mkdir-failed";
        case DKMGT_REASON_BAD_JSON:
            return "bad-json";
        case DKMGT_REASON_BAD_OPTION:
            return "bad-option";
        case DKMGT_REASON_OPTION_NOT_FOUND:
            return "option-not-found";
        case DKMGT_REASON_BUFFER_TOO_SMALL:
            return "buffer-too-small";
        case DKMGT_REASON_BAD_CONTENT_HEADER:
            return "bad-content-header";
        case DKMGT_REASON_FILE_CHANGED:
            return "file-changed";
        case DKMGT_REASON_SIGNATURE_NOT_CHECKED:
            return "signature-not-checked";
        case DKMGT_REASON_HWID_LIST_OUTSIDE_IMAGE:
            return "hwid-list-outside-image";
        case DKMGT_REASON_FL_OUTSIDE_IMAGE:
            return "fl-outside-image";
        case DKMGT_REASON_HEAD_OUTSIDE_IMAGE:
            return "head-outside-image";
        case DKMGT_REASON_TOO_MANY_ENTRIES:
            return "too-many-entries";
        case DKMGT_REASON_PARTITION_NOT_FOUND:
            return "partition-not-found";
        case DKMGT_REASON_EMPTY_PARTITION:
            return "empty-partition";
        case DKMGT_REASON_INPUT_LARGER_THAN_PARTITION:
            return "input-larger-than-partition";
        case DKMGT_REASON_OFFSET_BEYOND_FLASH:
            return "offset-beyond-flash";
        case DKMGT_REASON_REPORT_NOT_WRITTEN:
            return "report-not-written";
        case DKMGT_REASON_NO_QV_HEAD_IN_MODEL:
            return "no-qv-head-in-model";
        case DKMGT_REASON_BL_TOO_LONG:
            return "bl-too-long";
        case DKMGT_REASON_TABLE_TOO_LONG:
            return "table-too-long";
        case DKMGT_REASON_LISTS_TOO_LONG:
            return "lists-too-long";
        case DKMGT_REASON_INDEX_TOO_LONG:
            return "index-too-long";
        case DKMGT_REASON_TOTAL_SIZE_DIFFERS:
            return "total-size-differs";
        case DKMGT_REASON_INDEX_NOT_PACKED:
            return "index-not-packed";
        case DKMGT_REASON_NOT_A_FLASH_IMAGE:
            return "not-a-flash-image";
        case DKMGT_REASON_JOURNAL_DAMAGED:
            return "journal-damaged";
        case DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE:
            return "journal-of-another-image";
        case DKMGT_REASON_INTERRUPTED_UPGRADE:
            return "interrupted-upgrade";
        case DKMGT_REASON_NO_JOURNAL_PATH:
            return "no-journal-path";
        case DKMGT_REASON_VERIFY_MISMATCH:
            return "verify-mismatch";
        case DKMGT_REASON_JOURNAL_WRITE_FAILED:
            return "journal-write-failed";
        case DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH:
            return "journal-of-another-flash";
        case DKMGT_REASON_FLASH_SYNC_FAILED:
            return "flash-sync-failed";
        case DKMGT_REASON_BAD_UPGRADE_PARAMS:
            return "bad-upgrade-params";
        case DKMGT_REASON_BUILD_NO_ID_CONFIG:
            return "no-id-config";
        case DKMGT_REASON_BUILD_NO_FIRMWARE_INFO:
            return "no-firmware-info";
        case DKMGT_REASON_BUILD_NO_FLASH_IMAGE:
            return "no-flash-image";
        case DKMGT_REASON_BUILD_TOO_MANY_PARTITIONS:
            return "too-many-partitions";
        case DKMGT_REASON_BUILD_NAME_TOO_LONG:
            return "partition-name-too-long";
        case DKMGT_REASON_BUILD_NO_QVHEAD:
            return "no-qvhead";
        case DKMGT_REASON_BUILD_SEVERAL_QVHEADS:
            return "several-qvheads";
        case DKMGT_REASON_BUILD_QVHEAD_TOO_SMALL:
            return "qvhead-too-small";
        case DKMGT_REASON_BUILD_NO_BOOTLOADER:
            return "no-bootloader";
        case DKMGT_REASON_BUILD_NO_KERNEL:
            return "no-kernel";
        case DKMGT_REASON_BUILD_NO_ROOTFS:
            return "no-rootfs";
        case DKMGT_REASON_BUILD_PARTITION_PAST_FLASH:
            return "partition-past-flash";
        case DKMGT_REASON_BUILD_CONTENT_TOO_LARGE:
            return "content-too-large";
        case DKMGT_REASON_BUILD_BASE_ABOVE_ROOTFS_END:
            return "base-above-rootfs-end";
        case DKMGT_REASON_BUILD_TOO_MANY_FWIDS:
            return "too-many-fwids";
        case DKMGT_REASON_BUILD_TOO_MANY_HWIDS:
            return "too-many-hwids";
        case DKMGT_REASON_BUILD_BL_COUNT_MISMATCH:
            return "bl-count-mismatch";
        case DKMGT_REASON_BUILD_FL_COUNT_MISMATCH:
            return "fl-count-mismatch";
        case DKMGT_REASON_BUILD_BL_OVER_CAPACITY:
            return "bl-over-capacity";
        case DKMGT_REASON_BUILD_LISTS_OVER_CAPACITY:
            return "lists-over-capacity";
        case DKMGT_REASON_BUILD_QVHEAD_NOT_CARRIED:
            return "qvhead-not-carried";
        case DKMGT_REASON_BUILD_CARRIED_SIZE_WITHOUT_CONTENT:
            return "carried-size-without-content";
        case DKMGT_REASON_BUILD_CARRIED_DATA_TOO_LARGE:
            return "carried-data-too-large";
        case DKMGT_REASON_BUILD_COPY_REFUSED:
            return "copy-step-refused";
        case DKMGT_REASON_BUILD_IMAGES_TOO_LARGE:
            return "images-too-large";
        case DKMGT_REASON_BUILD_CONTENT_FILE_MISMATCH:
            return "content-file-size-mismatch";
        case DKMGT_REASON_SIGNATURE_MISMATCH:
            return "signature-mismatch";
        case DKMGT_REASON_SIGNATURE_NOT_BELOW_MODULUS:
            return "signature-not-below-modulus";
        case DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE:
            return "signature-input-unusable";
        case DKMGT_REASON_KEY_TEXT_UNUSABLE:
            return "key-text-unusable";
        case DKMGT_REASON_KEY_EXPONENT_EVEN:
            return "key-exponent-even";
        case DKMGT_REASON_KEY_EXPONENT_BELOW_3:
            return "key-exponent-below-3";
        case DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS:
            return "key-modulus-not-1024-bits";
        case DKMGT_REASON_VENDOR_KEY_TABLE_FULL:
            return "vendor-key-table-full";
        case DKMGT_REASON_ED25519_KEY_NOT_A_POINT:
            return "ed25519-key-not-a-point";
        case DKMGT_REASON_ED25519_KEY_SMALL_ORDER:
            return "ed25519-key-small-order";
        case DKMGT_REASON_ED25519_S_NOT_CANONICAL:
            return "ed25519-s-not-canonical";
        case DKMGT_REASON_STRONG_KEY_TABLE_FULL:
            return "strong-key-table-full";
    }
    return "unknown";
}
