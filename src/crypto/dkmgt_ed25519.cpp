// Ed25519 signature verification (RFC 8032, pure Ed25519). Verification
// handles public data only, so the code is variable-time: field elements in
// radix 2^51 with 128-bit products, extended twisted Edwards coordinates, and
// [S]B - [k]A by interleaved width-w NAF with a fixed table of odd multiples
// of B. The result is encoded and compared with R byte for byte, so an R that
// is not the canonical encoding of a point can never match.
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_crypto_internal.h"
#include "dkmgt_reason.h"

namespace dkmgt {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

// Limbs below about 2^54 on input to every operation; mul, sq and sub give
// limbs below 2^51 + 2^18, add gives the plain sum.
struct Fe {
    uint64_t v[5];
};

inline uint64_t load_le64(const uint8_t *p) {
    return (uint64_t(load_le32(p + 4)) << 32) | load_le32(p);
}

inline void store_le64(uint8_t *p, uint64_t v) {
    store_le32(p, uint32_t(v));
    store_le32(p + 4, uint32_t(v >> 32));
}

Fe fe_small(uint64_t x) {
    return Fe{{x, 0, 0, 0, 0}};
}

Fe fe_add(const Fe &a, const Fe &b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    return r;
}

// Carries each limb into the next, the top one back into the lowest times 19.
inline Fe fe_carry(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3, uint64_t h4) {
    h1 += h0 >> 51;
    h2 += h1 >> 51;
    h3 += h2 >> 51;
    h4 += h3 >> 51;
    h0 = (h0 & kMask51) + 19 * (h4 >> 51);
    return Fe{{h0, h1 & kMask51, h2 & kMask51, h3 & kMask51, h4 & kMask51}};
}

// a - b + 4p; b's limbs must be below 2^53 - 76.
Fe fe_sub(const Fe &a, const Fe &b) {
    constexpr uint64_t kFour0 = (uint64_t(1) << 53) - 76, kFour = (uint64_t(1) << 53) - 4;
    return fe_carry(a.v[0] + kFour0 - b.v[0], a.v[1] + kFour - b.v[1], a.v[2] + kFour - b.v[2],
                    a.v[3] + kFour - b.v[3], a.v[4] + kFour - b.v[4]);
}

Fe fe_neg(const Fe &a) {
    return fe_sub(fe_small(0), a);
}

inline Fe fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += uint64_t(r0 >> 51);
    r2 += uint64_t(r1 >> 51);
    r3 += uint64_t(r2 >> 51);
    r4 += uint64_t(r3 >> 51);
    const u128 t = u128(uint64_t(r4 >> 51)) * 19 + (uint64_t(r0) & kMask51);
    const uint64_t h1 = (uint64_t(r1) & kMask51) + uint64_t(t >> 51);
    return Fe{{uint64_t(t) & kMask51, h1, uint64_t(r2) & kMask51, uint64_t(r3) & kMask51,
               uint64_t(r4) & kMask51}};
}

Fe fe_mul(const Fe &f, const Fe &g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    const u128 r0 =
        u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19;
    const u128 r1 =
        u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19;
    const u128 r2 =
        u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19;
    const u128 r3 =
        u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19;
    const u128 r4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

Fe fe_sq(const Fe &f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
    const u128 r0 = u128(f0) * f0 + u128(f1_2) * f4_19 + u128(2 * f2) * f3_19;
    const u128 r1 = u128(f0_2) * f1 + u128(2 * f2) * f4_19 + u128(f3) * f3_19;
    const u128 r2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(2 * f3) * f4_19;
    const u128 r3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4) * f4_19;
    const u128 r4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

Fe fe_sq_times(Fe f, int n) {
    for (int i = 0; i < n; ++i) f = fe_sq(f);
    return f;
}

// The low 255 bits, little-endian; bit 255 is left to the caller.
Fe fe_from_bytes(const uint8_t s[32]) {
    const uint64_t w0 = load_le64(s), w1 = load_le64(s + 8), w2 = load_le64(s + 16),
                   w3 = load_le64(s + 24);
    return Fe{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51,
               ((w1 >> 38) | (w2 << 26)) & kMask51, ((w2 >> 25) | (w3 << 39)) & kMask51,
               (w3 >> 12) & kMask51}};
}

