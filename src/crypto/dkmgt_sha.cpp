// SHA-1 and SHA-512 of FIPS 180-4. Whole blocks are digested straight from the
// caller's buffer with the chaining values in locals and the message schedule
// in a 16-word ring; words are assembled from bytes big-endian explicitly, so
// every host gives the standard digests.
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_crypto_internal.h"

namespace dkmgt {
namespace {

// n must lie between 1 and 31: with 0 the right shift would be by 32, which C++ leaves undefined.
inline uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
// n must lie between 1 and 63, for the same reason as in rotl32.
inline uint64_t rotr64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

inline uint64_t load_be64(const uint8_t *p) {
    return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}

inline void store_be64(uint8_t *p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

// ---- SHA-1 ----

struct Sha1State {
    // The chaining values, current up to the last whole block digested.
    uint32_t h[5];
    uint8_t buffer[64];
    // Between calls of sha1_feed this is 0 to 63; a full buffer is digested at once and never left
    // waiting.
    uint32_t buffer_used;
    uint64_t length;  // bytes
};

// Rounds unrolled by macro; the schedule word of round i replaces the one of
// round i - 16 in the ring.
#define SHA1_W(i) \
    (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Only e and b change. Instead of moving all five variables along, the next round is invoked with
// the names shifted by one, so what was e here is a there. wi must appear just once, because
// SHA1_W assigns to the ring when evaluated.
#define SHA1_ROUND(a, b, c, d, e, f, k, wi)                    \
    do {                                                       \
        (e) += rotl32((a), 5) + f((b), (c), (d)) + (k) + (wi); \
        (b) = rotl32((b), 30);                                 \
    } while (0)
// Takes the bit of c where b is 1 and the bit of d where b is 0, without needing a complement of
// b.
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// After five rounds the shifted names are back where they began, so calls can follow one another
// with the same a to e. The rounds must stay in order, since each schedule word builds on earlier
// ones.
#define SHA1_FIVE(i, f, k, W)                  \
    SHA1_ROUND(a, b, c, d, e, f, k, W(i));     \
    SHA1_ROUND(e, a, b, c, d, f, k, W(i + 1)); \
    SHA1_ROUND(d, e, a, b, c, f, k, W(i + 2)); \
    SHA1_ROUND(c, d, e, a, b, f, k, W(i + 3)); \
    SHA1_ROUND(b, c, d, e, a, f, k, W(i + 4))
// For rounds 0 to 14 of sha1_blocks, which read the message words as loaded and must not alter the
// ring.
#define SHA1_W0(i) w[i]

// Updates h in place by nblocks blocks of 64 bytes; with nblocks 0, p is not read and h keeps its
// values. p needs no alignment, as words are put together from bytes.
void sha1_blocks(uint32_t h[5], const uint8_t *p, size_t nblocks) {
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (; nblocks > 0; --nblocks, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        // The values from before the block, added back after round 79.
        const uint32_t aa = a, bb = b, cc = c, dd = d, ee = e;
        SHA1_FIVE(0, SHA1_CH, 0x5a827999, SHA1_W0);
        SHA1_FIVE(5, SHA1_CH, 0x5a827999, SHA1_W0);
        SHA1_FIVE(10, SHA1_CH, 0x5a827999, SHA1_W0);
        // Written out singly because the word source changes within this group of five: round 15
        // still reads a loaded word, and round 16 is the first to compute one, replacing w[0] from
        // w[13], w[8], w[2] and w[0].
        SHA1_ROUND(a, b, c, d, e, SHA1_CH, 0x5a827999, w[15]);
        SHA1_ROUND(e, a, b, c, d, SHA1_CH, 0x5a827999, SHA1_W(16));
        SHA1_ROUND(d, e, a, b, c, SHA1_CH, 0x5a827999, SHA1_W(17));
        SHA1_ROUND(c, d, e, a, b, SHA1_CH, 0x5a827999, SHA1_W(18));
        SHA1_ROUND(b, c, d, e, a, SHA1_CH, 0x5a827999, SHA1_W(19));
        SHA1_FIVE(20, SHA1_PARITY, 0x6ed9eba1, SHA1_W);
        SHA1_FIVE(25, SHA1_PARITY, 0x6ed9eba1, SHA1_W);
        SHA1_FIVE(30, SHA1_PARITY, 0x6ed9eba1, SHA1_W);
        SHA1_FIVE(35, SHA1_PARITY, 0x6ed9eba1, SHA1_W);
        SHA1_FIVE(40, SHA1_MAJ, 0x8f1bbcdc, SHA1_W);
        SHA1_FIVE(45, SHA1_MAJ, 0x8f1bbcdc, SHA1_W);
        SHA1_FIVE(50, SHA1_MAJ, 0x8f1bbcdc, SHA1_W);
        SHA1_FIVE(55, SHA1_MAJ, 0x8f1bbcdc, SHA1_W);
        SHA1_FIVE(60, SHA1_PARITY, 0xca62c1d6, SHA1_W);
        SHA1_FIVE(65, SHA1_PARITY, 0xca62c1d6, SHA1_W);
        SHA1_FIVE(70, SHA1_PARITY, 0xca62c1d6, SHA1_W);
        SHA1_FIVE(75, SHA1_PARITY, 0xca62c1d6, SHA1_W);
        a += aa;
        b += bb;
        c += cc;
        d += dd;
        e += ee;
    }
    h[0] = a;
    h[1] = b;
    h[2] = c;
    h[3] = d;
    h[4] = e;
}

#undef SHA1_W
#undef SHA1_W0
#undef SHA1_ROUND
#undef SHA1_CH
#undef SHA1_PARITY
#undef SHA1_MAJ
#undef SHA1_FIVE

// Fills a partly used buffer first, then digests whole blocks straight from in, then keeps the
// rest. With 60 bytes waiting and 100 coming in, 4 complete the buffer, 64 are digested directly
// and 32 stay behind.
void sha1_feed(Sha1State *s, const uint8_t *in, size_t len) {
    s->length += len;
    if (s->buffer_used != 0) {
        const size_t take = len < 64 - s->buffer_used ? len : 64 - s->buffer_used;
        std::memcpy(s->buffer + s->buffer_used, in, take);
        s->buffer_used += uint32_t(take);
        in += take;
        len -= take;
        // The input ran out before the block was full; the bytes wait for the next call.
        if (s->buffer_used < 64) return;
        sha1_blocks(s->h, s->buffer, 1);
        s->buffer_used = 0;
    }
    // in now starts on a block boundary of the message, whether or not the buffer was used.
    sha1_blocks(s->h, in, len / 64);
    in += len - len % 64;
    if (len % 64 != 0) std::memcpy(s->buffer, in, len % 64);
    s->buffer_used = uint32_t(len % 64);
}

// ---- SHA-512 ----

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

inline uint64_t big_sigma0(uint64_t x) {
    return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39);
}
inline uint64_t big_sigma1(uint64_t x) {
    return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41);
}

// One round with the working variables renamed instead of moved; wk is the
// schedule word plus the round constant. Maj is ((a ^ b) & (b ^ c)) ^ b, and
// this round's a ^ b is the next round's b ^ c.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                                      \
    do {                                                                              \
        const uint64_t t1 = (h) + big_sigma1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (wk); \
        const uint64_t ab = (a) ^ (b);                                                \
        const uint64_t t2 = big_sigma0(a) + ((ab & bc) ^ (b));                        \
        bc = ab;                                                                      \
        (d) += t1;                                                                    \
        (h) = t1 + t2;                                                                \
    } while (0)

// The message schedule runs two words at a time in vector registers, beside
// the rounds, which keeps the integer units for the rounds themselves. w holds
// the last 16 schedule words as 8 pairs.
typedef uint64_t pair64 __attribute__((vector_size(16)));
inline pair64 pair_rotr(pair64 x, int n) {
    return (x >> n) | (x << (64 - n));
}
inline pair64 pair_sigma0(pair64 x) {
    return pair_rotr(x, 1) ^ pair_rotr(x, 8) ^ (x >> 7);
}
inline pair64 pair_sigma1(pair64 x) {
    return pair_rotr(x, 19) ^ pair_rotr(x, 61) ^ (x >> 6);
}
// The odd word of x and the even word of y: a pair that straddles two pairs.
inline pair64 straddle(pair64 x, pair64 y) {
    return pair64{x[1], y[0]};
}

// Words t and t + 1 (t = i + 16 + 2j) of the schedule, plus their constants.
// The sums go out as two scalar stores: the rounds read them one at a time,
// and a 16-byte store would not forward to the load of its upper half.
#define SHA512_SCHEDULE(j)                                                                      \
    do {                                                                                        \
        w[j] += pair_sigma1(w[((j) + 7) & 7]) + straddle(w[((j) + 4) & 7], w[((j) + 5) & 7]) +  \
                pair_sigma0(straddle(w[j], w[((j) + 1) & 7]));                                  \
        const pair64 s = w[j] + pair64{kSha512K[i + 16 + 2 * (j)], kSha512K[i + 17 + 2 * (j)]}; \
        wk[i + 16 + 2 * (j)] = s[0];                                                            \
        wk[i + 17 + 2 * (j)] = s[1];                                                            \
    } while (0)

// Where the host offers AVX2 and BMI2 (x86-64-v3), a second copy of this function
// is built for it and picked at load time: same arithmetic, fewer register copies.
// Not under ThreadSanitizer: the pick runs before its runtime is up, and crashes.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define DKMGT_SHA512_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define DKMGT_SHA512_CLONES
#endif

// Digests nblocks blocks of 128 bytes into st. wk holds schedule word plus constant for all 80
// rounds: the first 16 are filled on loading, and each pass of 16 rounds prepares the 16 for the
// pass after it.
DKMGT_SHA512_CLONES void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t nblocks) {
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; nblocks > 0; --nblocks, p += 128) {
        pair64 w[8];
        uint64_t wk[80];
        for (int j = 0; j < 8; ++j) {
            // Pair j holds words 2j and 2j + 1, with the even one in element 0; straddle and the
            // schedule depend on that order.
            w[j] = pair64{load_be64(p + 16 * j), load_be64(p + 16 * j + 8)};
            wk[2 * j] = w[j][0] + kSha512K[2 * j];
            wk[2 * j + 1] = w[j][1] + kSha512K[2 * j + 1];
        }
        const uint64_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
        // Seeds the value that SHA512_ROUND hands from round to round. It has to be set anew for
        // each block, because adding the saved values at the end of a block changes b and c.
        uint64_t bc = b ^ c;
        for (int i = 0; i < 80; i += 16) {
            const uint64_t *k = wk + i;
            // The last pass, i = 64, must not schedule: it would write to wk[80] and beyond.
            const bool more = i + 16 < 80;
            SHA512_ROUND(a, b, c, d, e, f, g, h, k[0]);
            SHA512_ROUND(h, a, b, c, d, e, f, g, k[1]);
            // For i = 0 this makes words 16 and 17: word 16 is sigma1 of word 14, plus word 9,
            // plus sigma0 of word 1, plus word 0. It writes only entries of the next pass, so
            // placing it between rounds does not affect them. The calls must run from 0 to 7,
            // since pair 1 already needs the new pair 0.
            if (more) SHA512_SCHEDULE(0);
            SHA512_ROUND(g, h, a, b, c, d, e, f, k[2]);
            SHA512_ROUND(f, g, h, a, b, c, d, e, k[3]);
            if (more) SHA512_SCHEDULE(1);
            SHA512_ROUND(e, f, g, h, a, b, c, d, k[4]);
            SHA512_ROUND(d, e, f, g, h, a, b, c, k[5]);
            if (more) SHA512_SCHEDULE(2);
            SHA512_ROUND(c, d, e, f, g, h, a, b, k[6]);
            SHA512_ROUND(b, c, d, e, f, g, h, a, k[7]);
            if (more) SHA512_SCHEDULE(3);
            // Eight rounds bring the names back to their first positions, so the second half
            // repeats the pattern with k[8] to k[15].
            SHA512_ROUND(a, b, c, d, e, f, g, h, k[8]);
            SHA512_ROUND(h, a, b, c, d, e, f, g, k[9]);
            if (more) SHA512_SCHEDULE(4);
            SHA512_ROUND(g, h, a, b, c, d, e, f, k[10]);
            SHA512_ROUND(f, g, h, a, b, c, d, e, k[11]);
            if (more) SHA512_SCHEDULE(5);
            SHA512_ROUND(e, f, g, h, a, b, c, d, k[12]);
            SHA512_ROUND(d, e, f, g, h, a, b, c, k[13]);
            if (more) SHA512_SCHEDULE(6);
            SHA512_ROUND(c, d, e, f, g, h, a, b, k[14]);
            SHA512_ROUND(b, c, d, e, f, g, h, a, k[15]);
            if (more) SHA512_SCHEDULE(7);
        }
        // Adds the values from before the block; the sums are also the start of the next block.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
    st[4] = e;
    st[5] = f;
    st[6] = g;
    st[7] = h;
}

#undef SHA512_SCHEDULE
#undef DKMGT_SHA512_CLONES
#undef SHA512_ROUND

// The context keeps each chaining value as two 32-bit halves, high first.
void load_state(const sha512_ctx *ctx, uint64_t st[8]) {
    for (int i = 0; i < 8; ++i) st[i] = (uint64_t(ctx->state[2 * i]) << 32) | ctx->state[2 * i + 1];
}

// The inverse of load_state, also used by sha512_init to store the initial values.
void save_state(sha512_ctx *ctx, const uint64_t st[8]) {
    for (int i = 0; i < 8; ++i) {
        ctx->state[2 * i] = uint32_t(st[i] >> 32);
        ctx->state[2 * i + 1] = uint32_t(st[i]);
    }
}

// Adds n to a 128-bit byte count kept as four 32-bit words, least significant first. This is the
// opposite of the word order in state.
void count_bytes(sha512_ctx *ctx, uint64_t n) {
    uint64_t low = (uint64_t(ctx->message_length[1]) << 32) | ctx->message_length[0];
    const uint64_t sum = low + n;
    // An unsigned sum below one of its terms has wrapped. For example, 2^64 - 16 plus 32 gives 16,
    // and a carry is due.
    if (sum < low) {
        // Word 3 is touched only when word 2 itself wraps to 0.
        for (int i = 2; i < 4; ++i)
            if (++ctx->message_length[i] != 0) break;
    }
    low = sum;
    ctx->message_length[0] = uint32_t(low);
    ctx->message_length[1] = uint32_t(low >> 32);
}

}  // namespace

