// RSASSA-PKCS1-v1_5 verification with SHA-1 against a Base64 public-key blob
// (type, version, reserved, algorithm, "RSA1", bit length, exponent, modulus
// least significant byte first, all little-endian).
#include <cstring>
#include <memory>

#include "dkmgt_bytes.h"
#include "dkmgt_catalog.h"
#include "dkmgt_crypto_internal.h"
#include "dkmgt_reason.h"

namespace dkmgt {
namespace {

// A Base64 group of 4 characters gives at most 3 bytes, so 256 characters give at most 64 * 3 =
// 192 bytes. Blob::bytes has exactly that size, which is why decode_key_text appends without a
// bounds test of its own; raising one limit means raising the other.
constexpr uint64_t kMaxKeyText = 256;
constexpr size_t kMaxBlob = kMaxKeyText / 4 * 3;
constexpr uint64_t kMaxSignature = 256;
constexpr size_t kBlobHeader = 20;
// Counted out: 2 leading bytes, the 16 bytes of kDigestInfo and 20 bytes of SHA-1 make 38.
// rsa_verify relies on this minimum, since its fixed byte positions 0 to 35 must stay clear of the
// two leading bytes.
constexpr size_t kMinModulusBytes = 38;  // 00 01, no 0xFF at all, 00, prefix, hash

// The separator before the SHA-1 DigestInfo prefix of PKCS #1, and the prefix.
constexpr uint8_t kDigestInfo[16] = {0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b,
                                     0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Lets unique_ptr own numbers from the bignum routines, so each early return in parse_blob and
// rsa_verify frees what was made so far.
struct NumberFree {
    void operator()(uint16_t *bn) const { bn_free(bn); }
};
using Number = std::unique_ptr<uint16_t, NumberFree>;

// Decoded key text, wiped when it goes.
struct Blob {
    // Not set on construction: only the first len bytes mean anything.
    uint8_t bytes[kMaxBlob];
    size_t len = 0;
    // Wipes the whole array and not just len bytes, so a decode that stopped halfway is covered on
    // each return path too.
    ~Blob() { secure_wipe(bytes, sizeof bytes); }
};

struct PublicKey {
    Number modulus;
    Number exponent;
};

// Value of a Base64 character of the standard alphabet, or -1.
int base64_value(char ch) {
    // Bytes from 0x80 up compare as values above 'z' and end at -1. '=' and NUL give -1 as well;
    // the decoder tells '=' apart by looking at the character itself.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Groups are counted on the length passed in, "+ " prefix included; every
// character is checked before the next is read, so reading stops at the
// terminating NUL at the latest.
VerifyStatus decode_key_text(const char *key, uint64_t key_len, Blob *blob) {
    if (key == nullptr) return VerifyStatus::kKeyTextAbsent;
    // This bound is what keeps the group loop inside blob->bytes.
    if (key_len > kMaxKeyText) return VerifyStatus::kKeyTextTooLong;
    const char *p = key;
    // p[1] is read only after p[0] proved to be '+', so an empty string is not read past its NUL.
    // A key whose Base64 merely begins with '+' keeps that character, because the prefix needs the
    // space too.
    if (p[0] == '+' && p[1] == ' ') p += 2;
    if (*p == '\0') return VerifyStatus::kKeyTextEmpty;

    blob->len = 0;
    // The division drops the two prefix characters when the text itself is a multiple of 4: "+ "
    // and 8 characters give key_len 10, hence 2 groups. A remainder of fewer than 4 characters is
    // not decoded.
    for (uint64_t group = 0; group < key_len / 4; ++group, p += 4) {
        const int x0 = base64_value(p[0]);
        if (x0 < 0) return VerifyStatus::kBadBase64;
        const int x1 = base64_value(p[1]);
        if (x1 < 0) return VerifyStatus::kBadBase64;
        const int x2 = base64_value(p[2]);
        if (x2 < 0 && p[2] != '=') return VerifyStatus::kBadBase64;
        const int x3 = base64_value(p[3]);
        if (x3 < 0 && p[3] != '=') return VerifyStatus::kBadBase64;

        // Example "TWFu": the values 19, 22, 5, 46 give 19 << 2 | 22 >> 4 = 0x4d, then 0x61 and
        // 0x6e. The casts cut off the high bits that already went into the byte before.
        blob->bytes[blob->len++] = uint8_t((x0 << 2) | (x1 >> 4));
        // Must come before x2 is used, since x2 is -1 for '='; the same goes for x3 below.
        if (p[2] == '=') continue;
        blob->bytes[blob->len++] = uint8_t((x1 << 4) | (x2 >> 2));
        if (p[3] == '=') continue;
        blob->bytes[blob->len++] = uint8_t((x2 << 6) | x3);
    }
    // Reached with no bytes when key_len is below 4, as the loop then runs no group.
    return blob->len == 0 ? VerifyStatus::kNoKeyBytes : VerifyStatus::kValid;
}

VerifyStatus parse_blob(const Blob &blob, PublicKey *key) {
    // Makes the fixed reads at offsets 8, 12 and 16 below fall inside the decoded bytes.
    if (blob.len < kBlobHeader) return VerifyStatus::kBlobTooShort;
    if (std::memcmp(blob.bytes + 8, "RSA1", 4) != 0) return VerifyStatus::kWrongMagic;
    // The header counts bits; the division rounds down, so 1031 bits are taken as 128 bytes.
    const uint32_t modulus_len = load_le32(blob.bytes + 12) / 8;
    if (modulus_len == 0) return VerifyStatus::kBitLengthTooSmall;
    // Also bounds the copy into msb_first: a modulus inside the blob has at most 192 - 20 = 172
    // bytes.
    if (!range_inside(kBlobHeader, modulus_len, blob.len)) return VerifyStatus::kModulusOutsideBlob;

    uint8_t msb_first[kMaxBlob];
    // bn_from_bytes gets the most significant byte first, so the order is turned round: with a
    // 3-byte modulus, blob bytes 22, 21, 20 become 0, 1, 2.
    for (uint32_t i = 0; i < modulus_len; ++i)
        msb_first[i] = blob.bytes[kBlobHeader + modulus_len - 1 - i];
    key->modulus.reset(bn_from_bytes(msb_first, int32_t(modulus_len)));
    secure_wipe(msb_first, sizeof msb_first);
    key->exponent.reset(bn_from_long(load_le32(blob.bytes + 16)));

    // Measured on the number itself, because the header's bit length may count high bytes that are
    // zero.
    const int32_t bits = bn_bitcount(key->modulus.get());
    if (bits == 0) return VerifyStatus::kModulusZero;
    // Rounds up to whole bytes: 297 bits need 38 bytes and pass, 296 bits need 37 and are refused.
    if (size_t(bits + 7) / 8 < kMinModulusBytes) return VerifyStatus::kModulusTooShort;
    return VerifyStatus::kValid;
}

}  // namespace

const char *verify_status_name(VerifyStatus status) {
    switch (status) {
        case VerifyStatus::kValid:
            return DKMGT_MSG_RSA_VALID;
        case VerifyStatus::kKeyTextAbsent:
            return DKMGT_MSG_RSA_KEY_TEXT_ABSENT;
        case VerifyStatus::kKeyTextTooLong:
            return DKMGT_MSG_RSA_KEY_TEXT_LONGER_THAN_256_CHARACTERS;
        case VerifyStatus::kKeyTextEmpty:
            return DKMGT_MSG_RSA_KEY_TEXT_EMPTY;
        case VerifyStatus::kBadBase64:
            return DKMGT_MSG_RSA_KEY_TEXT_IS_NOT_BASE64;
        case VerifyStatus::kNoKeyBytes:
            return DKMGT_MSG_RSA_KEY_TEXT_DECODES_TO_NOTHING;
        case VerifyStatus::kBlobTooShort:
            return DKMGT_MSG_RSA_KEY_BLOB_SHORTER_THAN_ITS_HEADER;
        case VerifyStatus::kWrongMagic:
            return DKMGT_MSG_RSA_KEY_BLOB_MAGIC_IS_NOT_RSA1;
        case VerifyStatus::kBitLengthTooSmall:
            return DKMGT_MSG_RSA_KEY_BIT_LENGTH_BELOW_8;
        case VerifyStatus::kModulusOutsideBlob:
            return DKMGT_MSG_RSA_MODULUS_REACHES_PAST_THE_KEY_BLOB;
        case VerifyStatus::kModulusZero:
            return DKMGT_MSG_RSA_MODULUS_IS_ZERO;
        case VerifyStatus::kModulusTooShort:
            return DKMGT_MSG_RSA_MODULUS_TOO_SHORT_FOR_THE_ENCODING;
        case VerifyStatus::kSignatureAbsent:
            return DKMGT_MSG_RSA_SIGNATURE_ABSENT;
        case VerifyStatus::kSignatureTooLong:
            return DKMGT_MSG_RSA_SIGNATURE_LONGER_THAN_256_BYTES;
        case VerifyStatus::kSignatureTooManyLimbs:
            return DKMGT_MSG_RSA_SIGNATURE_VALUE_LONGER_THAN_THE_MODULUS;
        case VerifyStatus::kSignatureNotBelowModulus:
            return DKMGT_MSG_RSA_SIGNATURE_VALUE_NOT_BELOW_THE_MODULUS;
        case VerifyStatus::kDataAbsent:
            return DKMGT_MSG_RSA_DATA_ABSENT;
        case VerifyStatus::kOutOfMemory:
            return DKMGT_MSG_RSA_NO_WORKING_STORAGE;
        case VerifyStatus::kEncodingMismatch:
            return DKMGT_MSG_RSA_SIGNATURE_DOES_NOT_MATCH;
    }
    return DKMGT_MSG_RSA_UNKNOWN;
}

// Folds the detailed statuses into the fewer public reason codes. A value that no case handles
// ends at the mismatch reason, so it can't come out as DKMGT_OK.
int32_t verify_status_reason(VerifyStatus status) {
    switch (status) {
        case VerifyStatus::kValid:
            return DKMGT_OK;
        case VerifyStatus::kKeyTextAbsent:
        case VerifyStatus::kKeyTextTooLong:
        case VerifyStatus::kKeyTextEmpty:
        case VerifyStatus::kBadBase64:
        case VerifyStatus::kNoKeyBytes:
        case VerifyStatus::kBlobTooShort:
        case VerifyStatus::kWrongMagic:
        case VerifyStatus::kBitLengthTooSmall:
        case VerifyStatus::kModulusOutsideBlob:
        case VerifyStatus::kModulusZero:
        case VerifyStatus::kModulusTooShort:
            return DKMGT_REASON_KEY_TEXT_UNUSABLE;
        case VerifyStatus::kSignatureAbsent:
        case VerifyStatus::kSignatureTooLong:
        case VerifyStatus::kDataAbsent:
            return DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE;
        case VerifyStatus::kSignatureTooManyLimbs:
        case VerifyStatus::kSignatureNotBelowModulus:
            return DKMGT_REASON_SIGNATURE_NOT_BELOW_MODULUS;
        case VerifyStatus::kOutOfMemory:
            return DKMGT_REASON_NO_MEMORY;
        case VerifyStatus::kEncodingMismatch:
            break;
    }
    return DKMGT_REASON_SIGNATURE_MISMATCH;
}

// Runs the same decoding and parsing as rsa_verify but needs no signature. info may be null, and
// it is written only when the key is usable.
VerifyStatus rsa_key_text_check(const char *key, uint64_t key_len, RsaKeyInfo *info) {
    Blob blob;
    VerifyStatus status = decode_key_text(key, key_len, &blob);
    if (status != VerifyStatus::kValid) return status;
    PublicKey public_key;
    status = parse_blob(blob, &public_key);
    if (status == VerifyStatus::kValid && info != nullptr) {
        info->exponent = load_le32(blob.bytes + 16);
        info->modulus_bits = bn_bitcount(public_key.modulus.get());
    }
    return status;
}

// The order of the checks decides which status is reported when several inputs are bad: the key
// text first, then signature and data, then the key blob. Only after that is the signature raised
// to the exponent and the result compared with the expected encoding.
VerifyStatus rsa_verify(const char *key, uint64_t key_len, const uint8_t *data, int32_t data_len,
                        const uint8_t *sig, uint64_t sig_len) {
    Blob blob;
    VerifyStatus status = decode_key_text(key, key_len, &blob);
    if (status != VerifyStatus::kValid) return status;
    if (sig == nullptr) return VerifyStatus::kSignatureAbsent;
    // msb_first below holds kMaxSignature bytes, so this must precede the copy.
    if (sig_len > kMaxSignature) return VerifyStatus::kSignatureTooLong;
    if (data == nullptr || data_len < 0) return VerifyStatus::kDataAbsent;

    PublicKey public_key;
    status = parse_blob(blob, &public_key);
    if (status != VerifyStatus::kValid) return status;
    const RSA_bignum modulus = public_key.modulus.get();

    uint8_t msb_first[kMaxSignature] = {};
    // The signature arrives least significant byte first, like the modulus in the blob, and is
    // reversed in the same way.
    for (uint64_t i = 0; i < sig_len; ++i) msb_first[i] = sig[sig_len - 1 - i];
    Number s(bn_from_bytes(msb_first, int32_t(sig_len)));
    secure_wipe(msb_first, sizeof msb_first);
    // Compares the sizes of the values and not sig_len.
    if (bn_significant_limbs(s.get()) > bn_significant_limbs(modulus))
        return VerifyStatus::kSignatureTooManyLimbs;
    // RSAVP1 takes only representatives below the modulus: s + n would
    // otherwise verify as s.
    if (bn_cmp(s.get(), modulus) >= 0) return VerifyStatus::kSignatureNotBelowModulus;

    // A null result is reported as lack of memory and must be caught before bn_byte reads from it.
    Number m(bn_modpow(s.get(), public_key.exponent.get(), modulus));
    s.reset();
    if (m == nullptr) return VerifyStatus::kOutOfMemory;

    // Every byte is compared; a mismatch only marks the result.
    const int32_t k = (bn_bitcount(modulus) + 7) / 8;
    // bn_byte counts from the least significant byte. For a 128-byte modulus, byte 127 must be 00,
    // 126 must be 01, 125 to 36 must be ff, 35 to 20 the DigestInfo with its separator, and 19 to
    // 0 the hash.
    const RSA_bignum mv = m.get();
    unsigned diff = 0;
    diff |= unsigned(bn_byte(mv, k - 1)) ^ 0x00u;
    diff |= unsigned(bn_byte(mv, k - 2)) ^ 0x01u;
    // Runs zero times at the minimum of k = 38, where i starts at 35.
    for (int32_t i = k - 3; i >= 36; --i) diff |= unsigned(bn_byte(mv, i)) ^ 0xffu;
    for (int32_t j = 0; j < 16; ++j) diff |= unsigned(bn_byte(mv, 35 - j)) ^ kDigestInfo[j];
    uint8_t hash[20];
    sha1_digest(data, size_t(data_len), hash);
    for (int32_t j = 0; j < 20; ++j) diff |= unsigned(bn_byte(mv, 19 - j)) ^ hash[j];
    secure_wipe(hash, sizeof hash);
    return diff == 0 ? VerifyStatus::kValid : VerifyStatus::kEncodingMismatch;
}

}  // namespace dkmgt

extern "C" {

// Returns 1 for a valid signature and 0 for everything else. The reason is set only on failure;
// the value 1 is not a reason code.
DKMGT_API int32_t rsaVerifySignByBase64EncodePublicKeyBlob(const char *key, uint64_t key_len,
                                                           const uint8_t *data, int32_t data_len,
                                                           const uint8_t *sig, uint64_t sig_len) {
    DKMGT_API_CALL();
    const dkmgt::VerifyStatus status =
        dkmgt::rsa_verify(key, key_len, data, data_len, sig, sig_len);
    if (status == dkmgt::VerifyStatus::kValid) return 1;
    dkmgt::reason_set(dkmgt::verify_status_reason(status));
    return 0;
}

}  // extern "C"
