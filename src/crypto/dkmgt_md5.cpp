// MD5 of RFC 1321. Words are assembled from bytes little-endian explicitly, so
// every host gives the standard digest.
#include <cstring>

#include "dkmgt_internal.h"

namespace dkmgt {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t);  \
    (a) = rotl((a), (s)) + (b)

#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))

void transform(uint32_t state[4], const uint32_t x[16]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef F
#undef G
#undef H
#undef I
#undef MD5_STEP

void transform_bytes(uint32_t state[4], const uint8_t *block) {
    uint32_t x[16];
    for (int k = 0; k < 16; ++k) x[k] = load_le(block + 4 * k);
    transform(state, x);
}

const uint8_t kPadding[64] = {0x80};

}  // namespace

void md5_init(md5_ctx *ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5_update(md5_ctx *ctx, const void *data, uint32_t len) {
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint32_t fill = (ctx->count[0] >> 3) & 63;
    uint32_t old_low = ctx->count[0];
    ctx->count[0] += len << 3;
    if (ctx->count[0] < old_low) ctx->count[1]++;
    ctx->count[1] += len >> 29;

    while (len > 0) {
        ctx->buffer[fill++] = *in++;
        --len;
        if (fill == 64) {
            transform_bytes(ctx->state, ctx->buffer);
            fill = 0;
        }
    }
}

void md5_final(uint8_t *out, md5_ctx *ctx) {
    const uint32_t bits_low = ctx->count[0];
    const uint32_t bits_high = ctx->count[1];
    const uint32_t fill = (ctx->count[0] >> 3) & 63;
    md5_update(ctx, kPadding, fill < 56 ? 56 - fill : 120 - fill);

    uint32_t x[16];
    for (int k = 0; k < 14; ++k) x[k] = load_le(ctx->buffer + 4 * k);
    x[14] = bits_low;
    x[15] = bits_high;
    transform(ctx->state, x);

    for (int k = 0; k < 4; ++k) {
        const uint32_t v = ctx->state[k];
        ctx->digest[4 * k] = uint8_t(v);
        ctx->digest[4 * k + 1] = uint8_t(v >> 8);
        ctx->digest[4 * k + 2] = uint8_t(v >> 16);
        ctx->digest[4 * k + 3] = uint8_t(v >> 24);
    }
    std::memcpy(out, ctx->digest, 16);
}

void md5_digest(const void *data, size_t len, uint8_t out[16]) {
    md5_ctx ctx;
    md5_init(&ctx);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Images stay below 4 GiB; feed in pieces anyway so the count stays exact.
    while (len > 0) {
        const uint32_t piece = len > 0x40000000u ? 0x40000000u : uint32_t(len);
        md5_update(&ctx, p, piece);
        p += piece;
        len -= piece;
    }
    md5_final(out, &ctx);
}

}  // namespace dkmgt

extern "C" {

DKMGT_API void MD5_Init(md5_ctx *ctx) { dkmgt::md5_init(ctx); }

DKMGT_API void MD5_Update(md5_ctx *ctx, const void *data, uint32_t len) {
    dkmgt::md5_update(ctx, data, len);
}

DKMGT_API void MD5_Final(uint8_t *out, md5_ctx *ctx) { dkmgt::md5_final(out, ctx); }

}  // extern "C"
