// The vendor key table that the signature check of upgrade images reads, and
// the four built-in key texts that are its defaults.
#include <cstring>

#include "crypto/dkmgt_crypto_internal.h"
#include "crypto/dkmgt_vendor_keys_internal.h"
#define DKMGT_UNIT "dkmgt_vendor_keys.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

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

Vendor *find_vendor(uint16_t vendor_id, Vendor *in = nullptr) {
    Vendor *t = in != nullptr ? in : table();
    for (size_t i = 0; i < kVendorMax; ++i)
        if (t[i].used && t[i].vendor_id == vendor_id) return &t[i];
    return nullptr;
}

Vendor *new_vendor(uint16_t vendor_id, Vendor *in = nullptr) {
    Vendor *t = in != nullptr ? in : table();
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
// installed only when that decoding gives an "RSA1" key it can use, and the
// key is one that can sign an image: the signature field holds 128 bytes, so
// only a 1024-bit modulus fits, and an exponent that is even or below 3 is no
// RSA key (with e = 1 anyone can sign). The refusal is traced under caller.
bool usable(const char *text, const char *caller) {
    if (text == nullptr) {
        DKMGT_FAIL_AS(caller, DKMGT_REASON_KEY_TEXT_UNUSABLE, DKMGT_MSG_VENDOR_KEY_NONE);
        return false;
    }
    const size_t len = strnlen(text, kVendorKeyTextMax + 1);
    RsaKeyInfo info = {};
    const VerifyStatus status = len <= kVendorKeyTextMax ? rsa_key_text_check(text, len, &info)
                                                         : VerifyStatus::kKeyTextTooLong;
    if (status != VerifyStatus::kValid) {
        DKMGT_FAIL_AS(caller, DKMGT_REASON_KEY_TEXT_UNUSABLE, DKMGT_MSG_VENDOR_KEY_UNUSABLE,
                      verify_status_name(status));
        return false;
    }
    if (info.exponent % 2 == 0) {
        DKMGT_FAIL_AS(caller, DKMGT_REASON_KEY_EXPONENT_EVEN, DKMGT_MSG_VENDOR_KEY_EVEN,
                      info.exponent);
        return false;
    }
    if (info.exponent < 3) {
        DKMGT_FAIL_AS(caller, DKMGT_REASON_KEY_EXPONENT_BELOW_3, DKMGT_MSG_VENDOR_KEY_SMALL,
                      info.exponent);
        return false;
    }
    if (info.modulus_bits != 1024) {
        DKMGT_FAIL_AS(caller, DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS, DKMGT_MSG_VENDOR_KEY_BITS,
                      int(info.modulus_bits));
        return false;
    }
    return true;
}

// A slot for a new vendor ID, or null with the refusal traced.
Vendor *new_vendor_or_refuse(uint16_t vendor_id, const char *caller, Vendor *in = nullptr) {
    Vendor *v = new_vendor(vendor_id, in);
    if (v == nullptr) {
        DKMGT_FAIL_AS(caller, DKMGT_REASON_VENDOR_KEY_TABLE_FULL, DKMGT_MSG_VENDOR_KEY_NO_ROOM,
                      vendor_id);
    }
    return v;
}

// The keys of vendor_id in the table in (null: the process table), and the
// rules of dkmgt_vendor_key_set and _add over a table t.
VendorKeys keys_in(Vendor *in, uint16_t vendor_id) {
    const std::lock_guard<std::recursive_mutex> guard(vendor_table_lock());
    VendorKeys out = {};
    const Vendor *v = find_vendor(vendor_id, in);
    if (v != nullptr) std::memcpy(out.texts, v->keys, sizeof out.texts);
    out.count = v != nullptr ? v->key_num : 0;
    return out;
}

// set_in and add_in stand where the 1.0 entry points stood: the lines they
// trace carry those line numbers, and a line added above them would change
// what the entry points print.

// The rules of dkmgt_vendor_key_set.

int32_t set_in(Vendor *t, uint16_t vendor_id, const char *key_text, const char *func) {
    // The caller holds the table's lock, or owns the table.
    Vendor *v = find_vendor(vendor_id, t);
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
    if (!usable(key_text, func)) return -1;
    if (v == nullptr) v = new_vendor_or_refuse(vendor_id, func, t);
    if (v == nullptr) return -1;
    v->key_num = 1;
    store_key(v, 0, key_text);
    return 0;
}

int32_t add_in(Vendor *t, uint16_t vendor_id, const char *key_text, const char *fn) {
    // The caller holds the table's lock, or owns the table.
    if (!usable(key_text, fn)) return -1;
    Vendor *v = find_vendor(vendor_id, t);
    if (v != nullptr && v->key_num >= kVendorKeyMax) {
        DKMGT_FAIL_AS(fn, DKMGT_REASON_VENDOR_KEY_TABLE_FULL, DKMGT_MSG_VENDOR_KEY_FULL, vendor_id,
                      kVendorKeyMax);
        return -1;
    }
    if (v == nullptr) v = new_vendor_or_refuse(vendor_id, fn, t);
    if (v == nullptr) return -1;
    store_key(v, v->key_num, key_text);
    ++v->key_num;
    return 0;
}

}  // namespace

// The process table's lock.

std::recursive_mutex &vendor_table_lock() {
    static std::recursive_mutex m;
    return m;
}

thread_local const KeySource *t_source = nullptr;

struct VendorKeyTable {
    Table vendors = {};
};

VendorKeys vendor_keys(uint16_t vendor_id) {
    if (t_source != nullptr && t_source->vendor != nullptr)
        return keys_in(const_cast<Vendor *>(t_source->vendor->vendors), vendor_id);
    return keys_in(nullptr, vendor_id);
}

VendorKeyTable *vendor_table_new() {
    auto *t = new (std::nothrow) VendorKeyTable;
    if (t == nullptr) return nullptr;
    size_t i = 0;
    for (const BuiltIn &b : kBuiltIn) {
        Vendor &v = t->vendors[i++];
        v.used = true;
        v.vendor_id = b.vendor_id;
        v.key_num = 1;
        store_key(&v, 0, b.text);
    }
    return t;
}

void vendor_table_free(VendorKeyTable *t) {
    delete t;
}

int32_t vendor_table_set(VendorKeyTable &t, uint16_t vendor_id, const char *key_text,
                         const char *caller) {
    return set_in(t.vendors, vendor_id, key_text, caller);
}

int32_t vendor_table_add(VendorKeyTable &t, uint16_t vendor_id, const char *key_text,
                         const char *caller) {
    return add_in(t.vendors, vendor_id, key_text, caller);
}

const KeySource *key_source() {
    return t_source;
}

KeySourceScope::KeySourceScope(const KeySource *source) : outer_(t_source) {
    t_source = source;
}

KeySourceScope::~KeySourceScope() {
    t_source = outer_;
}

}  // namespace dkmgt

using namespace dkmgt;

extern "C" {

DKMGT_API int32_t dkmgt_vendor_key_set(uint16_t vendor_id, const char *key_text) {
    const VendorTableChange change;
    return set_in(nullptr, vendor_id, key_text, __func__);
}

DKMGT_API int32_t dkmgt_vendor_key_add(uint16_t vendor_id, const char *key_text) {
    const VendorTableChange change;
    return add_in(nullptr, vendor_id, key_text, __func__);
}

}  // extern "C"
