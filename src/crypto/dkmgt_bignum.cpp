// Unsigned big numbers for the public-key side of RSA.
//
// Hosts see 16-bit limbs behind a length word. The arithmetic itself runs on
// wide limbs (64 bits where the compiler offers a 128-bit product, else 32),
// least significant first, with the values converted in and out arithmetically,
// so results are the same on every host and every byte order. All working
// storage is zeroed before it is released.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dkmgt_catalog.h"
#include "dkmgt_crypto_internal.h"

namespace dkmgt {

void secure_wipe(void *p, size_t n) {
    if (p != nullptr && n > 0) explicit_bzero(p, n);
}

namespace {

#if defined(__SIZEOF_INT128__)
using limb = uint64_t;
using dlimb = unsigned __int128;
#else
using limb = uint32_t;
using dlimb = uint64_t;
#endif
constexpr unsigned kLimbBits = sizeof(limb) * 8;
constexpr unsigned kPerLimb = kLimbBits / 16;  // exported limbs in one wide limb
constexpr size_t kMaxLimbs = 65535;            // what the length word can count

const uint16_t bn_one[2] = {1, 1};
const uint16_t bn_zero[1] = {0};

// Working storage of wide limbs: zeroed when taken, wiped when released.
class Work {
public:
    Work() = default;
    ~Work() { release(); }
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;

