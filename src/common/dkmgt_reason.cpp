// Reason codes: the per-thread last reason, message and errno, and the
// stable name of each code.
#include "dkmgt_reason.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Keeps the outcome of the latest exported call for each thread: a reason code, a text and an
// errno, read back through the getters at the end. ApiCall objects count how deeply exported calls
// nest; the outermost one clears the state on entry and, on leaving, drops whatever only nested
// calls reported. Setters let a nested call's text or errno through only while the outermost call
// has not failed itself. A Refusal carries a failure as a plain value and touches this state only
// when it is recorded. ReasonKept puts the state back after work that may disturb it.
thread_local int32_t t_reason = DKMGT_OK;
// Depth of exported calls on this thread, and whether the outermost one set a
// reason itself.
thread_local int32_t t_depth = 0;
// Raised by reason_set at depth 0 or 1 and lowered when the outermost ApiCall starts or ends.
// While it is up, message_set and fail_silently_os ignore deeper calls, and ~ApiCall keeps the
// state for the caller.
thread_local bool t_outer_failed = false;
// The size is repeated in the parameter type of message_copy, which accepts only an array of
// exactly this length, so change both together. The text is always terminated, and empty means
// there is none.
thread_local char t_message[512] = "";
// 0 means that no system error was recorded. The setters skip an err of 0, so only a clear or a
// restore brings it back to 0.
thread_local int t_errno = 0;

void message_clear() {
    t_message[0] = '\0';
    t_errno = 0;
}

// The text without the spaces and line end around it.
void message_copy(char (&to)[512], const char *text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // Leading space is already skipped here, so a text of nothing but white space gives length 0
    // and an empty message. "  open failed\n" is stored as "open failed".
    size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
    // One byte is kept for the terminator: a text of 600 bytes is cut to its first 511.
    if (n >= sizeof to) n = sizeof to - 1;
    std::memcpy(to, text, n);
    to[n] = '\0';
}

}  // namespace

