// The inspection and verification records allocated here for hosts that
// cannot hold tens of KiB on their stack; the calls that fill them are the
// stack ones.
#include <cstdlib>

#include "dkmgt.h"
#define DKMGT_UNIT "image/results_alloc.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_reason.h"
#include "dkmgt_trace.h"

namespace {

// Zeroed, padding included, as a record a host clears before the call.
template <typename Record>
Record *allocated(Record **out) {
    *out = static_cast<Record *>(std::calloc(1, sizeof(Record)));
    if (*out == nullptr)
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY, int(sizeof(Record)));
    return *out;
}

// The inner call's reason is this call's.
int32_t kept(int32_t result) {
    if (dkmgt::reason_get() != DKMGT_OK) dkmgt::reason_set(dkmgt::reason_get(), true);
    return result;
}

bool no_out(const void *out) {
    if (out != nullptr) return false;
    DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
    return true;
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_image_inspect_new(const char *path, int32_t fd, uint32_t flags,
                                          uint32_t offset, dkmgt_inspection **out) {
    DKMGT_API_CALL();
    if (no_out(out) || allocated(out) == nullptr) return -1;
    return kept(dkmgt_image_inspect(path, fd, flags, offset, *out));
}

DKMGT_API int32_t dkmgt_image_inspect_buffer_new(const uint8_t *buf, uint64_t len, uint32_t flags,
                                                 uint32_t offset, dkmgt_inspection **out) {
    DKMGT_API_CALL();
    if (no_out(out) || allocated(out) == nullptr) return -1;
    return kept(dkmgt_image_inspect_buffer(buf, len, flags, offset, *out));
}

DKMGT_API void dkmgt_inspection_free(dkmgt_inspection *inspection) {
    std::free(inspection);
}

DKMGT_API int32_t dkmgt_image_verify_new(const char *path, int32_t fd, uint32_t flags,
                                         uint32_t offset, const char *const *device_data,
                                         uint32_t device_data_num, dkmgt_image_verification **out) {
    DKMGT_API_CALL();
    if (no_out(out) || allocated(out) == nullptr) return -1;
    return kept(dkmgt_image_verify(path, fd, flags, offset, device_data, device_data_num, *out));
}

DKMGT_API void dkmgt_image_verification_free(dkmgt_image_verification *verification) {
    std::free(verification);
}

}  // extern "C"
