// Ed25519 signature verification (RFC 8032, pure Ed25519). Verification
// handles public data only, so the code is variable-time: field elements in
// radix 2^51 with 128-bit products where the compiler has them, else in radix
// 2^25.5 with 64-bit products (the curve code is a template over the field,
// and both fields are tested where both compile), extended twisted Edwards
// coordinates, and
// [S]B - [k]A by interleaved width-w NAF with a fixed table of odd multiples
// of B. The result is encoded and compared with R byte for byte, so an R that
// is not the canonical encoding of a point can never match.
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_crypto_internal.h"
#include "dkmgt_fe25519_25.h"
#include "dkmgt_fe25519_51.h"
#include "dkmgt_reason.h"

namespace dkmgt {
namespace {

using fe25519::Fe25;
#if defined(__SIZEOF_INT128__)
using fe25519::Fe51;
#endif

inline uint64_t load_le64(const uint8_t *p) {
    return (uint64_t(load_le32(p + 4)) << 32) | load_le32(p);
}

template <class Fe>
Fe fe_neg(const Fe &a) {
    return fe_sub(Fe::small(0), a);
}

template <class Fe>
Fe fe_sq_times(Fe f, int n) {
    for (int i = 0; i < n; ++i) f = fe_sq(f);
    return f;
}

template <class Fe>
bool fe_is_zero(const Fe &a) {
    uint8_t s[32];
    fe_to_bytes(s, a);
    uint8_t any = 0;
    for (uint8_t b : s) any |= b;
    return any == 0;
}

template <class Fe>
bool fe_equal(const Fe &a, const Fe &b) {
    return fe_is_zero(fe_sub(a, b));
}

template <class Fe>
bool fe_is_odd(const Fe &a) {
    uint8_t s[32];
    fe_to_bytes(s, a);
    return (s[0] & 1) != 0;
}

// z^(2^250 - 1), and z^11 on the side: the common stem of inversion and of
// the square root's exponent.
template <class Fe>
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
template <class Fe>
Fe fe_invert(const Fe &z) {
    Fe z11;
    const Fe e250 = fe_pow_stem(z, &z11);
    return fe_mul(fe_sq_times(e250, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
template <class Fe>
Fe fe_pow_p58(const Fe &z) {
    Fe z11;
    const Fe e250 = fe_pow_stem(z, &z11);
    return fe_mul(fe_sq_times(e250, 2), z);
}

// ---- points of -x^2 + y^2 = 1 + d x^2 y^2 ----

template <class Fe>
struct P2 {  // (X : Y : Z)
    Fe x, y, z;
};
template <class Fe>
struct P3 {  // extended: T = XY / Z
    Fe x, y, z, t;
};
template <class Fe>
struct P1P1 {  // completed: x = X / Z, y = Y / T
    Fe x, y, z, t;
};
template <class Fe>
struct Cached {  // a P3 ready for additions
    Fe y_plus_x, y_minus_x, z, t2d;
};
template <class Fe>
struct Affine {  // Z = 1, ready for additions
    Fe y_plus_x, y_minus_x, xy2d;
};

template <class Fe>
struct Constants {
    Fe d, d2, sqrt_m1;
};

template <class Fe>
const Constants<Fe> &constants() {
    static const Constants<Fe> c = [] {
        Constants<Fe> k;
        const Fe p_minus = fe_neg(Fe::small(121665));
        k.d = fe_mul(p_minus, fe_invert(Fe::small(121666)));
        k.d2 = fe_add(k.d, k.d);
        // 2^((p - 1) / 4) = 2^(2^253 - 5) = (2^(2^252 - 3))^2 * 2
        k.sqrt_m1 = fe_mul(fe_sq(fe_pow_p58(Fe::small(2))), Fe::small(2));
        return k;
    }();
    return c;
}

template <class Fe>
P2<Fe> to_p2(const P1P1<Fe> &p) {
    return P2<Fe>{fe_mul(p.x, p.t), fe_mul(p.y, p.z), fe_mul(p.z, p.t)};
}

template <class Fe>
P3<Fe> to_p3(const P1P1<Fe> &p) {
    return P3<Fe>{fe_mul(p.x, p.t), fe_mul(p.y, p.z), fe_mul(p.z, p.t), fe_mul(p.x, p.y)};
}

template <class Fe>
Cached<Fe> to_cached(const P3<Fe> &p, const Fe &d2) {
    return Cached<Fe>{fe_add(p.y, p.x), fe_sub(p.y, p.x), p.z, fe_mul(p.t, d2)};
}

// 2p (dbl-2008-hwcd with a = -1; X, Y, Z and T of the result all negated,
// which leaves the point as it is).
template <class Fe>
P1P1<Fe> dbl(const P2<Fe> &p) {
    const Fe xx = fe_sq(p.x), yy = fe_sq(p.y), zz = fe_sq(p.z);
    P1P1<Fe> r;
    r.y = fe_add(yy, xx);
    r.z = fe_sub(yy, xx);
    r.x = fe_sub(fe_sq(fe_add(p.x, p.y)), r.y);
    r.t = fe_sub(fe_add(zz, zz), r.z);
    return r;
}

// p + q, or p - q when negate (add-2008-hwcd-3 with a = -1).
template <class Fe>
P1P1<Fe> add(const P3<Fe> &p, const Cached<Fe> &q, bool negate) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), negate ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), negate ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.t2d);
    const Fe zz = fe_mul(p.z, q.z);
    const Fe d = fe_add(zz, zz);
    return P1P1<Fe>{fe_sub(b, a), fe_add(b, a), negate ? fe_sub(d, c) : fe_add(d, c),
                    negate ? fe_add(d, c) : fe_sub(d, c)};
}

// The same with an affine q (Z = 1).
template <class Fe>
P1P1<Fe> add(const P3<Fe> &p, const Affine<Fe> &q, bool negate) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), negate ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), negate ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.xy2d);
    const Fe d = fe_add(p.z, p.z);
    return P1P1<Fe>{fe_sub(b, a), fe_add(b, a), negate ? fe_sub(d, c) : fe_add(d, c),
                    negate ? fe_add(d, c) : fe_sub(d, c)};
}

