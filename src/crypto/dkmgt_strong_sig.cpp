// The ".sig" file, the strong message and the key id for hosts, and the
// judgement of a ".sig" against keys the caller passes by value.
#include <cstring>

#include "crypto/dkmgt_crypto_internal.h"
#include "crypto/dkmgt_strong_internal.h"
// Wraps the strong signature code in C entry points that check their arguments first, then parse,
// build or judge a ".sig" held in memory. The judging path fills the caller's result struct from
// the file's fields, then verifies against a caller-supplied array of keys, so neither the process
// table nor its lock is touched. Result structs carry their own size, and a call refuses one whose
// size field does not match, so the init functions come first.
#define DKMGT_UNIT "dkmgt_strong_sig.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_reason.h"
#include "dkmgt_trace.h"

namespace dkmgt {

// Works like strong_signature_check, but derives each key's id on the spot, since the caller
// passes bare public keys. If a key appears twice, the lower index is reported.
int32_t strong_signature_judge(const uint8_t *file, size_t len, const uint8_t image_sha512[64],
                               const uint8_t *keys, size_t key_num, int32_t *verified) {
    // Set before the first return, so a missing or malformed file also leaves -1 rather than a
    // stale index.
    if (verified) *verified = -1;
    if (file == nullptr) return DKMGT_REASON_STRONG_SIGNATURE_MISSING;
    StrongSig sig;
    if (!strong_sig_parse(file, len, &sig)) return DKMGT_REASON_STRONG_SIGNATURE_BAD;
    uint8_t message[kStrongMessageSize];
    strong_message(image_sha512, message);
    bool known = false;
    for (size_t i = 0; i < key_num; ++i) {
        const uint8_t *key = keys + 32 * i;
        uint8_t id[kStrongKeyIdSize];
        strong_key_id(key, id);
        if (std::memcmp(id, sig.key_id, kStrongKeyIdSize) != 0) continue;
        // An id match alone does not end the search, because different keys can share a short id.
        // It only decides which refusal is given if no key verifies.
        known = true;
        if (ed25519_verify(key, message, sizeof message, sig.signature) == Ed25519Status::kValid) {
            if (verified) *verified = int32_t(i);
            return DKMGT_OK;
        }
    }
    return known ? DKMGT_REASON_STRONG_SIGNATURE_BAD : DKMGT_REASON_STRONG_KEY_UNKNOWN;
}

namespace {

// Writes the high half of each byte first, so 0xA7 becomes "a7"; out needs 17 bytes with the
// terminator.
void key_id_hex(const uint8_t id[kStrongKeyIdSize], char out[2 * kStrongKeyIdSize + 1]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kStrongKeyIdSize; ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 15];
    }
    out[2 * kStrongKeyIdSize] = '\0';
}

// A length the parse takes: every one past 80 refuses alike, and none wraps in size_t.
size_t clamped(uint64_t len) {
    // With a 32-bit size_t, a plain cast would turn 4294967376 (2^32 + 80) into 80 and let it pass
    // the length test; here it becomes 81.
    return len > kStrongSigSize ? kStrongSigSize + 1 : size_t(len);
}

// Fills out from the len bytes at data; false when they are no ".sig".
bool read_sig(const uint8_t *data, uint64_t len, dkmgt_strong_sig *out) {
    // The size survives the wipe, so the same struct passes the size check of a later call.
    const uint32_t size = out->size;
    std::memset(out, 0, sizeof *out);
    out->size = size;
    // The full length as given, not the clamped one.
    out->length = len;
    StrongSig sig;
    if (data != nullptr && strong_sig_parse(data, clamped(len), &sig)) {
        std::memcpy(out->key_id, sig.key_id, sizeof out->key_id);
        std::memcpy(out->signature, sig.signature, sizeof out->signature);
        key_id_hex(out->key_id, out->key_id_hex);
        return true;
    }
    // At exactly 80 bytes the length is right, so only the magic can have failed. Null data with
    // length 0 counts as short.
    out->problem = len < kStrongSigSize   ? DKMGT_STRONG_SIG_SHORT
                   : len > kStrongSigSize ? DKMGT_STRONG_SIG_LONG
                                          : DKMGT_STRONG_SIG_BAD_MAGIC;
    return false;
}

}  // namespace

}  // namespace dkmgt