    bool take(size_t n) {
        release();
        p_ = static_cast<limb *>(std::calloc(n > 0 ? n : 1, sizeof(limb)));
        n_ = p_ != nullptr ? n : 0;
        return p_ != nullptr;
    }
    limb *get() const { return p_; }

private:
    void release() {
        if (p_ == nullptr) return;
        secure_wipe(p_, n_ * sizeof(limb));
        std::free(p_);
        p_ = nullptr;
        n_ = 0;
    }
    limb *p_ = nullptr;
    size_t n_ = 0;
};

// ---- numbers as hosts hold them ----

// Storage for 1 + storage words, all zero, with the given length word.
RSA_bignum new_number(size_t storage, uint16_t length) {
    auto *bn = static_cast<uint16_t *>(std::calloc(storage + 1, sizeof(uint16_t)));
    if (bn == nullptr) std::abort();
    bn[0] = length;
    return bn;
}

RSA_bignum new_number(size_t n) {
    return new_number(n, static_cast<uint16_t>(n));
}

// Frees a number at the end of a scope unless handed on.
class Owned {
public:
    explicit Owned(RSA_bignum p = nullptr) : p_(p) {}
    ~Owned() {
        if (p_ != nullptr) bn_free(p_);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned &operator=(Owned &&other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    RSA_bignum get() const { return p_; }
    RSA_bignum release() { return std::exchange(p_, nullptr); }

private:
    RSA_bignum p_;
};

uint32_t sig16(const uint16_t *x) {
    uint32_t n = x[0];
    while (n > 0 && x[n] == 0) --n;
    return n;
}

void trim(RSA_bignum x) {
    while (x[0] >= 2 && x[x[0]] == 0) --x[0];
}

// A modulus the operations accept: nonzero, top limb in use.
bool usable_modulus(const uint16_t *m) {
    return m[0] >= 1 && m[m[0]] != 0;
}

RSA_bignum dup(const uint16_t *x) {
    RSA_bignum r = new_number(x[0]);
    std::memcpy(r + 1, x + 1, size_t(x[0]) * sizeof(uint16_t));
    return r;
}

// ---- wide limbs ----

size_t wide_count(size_t n16) {
    return (n16 + kPerLimb - 1) / kPerLimb;
}

// w[0 .. nw) = limbs 1 .. n16 of x.
void pack(const uint16_t *x, size_t n16, limb *w, size_t nw) {
    for (size_t j = 0; j < nw; ++j) w[j] = 0;
    for (size_t i = 0; i < n16; ++i) w[i / kPerLimb] |= limb(x[1 + i]) << (16 * (i % kPerLimb));
}

// Limbs 1 .. n16 of out = the low 16 x n16 bits of w[0 .. nw).
void unpack(const limb *w, size_t nw, uint16_t *out, size_t n16) {
    for (size_t i = 0; i < n16; ++i) {
        const size_t j = i / kPerLimb;
        out[1 + i] = j < nw ? uint16_t(w[j] >> (16 * (i % kPerLimb))) : 0;
    }
}

size_t wide_sig(const limb *w, size_t n) {
    while (n > 0 && w[n - 1] == 0) --n;
    return n;
}

size_t wide_sig16(const limb *w, size_t n) {
    n = wide_sig(w, n);
    if (n == 0) return 0;
    size_t s = n * kPerLimb;
    const limb top = w[n - 1];
    while (uint16_t(top >> (16 * ((s - 1) % kPerLimb))) == 0) --s;
    return s;
}

// r[0 .. an + bn) = a x b; r overlaps neither.
void wide_mul(const limb *a, size_t an, const limb *b, size_t bn, limb *r) {
    for (size_t i = 0; i < an + bn; ++i) r[i] = 0;
    for (size_t i = 0; i < an; ++i) {
        const limb ai = a[i];
        limb carry = 0;
        for (size_t j = 0; j < bn; ++j) {
            const dlimb t = dlimb(ai) * b[j] + r[i + j] + carry;
            r[i + j] = limb(t);
            carry = limb(t >> kLimbBits);
        }
        r[i + bn] = carry;
    }
}

// r[0 .. 2n) = a squared: each cross product once, doubled, then the squares.
void wide_sqr(const limb *a, size_t n, limb *r) {
    for (size_t i = 0; i < 2 * n; ++i) r[i] = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const limb ai = a[i];
        limb carry = 0;
        for (size_t j = i + 1; j < n; ++j) {
            const dlimb t = dlimb(ai) * a[j] + r[i + j] + carry;
            r[i + j] = limb(t);
            carry = limb(t >> kLimbBits);
        }
        r[i + n] = carry;
    }
    limb top = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        const limb v = r[i];
        r[i] = (v << 1) | top;
        top = v >> (kLimbBits - 1);
    }
    limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const dlimb sq = dlimb(a[i]) * a[i];
        dlimb s = dlimb(r[2 * i]) + limb(sq) + carry;
        r[2 * i] = limb(s);
        s = dlimb(r[2 * i + 1]) + limb(sq >> kLimbBits) + limb(s >> kLimbBits);
        r[2 * i + 1] = limb(s);
        carry = limb(s >> kLimbBits);
    }
}

// A divisor prepared for long division: shifted left until the top bit of
// its top limb is set.
struct Divisor {
    Work v;
    size_t n = 0;        // wide limbs
    unsigned shift = 0;  // bits
};

bool prepare_divisor(const uint16_t *d, size_t d16, Divisor *out) {
    out->n = wide_count(d16);
    if (!out->v.take(out->n)) return false;
    limb *v = out->v.get();
    pack(d, d16, v, out->n);
    unsigned s = 0;
    while (((v[out->n - 1] << s) >> (kLimbBits - 1)) == 0) ++s;
    out->shift = s;
    if (s > 0) {
        for (size_t i = out->n - 1; i > 0; --i) v[i] = (v[i] << s) | (v[i - 1] >> (kLimbBits - s));
        v[0] <<= s;
    }
    return true;
}

// Quotient digit estimate (hi x 2^w + lo) / d with its remainder; hi < d.
inline limb div_2by1(limb hi, limb lo, limb d, limb *rem) {
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
    limb q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
    *rem = r;
    return q;
#else
    const dlimb num = (dlimb(hi) << kLimbBits) | lo;
    *rem = limb(num % d);
    return limb(num / d);
#endif
}

// Long division of u[0 .. un) by the prepared divisor, in place (Knuth's
// algorithm D). u[un - 1] must be below the divisor's top limb. Afterwards
// u[0 .. n) is the remainder (still shifted) and, if given, q[0 .. un - n)
// the quotient; every higher limb of u is zero.
void divide_normalised(limb *u, size_t un, const Divisor &dv, limb *q) {
    const limb *v = dv.v.get();
    const size_t n = dv.n;
    const limb v1 = v[n - 1];
    const limb v2 = n >= 2 ? v[n - 2] : 0;
    for (size_t j = un - n; j-- > 0;) {
        const limb top = u[j + n];
        const limb next = u[j + n - 1];
        const limb next2 = n >= 2 ? u[j + n - 2] : 0;
        limb qhat, rhat;
        bool rhat_overflow = false;
        if (top >= v1) {
            // top == v1: the estimate would not fit; start from the largest digit.
            qhat = ~limb(0);
            const limb r = next + v1;
            rhat_overflow = r < next;
            rhat = r;
        } else {
            qhat = div_2by1(top, next, v1, &rhat);
        }
        while (!rhat_overflow && dlimb(qhat) * v2 > ((dlimb(rhat) << kLimbBits) | next2)) {
            --qhat;
            const limb r = rhat + v1;
            rhat_overflow = r < rhat;
            rhat = r;
        }
        // u[j .. j + n] -= qhat x v
        limb mul_carry = 0, borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            const dlimb p = dlimb(qhat) * v[i] + mul_carry;
            mul_carry = limb(p >> kLimbBits);
            const limb pl = limb(p);
            const limb ui = u[i + j];
            const limb d1 = ui - pl;
            const limb b1 = ui < pl;
            const limb d2 = d1 - borrow;
            const limb b2 = d1 < borrow;
            u[i + j] = d2;
            borrow = b1 + b2;
        }
        const dlimb sub = dlimb(mul_carry) + borrow;
        if (dlimb(top) < sub) {
            // qhat was one too large: add the divisor back.
            --qhat;
            limb carry = 0;
            for (size_t i = 0; i < n; ++i) {
                const dlimb s = dlimb(u[i + j]) + v[i] + carry;
                u[i + j] = limb(s);
                carry = limb(s >> kLimbBits);
            }
        }
        u[j + n] = 0;
        if (q != nullptr) q[j] = qhat;
    }
}