template <class Fe>
void encode(uint8_t s[32], const P2<Fe> &p) {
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
template <class Fe>
bool decode(P3<Fe> *out, const uint8_t s[32]) {
    if (!canonical_y(s)) return false;
    const Constants<Fe> &k = constants<Fe>();
    const Fe one = Fe::small(1);
    const Fe y = Fe::from_bytes(s);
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
    *out = P3<Fe>{x, y, one, fe_mul(x, y)};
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

template <class Fe>
P3<Fe> base_point() {
    uint8_t s[32];
    std::memset(s, 0x66, sizeof s);
    s[0] = 0x58;  // y = 4/5, x even
    P3<Fe> b;
    decode(&b, s);
    return b;
}

template <class Fe>
const Affine<Fe> *base_table() {
    static const struct Table {
        Affine<Fe> t[1 << (kWindowB - 2)];
    } table = [] {
        const Constants<Fe> &k = constants<Fe>();
        Table out;
        const P3<Fe> b = base_point<Fe>();
        const Cached<Fe> b2 = to_cached(to_p3(dbl(P2<Fe>{b.x, b.y, b.z})), k.d2);
        P3<Fe> m = b;
        for (Affine<Fe> &a : out.t) {
            const Fe zi = fe_invert(m.z);
            const Fe x = fe_mul(m.x, zi), y = fe_mul(m.y, zi);
            a = Affine<Fe>{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), k.d2)};
            m = to_p3(add(m, b2, false));
        }
        return out;
    }();
    return table.t;
}

