// Differential: our Ed25519 verification against OpenSSL's on the same key,
// message and signature. Most inputs start from a signature OpenSSL made, so
// the mutations land next to valid ones.
//
// Input: a mode byte, then
//   0  signed: a 32-bit key seed, a mutation count (8 bits, mod 4), that many
//      (16-bit position in key || signature || message, 8-bit XOR mask), then
//      the message;
//   1  raw: key (32 bytes), signature (64 bytes), then the message;
//   2  malleable: a key seed, a multiple k (8 bits, 1 + mod 8): the signature
//      with S + kL, then the message;
//   3  non-canonical key: 8 bits choosing y as p + j (j < 19) or a neutral or
//      order-2 point with the sign bit set, the signature (64 bytes), then
//      the message.
// OpenSSL 3.0 takes keys whose y is not below p, or whose x is 0 with the
// sign bit set; RFC 8032 refuses them and so do we: such keys are checked
// apart, everything else must give OpenSSL's answer. Both field
// representations (radix 2^51 and 2^25.5) are checked, and must agree.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;

namespace {

// p = 2^255 - 19 and L, little-endian.
const uint8_t kP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// -1, 0, 1 as a < b, a == b, a > b (little-endian, 32 bytes).
int cmp_le(const uint8_t *a, const uint8_t *b) {
    for (int i = 31; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// a + b, false when it does not fit 32 bytes.
bool add_le(uint8_t *a, const uint8_t *b) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += unsigned(a[i]) + b[i];
        a[i] = uint8_t(carry);
        carry >>= 8;
    }
    return carry == 0;
}

// Whether a key is a non-canonical encoding by its bytes alone: y not below
// p, or x = 0 (y = 1 or y = p - 1) with the sign bit set.
bool non_canonical(const Bytes &key) {
    uint8_t y[32];
    std::memcpy(y, key.data(), 32);
    y[31] &= 0x7f;
    if (cmp_le(y, kP) >= 0) return true;
    if ((key[31] & 0x80) == 0) return false;
    uint8_t one[32] = {1}, p_minus_1[32];
    std::memcpy(p_minus_1, kP, 32);
    p_minus_1[0] -= 1;
    return cmp_le(y, one) == 0 || cmp_le(y, p_minus_1) == 0;
}

struct Signed {
    Bytes key;
    Bytes sig;
};

Signed openssl_sign(uint32_t seed, const Bytes &msg) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = uint8_t((seed >> (8 * (i % 4))) + 31 * i);
    EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, 32);
    FUZZ_CHECK(pkey != nullptr);
    Signed out{Bytes(32), Bytes(64)};
    size_t len = 32;
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(pkey, out.key.data(), &len) == 1);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    len = 64;
    FUZZ_CHECK(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1);
    FUZZ_CHECK(EVP_DigestSign(ctx, out.sig.data(), &len, msg.data(), msg.size()) == 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return out;
}

bool openssl_verify(const Bytes &key, const Bytes &msg, const Bytes &sig) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
    FUZZ_CHECK(pkey != nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    FUZZ_CHECK(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1);
    const bool ok = EVP_DigestVerify(ctx, sig.data(), 64, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

struct Mutation {
    uint16_t pos;  // in key || signature || message
    uint8_t mask;
};

void mutate(const std::vector<Mutation> &mutations, Signed *s, Bytes *msg) {
    for (const Mutation &m : mutations) {
        const size_t pos = m.pos % (96 + msg->size());
        if (pos < 32) {
            s->key[pos] ^= m.mask;
        } else if (pos < 96) {
            s->sig[pos - 32] ^= m.mask;
        } else {
            (*msg)[pos - 96] ^= m.mask;
        }
    }
}

// y = p + j (j < 19), y = 1 or y = p - 1, with the sign bit as choice's top bit.
Bytes odd_key(uint8_t choice) {
    const int j = choice % 21;
    Bytes key(kP, kP + 32);
    if (j < 19) {
        key[0] = uint8_t(key[0] + j);  // 0xed + j stays below 0x100
    } else if (j == 19) {
        key.assign(32, 0);
        key[0] = 1;
    } else {
        key[0] = 0xec;
    }
    key[31] |= choice & 0x80;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const uint8_t mode = in.u8() % 4;
    Signed s;
    Bytes msg;
    if (mode == 0) {
        const uint32_t seed = in.u32();
        std::vector<Mutation> mutations(in.u8() % 4);
        for (Mutation &m : mutations) {
            m.pos = in.u16();
            m.mask = in.u8();
        }
        msg = in.rest();
        s = openssl_sign(seed, msg);
        mutate(mutations, &s, &msg);
    } else if (mode == 2) {
        const uint32_t seed = in.u32();
        const int k = 1 + in.u8() % 8;
        msg = in.rest();
        s = openssl_sign(seed, msg);
        uint8_t k_l[32] = {};
        for (int i = 0; i < k; ++i) FUZZ_CHECK(add_le(k_l, kL));
        if (!add_le(s.sig.data() + 32, k_l)) return 0;  // past 2^256: no such S
    } else if (mode == 1) {
        s.key = in.bytes(32);
        s.key.resize(32);
        s.sig = in.bytes(64);
        s.sig.resize(64);
        msg = in.rest();
    } else {
        s.key = odd_key(in.u8());
        s.sig = in.bytes(64);
        s.sig.resize(64);
        msg = in.rest();
    }

    const dkmgt::Ed25519Status ours =
        dkmgt::ed25519_verify(s.key.data(), msg.data(), msg.size(), s.sig.data());
    FUZZ_CHECK(dkmgt_ed25519_verify(s.key.data(), msg.data(), msg.size(), s.sig.data()) ==
               (ours == dkmgt::Ed25519Status::kValid ? 1 : 0));
    for (dkmgt::Ed25519Field field : {dkmgt::Ed25519Field::kRadix51, dkmgt::Ed25519Field::kRadix25})
        FUZZ_CHECK(dkmgt::ed25519_verify_with(field, s.key.data(), msg.data(), msg.size(),
                                              s.sig.data()) == ours);
    if (non_canonical(s.key)) {
        FUZZ_CHECK(ours == dkmgt::Ed25519Status::kKeyNotAPoint ||
                   ours == dkmgt::Ed25519Status::kSNotCanonical);
        return 0;
    }
    const bool theirs = openssl_verify(s.key, msg, s.sig);
    FUZZ_CHECK((ours == dkmgt::Ed25519Status::kValid) == theirs);
    if (mode == 2) FUZZ_CHECK(ours == dkmgt::Ed25519Status::kSNotCanonical);
    return 0;
}