// rem[0 .. dv.n) = x mod divisor and, if q is given, q[0 .. xn + 1 - dv.n) =
// x div divisor (q is zeroed first). scratch holds xn + 1 limbs.
void wide_mod(const Divisor &dv, const limb *x, size_t xn, limb *rem, limb *q, limb *scratch) {
    const size_t n = dv.n;
    const unsigned s = dv.shift;
    if (q != nullptr)
        for (size_t i = 0; i + n <= xn; ++i) q[i] = 0;
    if (xn < n) {
        for (size_t i = 0; i < n; ++i) rem[i] = i < xn ? x[i] : 0;
        return;
    }
    limb *u = scratch;
    if (s == 0) {
        for (size_t i = 0; i < xn; ++i) u[i] = x[i];
        u[xn] = 0;
    } else {
        limb carry = 0;
        for (size_t i = 0; i < xn; ++i) {
            u[i] = (x[i] << s) | carry;
            carry = x[i] >> (kLimbBits - s);
        }
        u[xn] = carry;
    }
    divide_normalised(u, xn + 1, dv, q);
    if (s == 0) {
        for (size_t i = 0; i < n; ++i) rem[i] = u[i];
    } else {
        for (size_t i = 0; i < n; ++i)
            rem[i] = (u[i] >> s) | (i + 1 < n ? u[i + 1] << (kLimbBits - s) : 0);
    }
}

}  // namespace

// ---- the operations ----

void bn_free(RSA_bignum bn) {
    if (bn == nullptr) return;
    secure_wipe(bn, (size_t(bn[0]) + 1) * sizeof(uint16_t));
    std::free(bn);
}

RSA_bignum bn_from_long(uint64_t value) {
    RSA_bignum bn = new_number(3, 1);
    bn[1] = uint16_t(value);
    bn[2] = uint16_t(value >> 16);
    if (bn[2] != 0) bn[0] = 2;
    return bn;
}

RSA_bignum bn_from_bytes(const uint8_t *data, int32_t nbytes) {
    if (nbytes < 0 || (size_t(nbytes) + 1) / 2 > kMaxLimbs) return nullptr;
    const size_t c = size_t(nbytes);
    RSA_bignum bn = new_number((c + 1) / 2);
    for (size_t k = 0; k < c; ++k) {
        const size_t weight = c - 1 - k;
        bn[weight / 2 + 1] |= uint16_t(data[k] << (weight % 2 == 1 ? 8 : 0));
    }
    trim(bn);
    return bn;
}

int32_t bn_bitcount(RSA_bignum bn) {
    const uint32_t n = sig16(bn);
    if (n == 0) return 0;
    int32_t bits = int32_t(n) * 16;
    for (uint16_t top = bn[n]; (top & 0x8000) == 0; top = uint16_t(top << 1)) --bits;
    return bits;
}