namespace dkmgt {

// Leaves t_depth alone, since that counter belongs to the ApiCall objects still on the stack.
void reason_clear() {
    t_reason = DKMGT_OK;
    t_outer_failed = false;
    message_clear();
}

// With overwrite false the first reason recorded stays, which suits a general reason given after a
// more precise one. The outer-failure flag is raised either way, because the call has failed
// whichever reason is kept.
void reason_set(int32_t reason, bool overwrite) {
    if (overwrite || t_reason == DKMGT_OK) t_reason = reason;
    // Depth 1 is the outermost exported call and depth 0 is code running outside any. A reason set
    // at depth 2 or more leaves the flag down, so it disappears when the outermost call ends
    // without a failure of its own.
    if (t_depth <= 1) t_outer_failed = true;
}

int32_t reason_get() {
    return t_reason;
}

// Fills a caller's buffer and always terminates it, except that size 0 writes nothing. With size
// 8, "no space left" becomes "no spac". The strnlen bound keeps the scan inside the message array.
void Refusal::copy_message(char *to, size_t size) const {
    if (size == 0) return;
    size_t n = strnlen(message, sizeof message);
    if (n >= size) n = size - 1;
    std::memcpy(to, message, n);
    to[n] = '\0';
}

// Shared body of refusal and refusal_at. vsnprintf cuts a long text to the array and terminates
// it. ap is used up afterwards, so the caller may only va_end it. The err field is not set here; a
// caller with an errno to pass on must fill it in.
Refusal refusal_v(int where, int32_t reason, const char *fmt, va_list ap) {
    Refusal r;
    r.reason = reason;
    r.where = where;
    std::vsnprintf(r.message, sizeof r.message, fmt, ap);
    return r;
}

// For a refusal without a position: where becomes -1. Nothing is recorded for the thread yet, so
// the result can be dropped without a trace.
Refusal refusal(int32_t reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Refusal r = refusal_v(-1, reason, fmt, ap);
    va_end(ap);
    return r;
}

Refusal refusal_at(int where, int32_t reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Refusal r = refusal_v(where, reason, fmt, ap);
    va_end(ap);
    return r;
}

// Records the code only, not the message. A Refusal holding DKMGT_OK changes nothing, and the
// return value is then whatever reason the thread already had, so a result other than DKMGT_OK
// need not come from r.
int32_t refusal_record(const Refusal &r) {
    if (r.reason != DKMGT_OK) reason_set(r.reason);
    return reason_get();
}

// A null message empties the text. An err of 0 keeps the errno recorded before, so a low-level
// failure can record errno and its caller can then replace just the text.
void message_set(const char *message, int err) {
    // The outermost call's own failure stays what a nested call reports.
    if (t_depth > 1 && t_outer_failed) return;
    message_copy(t_message, message != nullptr ? message : "");
    // A caller's line after a failed system call still stands on its errno.
    if (err != 0) t_errno = err;
}

// overwrite governs the reason alone. With false, an earlier reason stays while the text, and an
// err other than 0, are still replaced under message_set's own rule.
void failure_set(int32_t reason, const char *message, int err, bool overwrite) {
    message_set(message, err);
    reason_set(reason, overwrite);
}

int32_t fail_silently_os(int32_t reason) {
    // Taken first, before any other call has a chance to change errno.
    const int err = errno;
    reason_set(reason);
    // The same rule as in message_set: once the outermost call has failed, a nested call must not
    // replace its errno. The text is left as it was, which is what makes this failure silent.
    if (err != 0 && !(t_depth > 1 && t_outer_failed)) t_errno = err;
    return -1;
}

// Points into this thread's own buffer, so the next message, clear or restore on the thread
// changes what the caller sees. Copy the text to keep it.
const char *message_get() {
    return t_message;
}

int errno_get() {
    return t_errno;
}

ApiCall::ApiCall() {
    // The old depth is tested, so only the step from 0 to 1 clears. A nested call therefore starts
    // with its caller's reason still in place.
    if (t_depth++ == 0) reason_clear();
}

// Must run once for each constructor, in reverse order, as scoped objects do; a missed one would
// leave the depth above 0, and later calls on the thread would neither clear nor tidy the state.
ApiCall::~ApiCall() {
    if (--t_depth == 0) {
        // If a nested call failed and the outermost one coped and went on to succeed, the leftover
        // reason, text and errno are wiped, so the host sees DKMGT_OK. If the outermost call
        // failed, they stay readable until the next exported call that clears them.
        if (!t_outer_failed) {
            t_reason = DKMGT_OK;
            message_clear();
        }
        t_outer_failed = false;
    }
}

// Saves everything but the depth, which the ApiCall objects balance themselves. Calls made during
// this object's life can then fail, for example in cleanup, without hiding the failure already
// recorded.
ReasonKept::ReasonKept() : reason_(t_reason), outer_failed_(t_outer_failed), errno_(t_errno) {
    std::memcpy(message_, t_message, sizeof message_);
}

// Restores unconditionally, so a failure recorded during the object's life is lost. Code that
// wants to report one has to do it after this scope.
ReasonKept::~ReasonKept() {
    t_reason = reason_;
    t_outer_failed = outer_failed_;
    t_errno = errno_;
    std::memcpy(t_message, message_, sizeof message_);
}

}  // namespace dkmgt

// No ApiCall is made here, nor in the two getters below, because entering one at depth 0 would
// clear the very state being asked for.
extern "C" DKMGT_API int32_t dkmgt_last_reason(void) {
    return t_reason;
}

extern "C" DKMGT_API const char *dkmgt_last_message(void) {
    return t_message;
}

// Reads the saved value, not the live errno, which later library calls may have changed.
extern "C" DKMGT_API int dkmgt_last_errno(void) {
    return t_errno;
}
// A switch over the enum, so the compiler names any reason left without a
// name; one line per reason.
#define NAME(code, name) \
    case code:           \
        return name;