// Digests a message in one call. data may be null when len is 0, as it is then not touched.
void sha1_digest(const void *data, size_t len, uint8_t out[20]) {
    Sha1State s;
    s.h[0] = 0x67452301;
    s.h[1] = 0xefcdab89;
    s.h[2] = 0x98badcfe;
    s.h[3] = 0x10325476;
    s.h[4] = 0xc3d2e1f0;
    s.buffer_used = 0;
    s.length = 0;
    if (len > 0) sha1_feed(&s, static_cast<const uint8_t *>(data), len);

    // Taken before the padding goes through sha1_feed, which adds to s.length as well.
    const uint64_t bits = s.length << 3;
    // The marker byte 0x80, zeros, then the 8-byte length. The longest case is 56 bytes waiting:
    // 64 + 8 = 72, the size of the array.
    uint8_t pad[72] = {0x80};
    // Brings the message to 56 bytes modulo 64. With 3 bytes waiting it is 53, and 3 + 53 + 8 =
    // 64; with 56 waiting the length no longer fits, so it is 64 and a second block is filled. It
    // is at least 1, which leaves room for the marker.
    const uint32_t pad_len = s.buffer_used < 56 ? 56 - s.buffer_used : 120 - s.buffer_used;
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = uint8_t(bits >> (56 - 8 * i));
    // Ends exactly on a block boundary, so s.h is final and nothing stays in the buffer.
    sha1_feed(&s, pad, pad_len + 8);
    for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, s.h[i]);
    secure_wipe(&s, sizeof s);
}

