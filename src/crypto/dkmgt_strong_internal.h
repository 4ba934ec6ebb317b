// The strong signature of upgrade images: the detached ".sig" file format and
// the process-wide table of Ed25519 keys a device requires it from. The
// upgrade transaction and the verdict call read the table through these; the
// tool builds and reads ".sig" files with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dkmgt.h"

namespace dkmgt {

constexpr size_t kStrongKeyMax = 8;  // keys in the table

// ".sig": magic, key id, Ed25519 signature of the strong message.
constexpr size_t kStrongSigSize = 80;
static_assert(kStrongSigSize == DKMGT_STRONG_SIG_SIZE);
constexpr size_t kStrongSigKeyId = 8;
constexpr size_t kStrongSigSignature = 16;
constexpr uint8_t kStrongSigMagic[8] = {'D', 'K', 'M', 'G', 'T', 'S', 'G', '1'};
constexpr size_t kStrongKeyIdSize = 8;

// The strong message M: this prefix, then the SHA-512 of the whole image file.
constexpr uint8_t kStrongMessagePrefix[22] = {'d', 'k', 'm', 'g', 't', ' ', 'u', 'p',
                                              'g', 'r', 'a', 'd', 'e', ' ', 'i', 'm',
                                              'a', 'g', 'e', ' ', 'v', '1'};
constexpr size_t kStrongMessageSize = sizeof kStrongMessagePrefix + 64;

// True while no strong key is installed: the strong signature is then not
// required. Both this and strong_signature_check read the table of this
// thread's key source (KeySourceScope) when it names one.
bool strong_keys_empty();

// A strong key table of its own (a device handle's), empty at first, changed
// by the rules of dkmgt_strong_key_add and _clear. Not locked: its owner
// serialises its use.
struct StrongKeyTable;
StrongKeyTable *strong_table_new();
void strong_table_free(StrongKeyTable *t);
int32_t strong_table_add(StrongKeyTable &t, const uint8_t public_key[32]);
void strong_table_clear(StrongKeyTable &t);

// The first 8 bytes of SHA-512 of the 32-byte public key.
void strong_key_id(const uint8_t public_key[32], uint8_t id[kStrongKeyIdSize]);

// M for an image whose SHA-512 is image_sha512.
void strong_message(const uint8_t image_sha512[64], uint8_t out[kStrongMessageSize]);

// The fields of a ".sig" file; false when its length or magic is wrong.
struct StrongSig {
    uint8_t key_id[kStrongKeyIdSize];
    uint8_t signature[64];
};
bool strong_sig_parse(const uint8_t *file, size_t len, StrongSig *out);
// The 80 bytes of a ".sig" file.
void strong_sig_build(const StrongSig &sig, uint8_t out[kStrongSigSize]);

// Judges a ".sig" file's bytes (file null: there is none) against the image's
// SHA-512 and the key table. Gives DKMGT_OK when a key of the table with the
// file's key id verifies its signature, else DKMGT_REASON_STRONG_SIGNATURE_MISSING
// (no file), DKMGT_REASON_STRONG_SIGNATURE_BAD (wrong length or magic, or the
// signature does not verify) or DKMGT_REASON_STRONG_KEY_UNKNOWN (no key of the
// table has that id). Sets no reason and prints nothing: the caller does.
int32_t strong_signature_check(const uint8_t *file, size_t len, const uint8_t image_sha512[64]);

// As strong_signature_check, against key_num public keys of 32 bytes each at
// keys instead of the table. *verified (may be null) gets the index of the
// key that verified the signature, -1 when none did.
int32_t strong_signature_judge(const uint8_t *file, size_t len, const uint8_t image_sha512[64],
                               const uint8_t *keys, size_t key_num, int32_t *verified);

}  // namespace dkmgt