// Returns string literals, so the result stays valid for the life of the library and is never
// null. The thread's last reason is left alone. Names don't follow mechanically from the
// constants: DKMGT_REASON_BUILD_NO_KERNEL is "no-kernel" and DKMGT_REASON_BUILD_COPY_REFUSED is
// "copy-step-refused", so a new reason needs its name written out.
extern "C" DKMGT_API const char *dkmgt_reason_name(int32_t reason) {
    switch (static_cast<dkmgt_reason>(reason)) {
        // clang-format off
        NAME(DKMGT_OK, "ok")
        NAME(DKMGT_REASON_NO_MEMORY, "no-memory")
        NAME(DKMGT_REASON_UNREADABLE_FILE, "unreadable-file")
        NAME(DKMGT_REASON_NO_VENDOR_KEY, "no-vendor-key")
        NAME(DKMGT_REASON_BAD_SIGNATURE, "bad-signature")
        NAME(DKMGT_REASON_HWID_NOT_LISTED, "hwid-not-listed")
        NAME(DKMGT_REASON_VENDOR_MISMATCH, "vendor-mismatch")
        NAME(DKMGT_REASON_ZONE_MISMATCH, "zone-mismatch")
        NAME(DKMGT_REASON_SAME_FWID, "same-fwid")
        NAME(DKMGT_REASON_NO_UPGRADE_PATH, "no-upgrade-path")
        NAME(DKMGT_REASON_NO_LOCAL_IDENTITY, "no-local-identity")
        NAME(DKMGT_REASON_STRONG_SIGNATURE_MISSING, "strong-signature-missing")
        NAME(DKMGT_REASON_STRONG_SIGNATURE_BAD, "strong-signature-bad")
        NAME(DKMGT_REASON_STRONG_KEY_UNKNOWN, "strong-key-unknown")
        NAME(DKMGT_REASON_NO_UPGRADE_HEAD, "no-upgrade-head")
        NAME(DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, "no-custom-upgrade-head")
        NAME(DKMGT_REASON_UPGRADE_TOO_SHORT, "upgrade-too-short")
        NAME(DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE, "no-qv-head-in-firmware")
        NAME(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE, "no-custom-qv-head-in-firmware")
        NAME(DKMGT_REASON_NO_QV_HEAD_IN_FLASH, "no-qv-head-in-flash")
        NAME(DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, "no-custom-qv-head-in-flash")
        NAME(DKMGT_REASON_MOVE_SOURCE_OUTSIDE_FLASH, "move-source-outside-flash")
        NAME(DKMGT_REASON_MOVE_LARGER_THAN_PARTITION, "move-larger-than-partition")
        NAME(DKMGT_REASON_INDEX_NOT_IN_TABLE, "index-not-in-table")
        NAME(DKMGT_REASON_INDEX_OUTSIDE_IMAGE, "index-outside-image")
        NAME(DKMGT_REASON_INDEX_LARGER_THAN_PARTITION, "index-larger-than-partition")
        NAME(DKMGT_REASON_DESTINATION_OUTSIDE_FLASH, "destination-outside-flash")
        NAME(DKMGT_REASON_DESTINATIONS_OVERLAP, "destinations-overlap")
        NAME(DKMGT_REASON_OVERWRITES_KEPT_PARTITION, "overwrites-kept-partition")
        NAME(DKMGT_REASON_NEW_HEADS_CUT_SHORT, "new-heads-cut-short")
        NAME(DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE, "total-size-beyond-file")
        NAME(DKMGT_REASON_UNTERMINATED_NAME, "unterminated-name")
        NAME(DKMGT_REASON_MOVE_FAILED, "move-failed")
        NAME(DKMGT_REASON_WRITE_FAILED, "write-failed")
        NAME(DKMGT_REASON_FLASH_BUSY, "flash-busy")
        NAME(DKMGT_REASON_INVALID_ARGUMENT, "invalid-argument")
        NAME(DKMGT_REASON_OFFSET_OUTSIDE_FILE, "offset-outside-file")
        NAME(DKMGT_REASON_WRITE_BEYOND_FILE, "write-beyond-file")
        NAME(DKMGT_REASON_UNWRITABLE_FILE, "unwritable-file")
        NAME(DKMGT_REASON_MKDIR_FAILED, "mkdir-failed")
        NAME(DKMGT_REASON_BAD_JSON, "bad-json")
        NAME(DKMGT_REASON_BAD_OPTION, "bad-option")
        NAME(DKMGT_REASON_OPTION_NOT_FOUND, "option-not-found")
        NAME(DKMGT_REASON_BUFFER_TOO_SMALL, "buffer-too-small")
        NAME(DKMGT_REASON_BAD_CONTENT_HEADER, "bad-content-header")
        NAME(DKMGT_REASON_FILE_CHANGED, "file-changed")
        NAME(DKMGT_REASON_SIGNATURE_NOT_CHECKED, "signature-not-checked")
        NAME(DKMGT_REASON_HWID_LIST_OUTSIDE_IMAGE, "hwid-list-outside-image")
        NAME(DKMGT_REASON_FL_OUTSIDE_IMAGE, "fl-outside-image")
        NAME(DKMGT_REASON_UNSIGNED, "unsigned")
        NAME(DKMGT_REASON_HEAD_OUTSIDE_IMAGE, "head-outside-image")
        NAME(DKMGT_REASON_TOO_MANY_ENTRIES, "too-many-entries")
        NAME(DKMGT_REASON_PARTITION_NOT_FOUND, "partition-not-found")
        NAME(DKMGT_REASON_EMPTY_PARTITION, "empty-partition")
        NAME(DKMGT_REASON_INPUT_LARGER_THAN_PARTITION, "input-larger-than-partition")
        NAME(DKMGT_REASON_OFFSET_BEYOND_FLASH, "offset-beyond-flash")
        NAME(DKMGT_REASON_REPORT_NOT_WRITTEN, "report-not-written")
        NAME(DKMGT_REASON_NO_QV_HEAD_IN_MODEL, "no-qv-head-in-model")
        NAME(DKMGT_REASON_BL_TOO_LONG, "bl-too-long")
        NAME(DKMGT_REASON_TABLE_TOO_LONG, "table-too-long")
        NAME(DKMGT_REASON_LISTS_TOO_LONG, "lists-too-long")
        NAME(DKMGT_REASON_INDEX_TOO_LONG, "index-too-long")
        NAME(DKMGT_REASON_TOTAL_SIZE_DIFFERS, "total-size-differs")
        NAME(DKMGT_REASON_INDEX_NOT_PACKED, "index-not-packed")
        NAME(DKMGT_REASON_NOT_A_FLASH_IMAGE, "not-a-flash-image")
        NAME(DKMGT_REASON_IMAGE_NOT_INTACT, "image-not-intact")
        NAME(DKMGT_REASON_DIGEST_MISMATCH, "digest-mismatch")
        NAME(DKMGT_REASON_DIGEST_NOT_CHECKED, "digest-not-checked")
        NAME(DKMGT_REASON_RANGE_OUTSIDE_IMAGE, "range-outside-image")
        NAME(DKMGT_REASON_NOT_LANDED, "not-landed")
        NAME(DKMGT_REASON_JOURNAL_DAMAGED, "journal-damaged")
        NAME(DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE, "journal-of-another-image")
        NAME(DKMGT_REASON_INTERRUPTED_UPGRADE, "interrupted-upgrade")
        NAME(DKMGT_REASON_NO_JOURNAL_PATH, "no-journal-path")
        NAME(DKMGT_REASON_VERIFY_MISMATCH, "verify-mismatch")
        NAME(DKMGT_REASON_JOURNAL_WRITE_FAILED, "journal-write-failed")
        NAME(DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH, "journal-of-another-flash")
        NAME(DKMGT_REASON_FLASH_SYNC_FAILED, "flash-sync-failed")
        NAME(DKMGT_REASON_BAD_UPGRADE_PARAMS, "bad-upgrade-params")
        NAME(DKMGT_REASON_JOURNAL_UNTRUSTED, "journal-untrusted")
        NAME(DKMGT_REASON_JOURNAL_FOLDER_UNTRUSTED, "journal-folder-untrusted")
        NAME(DKMGT_REASON_JOURNAL_NOT_A_FILE, "journal-not-a-file")
        NAME(DKMGT_REASON_JOURNAL_VOLATILE, "journal-volatile")
        NAME(DKMGT_REASON_JOURNAL_PLAN_MISMATCH, "journal-plan-mismatch")
        NAME(DKMGT_REASON_JOURNAL_DATA_MISMATCH, "journal-data-mismatch")
        NAME(DKMGT_REASON_JOURNAL_MISSING, "journal-missing")
        NAME(DKMGT_REASON_OFFSET_PAST_32_BITS, "offset-past-32-bits")
        NAME(DKMGT_REASON_IMAGE_NOT_A_FILE, "image-not-a-file")
        NAME(DKMGT_REASON_IMAGE_PATH_TOO_LONG, "image-path-too-long")
        NAME(DKMGT_REASON_IMAGE_VOLATILE, "image-volatile")
        NAME(DKMGT_REASON_ON_THE_FLASH, "on-the-flash")
        NAME(DKMGT_REASON_FLASH_RAW_DEVICE, "flash-raw-device")
        NAME(DKMGT_REASON_BUILD_NO_ID_CONFIG, "no-id-config")
        NAME(DKMGT_REASON_BUILD_NO_FIRMWARE_INFO, "no-firmware-info")
        NAME(DKMGT_REASON_BUILD_NO_FLASH_IMAGE, "no-flash-image")
        NAME(DKMGT_REASON_BUILD_TOO_MANY_PARTITIONS, "too-many-partitions")
        NAME(DKMGT_REASON_BUILD_NAME_TOO_LONG, "partition-name-too-long")
        NAME(DKMGT_REASON_BUILD_NO_QVHEAD, "no-qvhead")
        NAME(DKMGT_REASON_BUILD_SEVERAL_QVHEADS, "several-qvheads")
        NAME(DKMGT_REASON_BUILD_QVHEAD_TOO_SMALL, "qvhead-too-small")
        NAME(DKMGT_REASON_BUILD_NO_BOOTLOADER, "no-bootloader")
        NAME(DKMGT_REASON_BUILD_NO_KERNEL, "no-kernel")
        NAME(DKMGT_REASON_BUILD_NO_ROOTFS, "no-rootfs")
        NAME(DKMGT_REASON_BUILD_PARTITION_PAST_FLASH, "partition-past-flash")
        NAME(DKMGT_REASON_BUILD_CONTENT_TOO_LARGE, "content-too-large")
        NAME(DKMGT_REASON_BUILD_BASE_ABOVE_ROOTFS_END, "base-above-rootfs-end")
        NAME(DKMGT_REASON_BUILD_TOO_MANY_FWIDS, "too-many-fwids")
        NAME(DKMGT_REASON_BUILD_TOO_MANY_HWIDS, "too-many-hwids")
        NAME(DKMGT_REASON_BUILD_BL_COUNT_MISMATCH, "bl-count-mismatch")
        NAME(DKMGT_REASON_BUILD_FL_COUNT_MISMATCH, "fl-count-mismatch")
        NAME(DKMGT_REASON_BUILD_BL_OVER_CAPACITY, "bl-over-capacity")
        NAME(DKMGT_REASON_BUILD_LISTS_OVER_CAPACITY, "lists-over-capacity")
        NAME(DKMGT_REASON_BUILD_QVHEAD_NOT_CARRIED, "qvhead-not-carried")
        NAME(DKMGT_REASON_BUILD_CARRIED_SIZE_WITHOUT_CONTENT, "carried-size-without-content")
        NAME(DKMGT_REASON_BUILD_CARRIED_DATA_TOO_LARGE, "carried-data-too-large")
        NAME(DKMGT_REASON_BUILD_COPY_REFUSED, "copy-step-refused")
        NAME(DKMGT_REASON_BUILD_IMAGES_TOO_LARGE, "images-too-large")
        NAME(DKMGT_REASON_BUILD_CONTENT_FILE_MISMATCH, "content-file-size-mismatch")
        NAME(DKMGT_REASON_MODEL_REFUSED, "model-refused")
        NAME(DKMGT_REASON_SIGNATURE_MISMATCH, "signature-mismatch")
        NAME(DKMGT_REASON_SIGNATURE_NOT_BELOW_MODULUS, "signature-not-below-modulus")
        NAME(DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE, "signature-input-unusable")
        NAME(DKMGT_REASON_KEY_TEXT_UNUSABLE, "key-text-unusable")
        NAME(DKMGT_REASON_KEY_EXPONENT_EVEN, "key-exponent-even")
        NAME(DKMGT_REASON_KEY_EXPONENT_BELOW_3, "key-exponent-below-3")
        NAME(DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS, "key-modulus-not-1024-bits")
        NAME(DKMGT_REASON_VENDOR_KEY_TABLE_FULL, "vendor-key-table-full")
        NAME(DKMGT_REASON_ED25519_KEY_NOT_A_POINT, "ed25519-key-not-a-point")
        NAME(DKMGT_REASON_ED25519_KEY_SMALL_ORDER, "ed25519-key-small-order")
        NAME(DKMGT_REASON_ED25519_S_NOT_CANONICAL, "ed25519-s-not-canonical")
        NAME(DKMGT_REASON_STRONG_KEY_TABLE_FULL, "strong-key-table-full")
        // clang-format on
    }
    // Reached for any number that matches no case, since the argument is a plain integer and a
    // caller may pass one outside the enum.
    return "unknown";
}
#undef NAME
