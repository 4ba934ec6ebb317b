/*
 * Checks the streaming MD5 (init, update, final) and the one-call digest against fixed RFC 1321
 * values and against OpenSSL's digest of the same bytes. Messages go in whole, in random pieces,
 * or in pieces cut on block boundaries. The OpenSSL helper is itself checked against a known
 * value, so that the comparisons rest on a tested oracle. Two tests look straight at the bit
 * count, which is kept as two 32-bit words, and the last test covers the helpers that strip and
 * parse trace prefixes.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <random>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

std::string md5_hex(const std::string &msg) {
    md5_ctx ctx;
    uint8_t out[16];
    MD5_Init(&ctx);
    MD5_Update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
    MD5_Final(out, &ctx);
    return to_hex(out, 16);
}

// Feeds msg through MD5_Update in pieces cut at random, empty pieces included.
std::string md5_hex_in_pieces(const Bytes &msg, std::mt19937 &gen) {
    md5_ctx ctx;
    uint8_t out[16];
    MD5_Init(&ctx);
    size_t at = 0;
    while (at < msg.size()) {
        // gen() % 150 gives 0 to 149, so a piece may be empty, stay within a 64-byte block or
        // complete more than one. An empty piece leaves at unchanged and the loop draws again.
        const size_t piece = std::min<size_t>(msg.size() - at, gen() % 150);
        MD5_Update(&ctx, msg.data() + at, static_cast<uint32_t>(piece));
        at += piece;
    }
    MD5_Final(out, &ctx);
    return to_hex(out, 16);
}

}  // namespace

TEST(Md5, OracleGivesRfc1321Value) {
    const std::string abc = "abc";
    EXPECT_EQ(to_hex(openssl_md5(reinterpret_cast<const uint8_t *>(abc.data()), abc.size())),
              "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, Rfc1321Values) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(
        md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
        "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, FinalStoresDigestInContext) {
    md5_ctx ctx;
    uint8_t out[16];
    MD5_Init(&ctx);
    MD5_Update(&ctx, "abc", 3);
    MD5_Final(out, &ctx);
    EXPECT_EQ(0, std::memcmp(out, ctx.digest, 16));
}

TEST(Md5, InternalDigestMatchesOpenSsl) {
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56
    // needs a second.
    for (size_t len : {0u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        Bytes msg = random_bytes(len, static_cast<uint32_t>(len));
        uint8_t out[16];
        dkmgt::md5_digest(msg.data(), msg.size(), out);
        EXPECT_EQ(to_hex(out, 16), to_hex(openssl_md5(msg.data(), msg.size()))) << len;
    }
}

TEST(Md5, RandomMessagesInRandomPiecesMatchOpenSsl) {
    // The fixed seed repeats the same cases on each run. Lengths, message seeds and cuts share
    // this generator, so an added draw changes the cases after it.
    std::mt19937 gen(1321);
    std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096 + 55};
    for (int i = 0; i < 60; ++i) lengths.push_back(gen() % 3000);
    for (size_t len : lengths) {
        const Bytes msg = random_bytes(len, static_cast<uint32_t>(gen()));
        EXPECT_EQ(md5_hex_in_pieces(msg, gen), to_hex(openssl_md5(msg.data(), msg.size()))) << len;
    }
}

TEST(Md5, PiecesEndingOnBlockBoundaries) {
    const Bytes msg = random_bytes(64 * 5 + 7, 64);
    md5_ctx ctx;
    uint8_t out[16];
    MD5_Init(&ctx);
    // Fills one block exactly, adds nothing, completes the second block with 63 + 1 bytes, then
    // takes three whole blocks and leaves 7 bytes for the final step.
    MD5_Update(&ctx, msg.data(), 64);
    MD5_Update(&ctx, msg.data() + 64, 0);
    MD5_Update(&ctx, msg.data() + 64, 63);
    MD5_Update(&ctx, msg.data() + 127, 1);
    MD5_Update(&ctx, msg.data() + 128, 192 + 7);
    MD5_Final(out, &ctx);
    EXPECT_EQ(to_hex(out, 16), to_hex(openssl_md5(msg.data(), msg.size())));
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    md5_ctx ctx;
    MD5_Init(&ctx);
    ctx.count[0] = 0xfffffff8u;  // 2^29 - 1 bytes counted
    // One byte adds 8 bits: 0xfffffff8 + 8 wraps to 0 and carries 1.
    MD5_Update(&ctx, "x", 1);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, LengthOfTwoTo29BytesCountsIntoHighWord) {
    // Untouched anonymous pages read as zeros without taking memory.
    const size_t len = size_t(1) << 29;
    void *zeros = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    md5_ctx ctx;
    MD5_Init(&ctx);
    // 1 + 2^29 bytes are 8 + 2^32 bits, hence low word 8 and high word 1.
    MD5_Update(&ctx, "x", 1);
    MD5_Update(&ctx, zeros, static_cast<uint32_t>(len));
    EXPECT_EQ(ctx.count[0], 8u);
    EXPECT_EQ(ctx.count[1], 1u);
    munmap(zeros, len);
}

TEST(TestSupport, StripTraceKeepsMessageTails) {
    // The second prefix starts in mid-line, after text printed without a newline, so stripping
    // cannot look at line starts alone.
    const std::string text =
        "dkmgt_file.cpp:12: [TRACE]dkmgt_file_write() | open no O_SYNC\n"
        "ERROR write(4) return -1.dkmgt_ptn.cpp:7: [TRACE]f() | tail\n"
        "plain line\n";
    EXPECT_EQ(strip_trace(text), "open no O_SYNC\nERROR write(4) return -1.tail\nplain line\n");
    EXPECT_EQ(trace_functions(text), (std::vector<std::string>{"dkmgt_file_write", "f"}));
}
