// Declarations the crypto units share with each other, with the vendor key
// table and with the project's tests. Hosts never see them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dkmgt.h"

namespace dkmgt {

// Overwrites n bytes in a way the compiler may not drop.
void secure_wipe(void *p, size_t n);

// ---- SHA-1 and SHA-512 (dkmgt_sha.cpp) ----
void sha1_digest(const void *data, size_t len, uint8_t out[20]);
void sha512_init(sha512_ctx *ctx);
void sha512_update(sha512_ctx *ctx, const void *data, size_t len);
void sha512_final(sha512_ctx *ctx, uint8_t out[64]);

// ---- Big numbers (dkmgt_bignum.cpp) ----
// The library's own calls use these; the exported RSA_* are thin wrappers
// with the same results.
void bn_free(RSA_bignum bn);
RSA_bignum bn_from_long(uint64_t value);
RSA_bignum bn_from_bytes(const uint8_t *data, int32_t nbytes);
RSA_bignum bn_modpow(RSA_bignum base, RSA_bignum exponent, RSA_bignum modulus);
int32_t bn_bitcount(RSA_bignum bn);
int32_t bn_byte(RSA_bignum bn, int32_t i);
// Limbs in use once leading zero limbs are left out (0 for zero).
uint32_t bn_significant_limbs(RSA_bignum bn);

// Division with remainder. remainder and quotient (either may be null) are
// overwritten, limbs 1 .. their length, with p mod divisor and p div divisor.
// False, nothing written, when the divisor is zero, when a result does not
// fit in the limbs given, or when working storage cannot be had.
bool bn_divmod(RSA_bignum p, RSA_bignum divisor, RSA_bignum remainder, RSA_bignum quotient);
// -1, 0 or 1 as a is below, equal to or above b.
int32_t bn_cmp(RSA_bignum a, RSA_bignum b);

// ---- RSA signature verification (dkmgt_rsa.cpp) ----

// Why a verification gave 0, or that it gave 1. Only kEncodingMismatch says
// "the signature is wrong"; every other failure means the check could not run
// on what it was given.
enum class VerifyStatus {
    kValid,
    kKeyTextAbsent,             // null key text
    kKeyTextTooLong,            // more than 256 characters
    kKeyTextEmpty,              // nothing after the optional "+ " prefix
    kBadBase64,                 // a character outside the alphabet, or a misplaced "="
    kNoKeyBytes,                // fewer than four characters: nothing decoded
    kBlobTooShort,              // the 20-byte blob header is not all there
    kWrongMagic,                // bytes 8 .. 11 are not "RSA1"
    kBitLengthTooSmall,         // below 8: no modulus byte
    kModulusOutsideBlob,        // the modulus would reach past the decoded bytes
    kModulusZero,               // the modulus bytes are all zero
    kModulusTooShort,           // under 38 bytes: the encoding cannot fit
    kSignatureAbsent,           // null signature
    kSignatureTooLong,          // more than 256 bytes
    kSignatureTooManyLimbs,     // the signature's value has more limbs than the modulus
    kSignatureNotBelowModulus,  // the signature's value is at or above the modulus
    kDataAbsent,                // null data, or a negative length
    kOutOfMemory,               // working storage could not be had
    kEncodingMismatch,          // the signature does not verify
};

// A short English name of a status, for trace lines and test messages.
const char *verify_status_name(VerifyStatus status);

// The verifier itself; rsaVerifySignByBase64EncodePublicKeyBlob answers 1
// exactly when this gives kValid.
VerifyStatus rsa_verify(const char *key, uint64_t key_len, const uint8_t *data, int32_t data_len,
                        const uint8_t *sig, uint64_t sig_len);

// The reason code of a status (DKMGT_OK for kValid).
int32_t verify_status_reason(VerifyStatus status);

// What the vendor key table judges a usable key text by.
struct RsaKeyInfo {
    uint32_t exponent;
    int32_t modulus_bits;  // significant bits
};

// The verifier's decoding and key checks alone: kValid when the key text
// could be used to verify, else the reason the verifier would refuse it.
// With kValid, info (if not null) is filled.
VerifyStatus rsa_key_text_check(const char *key, uint64_t key_len, RsaKeyInfo *info = nullptr);
inline bool rsa_key_text_usable(const char *key, uint64_t key_len) {
    return rsa_key_text_check(key, key_len) == VerifyStatus::kValid;
}

// ---- Ed25519 verification (dkmgt_ed25519.cpp) ----

// Why a verification gave 0, or that it gave 1.
enum class Ed25519Status {
    kValid,
    kArgumentAbsent,  // null key or signature, or null message with a length
    kSNotCanonical,   // S is not below the group order L
    kKeyNotAPoint,    // the key is not the canonical encoding of a curve point
    kMismatch,        // [S]B - [k]A does not encode to R
};

// RFC 8032 section 5.1.7, pure Ed25519, cofactorless: [S]B - [k]A is encoded
// and compared with R, so an R that is not a canonical point encoding fails.
Ed25519Status ed25519_verify(const uint8_t public_key[32], const uint8_t *msg, uint64_t msg_len,
                             const uint8_t sig[64]);
// The reason code of a status (DKMGT_OK for kValid).
int32_t ed25519_status_reason(Ed25519Status status);

enum class Ed25519KeyStatus {
    kUsable,
    kNotAPoint,   // not the canonical encoding of a curve point
    kSmallOrder,  // a point of order 1, 2, 4 or 8: any signature of it is forgeable
};
Ed25519KeyStatus ed25519_key_check(const uint8_t public_key[32]);

// The field the curve arithmetic runs in: radix 2^51 needs 128-bit products
// and is what hosts with them use; radix 2^25.5 (64-bit products) is compiled
// on every host and used where the other is not. The two calls above run on
// kEd25519HostField.
enum class Ed25519Field { kRadix51, kRadix25 };
#if defined(__SIZEOF_INT128__)
constexpr Ed25519Field kEd25519HostField = Ed25519Field::kRadix51;
constexpr bool kEd25519HasRadix51 = true;
#else
constexpr Ed25519Field kEd25519HostField = Ed25519Field::kRadix25;
constexpr bool kEd25519HasRadix51 = false;
#endif
// The same calls on the field given, so tests and benchmarks can run both
// where both compile; kRadix51 means kRadix25 where it is not compiled.
Ed25519Status ed25519_verify_with(Ed25519Field field, const uint8_t public_key[32],
                                  const uint8_t *msg, uint64_t msg_len, const uint8_t sig[64]);
Ed25519KeyStatus ed25519_key_check_with(Ed25519Field field, const uint8_t public_key[32]);

}  // namespace dkmgt