// Has to run before the first update, and again before a context is used for another message. The
// buffer is not cleared, since only bytes counted by buffer_used are read.
void sha512_init(sha512_ctx *ctx) {
    save_state(ctx, kSha512Init);
    ctx->buffer_used = 0;
    for (auto &w : ctx->message_length) w = 0;
}

void sha512_update(sha512_ctx *ctx, const void *data, size_t len) {
    // Lets data be null for an empty piece, and leaves the context untouched.
    if (len == 0) return;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    count_bytes(ctx, len);
    // The mask keeps the offset inside the 128-byte buffer whatever the context holds.
    uint32_t used = uint32_t(ctx->buffer_used) & 127;
    if (used != 0) {
        const size_t take = len < 128 - used ? len : 128 - used;
        std::memcpy(ctx->buffer + used, in, take);
        used += uint32_t(take);
        in += take;
        len -= take;
        // A piece that doesn't complete a block returns here without converting the state at all.
        if (used < 128) {
            ctx->buffer_used = int32_t(used);
            return;
        }
    }
    uint64_t st[8];
    load_state(ctx, st);
    // used is either 0 or exactly 128 here, so nonzero means a full buffer. It must go before the
    // caller's blocks, as its bytes come earlier in the message.
    if (used != 0) sha512_blocks(st, ctx->buffer, 1);
    sha512_blocks(st, in, len / 128);
    save_state(ctx, st);
    in += len - len % 128;
    if (len % 128 != 0) std::memcpy(ctx->buffer, in, len % 128);
    ctx->buffer_used = int32_t(len % 128);
}

