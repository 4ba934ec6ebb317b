/*
 * Checks the RSA_ number functions and bn_divmod against values worked out by hand and against
 * OpenSSL's BN. A number is an array of 16-bit words: word 0 holds the limb count and the limbs
 * follow, least significant first. The helpers build such arrays, own them through smart pointers
 * and turn them into BIGNUMs, so that values are compared as hex text while separate checks look
 * at the limb count. Small tests fix the result lengths and the refusals. Later ones feed chosen
 * dividends to long division and then run a seeded sweep over many sizes.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <random>
#include <vector>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// Numbers from RSA_newbn and results of the operations go back through the same RSA_freebn.
// unique_ptr skips the call for null, so a refused operation's result can be held in a Num too.
struct FreeNumber {
    void operator()(uint16_t *p) const { RSA_freebn(p); }
};
using Num = std::unique_ptr<uint16_t, FreeNumber>;

struct FreeBn {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, FreeBn>;

struct FreeCtx {
    void operator()(BN_CTX *p) const { BN_CTX_free(p); }
};

// A number with exactly these limbs, least significant first.
Num limbs(std::vector<uint16_t> lsf) {
    // Index 0 is the length word, so the limbs start at index 1. High zero limbs are kept:
    // limbs({5, 0, 0}) is 5 in three limbs, and limbs({}) has length 0.
    Num n(RSA_newbn(static_cast<int32_t>(lsf.size())));
    for (size_t i = 0; i < lsf.size(); ++i) n.get()[i + 1] = lsf[i];
    return n;
}

// Takes the length from x[0], so comparing with a vector checks the limb count as well as the
// value: {9, 0} and {9} differ here but not in hex().
std::vector<uint16_t> limbs_of(const uint16_t *x) {
    return {x + 1, x + 1 + x[0]};
}

Bn to_bn(const uint16_t *x) {
    // The spare byte keeps the buffer non-empty when x has length 0. The 2 * x[0] big-endian bytes
    // stand first, so BN_bin2bn leaves the spare one out.
    std::vector<uint8_t> bytes(2 * size_t(x[0]) + 1);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(0, RSA_bignum_to_bytes(const_cast<uint16_t *>(x), bytes.data(),
                                     static_cast<int32_t>(bytes.size())));
    return Bn(BN_bin2bn(bytes.data(), 2 * x[0], nullptr));
}

std::string hex(const BIGNUM *b) {
    // BN_bn2hex allocates the text, so it is copied before OPENSSL_free. A BIGNUM has no leading
    // zero words, which gives equal values equal text whatever their limb counts.
    char *h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

std::string hex(const uint16_t *x) {
    return hex(to_bn(x).get());
}

// Random number of n limbs; with top, the top limb is nonzero; parity 0 or 1
// forces the lowest bit.
Num random_number(std::mt19937 &gen, size_t n, bool top, int parity = -1) {
    Num x(RSA_newbn(static_cast<int32_t>(n)));
    for (size_t i = 1; i <= n; ++i) x.get()[i] = static_cast<uint16_t>(gen());
    // The order matters when n is 1 and all three steps act on the same limb. A drawn 0 becomes 1
    // here, the parity step for an even number turns it into 0, and the last step makes it 2, so a
    // modulus stays nonzero.
    if (n > 0 && top && x.get()[n] == 0) x.get()[n] = 1;
    if (n > 0 && parity >= 0) x.get()[1] = static_cast<uint16_t>((x.get()[1] & ~1u) | parity);
    if (n == 1 && top && parity == 0 && x.get()[1] == 0) x.get()[1] = 2;
    return x;
}

uint32_t significant(const uint16_t *x) {
    return dkmgt::bn_significant_limbs(const_cast<uint16_t *>(x));
}

// A single zero limb counts as trimmed, and so does length 0. Testing the length first also keeps
// x[x[0]] from reading the length word as a limb.
bool trimmed(const uint16_t *x) {
    return x[0] <= 1 || x[x[0]] != 0;
}

}  // namespace

// The oracle against the textbook RSA example: n = 61 x 53, e = 17, d = 2753.
TEST(Bignum, OracleGivesTextbookValues) {
    // Only OpenSSL runs here, so a failure points at the oracle and not at the functions under
    // test. 17 x 2753 = 46801 = 15 x 3120 + 1, where 3120 = 60 x 52.
    std::unique_ptr<BN_CTX, FreeCtx> ctx(BN_CTX_new());
    Bn m(BN_new()), e(BN_new()), n(BN_new()), r(BN_new()), phi(BN_new());
    BN_set_word(m.get(), 65);
    BN_set_word(e.get(), 17);
    BN_set_word(n.get(), 3233);
    BN_set_word(phi.get(), 3120);
    ASSERT_EQ(1, BN_mod_exp(r.get(), m.get(), e.get(), n.get(), ctx.get()));
    EXPECT_EQ(BN_get_word(r.get()), 2790u);
    ASSERT_NE(nullptr, BN_mod_inverse(r.get(), e.get(), phi.get(), ctx.get()));
    EXPECT_EQ(BN_get_word(r.get()), 2753u);
}

TEST(Bignum, ConversionsAndInspection) {
    // Leading zero bytes do not become limbs. An input of zeros still keeps one zero limb, while
    // an empty input gives length 0.
    const uint8_t one_in_three[] = {0, 0, 1};
    Num a(RSA_bignum_from_bytes(one_in_three, 3));
    EXPECT_EQ(limbs_of(a.get()), (std::vector<uint16_t>{1}));
    const uint8_t two_zeros[] = {0, 0};
    Num b(RSA_bignum_from_bytes(two_zeros, 2));
    EXPECT_EQ(limbs_of(b.get()), (std::vector<uint16_t>{0}));
    Num c(RSA_bignum_from_bytes(nullptr, 0));
    EXPECT_EQ(c.get()[0], 0);

    // The low 32 bits survive: 0x12 is dropped and 0x3456789a is split into two limbs.
    Num big(RSA_bignum_from_long(0x123456789aULL));
    EXPECT_EQ(limbs_of(big.get()), (std::vector<uint16_t>{0x789a, 0x3456}));
    Num seven(RSA_bignum_from_long(7));
    EXPECT_EQ(limbs_of(seven.get()), (std::vector<uint16_t>{7}));

    // With an odd byte count the limbs are 0x0405, 0x0203 and 0x0001. Byte index 0 is the lowest
    // byte; indexes outside the number read as 0.
    const uint8_t five[] = {1, 2, 3, 4, 5};
    Num x(RSA_bignum_from_bytes(five, 5));
    EXPECT_EQ(x.get()[0], 3);
    std::vector<int> seen;
    for (int i = 0; i < 8; ++i) seen.push_back(RSA_bignum_byte(x.get(), i));
    EXPECT_EQ(seen, (std::vector<int>{5, 4, 3, 2, 1, 0, 0, 0}));
    EXPECT_EQ(RSA_bignum_byte(x.get(), -1), 0);
    // The needed size follows the limb count, not the value: three limbs want 6 bytes although the
    // value fits in 5. The 0xee filling shows that the refused call wrote nothing.
    uint8_t out[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(-1, RSA_bignum_to_bytes(x.get(), out, 5));
    EXPECT_EQ(to_hex(out, 6), "eeeeeeeeeeee");
    EXPECT_EQ(0, RSA_bignum_to_bytes(x.get(), out, 6));
    EXPECT_EQ(to_hex(out, 6), "000102030405");

    EXPECT_EQ(RSA_bignum_bitcount(limbs({0}).get()), 0);
    EXPECT_EQ(RSA_bignum_bitcount(limbs({1}).get()), 1);
    EXPECT_EQ(RSA_bignum_bitcount(limbs({0x8000}).get()), 16);
    EXPECT_EQ(RSA_bignum_bitcount(limbs({0, 1, 0}).get()), 17);

    // Comparison goes by value, so high zero limbs do not make a number larger. The last line
    // compares 131072 with 131071.
    EXPECT_EQ(RSA_bignum_cmp(limbs({5}).get(), limbs({5, 0, 0}).get()), 0);
    EXPECT_EQ(RSA_bignum_cmp(limbs({5}).get(), limbs({4, 1}).get()), -1);
    EXPECT_EQ(RSA_bignum_cmp(limbs({0, 2}).get(), limbs({0xffff, 1}).get()), 1);
}

TEST(Bignum, SmallResultsAndLengths) {
    struct Inv {
        uint16_t number, modulus, inverse;
    };
    // 3 x 5 = 2 x 7 + 1 and 7 x 23 = 4 x 40 + 1. In the last case the number exceeds the modulus:
    // 40 mod 7 = 5, and 5 x 3 = 15 is 1 mod 7.
    for (const Inv &c : {Inv{3, 7, 5}, Inv{7, 40, 23}, Inv{40, 7, 3}}) {
        Num r(RSA_modinv(limbs({c.number}).get(), limbs({c.modulus}).get()));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(limbs_of(r.get()), (std::vector<uint16_t>{c.inverse})) << c.number;
    }

    // 3^5 mod 100 = 43 with an even modulus; exponent 0 (or of length 0) gives 1; modulus 1 gives
    // 0.
    Num p(RSA_modpow(limbs({3}).get(), limbs({5}).get(), limbs({100}).get()));
    EXPECT_EQ(limbs_of(p.get()), (std::vector<uint16_t>{43}));
    Num one(RSA_modpow(limbs({3}).get(), limbs({0}).get(), limbs({100}).get()));
    EXPECT_EQ(limbs_of(one.get()), (std::vector<uint16_t>{1}));
    Num one_too(RSA_modpow(limbs({3}).get(), limbs({}).get(), limbs({0, 1}).get()));
    EXPECT_EQ(limbs_of(one_too.get()), (std::vector<uint16_t>{1}));
    Num zero(RSA_modpow(limbs({3}).get(), limbs({0}).get(), limbs({1}).get()));
    EXPECT_EQ(limbs_of(zero.get()), (std::vector<uint16_t>{0}));

    std::mt19937 gen(13);
    Num m13 = random_number(gen, 13, true);
    // Unlike modpow, bigmod keeps the modulus's length and pads its result with zero limbs.
    Num small(RSA_bigmod(limbs({9}).get(), m13.get()));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(limbs_of(small.get()),
              (std::vector<uint16_t>{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A null addend counts as zero. A zero result has length 0 here, not the single zero limb that
    // modpow gives.
    Num none(RSA_bigmuladd(limbs({0}).get(), limbs({5}).get(), nullptr));
    EXPECT_EQ(none.get()[0], 0);
    // 0xffff x 0xffff + 0xffffffff = 0x1fffe0000: the addend carries into a third limb.
    Num sum(
        RSA_bigmuladd(limbs({0xffff}).get(), limbs({0xffff}).get(), limbs({0xffff, 0xffff}).get()));
    EXPECT_EQ(limbs_of(sum.get()), (std::vector<uint16_t>{0x0000, 0xfffe, 0x0001}));
}

TEST(Bignum, DumpFormat) {
    Num ten = limbs({0x10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(capture_stdout([&] { RSA_bignum_dump(ten.get()); }),
              read_text(data_path("bignum_dump_ten_limbs.txt")));
    Num empty = limbs({});
    EXPECT_EQ(capture_stdout([&] { RSA_bignum_dump(empty.get()); }),
              read_text(data_path("bignum_dump_empty.txt")));
}

// Inputs the operations cannot use give null instead of dividing by zero or
// writing outside their arrays.
TEST(Bignum, RefusedInputsGiveNull) {
    // {7, 0} has a usable value but is refused, since the top limb of a modulus must be nonzero.
    const std::vector<std::vector<uint16_t>> bad_moduli = {{}, {0}, {7, 0}, {0, 0, 0}};
    for (const auto &bad : bad_moduli) {
        Num m = limbs(bad);
        EXPECT_EQ(RSA_bigmod(limbs({5}).get(), m.get()), nullptr);
        EXPECT_EQ(RSA_modmul(limbs({5}).get(), limbs({3}).get(), m.get()), nullptr);
        EXPECT_EQ(RSA_modpow(limbs({5}).get(), limbs({3}).get(), m.get()), nullptr);
        EXPECT_EQ(RSA_modinv(limbs({5}).get(), m.get()), nullptr);
    }
    // A base whose value needs more limbs than the modulus; leading zero limbs do not count.
    EXPECT_EQ(RSA_modpow(limbs({1, 1}).get(), limbs({3}).get(), limbs({7}).get()), nullptr);
    // 5^3 = 125 = 17 x 7 + 6.
    Num padded(RSA_modpow(limbs({5, 0, 0}).get(), limbs({3}).get(), limbs({7}).get()));
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(limbs_of(padded.get()), (std::vector<uint16_t>{6}));
    // No inverse: a shared factor, or zero.
    EXPECT_EQ(RSA_modinv(limbs({6}).get(), limbs({9}).get()), nullptr);
    EXPECT_EQ(RSA_modinv(limbs({0}).get(), limbs({7}).get()), nullptr);
    EXPECT_EQ(RSA_modinv(limbs({}).get(), limbs({7}).get()), nullptr);
    // A count the length word cannot hold.
    EXPECT_EQ(RSA_bignum_from_bytes(nullptr, -1), nullptr);
    // RSA_newbn ends the process instead of returning null. 65536 would wrap to 0 in the 16-bit
    // length word.
    EXPECT_DEATH(RSA_newbn(-1), "");
    EXPECT_DEATH(RSA_newbn(65536), "");
}

TEST(Bignum, ModmulWithShortOperandsStillReduces) {
    std::mt19937 gen(5);
    Num m5 = random_number(gen, 5, true);
    Num r(RSA_modmul(limbs({3}).get(), limbs({5}).get(), m5.get()));
    EXPECT_EQ(limbs_of(r.get()), (std::vector<uint16_t>{15}));
    // 2 L equal to the modulus's length: the product may exceed the modulus.
    Num m4 = limbs({0x1234, 0, 0, 1});
    // p squared is just below 2^64 and the modulus just above 2^48, both four limbs long. Taking a
    // product of no more limbs than the modulus as already reduced would fail here.
    Num p = limbs({0xffff, 0xffff});
    Num r4(RSA_modmul(p.get(), p.get(), m4.get()));
    Bn expect(BN_new());
    std::unique_ptr<BN_CTX, FreeCtx> ctx(BN_CTX_new());
    BN_mod_mul(expect.get(), to_bn(p.get()).get(), to_bn(p.get()).get(), to_bn(m4.get()).get(),
               ctx.get());
    EXPECT_EQ(hex(r4.get()), hex(expect.get()));
    EXPECT_TRUE(trimmed(r4.get()));
}

// Dividends that take the rare turns of long division, each for 32-bit and
// for 64-bit digits (random operands almost never reach them): an estimate
// still one too large after refining (add back), a window whose top limb
// equals the divisor's, the same with the remainder estimate overflowing, and
// one where the refinement needs the third dividend limb.
TEST(Bignum, LongDivisionTakesEveryTurn) {
    // In the first pair the top digits give 0x7fffffff80000000 / 0x80000000 = 0xffffffff. The
    // divisor's middle digit is 0, so refining changes nothing, but its last digit 1 makes the
    // product exceed the dividend by 0xffffffff; the digit must drop to 0xfffffffe and the divisor
    // be added back. In the fifth pair the remainder estimate is 0x40000000 + 0xc0000000 = 2^32,
    // one more than a 32-bit digit holds.
    const std::pair<const char *, const char *> cases[] = {
        {"7fffffff800000000000000000000000", "800000000000000000000001"},
        {"7fffffffffffffff800000000000000000000000000000000000000000000000",
         "800000000000000000000000000000000000000000000001"},
        {"800000000000000000000000", "8000000000000001"},
        {"800000000000000000000000000000000000000000000000", "80000000000000000000000000000001"},
        {"c00000004000000000000000", "c0000000ffffffff"},
        {"c00000000000000040000000000000000000000000000000", "c000000000000000ffffffffffffffff"},
        {"00000001000000000000000300000000", "800000000000000100000000"},
        {"0000000000000001000000000000000000000000000000030000000000000000",
         "800000000000000000000000000000010000000000000000"},
    };
    std::unique_ptr<BN_CTX, FreeCtx> ctx(BN_CTX_new());
    for (const auto &[dividend_hex, divisor_hex] : cases) {
        const Bytes dividend = from_hex(dividend_hex), divisor = from_hex(divisor_hex);
        Num a(RSA_bignum_from_bytes(dividend.data(), static_cast<int32_t>(dividend.size())));
        Num m(RSA_bignum_from_bytes(divisor.data(), static_cast<int32_t>(divisor.size())));
        // bn_divmod writes into numbers the caller has sized: the remainder is below the divisor
        // and the quotient does not exceed the dividend, so their lengths suffice.
        Num rem(RSA_newbn(m.get()[0]));
        Num quo(RSA_newbn(a.get()[0]));
        ASSERT_TRUE(dkmgt::bn_divmod(a.get(), m.get(), rem.get(), quo.get()));
        Bn q(BN_new()), r(BN_new());
        BN_div(q.get(), r.get(), to_bn(a.get()).get(), to_bn(m.get()).get(), ctx.get());
        EXPECT_EQ(hex(quo.get()), hex(q.get())) << dividend_hex;
        EXPECT_EQ(hex(rem.get()), hex(r.get())) << dividend_hex;
    }
}

// Every operation on random operands of 1 to 70 limbs, odd and even moduli,
// against OpenSSL's BN.
TEST(Bignum, RandomOperandsMatchOpenSsl) {
    // The fixed seed makes a failure repeatable. Adding or moving a draw changes all operands
    // drawn after it.
    std::mt19937 gen(7002);
    std::unique_ptr<BN_CTX, FreeCtx> ctx(BN_CTX_new());
    Bn expect(BN_new()), quotient(BN_new());
    for (size_t n = 1; n <= 70; ++n) {
        for (int parity : {1, 0}) {
            SCOPED_TRACE(testing::Message() << n << " limbs, parity " << parity);
            Num m = random_number(gen, n, true, parity);
            const std::vector<uint16_t> m_before = limbs_of(m.get());
            Bn mb = to_bn(m.get());

            // 0 to 2n + 3 limbs, so the dividend may be empty, shorter than the modulus or more
            // than twice as long.
            Num a = random_number(gen, gen() % (2 * n + 4), false);
            Num r(RSA_bigmod(a.get(), m.get()));
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r.get()[0], n);
            BN_mod(expect.get(), to_bn(a.get()).get(), mb.get(), ctx.get());
            EXPECT_EQ(hex(r.get()), hex(expect.get())) << "bigmod";

            // Kept for the inverse further down: nonzero and at most n limbs, though its value may
            // exceed the modulus.
            Num q = random_number(gen, 1 + gen() % n, true);
            Num rem(RSA_newbn(static_cast<int32_t>(n)));
            Num quo(RSA_newbn(a.get()[0]));
            ASSERT_TRUE(dkmgt::bn_divmod(a.get(), m.get(), rem.get(), quo.get()));
            BN_div(quotient.get(), expect.get(), to_bn(a.get()).get(), mb.get(), ctx.get());
            EXPECT_EQ(hex(quo.get()), hex(quotient.get())) << "quotient";
            EXPECT_EQ(hex(rem.get()), hex(expect.get())) << "remainder";

            // modmul takes factors longer than the modulus, hence up to n + 2 limbs. The base for
            // modpow below gets n, because a base that needs more limbs is refused.
            Num x = random_number(gen, gen() % (n + 3), false);
            Num y = random_number(gen, gen() % (n + 3), false);
            Num mm(RSA_modmul(x.get(), y.get(), m.get()));
            ASSERT_NE(mm, nullptr);
            BN_mod_mul(expect.get(), to_bn(x.get()).get(), to_bn(y.get()).get(), mb.get(),
                       ctx.get());
            EXPECT_EQ(hex(mm.get()), hex(expect.get())) << "modmul";
            EXPECT_TRUE(trimmed(mm.get()));

            Num base = random_number(gen, n, false);
            std::vector<Num> exponents;
            // Added one by one because a Num can only be moved, and an initializer list would have
            // to copy it.
            exponents.push_back(random_number(gen, 1 + gen() % 3, false));
            exponents.push_back(limbs({1, 1}));
            exponents.push_back(limbs({3}));
            for (const Num &e : exponents) {
                Num pw(RSA_modpow(base.get(), e.get(), m.get()));
                ASSERT_NE(pw, nullptr);
                BN_mod_exp(expect.get(), to_bn(base.get()).get(), to_bn(e.get()).get(), mb.get(),
                           ctx.get());
                EXPECT_EQ(hex(pw.get()), hex(expect.get())) << "modpow";
                EXPECT_TRUE(trimmed(pw.get()));
            }

            Num addend = random_number(gen, gen() % (2 * n + 3), false);
            Num ma(RSA_bigmuladd(x.get(), y.get(), addend.get()));
            ASSERT_NE(ma, nullptr);
            BN_mul(expect.get(), to_bn(x.get()).get(), to_bn(y.get()).get(), ctx.get());
            BN_add(expect.get(), expect.get(), to_bn(addend.get()).get());
            EXPECT_EQ(hex(ma.get()), hex(expect.get())) << "bigmuladd";
            // Stricter than trimmed(): a zero result must have length 0.
            EXPECT_EQ(ma.get()[0], significant(ma.get()));

            Num inv(RSA_modinv(q.get(), m.get()));
            // OpenSSL decides whether an inverse exists. When there is none it leaves an entry in
            // its error queue, which is cleared so that it does not stay for later calls.
            if (BN_mod_inverse(expect.get(), to_bn(q.get()).get(), mb.get(), ctx.get()) !=
                nullptr) {
                ASSERT_NE(inv, nullptr) << "modinv";
                EXPECT_EQ(hex(inv.get()), hex(expect.get())) << "modinv";
            } else {
                ERR_clear_error();
                EXPECT_EQ(inv, nullptr) << "modinv without inverse";
            }

            EXPECT_EQ(RSA_bignum_cmp(a.get(), m.get()), BN_cmp(to_bn(a.get()).get(), mb.get()));
            EXPECT_EQ(limbs_of(m.get()), m_before) << "the modulus is only read";
        }
    }
}
