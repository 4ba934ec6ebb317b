/*
 * Checks the library's SHA-1 and SHA-512 against published digests and, on random messages,
 * against OpenSSL. SHA-1 is a single call, while SHA-512 goes through a context that must see
 * Init, then Bytes for each piece, then Final. Two hex helpers hide that difference and turn a
 * digest into text, so a mismatch is readable. The later tests look into the context itself to pin
 * when a block is digested and how the length is counted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

const uint8_t *bytes_of(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// The length is narrowed to int32_t, so a message must stay below 2 GiB; the longest one here has
// 1,000,000 bytes.
std::string sha1_hex(const uint8_t *data, size_t len) {
    uint8_t out[20];
    RSA_SHA_Simple(data, static_cast<int32_t>(len), out);
    return to_hex(out, 20);
}

// Feeds the whole message as one piece, so nothing here shows how pieces are joined; the
// random-pieces test does that.
std::string sha512_hex(const uint8_t *data, size_t len) {
    sha512_ctx ctx;
    uint8_t out[64];
    RSA_SHA512_Init(&ctx);
    RSA_SHA512_Bytes(&ctx, data, static_cast<int32_t>(len));
    RSA_SHA512_Final(&ctx, out);
    return to_hex(out, 64);
}

const std::string kAbc = "abc";
// 56 bytes: with the 0x80 byte and the 8 length bytes that makes 65, one more than a 64-byte
// block, so the padding needs a second block.
const std::string kTwoBlocks448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The SHA-512 counterpart: 112 bytes plus 1 plus 16 length bytes is 129, one more than a 128-byte
// block.
const std::string kTwoBlocks896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rs"
    "mnopqrstnopqrstu";
const char kSha1Abc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
const char kSha512Abc[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
    "bd"
    "454d4423643ce80e2a9ac94fa54ca49f";

}  // namespace

// The random tests take the OpenSSL helpers as the truth, so the helpers are first held to the
// published values themselves.
TEST(Sha, OraclesGiveFips180Values) {
    EXPECT_EQ(to_hex(openssl_sha1(bytes_of(kAbc), kAbc.size())), kSha1Abc);
    EXPECT_EQ(to_hex(openssl_sha512(bytes_of(kAbc), kAbc.size())), kSha512Abc);
}

TEST(Sha1, Fips180Values) {
    EXPECT_EQ(sha1_hex(bytes_of(""), 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex(bytes_of(kAbc), kAbc.size()), kSha1Abc);
    EXPECT_EQ(sha1_hex(bytes_of(kTwoBlocks448), kTwoBlocks448.size()),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1,000,000 is exactly 15625 blocks of 64 bytes, so the padding gets a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha1_hex(bytes_of(million), million.size()),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha512, Fips180Values) {
    EXPECT_EQ(sha512_hex(bytes_of(""), 0),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff83"
              "18d2877eec2f63b931bd47417a81a538327af927da3e");
    EXPECT_EQ(sha512_hex(bytes_of(kAbc), kAbc.size()), kSha512Abc);
    EXPECT_EQ(sha512_hex(bytes_of(kTwoBlocks896), kTwoBlocks896.size()),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b"
              "99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST(Sha1, RandomMessagesMatchOpenSsl) {
    std::mt19937 gen(1801);
    // The fixed lengths sit on both sides of the padding and block limits: 55 + 1 + 8 fills one
    // block, 56 spills into a second, and 119 and 120 do the same one block later.
    std::vector<size_t> lengths = {1, 16, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
    for (int i = 0; i < 60; ++i) lengths.push_back(gen() % 3000);
    for (size_t len : lengths) {
        const Bytes msg = random_bytes(len, static_cast<uint32_t>(gen()));
        EXPECT_EQ(sha1_hex(msg.data(), len), to_hex(openssl_sha1(msg.data(), len))) << len;
    }
}

TEST(Sha512, RandomMessagesInRandomPiecesMatchOpenSsl) {
    std::mt19937 gen(1804);
    // The same limits for 128-byte blocks with 16 length bytes: 111 + 1 + 16 is 128, and 239 + 1 +
    // 16 is 256.
    std::vector<size_t> lengths = {1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257};
    for (int i = 0; i < 60; ++i) lengths.push_back(gen() % 4000);
    for (size_t len : lengths) {
        const Bytes msg = random_bytes(len, static_cast<uint32_t>(gen()));
        sha512_ctx ctx;
        uint8_t out[64];
        RSA_SHA512_Init(&ctx);
        size_t at = 0;
        while (at < len) {
            // Empty pieces, pieces that end on a block boundary, and odd ones.
            const uint32_t pick = gen() % 4;
            // The second choice runs up to the next block boundary: at 300 it gives 128 - 44 = 84
            // and reaches 384, and on a boundary it gives a whole block. An empty piece leaves at
            // unchanged, and the loop just draws again.
            size_t piece = pick == 0 ? 0 : pick == 1 ? 128 - at % 128 : gen() % 300;
            piece = std::min(piece, len - at);
            RSA_SHA512_Bytes(&ctx, msg.data() + at, static_cast<int32_t>(piece));
            at += piece;
        }
        RSA_SHA512_Final(&ctx, out);
        EXPECT_EQ(to_hex(out, 64), to_hex(openssl_sha512(msg.data(), len))) << len;
    }
}

TEST(Sha512, WholeBlockIntoEmptyContextIsDigestedAtOnce) {
    const Bytes block = random_bytes(128, 128);
    sha512_ctx ctx = {};
    RSA_SHA512_Init(&ctx);
    // Taken after Init, so a state that differs from it shows that the block was already
    // compressed and not kept for Final.
    const sha512_ctx fresh = ctx;
    RSA_SHA512_Bytes(&ctx, block.data(), 128);
    EXPECT_EQ(ctx.buffer_used, 0);
    EXPECT_NE(0, std::memcmp(ctx.state, fresh.state, sizeof ctx.state));
    // The length is counted in bytes, not bits: one block adds 128.
    EXPECT_EQ(ctx.message_length[0], 128u);
}

TEST(Sha512, MessageLengthCarriesAcrossWords) {
    sha512_ctx ctx;
    RSA_SHA512_Init(&ctx);
    // Word 0 is the lowest. 0xfffffff0 + 32 leaves 0x10 and carries into word 1, which wraps from
    // 0xffffffff to 0 and carries 1 into word 2.
    ctx.message_length[0] = 0xfffffff0u;
    ctx.message_length[1] = 0xffffffffu;
    const Bytes piece = random_bytes(32, 32);
    RSA_SHA512_Bytes(&ctx, piece.data(), 32);
    EXPECT_EQ(ctx.message_length[0], 0x10u);
    EXPECT_EQ(ctx.message_length[1], 0u);
    EXPECT_EQ(ctx.message_length[2], 1u);
    EXPECT_EQ(ctx.message_length[3], 0u);
}

// A negative length would have the byte count run backwards; it is fed as no
// data at all.
TEST(Sha, NegativeLengthReadsNothing) {
    uint8_t out[20];
    // The null pointer would make a read show up as a crash, and the expected digest is that of
    // the empty message.
    RSA_SHA_Simple(nullptr, -1, out);
    EXPECT_EQ(to_hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // Zeroed first because the whole struct is compared below, including bytes that Init may leave
    // alone.
    sha512_ctx ctx = {};
    RSA_SHA512_Init(&ctx);
    const sha512_ctx before = ctx;
    RSA_SHA512_Bytes(&ctx, nullptr, -5);
    EXPECT_EQ(0, std::memcmp(&ctx, &before, sizeof ctx));
}