void sha512_final(sha512_ctx *ctx, uint8_t out[64]) {
    // The bit count is taken before the pad bytes are counted.
    uint8_t length_bytes[16];
    for (int i = 0; i < 4; ++i) {
        // Turns bytes into bits by shifting the 128-bit count left by 3: each word takes in the
        // top 3 bits of the word below. A count of 2^29 bytes has word 0 = 0x20000000, which
        // becomes 0 and puts 1 into word 1, so 2^32 bits.
        const uint32_t lower = i > 0 ? ctx->message_length[i - 1] : 0;
        // Word 3 lands at offset 0, which makes the whole field big-endian.
        store_be32(length_bytes + 4 * (3 - i), (ctx->message_length[i] << 3) | (lower >> 29));
    }
    const uint32_t used = uint32_t(ctx->buffer_used) & 127;
    uint8_t pad[256] = {0x80};
    // Brings the message to 112 bytes modulo 128, leaving 16 for the length. With 111 bytes
    // waiting it is 1; with 112 it is 128, and 112 + 128 + 16 fills two blocks.
    const uint32_t pad_len = used < 112 ? 112 - used : 240 - used;
    std::memcpy(pad + pad_len, length_bytes, 16);
    sha512_update(ctx, pad, pad_len + 16);

    uint64_t st[8];
    // Read after the padding update, which ended on a block boundary and stored the final values
    // in ctx.
    load_state(ctx, st);
    for (int i = 0; i < 8; ++i) store_be64(out + 8 * i, st[i]);
}

}  // namespace dkmgt

extern "C" {

// A negative length is taken as no data: nothing is read.
DKMGT_API void RSA_SHA_Simple(const void *data, int32_t len, uint8_t *out) {
    // out receives 20 bytes.
    dkmgt::sha1_digest(data, len > 0 ? size_t(len) : 0, out);
}

DKMGT_API void RSA_SHA512_Init(sha512_ctx *ctx) {
    dkmgt::sha512_init(ctx);
}

DKMGT_API void RSA_SHA512_Bytes(sha512_ctx *ctx, const void *data, int32_t len) {
    // Zero and negative lengths leave the context as it was.
    if (len > 0) dkmgt::sha512_update(ctx, data, size_t(len));
}

// out receives 64 bytes. The padding has then been digested into ctx, so more data needs a new
// RSA_SHA512_Init.
DKMGT_API void RSA_SHA512_Final(sha512_ctx *ctx, uint8_t *out) {
    dkmgt::sha512_final(ctx, out);
}

}  // extern "C"
