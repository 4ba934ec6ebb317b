// MD5 of RFC 1321. Whole 64-byte blocks are digested straight from the
// caller's buffer with the chaining values held in locals; only a partial
// block is staged in the context. Words are assembled from bytes
// little-endian explicitly, so every host gives the standard digest.
#include <cstring>

#include "crypto/dkmgt_md5_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"

namespace dkmgt {
namespace {

// Needs n from 1 to 31, since n = 0 would shift by 32, which is undefined for a 32-bit value; the
// steps pass 4 to 23. For example, rotl(0x80000001, 4) gives 0x00000018: the top bit comes back in
// as bit 3.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Each step adds the message word and constant first: that sum does not wait
// for the previous step, so only f, one add, the rotation and the last add
// stay on the chain between steps.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += (x) + (t);                    \
    (a) += f((b), (c), (d));             \
    (a) = rotl((a), (s)) + (b)

// G and I are written so that the terms not involving b are ready early; in G
// the two terms have no bit in common, so adding them equals or-ing them.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
    (a) += (x) + (t) + ((c) & ~(d));    \
    (a) += (b) & (d);                   \
    (a) = rotl((a), (s)) + (b)

// A bitwise choice: where x has a 1 the two z terms cancel and y remains, where x has a 0 the
// result is z.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))

// Folds nblocks blocks into state, which is read once on entry and written once on exit. With
// nblocks 0, p is not read and state keeps its value, so callers need not test for that case.
void md5_blocks(uint32_t state[4], const uint8_t *p, size_t nblocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    for (; nblocks > 0; --nblocks, p += 64) {
        // Each word is used four times per block, once in every round and in a different order, so
        // all sixteen are loaded up front.
        const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                       x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                       x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                       x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                       x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                       x15 = load_le32(p + 60);
        // Kept for the additions after the last step, which tie the block's result to the chaining
        // value it started from.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each step overwrites only its first argument, and the next step takes that new value as
        // its b. The names therefore rotate a, d, c, b and are back in place after four steps.
        // This round takes the words in order, 0 to 15.
        MD5_STEP(F, a, b, c, d, x0, 0xd76aa478, 7);
        MD5_STEP(F, d, a, b, c, x1, 0xe8c7b756, 12);
        MD5_STEP(F, c, d, a, b, x2, 0x242070db, 17);
        MD5_STEP(F, b, c, d, a, x3, 0xc1bdceee, 22);
        MD5_STEP(F, a, b, c, d, x4, 0xf57c0faf, 7);
        MD5_STEP(F, d, a, b, c, x5, 0x4787c62a, 12);
        MD5_STEP(F, c, d, a, b, x6, 0xa8304613, 17);
        MD5_STEP(F, b, c, d, a, x7, 0xfd469501, 22);
        MD5_STEP(F, a, b, c, d, x8, 0x698098d8, 7);
        MD5_STEP(F, d, a, b, c, x9, 0x8b44f7af, 12);
        MD5_STEP(F, c, d, a, b, x10, 0xffff5bb1, 17);
        MD5_STEP(F, b, c, d, a, x11, 0x895cd7be, 22);
        MD5_STEP(F, a, b, c, d, x12, 0x6b901122, 7);
        MD5_STEP(F, d, a, b, c, x13, 0xfd987193, 12);
        MD5_STEP(F, c, d, a, b, x14, 0xa679438e, 17);
        MD5_STEP(F, b, c, d, a, x15, 0x49b40821, 22);

        // In the second round the word index advances by 5 modulo 16, starting at 1: 1, 6, 11, 0
        // and so on. The mixing function picks b where d has a 1 and c where d has a 0.
        MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

        // The third round starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_STEP(H, a, b, c, d, x5, 0xfffa3942, 4);
        MD5_STEP(H, d, a, b, c, x8, 0x8771f681, 11);
        MD5_STEP(H, c, d, a, b, x11, 0x6d9d6122, 16);
        MD5_STEP(H, b, c, d, a, x14, 0xfde5380c, 23);
        MD5_STEP(H, a, b, c, d, x1, 0xa4beea44, 4);
        MD5_STEP(H, d, a, b, c, x4, 0x4bdecfa9, 11);
        MD5_STEP(H, c, d, a, b, x7, 0xf6bb4b60, 16);
        MD5_STEP(H, b, c, d, a, x10, 0xbebfbc70, 23);
        MD5_STEP(H, a, b, c, d, x13, 0x289b7ec6, 4);
        MD5_STEP(H, d, a, b, c, x0, 0xeaa127fa, 11);
        MD5_STEP(H, c, d, a, b, x3, 0xd4ef3085, 16);
        MD5_STEP(H, b, c, d, a, x6, 0x04881d05, 23);
        MD5_STEP(H, a, b, c, d, x9, 0xd9d4d039, 4);
        MD5_STEP(H, d, a, b, c, x12, 0xe6db99e5, 11);
        MD5_STEP(H, c, d, a, b, x15, 0x1fa27cf8, 16);
        MD5_STEP(H, b, c, d, a, x2, 0xc4ac5665, 23);

        // The fourth round starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
        MD5_STEP(I, a, b, c, d, x0, 0xf4292244, 6);
        MD5_STEP(I, d, a, b, c, x7, 0x432aff97, 10);
        MD5_STEP(I, c, d, a, b, x14, 0xab9423a7, 15);
        MD5_STEP(I, b, c, d, a, x5, 0xfc93a039, 21);
        MD5_STEP(I, a, b, c, d, x12, 0x655b59c3, 6);
        MD5_STEP(I, d, a, b, c, x3, 0x8f0ccc92, 10);
        MD5_STEP(I, c, d, a, b, x10, 0xffeff47d, 15);
        MD5_STEP(I, b, c, d, a, x1, 0x85845dd1, 21);
        MD5_STEP(I, a, b, c, d, x8, 0x6fa87e4f, 6);
        MD5_STEP(I, d, a, b, c, x15, 0xfe2ce6e0, 10);
        MD5_STEP(I, c, d, a, b, x6, 0xa3014314, 15);
        MD5_STEP(I, b, c, d, a, x13, 0x4e0811a1, 21);
        MD5_STEP(I, a, b, c, d, x4, 0xf7537e82, 6);
        MD5_STEP(I, d, a, b, c, x11, 0xbd3af235, 10);
        MD5_STEP(I, c, d, a, b, x2, 0x2ad7d2bb, 15);
        MD5_STEP(I, b, c, d, a, x9, 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

// Two streams, step by step side by side: each stream's steps still wait on
// each other, but the other stream's step fills the gap. The words are read
// as they are needed; two sets of sixteen would not stay in registers.
#define MD5_STEP_G2(f, a, b, c, d, x, t, s) MD5_STEP_G(a, b, c, d, x, t, s)
// Pastes 0 or 1 onto the variable names, so it works only where a0 to d1, p0 and p1 are in scope
// under exactly these names. k is a word index: k = 11 reads bytes 44 to 47 of each block. Both
// steps end in their own semicolon, so the lists of steps carry none. In the second round f is
// just the token G, which has no macro behind it and is dropped by MD5_STEP_G2.
#define L2(step, f, a, b, c, d, k, t, s)                            \
    step(f, a##0, b##0, c##0, d##0, load_le32(p0 + 4 * (k)), t, s); \
    step(f, a##1, b##1, c##1, d##1, load_le32(p1 + 4 * (k)), t, s);

// The 64 steps of both streams, in the order of the one-stream function.
#define MD5_X2_ROUNDS                                  \
    L2(MD5_STEP, F, a, b, c, d, 0, 0xd76aa478, 7)      \
    L2(MD5_STEP, F, d, a, b, c, 1, 0xe8c7b756, 12)     \
    L2(MD5_STEP, F, c, d, a, b, 2, 0x242070db, 17)     \
    L2(MD5_STEP, F, b, c, d, a, 3, 0xc1bdceee, 22)     \
    L2(MD5_STEP, F, a, b, c, d, 4, 0xf57c0faf, 7)      \
    L2(MD5_STEP, F, d, a, b, c, 5, 0x4787c62a, 12)     \
    L2(MD5_STEP, F, c, d, a, b, 6, 0xa8304613, 17)     \
    L2(MD5_STEP, F, b, c, d, a, 7, 0xfd469501, 22)     \
    L2(MD5_STEP, F, a, b, c, d, 8, 0x698098d8, 7)      \
    L2(MD5_STEP, F, d, a, b, c, 9, 0x8b44f7af, 12)     \
    L2(MD5_STEP, F, c, d, a, b, 10, 0xffff5bb1, 17)    \
    L2(MD5_STEP, F, b, c, d, a, 11, 0x895cd7be, 22)    \
    L2(MD5_STEP, F, a, b, c, d, 12, 0x6b901122, 7)     \
    L2(MD5_STEP, F, d, a, b, c, 13, 0xfd987193, 12)    \
    L2(MD5_STEP, F, c, d, a, b, 14, 0xa679438e, 17)    \
    L2(MD5_STEP, F, b, c, d, a, 15, 0x49b40821, 22)    \
    L2(MD5_STEP_G2, G, a, b, c, d, 1, 0xf61e2562, 5)   \
    L2(MD5_STEP_G2, G, d, a, b, c, 6, 0xc040b340, 9)   \
    L2(MD5_STEP_G2, G, c, d, a, b, 11, 0x265e5a51, 14) \
    L2(MD5_STEP_G2, G, b, c, d, a, 0, 0xe9b6c7aa, 20)  \
    L2(MD5_STEP_G2, G, a, b, c, d, 5, 0xd62f105d, 5)   \
    L2(MD5_STEP_G2, G, d, a, b, c, 10, 0x02441453, 9)  \
    L2(MD5_STEP_G2, G, c, d, a, b, 15, 0xd8a1e681, 14) \
    L2(MD5_STEP_G2, G, b, c, d, a, 4, 0xe7d3fbc8, 20)  \
    L2(MD5_STEP_G2, G, a, b, c, d, 9, 0x21e1cde6, 5)   \
    L2(MD5_STEP_G2, G, d, a, b, c, 14, 0xc33707d6, 9)  \
    L2(MD5_STEP_G2, G, c, d, a, b, 3, 0xf4d50d87, 14)  \
    L2(MD5_STEP_G2, G, b, c, d, a, 8, 0x455a14ed, 20)  \
    L2(MD5_STEP_G2, G, a, b, c, d, 13, 0xa9e3e905, 5)  \
    L2(MD5_STEP_G2, G, d, a, b, c, 2, 0xfcefa3f8, 9)   \
    L2(MD5_STEP_G2, G, c, d, a, b, 7, 0x676f02d9, 14)  \
    L2(MD5_STEP_G2, G, b, c, d, a, 12, 0x8d2a4c8a, 20) \
    L2(MD5_STEP, H, a, b, c, d, 5, 0xfffa3942, 4)      \
    L2(MD5_STEP, H, d, a, b, c, 8, 0x8771f681, 11)     \
    L2(MD5_STEP, H, c, d, a, b, 11, 0x6d9d6122, 16)    \
    L2(MD5_STEP, H, b, c, d, a, 14, 0xfde5380c, 23)    \
    L2(MD5_STEP, H, a, b, c, d, 1, 0xa4beea44, 4)      \
    L2(MD5_STEP, H, d, a, b, c, 4, 0x4bdecfa9, 11)     \
    L2(MD5_STEP, H, c, d, a, b, 7, 0xf6bb4b60, 16)     \
    L2(MD5_STEP, H, b, c, d, a, 10, 0xbebfbc70, 23)    \
    L2(MD5_STEP, H, a, b, c, d, 13, 0x289b7ec6, 4)     \
    L2(MD5_STEP, H, d, a, b, c, 0, 0xeaa127fa, 11)     \
    L2(MD5_STEP, H, c, d, a, b, 3, 0xd4ef3085, 16)     \
    L2(MD5_STEP, H, b, c, d, a, 6, 0x04881d05, 23)     \
    L2(MD5_STEP, H, a, b, c, d, 9, 0xd9d4d039, 4)      \
    L2(MD5_STEP, H, d, a, b, c, 12, 0xe6db99e5, 11)    \
    L2(MD5_STEP, H, c, d, a, b, 15, 0x1fa27cf8, 16)    \
    L2(MD5_STEP, H, b, c, d, a, 2, 0xc4ac5665, 23)     \
    L2(MD5_STEP, I, a, b, c, d, 0, 0xf4292244, 6)      \
    L2(MD5_STEP, I, d, a, b, c, 7, 0x432aff97, 10)     \
    L2(MD5_STEP, I, c, d, a, b, 14, 0xab9423a7, 15)    \
    L2(MD5_STEP, I, b, c, d, a, 5, 0xfc93a039, 21)     \
    L2(MD5_STEP, I, a, b, c, d, 12, 0x655b59c3, 6)     \
    L2(MD5_STEP, I, d, a, b, c, 3, 0x8f0ccc92, 10)     \
    L2(MD5_STEP, I, c, d, a, b, 10, 0xffeff47d, 15)    \
    L2(MD5_STEP, I, b, c, d, a, 1, 0x85845dd1, 21)     \
    L2(MD5_STEP, I, a, b, c, d, 8, 0x6fa87e4f, 6)      \
    L2(MD5_STEP, I, d, a, b, c, 15, 0xfe2ce6e0, 10)    \
    L2(MD5_STEP, I, c, d, a, b, 6, 0xa3014314, 15)     \
    L2(MD5_STEP, I, b, c, d, a, 13, 0x4e0811a1, 21)    \
    L2(MD5_STEP, I, a, b, c, d, 4, 0xf7537e82, 6)      \
    L2(MD5_STEP, I, d, a, b, c, 11, 0xbd3af235, 10)    \
    L2(MD5_STEP, I, c, d, a, b, 2, 0x2ad7d2bb, 15)     \
    L2(MD5_STEP, I, b, c, d, a, 9, 0xeb86d391, 21)

}  // namespace

// Gives the same states as one md5_blocks call per stream. Both streams advance by the same
// nblocks, so a caller with unequal counts must run the surplus separately. s0 and s1 must be
// different arrays: both are loaded at the start and s1 is stored last, so a shared array would
// lose the first stream's result.
void md5_blocks_x2(uint32_t s0[4], const uint8_t *p0, uint32_t s1[4], const uint8_t *p1,
                   size_t nblocks) {
    uint32_t a0 = s0[0], b0 = s0[1], c0 = s0[2], d0 = s0[3];
    uint32_t a1 = s1[0], b1 = s1[1], c1 = s1[2], d1 = s1[3];
    for (; nblocks > 0; --nblocks, p0 += 64, p1 += 64) {
        // Each stream keeps its own starting values; the two share nothing but the loop count.
        const uint32_t aa0 = a0, bb0 = b0, cc0 = c0, dd0 = d0;
        const uint32_t aa1 = a1, bb1 = b1, cc1 = c1, dd1 = d1;
        MD5_X2_ROUNDS

        a0 += aa0;
        b0 += bb0;
        c0 += cc0;
        d0 += dd0;
        a1 += aa1;
        b1 += bb1;
        c1 += cc1;
        d1 += dd1;
    }
    s0[0] = a0;
    s0[1] = b0;
    s0[2] = c0;
    s0[3] = d0;
    s1[0] = a1;
    s1[1] = b1;
    s1[2] = c1;
    s1[3] = d1;
}

namespace {

#undef L2
#undef MD5_X2_ROUNDS
#undef MD5_STEP_G2

#undef F
#undef H
#undef I
#undef MD5_STEP
#undef MD5_STEP_G

// The bytes after 0x80 are zero by initialisation. All 64 can be needed: md5_final takes the whole
// array when 56 bytes are staged.
const uint8_t kPadding[64] = {0x80};

}  // namespace

// Must run before the first update. The buffer can stay unset because a count of zero means that
// no bytes are staged.
void md5_init(md5_ctx *ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

// Input first tops up a staged partial block, then whole blocks are digested in place, and the
// remainder is staged for the next call. A zero len returns before data is touched.
void md5_update(md5_ctx *ctx, const void *data, uint32_t len) {
    if (len == 0) return;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // The count is in bits, so dividing by 8 and keeping the low six bits gives the number of
    // staged bytes: after 70 bytes it is 6. It must be taken before the count moves on.
    uint32_t fill = (ctx->count[0] >> 3) & 63;
    const uint32_t old_low = ctx->count[0];
    ctx->count[0] += len << 3;
    // The low word wraps modulo 2^32, and a sum smaller than the old value shows that a carry is
    // due: 0xfffffff8 plus 8 gives 0.
    if (ctx->count[0] < old_low) ctx->count[1]++;
    // These are the three bits that len << 3 pushes out of the low word. A len of 0x20000000 adds
    // nothing to the low word and 1 here.
    ctx->count[1] += len >> 29;

    if (fill != 0) {
        // With 60 bytes staged and len 10, take is 4 and 6 bytes go on to the code below.
        const uint32_t take = len < 64 - fill ? len : 64 - fill;
        std::memcpy(ctx->buffer + fill, in, take);
        in += take;
        len -= take;
        // The block is still incomplete, so all the input has been staged. Going on would copy to
        // the start of the buffer, where the staged bytes lie.
        if (fill + take < 64) return;
        md5_blocks(ctx->state, ctx->buffer, 1);
    }
    const uint32_t whole = len / 64;
    md5_blocks(ctx->state, in, whole);
    in += size_t(whole) * 64;
    // No block is partly staged at this point, so the tail goes to the front of the buffer. Its
    // length equals the fill that the next call derives from the count.
    std::memcpy(ctx->buffer, in, len % 64);
}

// Padding changes the count, buffer and state, so the context needs md5_init before it can take
// another message. The digest is left in the context as well as in out.
void md5_final(uint8_t *out, md5_ctx *ctx) {
    // Saved before padding, because md5_update counts the padding bytes too and the trailer must
    // hold the message length alone.
    const uint32_t bits_low = ctx->count[0];
    const uint32_t bits_high = ctx->count[1];
    const uint32_t fill = (ctx->count[0] >> 3) & 63;
    // Pads until 56 bytes are staged, always adding at least the 0x80 byte. A fill of 55 takes 1
    // byte; a fill of 60 leaves no room for the length, so 60 bytes are added, 4 to finish this
    // block and 56 in the next.
    md5_update(ctx, kPadding, fill < 56 ? 56 - fill : 120 - fill);

    // The buffer now holds 56 bytes; the saved bit count completes the block.
    uint8_t last[64];
    std::memcpy(last, ctx->buffer, 56);
    // Low word first makes the two words one little-endian 64-bit number: a 3-byte message stores
    // 24 in the first byte and zeros after it.
    store_le32(last + 56, bits_low);
    store_le32(last + 60, bits_high);
    md5_blocks(ctx->state, last, 1);

    for (int k = 0; k < 4; ++k) store_le32(ctx->digest + 4 * k, ctx->state[k]);
    std::memcpy(out, ctx->digest, 16);
}

namespace {

// What is left of a feed once the context's staged block is complete: whole
// blocks at p, then tail bytes to stage.
struct Feed {
    // Points into the caller's data, which must stay valid until end_feed has run.
    const uint8_t *p;
    size_t blocks;
    // Ranges from 0 to 63, so it fits the buffer without completing a block.
    size_t tail;
};

// Counts len bytes (modulo 2^64 bits) and completes the staged block from the
// front of data.
Feed begin_feed(md5_ctx *ctx, const uint8_t *data, size_t len) {
    const uint32_t fill = (ctx->count[0] >> 3) & 63;
    // Joining the halves lets the 64-bit addition carry between them, so no separate carry test is
    // needed.
    const uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(len) * 8;
    ctx->count[0] = uint32_t(bits);
    ctx->count[1] = uint32_t(bits >> 32);
    size_t take = 0;
    if (fill != 0) {
        take = len < 64 - fill ? len : 64 - fill;
        std::memcpy(ctx->buffer + fill, data, take);
        // Everything was staged, so the empty feed makes end_feed run no blocks and copy nothing,
        // which keeps the partial block intact.
        if (fill + take < 64) return Feed{data + len, 0, 0};
        md5_blocks(ctx->state, ctx->buffer, 1);
    }
    const size_t rest = len - take;
    // With 60 bytes staged and len 200, take is 4 and the remaining 196 bytes make 3 blocks and a
    // tail of 4.
    return Feed{data + take, rest / 64, rest % 64};
}

// Runs the blocks of f after the first done and stages its tail.
void end_feed(md5_ctx *ctx, const Feed &f, size_t done) {
    // done must not exceed f.blocks, as the unsigned subtraction would wrap to a huge count.
    md5_blocks(ctx->state, f.p + done * 64, f.blocks - done);
    std::memcpy(ctx->buffer, f.p + f.blocks * 64, f.tail);
}

// The contexts must be distinct, but may hold different numbers of staged bytes, in which case
// their blocks start at different places in data.
void update_pair(md5_ctx *c0, md5_ctx *c1, const uint8_t *data, size_t len) {
    const Feed f0 = begin_feed(c0, data, len);
    const Feed f1 = begin_feed(c1, data, len);
    // The block counts differ by at most one. For 128 bytes, an empty context has 2 blocks and one
    // with 10 bytes staged has 1, with a tail of 10; one block is run side by side and end_feed
    // runs the other alone.
    const size_t both = f0.blocks < f1.blocks ? f0.blocks : f1.blocks;
    md5_blocks_x2(c0->state, f0.p, c1->state, f1.p, both);
    end_feed(c0, f0, both);
    end_feed(c1, f1, both);
}

}  // namespace

void md5_update_lanes(md5_ctx *const *ctxs, size_t n, const uint8_t *data, size_t len) {
    // Pieces that stay in the cache while every stream reads them, so the
    // bytes come from memory once.
    constexpr size_t kPiece = 32 * 1024;
    while (len > 0) {
        // A full piece is 512 blocks, so it leaves each context's fill as it was.
        const size_t piece = len < kPiece ? len : kPiece;
        // Writing i + 1 < n rather than i < n - 1 keeps n = 0 from wrapping. With n = 3 this pairs
        // contexts 0 and 1 and leaves context 2 for the next line.
        for (size_t i = 0; i + 1 < n; i += 2) update_pair(ctxs[i], ctxs[i + 1], data, piece);
        // The odd context has no partner, so done is 0 and all its blocks go through the
        // one-stream function.
        if (n % 2 == 1) end_feed(ctxs[n - 1], begin_feed(ctxs[n - 1], data, piece), 0);
        data += piece;
        len -= piece;
    }
}

// Digests one buffer with a context on the stack. A len of zero skips the loop and gives the
// digest of the empty message.
void md5_digest(const void *data, size_t len, uint8_t out[16]) {
    md5_ctx ctx;
    md5_init(&ctx);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Images stay below 4 GiB; feed in pieces anyway so the count stays exact.
    while (len > 0) {
        // md5_update takes a 32-bit length. The 1 GiB limit is a multiple of 64, so full pieces
        // leave nothing staged and are digested straight from the input.
        const uint32_t piece = len > 0x40000000u ? 0x40000000u : uint32_t(len);
        md5_update(&ctx, p, piece);
        p += piece;
        len -= piece;
    }
    md5_final(out, &ctx);
}

}  // namespace dkmgt

extern "C" {

// The exported calls share the caller's context and go in this order: MD5_Init once, MD5_Update as
// often as needed, then MD5_Final.
DKMGT_API void MD5_Init(md5_ctx *ctx) {
    dkmgt::md5_init(ctx);
}

DKMGT_API void MD5_Update(md5_ctx *ctx, const void *data, uint32_t len) {
    dkmgt::md5_update(ctx, data, len);
}

DKMGT_API void MD5_Final(uint8_t *out, md5_ctx *ctx) {
    dkmgt::md5_final(out, ctx);
}

}  // extern "C"
