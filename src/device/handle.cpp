// A device handle: its own vendor and strong keys, its own trace handler and
// its own last reason, message and errno. Its calls are the 1.1 and 1.2 calls
// themselves, run with the handle's keys and handler as this thread's for the
// call's duration; one handle's calls are serialised by its lock.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "crypto/dkmgt_strong_internal.h"
#include "crypto/dkmgt_vendor_keys_internal.h"
#include "dkmgt.h"
#include "dkmgt_reason.h"
#include "dkmgt_text.h"

struct dkmgt_device {
    std::mutex lock;
    dkmgt::VendorKeyTable *vendor = nullptr;
    dkmgt::StrongKeyTable *strong = nullptr;
    dkmgt::TraceSink sink{nullptr, nullptr};
    int32_t reason = DKMGT_OK;
    int err = 0;
    char message[512] = "";
};

namespace {

// One call through a handle: the handle's keys and handler for its
// duration, its outcome kept in the handle afterwards.
class Through {
public:
    explicit Through(dkmgt_device &d)
        : d_(d), guard_(d.lock), source_{d.vendor, d.strong}, to_(&d.sink), with_(&source_) {
        dkmgt::reason_clear();
    }
    ~Through() {
        d_.reason = dkmgt::reason_get();
        d_.err = dkmgt::errno_get();
        std::snprintf(d_.message, sizeof d_.message, "%s", dkmgt::message_get());
    }
    Through(const Through &) = delete;
    Through &operator=(const Through &) = delete;

private:
    dkmgt_device &d_;
    std::lock_guard<std::mutex> guard_;
    dkmgt::KeySource source_;
    dkmgt::TraceSinkScope to_;
    dkmgt::KeySourceScope with_;
};

}  // namespace

extern "C" {

DKMGT_API void dkmgt_device_params_init(dkmgt_device_params *params) {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof *params);
    params->size = sizeof *params;
}

DKMGT_API dkmgt_device *dkmgt_device_new(const dkmgt_device_params *params) {
    if (params == nullptr || params->size < sizeof(dkmgt_device_params)) return nullptr;
    auto *d = new (std::nothrow) dkmgt_device;
    if (d == nullptr) return nullptr;
    d->vendor = dkmgt::vendor_table_new();
    d->strong = dkmgt::strong_table_new();
    if (d->vendor == nullptr || d->strong == nullptr) {
        dkmgt_device_free(d);
        return nullptr;
    }
    d->sink = dkmgt::TraceSink{params->trace, params->trace_ctx};
    return d;
}

DKMGT_API void dkmgt_device_free(dkmgt_device *dev) {
    if (dev == nullptr) return;
    dkmgt::vendor_table_free(dev->vendor);
    dkmgt::strong_table_free(dev->strong);
    delete dev;
}

DKMGT_API int32_t dkmgt_device_vendor_key_set(dkmgt_device *dev, uint16_t vendor_id,
                                              const char *key_text) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt::vendor_table_set(*dev->vendor, vendor_id, key_text, __func__);
}

DKMGT_API int32_t dkmgt_device_vendor_key_add(dkmgt_device *dev, uint16_t vendor_id,
                                              const char *key_text) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt::vendor_table_add(*dev->vendor, vendor_id, key_text, __func__);
}

DKMGT_API int32_t dkmgt_device_strong_key_add(dkmgt_device *dev, const uint8_t public_key[32]) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt::strong_table_add(*dev->strong, public_key);
}

DKMGT_API void dkmgt_device_strong_key_clear(dkmgt_device *dev) {
    if (dev == nullptr) return;
    const Through call(*dev);
    dkmgt::strong_table_clear(*dev->strong);
}

DKMGT_API int32_t dkmgt_device_upgrade_verdict(dkmgt_device *dev,
                                               const dkmgt_upgrade_params *params,
                                               dkmgt_verdict *out) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt_upgrade_verdict(params, out);
}

DKMGT_API int32_t dkmgt_device_upgrade_plan(dkmgt_device *dev, const dkmgt_upgrade_params *params,
                                            dkmgt_plan *out) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt_upgrade_plan(params, out);
}

DKMGT_API int32_t dkmgt_device_upgrade_run(dkmgt_device *dev, const dkmgt_upgrade_params *params,
                                           dkmgt_upgrade_status *status) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt_upgrade_run(params, status);
}

DKMGT_API int32_t dkmgt_device_upgrade_execute(dkmgt_device *dev, const dkmgt_upgrade_request *req,
                                               dkmgt_upgrade_result *res) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt_upgrade_execute(req, res);
}

DKMGT_API int32_t dkmgt_device_upgrade_state(dkmgt_device *dev, const dkmgt_upgrade_request *req,
                                             dkmgt_upgrade_result *res) {
    if (dev == nullptr) return -1;
    const Through call(*dev);
    return dkmgt_upgrade_state(req, res);
}

DKMGT_API int32_t dkmgt_device_upgrade_status_get(dkmgt_device *dev,
                                                  const dkmgt_upgrade_params *params,
                                                  dkmgt_upgrade_status *status) {
    if (dev == nullptr || params == nullptr) return -1;
    const Through call(*dev);
    return dkmgt_upgrade_status_get(params->flash_path, params->flash_fd, params->journal_path,
                                    status);
}

DKMGT_API int32_t dkmgt_device_last_reason(dkmgt_device *dev) {
    if (dev == nullptr) return DKMGT_REASON_INVALID_ARGUMENT;
    const std::lock_guard<std::mutex> guard(dev->lock);
    return dev->reason;
}

DKMGT_API const char *dkmgt_device_last_message(dkmgt_device *dev) {
    if (dev == nullptr) return "";
    const std::lock_guard<std::mutex> guard(dev->lock);
    return dev->message;
}

DKMGT_API int dkmgt_device_last_errno(dkmgt_device *dev) {
    if (dev == nullptr) return 0;
    const std::lock_guard<std::mutex> guard(dev->lock);
    return dev->err;
}

}  // extern "C"