// The unique representative below p = 2^255 - 19.
void fe_to_bytes(uint8_t s[32], const Fe &h) {
    Fe t = fe_carry(h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]);
    t = fe_carry(t.v[0], t.v[1], t.v[2], t.v[3], t.v[4]);
    // Now t < 2^255 + 19 < 2p: subtract p once when t + 19 reaches 2^255.
    uint64_t q = (t.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
    t.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        t.v[i + 1] += t.v[i] >> 51;
        t.v[i] &= kMask51;
    }
    t.v[4] &= kMask51;
    store_le64(s, t.v[0] | (t.v[1] << 51));
    store_le64(s + 8, (t.v[1] >> 13) | (t.v[2] << 38));
    store_le64(s + 16, (t.v[2] >> 26) | (t.v[3] << 25));
    store_le64(s + 24, (t.v[3] >> 39) | (t.v[4] << 12));
}

bool fe_is_zero(const Fe &a) {
    uint8_t s[32];
    fe_to_bytes(s, a);
    uint8_t any = 0;
    for (uint8_t b : s) any |= b;
    return any == 0;
}

bool fe_equal(const Fe &a, const Fe &b) {
    return fe_is_zero(fe_sub(a, b));
}

bool fe_is_odd(const Fe &a) {
    uint8_t s[32];
    fe_to_bytes(s, a);
    return (s[0] & 1) != 0;
}

// z^(2^250 - 1), and z^11 on the side: the common stem of inversion and of
// the square root's exponent.
Fe fe_pow_stem(const Fe &z, Fe *z11) {
    const Fe z2 = fe_sq(z);
    const Fe z9 = fe_mul(fe_sq_times(z2, 2), z);
    *z11 = fe_mul(z9, z2);
    const Fe e5 = fe_mul(fe_sq(*z11), z9);                 // 2^5 - 1
    const Fe e10 = fe_mul(fe_sq_times(e5, 5), e5);         // 2^10 - 1
    const Fe e20 = fe_mul(fe_sq_times(e10, 10), e10);      // 2^20 - 1
    const Fe e40 = fe_mul(fe_sq_times(e20, 20), e20);      // 2^40 - 1
    const Fe e50 = fe_mul(fe_sq_times(e40, 10), e10);      // 2^50 - 1
    const Fe e100 = fe_mul(fe_sq_times(e50, 50), e50);     // 2^100 - 1
    const Fe e200 = fe_mul(fe_sq_times(e100, 100), e100);  // 2^200 - 1
    return fe_mul(fe_sq_times(e200, 50), e50);             // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21).
Fe fe_invert(const Fe &z) {
    Fe z11;
    const Fe e250 = fe_pow_stem(z, &z11);
    return fe_mul(fe_sq_times(e250, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe fe_pow_p58(const Fe &z) {
    Fe z11;
    const Fe e250 = fe_pow_stem(z, &z11);
    return fe_mul(fe_sq_times(e250, 2), z);
}

// ---- points of -x^2 + y^2 = 1 + d x^2 y^2 ----

struct P2 {  // (X : Y : Z)
    Fe x, y, z;
};
struct P3 {  // extended: T = XY / Z
    Fe x, y, z, t;
};
struct P1P1 {  // completed: x = X / Z, y = Y / T
    Fe x, y, z, t;
};
struct Cached {  // a P3 ready for additions
    Fe y_plus_x, y_minus_x, z, t2d;
};
struct Affine {  // Z = 1, ready for additions
    Fe y_plus_x, y_minus_x, xy2d;
};

struct Constants {
    Fe d, d2, sqrt_m1;
};

const Constants &constants() {
    static const Constants c = [] {
        Constants k;
        const Fe p_minus = fe_neg(fe_small(121665));
        k.d = fe_mul(p_minus, fe_invert(fe_small(121666)));
        k.d2 = fe_add(k.d, k.d);
        // 2^((p - 1) / 4) = 2^(2^253 - 5) = (2^(2^252 - 3))^2 * 2
        k.sqrt_m1 = fe_mul(fe_sq(fe_pow_p58(fe_small(2))), fe_small(2));
        return k;
    }();
    return c;
}

P2 to_p2(const P1P1 &p) {
    return P2{fe_mul(p.x, p.t), fe_mul(p.y, p.z), fe_mul(p.z, p.t)};
}

P3 to_p3(const P1P1 &p) {
    return P3{fe_mul(p.x, p.t), fe_mul(p.y, p.z), fe_mul(p.z, p.t), fe_mul(p.x, p.y)};
}

Cached to_cached(const P3 &p, const Fe &d2) {
    return Cached{fe_add(p.y, p.x), fe_sub(p.y, p.x), p.z, fe_mul(p.t, d2)};
}

// 2p (dbl-2008-hwcd with a = -1; X, Y, Z and T of the result all negated,
// which leaves the point as it is).
P1P1 dbl(const P2 &p) {
    const Fe xx = fe_sq(p.x), yy = fe_sq(p.y), zz = fe_sq(p.z);
    P1P1 r;
    r.y = fe_add(yy, xx);
    r.z = fe_sub(yy, xx);
    r.x = fe_sub(fe_sq(fe_add(p.x, p.y)), r.y);
    r.t = fe_sub(fe_add(zz, zz), r.z);
    return r;
}

// p + q, or p - q when negate (add-2008-hwcd-3 with a = -1).
P1P1 add(const P3 &p, const Cached &q, bool negate) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), negate ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), negate ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.t2d);
    const Fe zz = fe_mul(p.z, q.z);
    const Fe d = fe_add(zz, zz);
    return P1P1{fe_sub(b, a), fe_add(b, a), negate ? fe_sub(d, c) : fe_add(d, c),
                negate ? fe_add(d, c) : fe_sub(d, c)};
}

