// Differential: the big-number operations against OpenSSL's BIGNUM on the
// same fuzzed numbers. Each of our results is read straight from its limbs.
//
// Input: four byte counts (8 bits each: a, b, modulus, exponent), then the
// numbers' bytes, most significant first, in that order.
#include <openssl/bn.h>

#include <algorithm>
#include <memory>

#include "dkmgt.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;

namespace {

struct BnFree {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct OursFree {
    void operator()(uint16_t *p) const { RSA_freebn(p); }
};
using Ours = std::unique_ptr<uint16_t, OursFree>;

BN_CTX *ctx() {
    static BN_CTX *c = BN_CTX_new();
    return c;
}

Bn bn_of_bytes(const Bytes &b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The value of one of our numbers, from its length word and limbs.
Bn value_of(const uint16_t *n) {
    Bytes be;
    for (uint32_t i = n[0]; i >= 1; --i) {
        be.push_back(static_cast<uint8_t>(n[i] >> 8));
        be.push_back(static_cast<uint8_t>(n[i]));
    }
    return bn_of_bytes(be);
}

bool equal(const uint16_t *ours, const BIGNUM *want) {
    return BN_cmp(value_of(ours).get(), want) == 0;
}

// Trimmed: no leading zero limb. (Zero is one zero limb, except that a
// product of two empty numbers keeps their 0 limbs, as the algorithm gives.)
bool trimmed(const uint16_t *n) {
    return n[0] <= 1 || n[n[0]] != 0;
}

uint32_t limbs_of(const Bytes &b) {
    size_t first = 0;
    while (first < b.size() && b[first] == 0) ++first;
    const size_t significant = b.size() - first;
    return static_cast<uint32_t>(std::max<size_t>((significant + 1) / 2, 1));
}

// Our number of those bytes (a real pointer also for no bytes).
uint16_t *from_bytes(const Bytes &b) {
    static const uint8_t kNone = 0;
    return RSA_bignum_from_bytes(b.empty() ? &kNone : b.data(), static_cast<int32_t>(b.size()));
}

void check_conversions(const Bytes &bytes, const uint16_t *n, const BIGNUM *want) {
    FUZZ_CHECK(equal(n, want));
    FUZZ_CHECK(n[0] == (bytes.empty() ? 0 : limbs_of(bytes)));
    if (!bytes.empty()) FUZZ_CHECK(trimmed(n));
    FUZZ_CHECK(RSA_bignum_bitcount(const_cast<uint16_t *>(n)) == BN_num_bits(want));
    Bytes be(static_cast<size_t>(2 * n[0]) + 4);
    BN_bn2binpad(want, be.data(), static_cast<int>(be.size()));
    for (int32_t i = 0; i < 2 * n[0] + 4; ++i) {
        FUZZ_CHECK(RSA_bignum_byte(const_cast<uint16_t *>(n), i) == be[be.size() - 1 - i]);
    }
    Bytes out(2 * n[0] + 1, 0xEE);
    FUZZ_CHECK(RSA_bignum_to_bytes(const_cast<uint16_t *>(n), out.data(), 2 * n[0]) == 0);
    FUZZ_CHECK(std::equal(out.begin(), out.end() - 1, be.begin() + 4) && out.back() == 0xEE);
    if (n[0] > 0)
        FUZZ_CHECK(RSA_bignum_to_bytes(const_cast<uint16_t *>(n), out.data(), 2 * n[0] - 1) == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const size_t la = in.u8(), lb = in.u8(), lm = in.u8() % 161, le = in.u8() % 25;
    const Bytes a = in.bytes(la), b = in.bytes(lb), m = in.bytes(lm), e = in.bytes(le);

    Ours A(from_bytes(a)), B(from_bytes(b)), M(from_bytes(m)), E(from_bytes(e));
    const Bn a_ = bn_of_bytes(a), b_ = bn_of_bytes(b), m_ = bn_of_bytes(m), e_ = bn_of_bytes(e);
    check_conversions(a, A.get(), a_.get());
    check_conversions(m, M.get(), m_.get());

    const int cmp = BN_cmp(a_.get(), b_.get());
    FUZZ_CHECK(RSA_bignum_cmp(A.get(), B.get()) == cmp);

    // a x b + modulus, and a x b alone.
    Bn want(BN_new());
    BN_mul(want.get(), a_.get(), b_.get(), ctx());
    Ours product(RSA_bigmuladd(A.get(), B.get(), nullptr));
    FUZZ_CHECK(product != nullptr && equal(product.get(), want.get()));
    BN_add(want.get(), want.get(), m_.get());
    Ours sum(RSA_bigmuladd(A.get(), B.get(), M.get()));
    FUZZ_CHECK(sum != nullptr && equal(sum.get(), want.get()));

    const bool zero_modulus = BN_is_zero(m_.get());
    Ours rem(RSA_bigmod(A.get(), M.get()));
    Ours mul(RSA_modmul(A.get(), B.get(), M.get()));
    Ours pow(RSA_modpow(A.get(), E.get(), M.get()));
    if (zero_modulus || m.empty()) {
        FUZZ_CHECK(rem == nullptr && mul == nullptr && pow == nullptr);
        return 0;
    }
    FUZZ_CHECK(rem != nullptr && mul != nullptr);
    BN_mod(want.get(), a_.get(), m_.get(), ctx());
    FUZZ_CHECK(equal(rem.get(), want.get()) && rem.get()[0] == M.get()[0]);
    BN_mod_mul(want.get(), a_.get(), b_.get(), m_.get(), ctx());
    FUZZ_CHECK(equal(mul.get(), want.get()) && trimmed(mul.get()));
    if (A.get()[0] > M.get()[0]) {
        FUZZ_CHECK(pow == nullptr);
    } else {
        FUZZ_CHECK(pow != nullptr);
        BN_mod_exp(want.get(), a_.get(), e_.get(), m_.get(), ctx());
        FUZZ_CHECK(equal(pow.get(), want.get()) && trimmed(pow.get()));
    }

    // The inverse exists exactly when a and the modulus share no factor.
    if (!BN_is_one(m_.get()) && !BN_is_zero(a_.get())) {
        Ours inv(RSA_modinv(A.get(), M.get()));
        Bn gcd(BN_new());
        BN_gcd(gcd.get(), a_.get(), m_.get(), ctx());
        if (BN_is_one(gcd.get())) {
            FUZZ_CHECK(inv != nullptr);
            FUZZ_CHECK(BN_mod_inverse(want.get(), a_.get(), m_.get(), ctx()) != nullptr);
            FUZZ_CHECK(equal(inv.get(), want.get()));
        } else {
            FUZZ_CHECK(inv == nullptr);
        }
    }
    return 0;
}
