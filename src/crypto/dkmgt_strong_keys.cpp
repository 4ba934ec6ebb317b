// The strong-key table and the check of a detached ".sig" file against it.
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "crypto/dkmgt_crypto_internal.h"
#include "crypto/dkmgt_strong_internal.h"
#include "crypto/dkmgt_vendor_keys_internal.h"
#define DKMGT_UNIT "dkmgt_strong_keys.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

struct StrongKey {
    uint8_t public_key[32];
    // Computed once when the key is added, so a check compares ids without hashing each key again.
    uint8_t id[kStrongKeyIdSize];
};

// Only the first count entries are in use. Keys are appended and never removed singly, so there
// are no gaps.
struct Table {
    StrongKey keys[kStrongKeyMax];
    size_t count;
};

// The one table of the process, zeroed and therefore empty until a key is added.
Table &table() {
    static Table t = {};
    return t;
}

// Guards the table: judgements on any thread read it while a host may add keys.
std::shared_mutex &table_lock() {
    static std::shared_mutex m;
    return m;
}

// The table of this thread's key source, or null for the process table.
const Table *source_table();

// The key added to t (lock: the process table's, null for a table of its own);
// 0 or -1 with the refusal traced under func.
int32_t add_key(Table &t, std::shared_mutex *lock, const uint8_t *public_key, const char *func) {
    if (public_key == nullptr) {
        DKMGT_FAIL_AS(func, DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE, DKMGT_MSG_STRONG_KEY_NONE);
        return -1;
    }
    switch (ed25519_key_check(public_key)) {
        case Ed25519KeyStatus::kUsable:
            break;
        case Ed25519KeyStatus::kNotAPoint:
            DKMGT_FAIL_AS(func, DKMGT_REASON_ED25519_KEY_NOT_A_POINT,
                          DKMGT_MSG_STRONG_KEY_NOT_A_POINT);
            return -1;
        case Ed25519KeyStatus::kSmallOrder:
            DKMGT_FAIL_AS(func, DKMGT_REASON_ED25519_KEY_SMALL_ORDER,
                          DKMGT_MSG_STRONG_KEY_SMALL_ORDER);
            return -1;
    }
    StrongKey added;
    std::memcpy(added.public_key, public_key, 32);
    strong_key_id(public_key, added.id);
    {
        std::unique_lock<std::shared_mutex> guard;
        if (lock != nullptr) guard = std::unique_lock<std::shared_mutex>(*lock);
        for (size_t i = 0; i < t.count; ++i)
            if (std::memcmp(t.keys[i].public_key, public_key, 32) == 0) return 0;
        if (t.count < kStrongKeyMax) {
            t.keys[t.count++] = added;
            return 0;
        }
    }
    DKMGT_FAIL_AS(func, DKMGT_REASON_STRONG_KEY_TABLE_FULL, DKMGT_MSG_STRONG_KEY_FULL,
                  kStrongKeyMax);
    return -1;
}

void clear_keys(Table &t) {
    std::memset(t.keys, 0, sizeof t.keys);
    t.count = 0;  // a store of its own, which ThreadSanitizer sees (an inlined memset it does not)
}

// A copy of the table the call judges with.
Table keys_now() {
    if (const Table *own = source_table()) return *own;
    const std::shared_lock<std::shared_mutex> guard(table_lock());
    return table();
}

}  // namespace

struct StrongKeyTable {
    Table keys = {};
};

namespace {

const Table *source_table() {
    const KeySource *s = key_source();
    return s != nullptr && s->strong != nullptr ? &s->strong->keys : nullptr;
}

}  // namespace

StrongKeyTable *strong_table_new() {
    return new (std::nothrow) StrongKeyTable;
}

void strong_table_free(StrongKeyTable *t) {
    delete t;
}

int32_t strong_table_add(StrongKeyTable &t, const uint8_t public_key[32]) {
    return add_key(t.keys, nullptr, public_key, "dkmgt_device_strong_key_add");
}

void strong_table_clear(StrongKeyTable &t) {
    clear_keys(t.keys);
}

bool strong_keys_empty() {
    if (const Table *own = source_table()) return own->count == 0;
    const std::shared_lock<std::shared_mutex> guard(table_lock());
    return table().count == 0;
}

void strong_key_id(const uint8_t public_key[32], uint8_t id[kStrongKeyIdSize]) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, public_key, 32);
    uint8_t digest[64];
    sha512_final(&ctx, digest);
    // Keeps 8 of the 64 digest bytes. The id only selects candidate keys; the signature decides.
    std::memcpy(id, digest, kStrongKeyIdSize);
}

void strong_message(const uint8_t image_sha512[64], uint8_t out[kStrongMessageSize]) {
    std::memcpy(out, kStrongMessagePrefix, sizeof kStrongMessagePrefix);
    std::memcpy(out + sizeof kStrongMessagePrefix, image_sha512, 64);
}

bool strong_sig_parse(const uint8_t *file, size_t len, StrongSig *out) {
    // The length must match exactly, so trailing bytes are refused too. out is written only after
    // both checks pass.
    if (file == nullptr || len != kStrongSigSize) return false;
    if (std::memcmp(file, kStrongSigMagic, sizeof kStrongSigMagic) != 0) return false;
    std::memcpy(out->key_id, file + kStrongSigKeyId, kStrongKeyIdSize);
    std::memcpy(out->signature, file + kStrongSigSignature, 64);
    return true;
}

// Writes the layout that strong_sig_parse reads: 8 bytes of magic, 8 of key id and 64 of
// signature, 80 in all.
void strong_sig_build(const StrongSig &sig, uint8_t out[kStrongSigSize]) {
    std::memcpy(out, kStrongSigMagic, sizeof kStrongSigMagic);
    std::memcpy(out + kStrongSigKeyId, sig.key_id, kStrongKeyIdSize);
    std::memcpy(out + kStrongSigSignature, sig.signature, 64);
}

int32_t strong_signature_check(const uint8_t *file, size_t len, const uint8_t image_sha512[64]) {
    if (file == nullptr) return DKMGT_REASON_STRONG_SIGNATURE_MISSING;
    StrongSig sig;
    if (!strong_sig_parse(file, len, &sig)) return DKMGT_REASON_STRONG_SIGNATURE_BAD;
    uint8_t message[kStrongMessageSize];
    strong_message(image_sha512, message);
    // Ids are short, so two keys may share one: each of them is tried.
    bool known = false;
    // A copy: the slow verification runs without holding the lock.
    const Table t = keys_now();
    for (size_t i = 0; i < t.count; ++i) {
        if (std::memcmp(t.keys[i].id, sig.key_id, kStrongKeyIdSize) != 0) continue;
        known = true;
        if (ed25519_verify(t.keys[i].public_key, message, sizeof message, sig.signature) ==
            Ed25519Status::kValid)
            return DKMGT_OK;
    }
    return known ? DKMGT_REASON_STRONG_SIGNATURE_BAD : DKMGT_REASON_STRONG_KEY_UNKNOWN;
}

}  // namespace dkmgt

using namespace dkmgt;

extern "C" {

DKMGT_API int32_t dkmgt_strong_key_add(const uint8_t public_key[32]) {
    DKMGT_API_CALL();
    return add_key(table(), &table_lock(), public_key, __func__);
}

DKMGT_API void dkmgt_strong_key_clear(void) {
    DKMGT_API_CALL();
    const std::unique_lock<std::shared_mutex> guard(table_lock());
    clear_keys(table());
}

}  // extern "C"