// The same with an affine q (Z = 1).
P1P1 add(const P3 &p, const Affine &q, bool negate) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), negate ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), negate ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.xy2d);
    const Fe d = fe_add(p.z, p.z);
    return P1P1{fe_sub(b, a), fe_add(b, a), negate ? fe_sub(d, c) : fe_add(d, c),
                negate ? fe_add(d, c) : fe_sub(d, c)};
}

void encode(uint8_t s[32], const P2 &p) {
    const Fe zi = fe_invert(p.z);
    fe_to_bytes(s, fe_mul(p.y, zi));
    if (fe_is_odd(fe_mul(p.x, zi))) s[31] |= 0x80;
}

// A y of 255 bits below p: not 2^255 - 19 .. 2^255 - 1.
bool canonical_y(const uint8_t s[32]) {
    if ((s[31] & 0x7f) != 0x7f) return true;
    for (int i = 30; i >= 1; --i)
        if (s[i] != 0xff) return true;
    return s[0] < 0xed;
}

// RFC 8032 section 5.1.3, refusing every encoding that is not canonical.
bool decode(P3 *out, const uint8_t s[32]) {
    if (!canonical_y(s)) return false;
    const Constants &k = constants();
    const Fe one = fe_small(1);
    const Fe y = fe_from_bytes(s);
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, one);
    const Fe v = fe_add(fe_mul(k.d, yy), one);
    const Fe v3 = fe_mul(fe_sq(v), v);
    const Fe v7 = fe_mul(fe_sq(v3), v);
    Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
    const Fe vxx = fe_mul(v, fe_sq(x));
    if (!fe_equal(vxx, u)) {
        if (!fe_equal(vxx, fe_neg(u))) return false;
        x = fe_mul(x, k.sqrt_m1);
    }
    const bool sign = (s[31] >> 7) != 0;
    if (fe_is_zero(x) && sign) return false;
    if (fe_is_odd(x) != sign) x = fe_neg(x);
    *out = P3{x, y, one, fe_mul(x, y)};
    return true;
}

