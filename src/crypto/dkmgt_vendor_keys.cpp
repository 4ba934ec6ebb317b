// The vendor key table that the signature check of upgrade images reads, and
// the four built-in key texts that are its defaults.
#include <cstring>

#include "crypto/dkmgt_crypto_internal.h"
#include "crypto/dkmgt_vendor_keys_internal.h"

extern "C" {

// Public halves of four 1024-bit keys made for this library; their private
// halves were never stored, so the defaults accept nothing anyone can sign.
const char publicKeyQV[] =
    "BgIAAAAkAABSU0ExAAQAAAEAAQBNIQggGsvrp57FSi6e63I7U7oAEyBKbmXmycyNSk7kwctwsGAQ8hm894lDZBLbGd"
    "uvWoUIzI+lhi1kbzLQM0mxXRbOovEXK7WAh5Yxp3ZwDSWKnCNqOxQOZne5EAwQo41TirZHsi0cNIMvorkYmh3wKcAl"
    "xr92be1YasD6jLmt2Q==";
const char publicKeyOstrel[] =
    "BgIAAAAkAABSU0ExAAQAAAEAAQDHo7iJrasOfilKi8M8RJkr7fFkw41rKXjtjfeVtuP4ZChd8P1TqQVVrmQLzR6iVY"
    "jOIX1gvhST+vcXw0j+1Ho8/4uJuBw02jxDpkRSIdVxeFGf1Z1xcFQjC0EmKDEZ85RGFMP3LOyXYyHZKDymVbUy3b8X"
    "KPP15xpuHkwKAZyB4g==";
const char publicKeyKelto[] =
    "BgIAAAAkAABSU0ExAAQAAAEAAQDlS165/SPt8TiAi9fKH9CJDGTwMVkBD1cncOf+4qGrgxMGGZUS0HD14gW280h2XH"
    "YfZF3mOib+xE1yYSBB+x9BBb4aXSTZHc70gCKxOEEG2ezEmZtGXbvCmaOBP/kciyzRT68jK4Rl3E6Ky429frpKSmCh"
    "lZ73TSMehInEkWbsmg==";
const char publicKeyBrisane[] =
    "BgIAAAAkAABSU0ExAAQAAAEAAQCDMHjzPRMak2rfjNCNmvi5Kt4+5k1Uxy46Bv9B+LnRXW/6hsQYXGbZxaKVgTtWjv"
    "kvaJyFjd0mQa1uNKNF4q7vCyV+i5gaZew5qZyBoTaXEqwaN9aHNCu+37uoWO/2+UQeUvKSSQ9Rrj5SE1kYftdZNw2B"
    "d+4PC+b0M/z7GkMazA==";

}  // extern "C"

namespace dkmgt {
namespace {

struct Vendor {
    bool used;
    uint16_t vendor_id;
    size_t key_num;
    char keys[kVendorKeyMax][kVendorKeyTextMax + 1];
};

struct BuiltIn {
    uint16_t vendor_id;
    const char *text;
};

constexpr BuiltIn kBuiltIn[] = {
    {0, publicKeyQV},
    {1, publicKeyOstrel},
    {2, publicKeyKelto},
    {53, publicKeyBrisane},
};

using Table = Vendor[kVendorMax];

void store_key(Vendor *v, size_t slot, const char *text) {
    std::memset(v->keys[slot], 0, sizeof v->keys[slot]);
    std::memcpy(v->keys[slot], text, std::strlen(text));
}

const char *built_in_key(uint16_t vendor_id) {
    for (const BuiltIn &b : kBuiltIn)
        if (b.vendor_id == vendor_id) return b.text;
    return nullptr;
}

// The table starts as the built-in defaults, one key for each of their vendors.
Vendor *table() {
    static Table t = {};
    static const bool filled = [] {
        size_t i = 0;
        for (const BuiltIn &b : kBuiltIn) {
            t[i].used = true;
            t[i].vendor_id = b.vendor_id;
            t[i].key_num = 1;
            store_key(&t[i], 0, b.text);
            ++i;
        }
        return true;
    }();
    (void)filled;
    return t;
}

Vendor *find_vendor(uint16_t vendor_id) {
    Vendor *t = table();
    for (size_t i = 0; i < kVendorMax; ++i)
        if (t[i].used && t[i].vendor_id == vendor_id) return &t[i];
    return nullptr;
}

Vendor *new_vendor(uint16_t vendor_id) {
    Vendor *t = table();
    for (size_t i = 0; i < kVendorMax; ++i) {
        if (t[i].used) continue;
        std::memset(&t[i], 0, sizeof t[i]);
        t[i].used = true;
        t[i].vendor_id = vendor_id;
        return &t[i];
    }
    return nullptr;
}

// The signature verifier decodes texts of at most 256 characters; a text is
// installed only when that decoding gives an "RSA1" key it can use.
bool usable(const char *text) {
    const size_t len = strnlen(text, kVendorKeyTextMax + 1);
    return len <= kVendorKeyTextMax && rsa_key_text_usable(text, len);
}

}  // namespace

VendorKeys vendor_keys(uint16_t vendor_id) {
    VendorKeys out = {};
    const Vendor *v = find_vendor(vendor_id);
    if (v == nullptr) return out;
    for (size_t i = 0; i < v->key_num; ++i) out.texts[i] = v->keys[i];
    out.count = v->key_num;
    return out;
}

}  // namespace dkmgt

using namespace dkmgt;

extern "C" {

DKMGT_API int32_t dkmgt_vendor_key_set(uint16_t vendor_id, const char *key_text) {
    Vendor *v = find_vendor(vendor_id);
    if (key_text == nullptr) {
        const char *built_in = built_in_key(vendor_id);
        if (built_in != nullptr && v != nullptr) {
            // A built-in vendor ID is always in the table: it is never removed.
            v->key_num = 1;
            store_key(v, 0, built_in);
        } else if (v != nullptr) {
            std::memset(v, 0, sizeof *v);
        }
        return 0;
    }
    if (!usable(key_text)) return -1;
    if (v == nullptr) v = new_vendor(vendor_id);
    if (v == nullptr) return -1;
    v->key_num = 1;
    store_key(v, 0, key_text);
    return 0;
}

DKMGT_API int32_t dkmgt_vendor_key_add(uint16_t vendor_id, const char *key_text) {
    if (key_text == nullptr || !usable(key_text)) return -1;
    Vendor *v = find_vendor(vendor_id);
    if (v != nullptr && v->key_num >= kVendorKeyMax) return -1;
    if (v == nullptr) v = new_vendor(vendor_id);
    if (v == nullptr) return -1;
    store_key(v, v->key_num, key_text);
    ++v->key_num;
    return 0;
}

}  // extern "C"