int32_t bn_byte(RSA_bignum bn, int32_t i) {
    if (i < 0 || i >= 2 * int32_t(bn[0])) return 0;
    return (bn[i / 2 + 1] >> (i % 2 == 1 ? 8 : 0)) & 0xff;
}

uint32_t bn_significant_limbs(RSA_bignum bn) {
    return sig16(bn);
}

int32_t bn_cmp(RSA_bignum a, RSA_bignum b) {
    for (uint32_t i = a[0] > b[0] ? a[0] : b[0]; i >= 1; --i) {
        const uint16_t ai = i <= a[0] ? a[i] : 0;
        const uint16_t bi = i <= b[0] ? b[i] : 0;
        if (ai != bi) return ai < bi ? -1 : 1;
    }
    return 0;
}

bool bn_divmod(RSA_bignum p, RSA_bignum divisor, RSA_bignum remainder, RSA_bignum quotient) {
    const size_t d16 = sig16(divisor);
    if (d16 == 0) return false;
    Divisor dv;
    if (!prepare_divisor(divisor, d16, &dv)) return false;
    const size_t p16 = sig16(p);
    const size_t pn = wide_count(p16);
    Work x, rem, q, scratch;
    if (!x.take(pn) || !rem.take(dv.n) || !q.take(pn + 1) || !scratch.take(pn + 1)) return false;
    pack(p, p16, x.get(), pn);
    wide_mod(dv, x.get(), pn, rem.get(), pn >= dv.n ? q.get() : nullptr, scratch.get());
    const size_t qn = pn >= dv.n ? pn + 1 - dv.n : 0;
    if (remainder != nullptr && wide_sig16(rem.get(), dv.n) > remainder[0]) return false;
    if (quotient != nullptr && wide_sig16(q.get(), qn) > quotient[0]) return false;
    if (remainder != nullptr) unpack(rem.get(), dv.n, remainder, remainder[0]);
    if (quotient != nullptr) unpack(q.get(), qn, quotient, quotient[0]);
    return true;
}