// ---- scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr uint64_t kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

bool below_l(const uint64_t a[4]) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != kL[i]) return a[i] < kL[i];
    return false;
}

// A 512-bit little-endian number mod L, a bit at a time: r stays below L, so
// 2r + 1 fits in four limbs.
void reduce_512(uint64_t r[4], const uint8_t h[64]) {
    r[0] = r[1] = r[2] = r[3] = 0;
    for (int bit = 511; bit >= 0; --bit) {
        r[3] = (r[3] << 1) | (r[2] >> 63);
        r[2] = (r[2] << 1) | (r[1] >> 63);
        r[1] = (r[1] << 1) | (r[0] >> 63);
        r[0] = (r[0] << 1) | ((h[bit >> 3] >> (bit & 7)) & 1);
        if (below_l(r)) continue;
        unsigned borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const uint64_t s = r[i] - kL[i] - borrow;
            borrow = (r[i] < kL[i] || (r[i] == kL[i] && borrow != 0)) ? 1 : 0;
            r[i] = s;
        }
    }
}

// Width-w non-adjacent form of k < 2^253: odd digits below 2^(w-1) in size,
// each followed by at least w - 1 zeros.
void wnaf(int8_t out[256], const uint64_t k_in[4], int w) {
    uint64_t k[4] = {k_in[0], k_in[1], k_in[2], k_in[3]};
    std::memset(out, 0, 256);
    const int full = 1 << w, half = 1 << (w - 1);
    int i = 0;
    while (i < 256 && (k[0] | k[1] | k[2] | k[3]) != 0) {
        int step = 1;
        if ((k[0] & 1) != 0) {
            int digit = int(k[0] & uint64_t(full - 1));
            if (digit >= half) digit -= full;
            out[i] = int8_t(digit);
            // k -= digit: clears the low w bits.
            const uint64_t low = k[0];
            if (digit > 0) {
                k[0] -= uint64_t(digit);
            } else {
                k[0] += uint64_t(-digit);
                for (int j = 1; j < 4 && k[j - 1] < (j == 1 ? low : 1); ++j) ++k[j];
            }
            step = w;
        }
        for (int j = 0; j < 3; ++j) k[j] = (k[j] >> step) | (k[j + 1] << (64 - step));
        k[3] >>= step;
        i += step;
    }
}

constexpr int kWindowA = 5;  // 8 odd multiples of A, made per verification
constexpr int kWindowB = 8;  // 64 odd multiples of B, made once

P3 base_point() {
    uint8_t s[32];
    std::memset(s, 0x66, sizeof s);
    s[0] = 0x58;  // y = 4/5, x even
    P3 b;
    decode(&b, s);
    return b;
}

const Affine *base_table() {
    static const struct Table {
        Affine t[1 << (kWindowB - 2)];
    } table = [] {
        const Constants &k = constants();
        Table out;
        const P3 b = base_point();
        const Cached b2 = to_cached(to_p3(dbl(P2{b.x, b.y, b.z})), k.d2);
        P3 m = b;
        for (Affine &a : out.t) {
            const Fe zi = fe_invert(m.z);
            const Fe x = fe_mul(m.x, zi), y = fe_mul(m.y, zi);
            a = Affine{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), k.d2)};
            m = to_p3(add(m, b2, false));
        }
        return out;
    }();
    return table.t;
}

// [s]B + [h]A, with s and h below L.
P2 double_scalar_mult(const uint64_t s[4], const P3 &a, const uint64_t h[4]) {
    const Constants &k = constants();
    const Affine *bt = base_table();
    Cached at[1 << (kWindowA - 2)];
    at[0] = to_cached(a, k.d2);
    const Cached a2 = to_cached(to_p3(dbl(P2{a.x, a.y, a.z})), k.d2);
    P3 m = a;
    for (int i = 1; i < (1 << (kWindowA - 2)); ++i) {
        m = to_p3(add(m, a2, false));
        at[i] = to_cached(m, k.d2);
    }
    int8_t hn[256], sn[256];
    wnaf(hn, h, kWindowA);
    wnaf(sn, s, kWindowB);
    int i = 255;
    while (i >= 0 && hn[i] == 0 && sn[i] == 0) --i;
    P2 r{fe_small(0), fe_small(1), fe_small(1)};
    for (; i >= 0; --i) {
        P1P1 t = dbl(r);
        if (hn[i] != 0) t = add(to_p3(t), at[(hn[i] < 0 ? -hn[i] : hn[i]) / 2], hn[i] < 0);
        if (sn[i] != 0) t = add(to_p3(t), bt[(sn[i] < 0 ? -sn[i] : sn[i]) / 2], sn[i] < 0);
        r = to_p2(t);
    }
    return r;
}

