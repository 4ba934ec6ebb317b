// The process-wide vendor key table, as the signature check of upgrade images
// reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dkmgt_reason.h"

namespace dkmgt {

constexpr size_t kVendorKeyMax = 4;        // keys a vendor
constexpr size_t kVendorMax = 16;          // vendor IDs in the table
constexpr size_t kVendorKeyTextMax = 256;  // characters of a key text

// The keys of one vendor ID, in the order they were installed.
struct VendorKeys {
    char texts[kVendorKeyMax][kVendorKeyTextMax + 1];
    size_t count;  // 0: the vendor ID has no key
};

// The keys installed for vendor_id: copies, taken under the table's lock, so
// a key set on another thread meanwhile changes nothing under the caller.
// While a KeySourceScope of this thread names a source, its table's keys.
VendorKeys vendor_keys(uint16_t vendor_id);

// A vendor key table of its own (a device handle's): the built-in keys at
// first, changed by the rules of dkmgt_vendor_key_set and _add. Not locked:
// its owner serialises its use.
struct VendorKeyTable;
VendorKeyTable *vendor_table_new();
void vendor_table_free(VendorKeyTable *t);
int32_t vendor_table_set(VendorKeyTable &t, uint16_t vendor_id, const char *key_text,
                         const char *caller);
int32_t vendor_table_add(VendorKeyTable &t, uint16_t vendor_id, const char *key_text,
                         const char *caller);

struct StrongKeyTable;

// Where the judge takes its keys from: the process tables (no source), or a
// device handle's.
struct KeySource {
    const VendorKeyTable *vendor;
    const StrongKeyTable *strong;
};
// The source of this thread's call; null: the process tables.
const KeySource *key_source();
// While one lives, this thread's judgements take their keys from source
// (null: the process tables).
class KeySourceScope {
public:
    explicit KeySourceScope(const KeySource *source);
    ~KeySourceScope();
    KeySourceScope(const KeySourceScope &) = delete;
    KeySourceScope &operator=(const KeySourceScope &) = delete;

private:
    const KeySource *outer_;
};

// Guards the table. Recursive: a trace handler may set a key again from
// within a refusal line of the call that holds it.
std::recursive_mutex &vendor_table_lock();

// An exported call that changes the table: its reason scope (as
// DKMGT_API_CALL) and the table's lock for the whole call.
struct VendorTableChange {
    ApiCall call;
    std::lock_guard<std::recursive_mutex> guard{vendor_table_lock()};
};

}  // namespace dkmgt