// [s]B + [h]A, with s and h below L.
template <class Fe>
P2<Fe> double_scalar_mult(const uint64_t s[4], const P3<Fe> &a, const uint64_t h[4]) {
    const Constants<Fe> &k = constants<Fe>();
    const Affine<Fe> *bt = base_table<Fe>();
    Cached<Fe> at[1 << (kWindowA - 2)];
    at[0] = to_cached(a, k.d2);
    const Cached<Fe> a2 = to_cached(to_p3(dbl(P2<Fe>{a.x, a.y, a.z})), k.d2);
    P3<Fe> m = a;
    for (int i = 1; i < (1 << (kWindowA - 2)); ++i) {
        m = to_p3(add(m, a2, false));
        at[i] = to_cached(m, k.d2);
    }
    int8_t hn[256], sn[256];
    wnaf(hn, h, kWindowA);
    wnaf(sn, s, kWindowB);
    int i = 255;
    while (i >= 0 && hn[i] == 0 && sn[i] == 0) --i;
    P2<Fe> r{Fe::small(0), Fe::small(1), Fe::small(1)};
    for (; i >= 0; --i) {
        P1P1<Fe> t = dbl(r);
        if (hn[i] != 0) t = add(to_p3(t), at[(hn[i] < 0 ? -hn[i] : hn[i]) / 2], hn[i] < 0);
        if (sn[i] != 0) t = add(to_p3(t), bt[(sn[i] < 0 ? -sn[i] : sn[i]) / 2], sn[i] < 0);
        r = to_p2(t);
    }
    return r;
}

void scalar_from_bytes(uint64_t out[4], const uint8_t s[32]) {
    for (int i = 0; i < 4; ++i) out[i] = load_le64(s + 8 * i);
}

template <class Fe>
Ed25519KeyStatus key_check_on(const uint8_t public_key[32]) {
    P3<Fe> a;
    if (!decode(&a, public_key)) return Ed25519KeyStatus::kNotAPoint;
    // Every point of order 1, 2, 4 or 8 goes to the neutral point (0, 1) under [8].
    P2<Fe> r{a.x, a.y, a.z};
    for (int i = 0; i < 3; ++i) r = to_p2(dbl(r));
    return fe_is_zero(r.x) ? Ed25519KeyStatus::kSmallOrder : Ed25519KeyStatus::kUsable;
}

template <class Fe>
Ed25519Status verify_on(const uint8_t public_key[32], const uint8_t *msg, uint64_t msg_len,
                        const uint8_t sig[64]) {
    if (public_key == nullptr || sig == nullptr || (msg == nullptr && msg_len != 0))
        return Ed25519Status::kArgumentAbsent;
    uint64_t s[4];
    scalar_from_bytes(s, sig + 32);
    if (!below_l(s)) return Ed25519Status::kSNotCanonical;
    P3<Fe> a;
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
    const P3<Fe> minus_a{fe_neg(a.x), a.y, a.z, fe_neg(a.t)};
    uint8_t r[32];
    encode(r, double_scalar_mult(s, minus_a, h));
    return std::memcmp(r, sig, 32) == 0 ? Ed25519Status::kValid : Ed25519Status::kMismatch;
}

}  // namespace

Ed25519KeyStatus ed25519_key_check_with(Ed25519Field field, const uint8_t public_key[32]) {
#if defined(__SIZEOF_INT128__)
    if (field == Ed25519Field::kRadix51) return key_check_on<Fe51>(public_key);
#else
    (void)field;
#endif
    return key_check_on<Fe25>(public_key);
}

Ed25519KeyStatus ed25519_key_check(const uint8_t public_key[32]) {
    return ed25519_key_check_with(kEd25519HostField, public_key);
}

Ed25519Status ed25519_verify_with(Ed25519Field field, const uint8_t public_key[32],
                                  const uint8_t *msg, uint64_t msg_len, const uint8_t sig[64]) {
#if defined(__SIZEOF_INT128__)
    if (field == Ed25519Field::kRadix51) return verify_on<Fe51>(public_key, msg, msg_len, sig);
#else
    (void)field;
#endif
    return verify_on<Fe25>(public_key, msg, msg_len, sig);
}

Ed25519Status ed25519_verify(const uint8_t public_key[32], const uint8_t *msg, uint64_t msg_len,
                             const uint8_t sig[64]) {
    return ed25519_verify_with(kEd25519HostField, public_key, msg, msg_len, sig);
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