void scalar_from_bytes(uint64_t out[4], const uint8_t s[32]) {
    for (int i = 0; i < 4; ++i) out[i] = load_le64(s + 8 * i);
}

}  // namespace

Ed25519KeyStatus ed25519_key_check(const uint8_t public_key[32]) {
    P3 a;
    if (!decode(&a, public_key)) return Ed25519KeyStatus::kNotAPoint;
    // Every point of order 1, 2, 4 or 8 goes to the neutral point (0, 1) under [8].
    P2 r{a.x, a.y, a.z};
    for (int i = 0; i < 3; ++i) r = to_p2(dbl(r));
    return fe_is_zero(r.x) ? Ed25519KeyStatus::kSmallOrder : Ed25519KeyStatus::kUsable;
}

Ed25519Status ed25519_verify(const uint8_t public_key[32], const uint8_t *msg, uint64_t msg_len,
                             const uint8_t sig[64]) {
    if (public_key == nullptr || sig == nullptr || (msg == nullptr && msg_len != 0))
        return Ed25519Status::kArgumentAbsent;
    uint64_t s[4];
    scalar_from_bytes(s, sig + 32);
    if (!below_l(s)) return Ed25519Status::kSNotCanonical;
    P3 a;
    if (!decode(&a, public_key)) return Ed25519Status::kKeyNotAPoint;

    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, sig, 32);
    sha512_update(&ctx, public_key, 32);
    for (uint64_t done = 0; done < msg_len;) {
        const uint64_t left = msg_len - done;
        const size_t take = left > SIZE_MAX ? SIZE_MAX : size_t(left);
        sha512_update(&ctx, msg + done, take);
        done += take;
    }
    uint8_t digest[64];
    sha512_final(&ctx, digest);
    uint64_t h[4];
    reduce_512(h, digest);

    // R' = [S]B - [h]A must encode to R.
    const P3 minus_a{fe_neg(a.x), a.y, a.z, fe_neg(a.t)};
    uint8_t r[32];
    encode(r, double_scalar_mult(s, minus_a, h));
    return std::memcmp(r, sig, 32) == 0 ? Ed25519Status::kValid : Ed25519Status::kMismatch;
}

int32_t ed25519_status_reason(Ed25519Status status) {
    switch (status) {
        case Ed25519Status::kValid:
            return DKMGT_OK;
        case Ed25519Status::kArgumentAbsent:
            return DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE;
        case Ed25519Status::kSNotCanonical:
            return DKMGT_REASON_ED25519_S_NOT_CANONICAL;
        case Ed25519Status::kKeyNotAPoint:
            return DKMGT_REASON_ED25519_KEY_NOT_A_POINT;
        case Ed25519Status::kMismatch:
            break;
    }
    return DKMGT_REASON_SIGNATURE_MISMATCH;
}

}  // namespace dkmgt

extern "C" DKMGT_API int32_t dkmgt_ed25519_verify(const uint8_t public_key[32], const uint8_t *msg,
                                                  uint64_t msg_len, const uint8_t sig[64]) {
    DKMGT_API_CALL();
    const dkmgt::Ed25519Status status = dkmgt::ed25519_verify(public_key, msg, msg_len, sig);
    if (status == dkmgt::Ed25519Status::kValid) return 1;
    dkmgt::reason_set(dkmgt::ed25519_status_reason(status));
    return 0;
}
