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
VendorKeys vendor_keys(uint16_t vendor_id);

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