namespace {

RSA_bignum bn_mod(RSA_bignum a, RSA_bignum modulus) {
    if (!usable_modulus(modulus)) return nullptr;
    Owned r(new_number(modulus[0]));
    if (!bn_divmod(a, modulus, r.get(), nullptr)) return nullptr;
    return r.release();
}

RSA_bignum bn_modmul(RSA_bignum p, RSA_bignum q, RSA_bignum modulus) {
    if (!usable_modulus(modulus)) return nullptr;
    const size_t m16 = modulus[0];
    const size_t longer = p[0] > q[0] ? p[0] : q[0];
    // The operands' own lengths bound the result: a product shorter than the
    // modulus is already reduced.
    const size_t out16 = 2 * longer < m16 ? 2 * longer : m16;
    Divisor dv;
    if (!prepare_divisor(modulus, m16, &dv)) return nullptr;
    const size_t p16 = sig16(p), q16 = sig16(q);
    const size_t pn = wide_count(p16), qn = wide_count(q16);
    Work pw, qw, prod, rem, scratch;
    if (!pw.take(pn) || !qw.take(qn) || !prod.take(pn + qn) || !rem.take(dv.n) ||
        !scratch.take(pn + qn + 1))
        return nullptr;
    pack(p, p16, pw.get(), pn);
    pack(q, q16, qw.get(), qn);
    wide_mul(pw.get(), pn, qw.get(), qn, prod.get());
    wide_mod(dv, prod.get(), pn + qn, rem.get(), nullptr, scratch.get());
    RSA_bignum r = new_number(out16);
    unpack(rem.get(), dv.n, r, out16);
    trim(r);
    return r;
}

RSA_bignum modpow(RSA_bignum base, RSA_bignum exponent, RSA_bignum modulus) {
    if (!usable_modulus(modulus)) return nullptr;
    const size_t m16 = modulus[0];
    const size_t b16 = sig16(base);
    if (b16 > m16) return nullptr;
    Divisor dv;
    if (!prepare_divisor(modulus, m16, &dv)) return nullptr;
    const size_t n = dv.n;
    Work x, acc, prod, scratch;
    if (!x.take(n) || !acc.take(n) || !prod.take(2 * n) || !scratch.take(2 * n + 1)) return nullptr;

    // x = base mod modulus; acc = 1 mod modulus.
    pack(base, b16, prod.get(), n);
    wide_mod(dv, prod.get(), n, x.get(), nullptr, scratch.get());
    prod.get()[0] = 1;
    for (size_t i = 1; i < n; ++i) prod.get()[i] = 0;
    wide_mod(dv, prod.get(), n, acc.get(), nullptr, scratch.get());

    // Left to right, one exponent bit at a time; the first set bit only
    // takes x.
    bool started = false;
    for (size_t i = exponent[0]; i >= 1; --i) {
        const uint16_t e = exponent[i];
        for (int bit = 15; bit >= 0; --bit) {
            const bool set = ((e >> bit) & 1) != 0;
            if (!started) {
                if (!set) continue;
                started = true;
                for (size_t k = 0; k < n; ++k) acc.get()[k] = x.get()[k];
                continue;
            }
            wide_sqr(acc.get(), n, prod.get());
            wide_mod(dv, prod.get(), 2 * n, acc.get(), nullptr, scratch.get());
            if (set) {
                wide_mul(acc.get(), n, x.get(), n, prod.get());
                wide_mod(dv, prod.get(), 2 * n, acc.get(), nullptr, scratch.get());
            }
        }
    }

    RSA_bignum r = new_number(m16);
    unpack(acc.get(), n, r, m16);
    trim(r);
    return r;
}

RSA_bignum bigmuladd(RSA_bignum a, RSA_bignum b, RSA_bignum addend) {
    size_t rlen = size_t(a[0]) + b[0] + 1;
    if (addend != nullptr && addend[0] >= rlen) rlen = size_t(addend[0]) + 1;
    const size_t a16 = sig16(a), b16 = sig16(b);
    const size_t an = wide_count(a16), bn = wide_count(b16);
    const size_t rn = wide_count(rlen);
    Work aw, bw, sum;
    if (!aw.take(an) || !bw.take(bn) || !sum.take(rn > an + bn ? rn : an + bn)) return nullptr;
    pack(a, a16, aw.get(), an);
    pack(b, b16, bw.get(), bn);
    wide_mul(aw.get(), an, bw.get(), bn, sum.get());
    if (addend != nullptr) {
        const size_t add16 = sig16(addend);
        const size_t addn = wide_count(add16);
        Work addw;
        if (!addw.take(addn)) return nullptr;
        pack(addend, add16, addw.get(), addn);
        limb carry = 0;
        for (size_t i = 0; i < rn; ++i) {
            const dlimb s = dlimb(sum.get()[i]) + (i < addn ? addw.get()[i] : 0) + carry;
            sum.get()[i] = limb(s);
            carry = limb(s >> kLimbBits);
        }
    }
    const size_t length = wide_sig16(sum.get(), rn);
    if (length > kMaxLimbs) return nullptr;
    RSA_bignum r = new_number(rlen, uint16_t(length));
    unpack(sum.get(), rn, r, length);
    return r;
}

// Extended Euclid with an alternating sign; coefficients stay non-negative.
RSA_bignum modinv(RSA_bignum number, RSA_bignum modulus) {
    if (!usable_modulus(modulus)) return nullptr;
    Owned a(dup(modulus));
    Owned b(dup(number));
    trim(b.get());
    Owned x_prev(dup(bn_zero));
    Owned x(dup(bn_one));
    int sign = 1;
    while (RSA_bignum_cmp(b.get(), const_cast<uint16_t *>(bn_one)) != 0) {
        // b reaching zero means the two share a factor: no inverse.
        if (sig16(b.get()) == 0) return nullptr;
        Owned t(new_number(b.get()[0]));
        Owned qt(new_number(a.get()[0]));
        if (!bn_divmod(a.get(), b.get(), t.get(), qt.get())) return nullptr;
        trim(t.get());
        sign = -sign;
        Owned x_new(bigmuladd(qt.get(), x.get(), x_prev.get()));
        if (x_new.get() == nullptr) return nullptr;
        x_prev = std::move(x);
        x = std::move(x_new);
        a = std::move(b);
        b = std::move(t);
    }
    if (sign > 0) return x.release();

    // modulus - x, by limbs with borrow; x never exceeds the modulus here,
    // but a larger one is reduced first rather than read past.
    Owned reduced;
    RSA_bignum xv = x.get();
    if (RSA_bignum_cmp(xv, modulus) > 0) {
        reduced = Owned(bn_mod(xv, modulus));
        if (reduced.get() == nullptr) return nullptr;
        xv = reduced.get();
    }
    const size_t m16 = modulus[0];
    RSA_bignum r = new_number(m16);
    int32_t borrow = 0;
    for (size_t i = 1; i <= m16; ++i) {
        const int32_t d = int32_t(modulus[i]) - (i <= xv[0] ? xv[i] : 0) - borrow;
        r[i] = uint16_t(d);
        borrow = d < 0 ? 1 : 0;
    }
    trim(r);
    return r;
}

}  // namespace