using namespace dkmgt;

extern "C" {

DKMGT_API void dkmgt_strong_sig_init(dkmgt_strong_sig *sig) {
    if (sig == nullptr) return;
    std::memset(sig, 0, sizeof *sig);
    sig->size = sizeof *sig;
}

DKMGT_API int32_t dkmgt_strong_sig_parse(const uint8_t *data, uint64_t len, dkmgt_strong_sig *sig) {
    DKMGT_API_CALL();
    if (sig == nullptr || sig->size != sizeof *sig || (data == nullptr && len > 0)) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    if (read_sig(data, len, sig)) return 0;
    // The struct is already filled here: its problem field tells which defect was found.
    reason_set(DKMGT_REASON_STRONG_SIGNATURE_BAD);
    return -1;
}

DKMGT_API int32_t dkmgt_strong_sig_build(const uint8_t key_id[DKMGT_STRONG_KEY_ID_SIZE],
                                         const uint8_t signature[64],
                                         uint8_t out[DKMGT_STRONG_SIG_SIZE]) {
    DKMGT_API_CALL();
    if (key_id == nullptr || signature == nullptr || out == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    // Both inputs are copied before out is written, so out may overlap them.
    StrongSig sig;
    std::memcpy(sig.key_id, key_id, sizeof sig.key_id);
    std::memcpy(sig.signature, signature, sizeof sig.signature);
    strong_sig_build(sig, out);
    return 0;
}

DKMGT_API int32_t dkmgt_strong_message(const uint8_t image_sha512[64],
                                       uint8_t out[DKMGT_STRONG_MESSAGE_SIZE]) {
    static_assert(kStrongMessageSize == DKMGT_STRONG_MESSAGE_SIZE);
    DKMGT_API_CALL();
    if (image_sha512 == nullptr || out == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    // The prefix is written before the hash is read, so out must not overlap image_sha512.
    strong_message(image_sha512, out);
    return 0;
}

DKMGT_API int32_t dkmgt_strong_key_id(const uint8_t public_key[32],
                                      uint8_t id[DKMGT_STRONG_KEY_ID_SIZE]) {
    static_assert(kStrongKeyIdSize == DKMGT_STRONG_KEY_ID_SIZE);
    DKMGT_API_CALL();
    if (public_key == nullptr || id == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    strong_key_id(public_key, id);
    return 0;
}

DKMGT_API void dkmgt_strong_judgement_init(dkmgt_strong_judgement *judgement) {
    if (judgement == nullptr) return;
    std::memset(judgement, 0, sizeof *judgement);
    judgement->size = sizeof *judgement;
    // 0 is a valid index, so -1 stands for no key.
    judgement->key_index = -1;
    dkmgt_strong_sig_init(&judgement->sig);
}

DKMGT_API int32_t dkmgt_strong_judge(const uint8_t *sig, uint64_t sig_len,
                                     const uint8_t image_sha512[64], const uint8_t *public_keys,
                                     uint32_t key_num, dkmgt_strong_judgement *out) {
    DKMGT_API_CALL();
    // A null sig is not an argument error: it is judged as a missing signature and returns 0.
    if (image_sha512 == nullptr || out == nullptr || out->size != sizeof *out ||
        (public_keys == nullptr && key_num > 0)) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    dkmgt_strong_judgement_init(out);
    // The result is ignored because the judgement below parses the bytes again; this call only
    // reports the fields, even for a refused file.
    if (sig != nullptr) read_sig(sig, sig_len, &out->sig);
    out->reason = strong_signature_judge(sig, clamped(sig_len), image_sha512, public_keys, key_num,
                                         &out->key_index);
    if (out->reason == DKMGT_OK) return 1;
    reason_set(out->reason);
    return 0;
}

}  // extern "C"
