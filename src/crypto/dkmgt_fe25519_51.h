// GF(2^255 - 19) in radix 2^51: five 64-bit limbs, 128-bit products. Only
// compilers with unsigned __int128 get it; dkmgt_fe25519_25.h is the field
// for the others. Variable-time: Ed25519 verification handles public data.
#pragma once

#if defined(__SIZEOF_INT128__)

#include <cstdint>

#include "dkmgt_bytes.h"

namespace dkmgt {
namespace fe25519 {

inline uint64_t load_le64(const uint8_t *p) {
    return (uint64_t(load_le32(p + 4)) << 32) | load_le32(p);
}

inline void store_le64(uint8_t *p, uint64_t v) {
    store_le32(p, uint32_t(v));
    store_le32(p + 4, uint32_t(v >> 32));
}

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

// Limbs below about 2^54 on input to every operation; mul, sq and sub give
// limbs below 2^51 + 2^18, add gives the plain sum.
struct Fe51 {
    uint64_t v[5];

    static Fe51 small(uint32_t x) { return Fe51{{x, 0, 0, 0, 0}}; }
    // The low 255 bits, little-endian; bit 255 is left to the caller.
    static Fe51 from_bytes(const uint8_t s[32]) {
        const uint64_t w0 = load_le64(s), w1 = load_le64(s + 8), w2 = load_le64(s + 16),
                       w3 = load_le64(s + 24);
        return Fe51{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51,
                     ((w1 >> 38) | (w2 << 26)) & kMask51, ((w2 >> 25) | (w3 << 39)) & kMask51,
                     (w3 >> 12) & kMask51}};
    }
};

inline Fe51 fe_add(const Fe51 &a, const Fe51 &b) {
    Fe51 r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    return r;
}

// Carries each limb into the next, the top one back into the lowest times 19.
inline Fe51 fe_carry(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3, uint64_t h4) {
    h1 += h0 >> 51;
    h2 += h1 >> 51;
    h3 += h2 >> 51;
    h4 += h3 >> 51;
    h0 = (h0 & kMask51) + 19 * (h4 >> 51);
    return Fe51{{h0, h1 & kMask51, h2 & kMask51, h3 & kMask51, h4 & kMask51}};
}

// a - b + 4p; b's limbs must be below 2^53 - 76.
inline Fe51 fe_sub(const Fe51 &a, const Fe51 &b) {
    constexpr uint64_t kFour0 = (uint64_t(1) << 53) - 76, kFour = (uint64_t(1) << 53) - 4;
    return fe_carry(a.v[0] + kFour0 - b.v[0], a.v[1] + kFour - b.v[1], a.v[2] + kFour - b.v[2],
                    a.v[3] + kFour - b.v[3], a.v[4] + kFour - b.v[4]);
}

inline Fe51 fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += uint64_t(r0 >> 51);
    r2 += uint64_t(r1 >> 51);
    r3 += uint64_t(r2 >> 51);
    r4 += uint64_t(r3 >> 51);
    const u128 t = u128(uint64_t(r4 >> 51)) * 19 + (uint64_t(r0) & kMask51);
    const uint64_t h1 = (uint64_t(r1) & kMask51) + uint64_t(t >> 51);
    return Fe51{{uint64_t(t) & kMask51, h1, uint64_t(r2) & kMask51, uint64_t(r3) & kMask51,
                 uint64_t(r4) & kMask51}};
}

inline Fe51 fe_mul(const Fe51 &f, const Fe51 &g) {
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

inline Fe51 fe_sq(const Fe51 &f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
    const u128 r0 = u128(f0) * f0 + u128(f1_2) * f4_19 + u128(2 * f2) * f3_19;
    const u128 r1 = u128(f0_2) * f1 + u128(2 * f2) * f4_19 + u128(f3) * f3_19;
    const u128 r2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(2 * f3) * f4_19;
    const u128 r3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4) * f4_19;
    const u128 r4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

// The unique representative below p = 2^255 - 19.
inline void fe_to_bytes(uint8_t s[32], const Fe51 &h) {
    Fe51 t = fe_carry(h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]);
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

}  // namespace fe25519
}  // namespace dkmgt

#endif