RSA_bignum bn_modpow(RSA_bignum base, RSA_bignum exponent, RSA_bignum modulus) {
    return modpow(base, exponent, modulus);
}

}  // namespace dkmgt

extern "C" {

DKMGT_API void *RSA_safemalloc(uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    return std::malloc(size_t(size));
}

DKMGT_API void RSA_safefree(void *ptr) {
    std::free(ptr);
}

DKMGT_API RSA_bignum RSA_newbn(int32_t n) {
    // A count the length word cannot hold is storage that cannot be had.
    if (n < 0 || size_t(n) > dkmgt::kMaxLimbs) std::abort();
    return dkmgt::new_number(size_t(n));
}

DKMGT_API void RSA_freebn(RSA_bignum bn) {
    dkmgt::bn_free(bn);
}

DKMGT_API RSA_bignum RSA_bignum_from_long(uint64_t value) {
    return dkmgt::bn_from_long(value);
}

DKMGT_API RSA_bignum RSA_bignum_from_bytes(const uint8_t *data, int32_t nbytes) {
    return dkmgt::bn_from_bytes(data, nbytes);
}

DKMGT_API int32_t RSA_bignum_to_bytes(RSA_bignum bn, uint8_t *out, int32_t capacity) {
    const int32_t n = 2 * int32_t(bn[0]);
    if (capacity < n) return -1;
    for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(dkmgt::bn_byte(bn, n - 1 - i));
    return 0;
}

DKMGT_API int32_t RSA_bignum_byte(RSA_bignum bn, int32_t i) {
    return dkmgt::bn_byte(bn, i);
}

DKMGT_API int32_t RSA_bignum_bitcount(RSA_bignum bn) {
    return dkmgt::bn_bitcount(bn);
}

DKMGT_API int32_t RSA_bignum_cmp(RSA_bignum a, RSA_bignum b) {
    return dkmgt::bn_cmp(a, b);
}

DKMGT_API RSA_bignum RSA_bigmod(RSA_bignum a, RSA_bignum modulus) {
    return dkmgt::bn_mod(a, modulus);
}

DKMGT_API RSA_bignum RSA_modmul(RSA_bignum p, RSA_bignum q, RSA_bignum modulus) {
    return dkmgt::bn_modmul(p, q, modulus);
}

DKMGT_API RSA_bignum RSA_modpow(RSA_bignum base, RSA_bignum exponent, RSA_bignum modulus) {
    return dkmgt::modpow(base, exponent, modulus);
}

DKMGT_API RSA_bignum RSA_bigmuladd(RSA_bignum a, RSA_bignum b, RSA_bignum addend) {
    return dkmgt::bigmuladd(a, b, addend);
}

DKMGT_API RSA_bignum RSA_modinv(RSA_bignum number, RSA_bignum modulus) {
    return dkmgt::modinv(number, modulus);
}

DKMGT_API void RSA_bignum_dump(RSA_bignum bn) {
    DKMGT_DUMP(DKMGT_MSG_BIGNUM_LEN, 2 * int(bn[0]));
    for (uint32_t i = 1; i <= bn[0]; ++i) {
        if ((i - 1) % 8 == 0) DKMGT_DUMP(DKMGT_MSG_NEWLINE);
        DKMGT_DUMP(DKMGT_MSG_BIGNUM_WORD, bn[i]);
    }
    DKMGT_DUMP(DKMGT_MSG_BLANK_LINE);
}

}  // extern "C"
