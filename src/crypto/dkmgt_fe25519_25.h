// GF(2^255 - 19) in radix 2^25.5: ten 32-bit limbs of 26 and 25 bits in
// turn, 64-bit products, so that hosts without 128-bit integers multiply with
// one 32 x 32 -> 64 instruction a term. Every host compiles it, so the tests
// run it beside the radix 2^51 field. Variable-time: Ed25519 verification
// handles public data.
#pragma once

#include <cstdint>

namespace dkmgt {
namespace fe25519 {

// Limb i holds bits from 25.5 i (rounded up); even limbs are 26 bits wide.
constexpr uint32_t kMask26 = (uint32_t(1) << 26) - 1, kMask25 = (uint32_t(1) << 25) - 1;

// Limbs on input to mul and sq at most three reduced elements added (below
// 3 * 2^26 + 2^21, so 19 times a limb fits 32 bits); mul, sq and sub give
// limbs below 2^26 + 2^18 (even) and 2^25 + 2^18 (odd), add gives the plain
// sum.
struct Fe25 {
    uint32_t v[10];

    static Fe25 small(uint32_t x) { return Fe25{{x, 0, 0, 0, 0, 0, 0, 0, 0, 0}}; }
    // The low 255 bits, little-endian; bit 255 is left to the caller.
    static Fe25 from_bytes(const uint8_t s[32]) {
        Fe25 r;
        unsigned pos = 0;
        for (int i = 0; i < 10; ++i) {
            const unsigned width = (i & 1) != 0 ? 25 : 26;
            const unsigned byte = pos / 8;
            uint64_t w = 0;
            for (unsigned b = 0; b < 5 && byte + b < 32; ++b) w |= uint64_t(s[byte + b]) << (8 * b);
            r.v[i] = uint32_t(w >> (pos % 8)) & ((uint32_t(1) << width) - 1);
            pos += width;
        }
        return r;
    }
};

inline Fe25 fe_add(const Fe25 &a, const Fe25 &b) {
    Fe25 r;
    for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] + b.v[i];
    return r;
}

// Carries limbs 0 .. 8 each into the next; limb 9 keeps its top bits.
inline void fe_carry_up(uint32_t h[10]) {
    for (int i = 0; i < 9; ++i) {
        const unsigned width = (i & 1) != 0 ? 25 : 26;
        h[i + 1] += h[i] >> width;
        h[i] &= (uint32_t(1) << width) - 1;
    }
}

// The same, and the top limb's carry back into the lowest times 19.
inline void fe_carry(uint32_t h[10]) {
    fe_carry_up(h);
    h[0] += 19 * (h[9] >> 25);
    h[9] &= kMask25;
}

// The same for 64-bit column sums, in ref10's order: two chains at once,
// from limb 0 and limb 4, so their steps overlap.
inline Fe25 fe_reduce_wide(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3, uint64_t h4,
                           uint64_t h5, uint64_t h6, uint64_t h7, uint64_t h8, uint64_t h9) {
    h1 += h0 >> 26;
    h0 &= kMask26;
    h5 += h4 >> 26;
    h4 &= kMask26;
    h2 += h1 >> 25;
    h1 &= kMask25;
    h6 += h5 >> 25;
    h5 &= kMask25;
    h3 += h2 >> 26;
    h2 &= kMask26;
    h7 += h6 >> 26;
    h6 &= kMask26;
    h4 += h3 >> 25;
    h3 &= kMask25;
    h8 += h7 >> 25;
    h7 &= kMask25;
    h5 += h4 >> 26;
    h4 &= kMask26;
    h9 += h8 >> 26;
    h8 &= kMask26;
    h0 += 19 * (h9 >> 25);
    h9 &= kMask25;
    h1 += h0 >> 26;
    h0 &= kMask26;
    return Fe25{{uint32_t(h0), uint32_t(h1), uint32_t(h2), uint32_t(h3), uint32_t(h4), uint32_t(h5),
                 uint32_t(h6), uint32_t(h7), uint32_t(h8), uint32_t(h9)}};
}

// a - b + 4p; b's limbs must be below 2^28 - 76 (even) and 2^27 - 4 (odd).
inline Fe25 fe_sub(const Fe25 &a, const Fe25 &b) {
    constexpr uint32_t kFour0 = (uint32_t(1) << 28) - 76, kFourEven = (uint32_t(1) << 28) - 4,
                       kFourOdd = (uint32_t(1) << 27) - 4;
    Fe25 r;
    r.v[0] = a.v[0] + kFour0 - b.v[0];
    for (int i = 1; i < 10; ++i) r.v[i] = a.v[i] + ((i & 1) != 0 ? kFourOdd : kFourEven) - b.v[i];
    fe_carry(r.v);
    return r;
}

inline Fe25 fe_mul(const Fe25 &f, const Fe25 &g) {
    using u64 = uint64_t;
    const uint32_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4], f5 = f.v[5],
                   f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
    const uint32_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4], g5 = g.v[5],
                   g6 = g.v[6], g7 = g.v[7], g8 = g.v[8], g9 = g.v[9];
    // Odd limbs sit half a bit low: odd times odd counts twice. Past 2^255 a
    // term wraps round times 19.
    const uint32_t f1_2 = 2 * f1, f3_2 = 2 * f3, f5_2 = 2 * f5, f7_2 = 2 * f7, f9_2 = 2 * f9;
    const uint32_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4,
                   g5_19 = 19 * g5, g6_19 = 19 * g6, g7_19 = 19 * g7, g8_19 = 19 * g8,
                   g9_19 = 19 * g9;
    const uint64_t h0 = u64(f0) * g0 + u64(f1_2) * g9_19 + u64(f2) * g8_19 + u64(f3_2) * g7_19 +
                        u64(f4) * g6_19 + u64(f5_2) * g5_19 + u64(f6) * g4_19 + u64(f7_2) * g3_19 +
                        u64(f8) * g2_19 + u64(f9_2) * g1_19;
    const uint64_t h1 = u64(f0) * g1 + u64(f1) * g0 + u64(f2) * g9_19 + u64(f3) * g8_19 +
                        u64(f4) * g7_19 + u64(f5) * g6_19 + u64(f6) * g5_19 + u64(f7) * g4_19 +
                        u64(f8) * g3_19 + u64(f9) * g2_19;
    const uint64_t h2 = u64(f0) * g2 + u64(f1_2) * g1 + u64(f2) * g0 + u64(f3_2) * g9_19 +
                        u64(f4) * g8_19 + u64(f5_2) * g7_19 + u64(f6) * g6_19 + u64(f7_2) * g5_19 +
                        u64(f8) * g4_19 + u64(f9_2) * g3_19;
    const uint64_t h3 = u64(f0) * g3 + u64(f1) * g2 + u64(f2) * g1 + u64(f3) * g0 +
                        u64(f4) * g9_19 + u64(f5) * g8_19 + u64(f6) * g7_19 + u64(f7) * g6_19 +
                        u64(f8) * g5_19 + u64(f9) * g4_19;
    const uint64_t h4 = u64(f0) * g4 + u64(f1_2) * g3 + u64(f2) * g2 + u64(f3_2) * g1 +
                        u64(f4) * g0 + u64(f5_2) * g9_19 + u64(f6) * g8_19 + u64(f7_2) * g7_19 +
                        u64(f8) * g6_19 + u64(f9_2) * g5_19;
    const uint64_t h5 = u64(f0) * g5 + u64(f1) * g4 + u64(f2) * g3 + u64(f3) * g2 + u64(f4) * g1 +
                        u64(f5) * g0 + u64(f6) * g9_19 + u64(f7) * g8_19 + u64(f8) * g7_19 +
                        u64(f9) * g6_19;
    const uint64_t h6 = u64(f0) * g6 + u64(f1_2) * g5 + u64(f2) * g4 + u64(f3_2) * g3 +
                        u64(f4) * g2 + u64(f5_2) * g1 + u64(f6) * g0 + u64(f7_2) * g9_19 +
                        u64(f8) * g8_19 + u64(f9_2) * g7_19;
    const uint64_t h7 = u64(f0) * g7 + u64(f1) * g6 + u64(f2) * g5 + u64(f3) * g4 + u64(f4) * g3 +
                        u64(f5) * g2 + u64(f6) * g1 + u64(f7) * g0 + u64(f8) * g9_19 +
                        u64(f9) * g8_19;
    const uint64_t h8 = u64(f0) * g8 + u64(f1_2) * g7 + u64(f2) * g6 + u64(f3_2) * g5 +
                        u64(f4) * g4 + u64(f5_2) * g3 + u64(f6) * g2 + u64(f7_2) * g1 +
                        u64(f8) * g0 + u64(f9_2) * g9_19;
    const uint64_t h9 = u64(f0) * g9 + u64(f1) * g8 + u64(f2) * g7 + u64(f3) * g6 + u64(f4) * g5 +
                        u64(f5) * g4 + u64(f6) * g3 + u64(f7) * g2 + u64(f8) * g1 + u64(f9) * g0;
    return fe_reduce_wide(h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

inline Fe25 fe_sq(const Fe25 &f) {
    using u64 = uint64_t;
    const uint32_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4], f5 = f.v[5],
                   f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
    const uint32_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3, f4_2 = 2 * f4,
                   f5_2 = 2 * f5, f6_2 = 2 * f6, f7_2 = 2 * f7, f8_2 = 2 * f8, f9_2 = 2 * f9;
    const uint32_t f1_4 = 4 * f1, f3_4 = 4 * f3, f5_4 = 4 * f5, f7_4 = 4 * f7;
    const uint32_t f5_19 = 19 * f5, f6_19 = 19 * f6, f7_19 = 19 * f7, f8_19 = 19 * f8,
                   f9_19 = 19 * f9;
    const uint64_t h0 = u64(f0) * f0 + u64(f1_4) * f9_19 + u64(f2_2) * f8_19 + u64(f3_4) * f7_19 +
                        u64(f4_2) * f6_19 + u64(f5_2) * f5_19;
    const uint64_t h1 = u64(f0_2) * f1 + u64(f2_2) * f9_19 + u64(f3_2) * f8_19 + u64(f4_2) * f7_19 +
                        u64(f5_2) * f6_19;
    const uint64_t h2 = u64(f0_2) * f2 + u64(f1_2) * f1 + u64(f3_4) * f9_19 + u64(f4_2) * f8_19 +
                        u64(f5_4) * f7_19 + u64(f6) * f6_19;
    const uint64_t h3 =
        u64(f0_2) * f3 + u64(f1_2) * f2 + u64(f4_2) * f9_19 + u64(f5_2) * f8_19 + u64(f6_2) * f7_19;
    const uint64_t h4 = u64(f0_2) * f4 + u64(f1_4) * f3 + u64(f2) * f2 + u64(f5_4) * f9_19 +
                        u64(f6_2) * f8_19 + u64(f7_2) * f7_19;
    const uint64_t h5 =
        u64(f0_2) * f5 + u64(f1_2) * f4 + u64(f2_2) * f3 + u64(f6_2) * f9_19 + u64(f7_2) * f8_19;
    const uint64_t h6 = u64(f0_2) * f6 + u64(f1_4) * f5 + u64(f2_2) * f4 + u64(f3_2) * f3 +
                        u64(f7_4) * f9_19 + u64(f8) * f8_19;
    const uint64_t h7 =
        u64(f0_2) * f7 + u64(f1_2) * f6 + u64(f2_2) * f5 + u64(f3_2) * f4 + u64(f8_2) * f9_19;
    const uint64_t h8 = u64(f0_2) * f8 + u64(f1_4) * f7 + u64(f2_2) * f6 + u64(f3_4) * f5 +
                        u64(f4) * f4 + u64(f9_2) * f9_19;
    const uint64_t h9 =
        u64(f0_2) * f9 + u64(f1_2) * f8 + u64(f2_2) * f7 + u64(f3_2) * f6 + u64(f4_2) * f5;
    return fe_reduce_wide(h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

// The unique representative below p = 2^255 - 19.
inline void fe_to_bytes(uint8_t s[32], const Fe25 &h) {
    Fe25 t = h;
    fe_carry(t.v);
    fe_carry(t.v);
    // Now t < 2^255 + 19 < 2p: subtract p once when t + 19 reaches 2^255.
    uint32_t q = (t.v[0] + 19) >> 26;
    for (int i = 1; i < 10; ++i) q = (t.v[i] + q) >> ((i & 1) != 0 ? 25 : 26);
    t.v[0] += 19 * q;
    fe_carry_up(t.v);
    t.v[9] &= kMask25;
    uint64_t acc = 0;
    unsigned bits = 0, out = 0;
    for (int i = 0; i < 10; ++i) {
        acc |= uint64_t(t.v[i]) << bits;
        bits += (i & 1) != 0 ? 25 : 26;
        for (; bits >= 8; bits -= 8, acc >>= 8) s[out++] = uint8_t(acc);
    }
    s[out] = uint8_t(acc);  // the last 7 bits
}

}  // namespace fe25519
}  // namespace dkmgt
