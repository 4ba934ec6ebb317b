// The process-wide vendor key table, as the signature check of upgrade images
// reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dkmgt {

constexpr size_t kVendorKeyMax = 4;        // keys a vendor
constexpr size_t kVendorMax = 16;          // vendor IDs in the table
constexpr size_t kVendorKeyTextMax = 256;  // characters of a key text

// The keys of one vendor ID, in the order they were installed.
struct VendorKeys {
    const char *texts[kVendorKeyMax];
    size_t count;  // 0: the vendor ID has no key
};

// The keys installed for vendor_id. The pointers stay valid until the next
// dkmgt_vendor_key_set or dkmgt_vendor_key_add.
VendorKeys vendor_keys(uint16_t vendor_id);

}  // namespace dkmgt
