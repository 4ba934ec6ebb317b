// Digests that share one read of a file, against OpenSSL over the same
// bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "image/pass_internal.h"

namespace {

using dkmgt_test::Bytes;
namespace P = dkmgt::pass;

constexpr uint64_t MiB = 1 << 20;

Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed | 1;
    for (auto &v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x);
    }
    return b;
}

Bytes openssl(const EVP_MD *md, const uint8_t *p, size_t n) {
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EVP_Digest(p, n, out.data(), &len, md, nullptr);
    return out;
}

// A file in memory whose reads fail where they would cover byte bad_at.
struct Memory {
    const Bytes *bytes;
    uint64_t bad_at = UINT64_MAX;
    static bool read(void *ctx, uint8_t *dst, size_t n, uint64_t at) {
        const auto *m = static_cast<const Memory *>(ctx);
        if (at + n > m->bytes->size() || (m->bad_at >= at && m->bad_at < at + n)) return false;
        std::memcpy(dst, m->bytes->data() + at, n);
        return true;
    }
};

struct RangeCase {
    uint64_t first, len;
    bool with_view;
    bool computed;
};

// Overlapping and nested ranges (five deep: more than the threads), one
// ending on a chunk's edge, an empty one, one past the end, and head views
// across a chunk's edge.
TEST(OnePass, RangesGiveOpenSslsDigestsOfTheBytesTheySee) {
    const Bytes file = noise(3 * MiB + 777, 7);
    const uint64_t view_at = MiB - 700;
    const Bytes view = noise(1536, 9);
    const std::vector<RangeCase> cases = {
        {0, file.size(), true, true},   {0, file.size(), false, true},
        {4096, MiB - 4096, true, true}, {MiB - 1000, 2 * MiB, true, true},
        {MiB, MiB, false, true},        {MiB + 5, 10, false, true},
        {2 * MiB, 0, false, true},      {3 * MiB, MiB, false, false},
        {view_at + 100, 64, true, true}};
    std::vector<P::Md5Range> ranges(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ranges[i] = P::Md5Range{};
        ranges[i].first = cases[i].first;
        ranges[i].len = cases[i].len;
        if (cases[i].with_view) {
            ranges[i].view_at = view_at;
            ranges[i].view = view.data();
            ranges[i].view_len = view.size();
        }
    }
    Memory m{&file};
    ASSERT_TRUE(
        P::md5_ranges(Memory::read, &m, file.size(), ranges.data(), uint32_t(ranges.size())));
    Bytes seen = file;
    std::copy(view.begin(), view.end(), seen.begin() + view_at);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ranges[i].computed, cases[i].computed);
        if (!cases[i].computed) continue;
        const Bytes &src = cases[i].with_view ? seen : file;
        EXPECT_EQ(Bytes(ranges[i].digest, ranges[i].digest + 16),
                  openssl(EVP_md5(), src.data() + cases[i].first, cases[i].len));
    }
}

// A read that fails spoils the ranges over its chunk, and no other.
TEST(OnePass, AnUnreadableChunkFailsOnlyTheRangesOverIt) {
    const Bytes file = noise(4 * MiB, 3);
    struct {
        uint64_t first, len;
        bool computed;
    } const cases[] = {{0, MiB, true}, {MiB + MiB / 2, MiB, false}, {3 * MiB, MiB / 2, true}};
    P::Md5Range ranges[3] = {};
    for (int i = 0; i < 3; ++i) {
        ranges[i].first = cases[i].first;
        ranges[i].len = cases[i].len;
    }
    Memory m{&file, 2 * MiB};
    ASSERT_TRUE(P::md5_ranges(Memory::read, &m, file.size(), ranges, 3));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ranges[i].computed, cases[i].computed);
        if (!cases[i].computed) continue;
        EXPECT_EQ(Bytes(ranges[i].digest, ranges[i].digest + 16),
                  openssl(EVP_md5(), file.data() + cases[i].first, cases[i].len));
    }
}

// MD5 with the signature field zeroed and SHA-512 of the bytes as they are,
// on two threads: a file shorter than the field's end, one chunk, one byte
// more and several chunks and a bit.
TEST(OnePass, Md5AndSha512OfAFileAreOpenSsls) {
    dkmgt_test::TempDir dir;
    const std::string path = dir.file("image.bin");
    const uint64_t zero_at = dkmgt::layout::up::kSignature;
    for (const size_t len : {size_t(100), size_t(MiB), size_t(MiB + 1), size_t(3 * MiB + 333)}) {
        SCOPED_TRACE(len);
        const Bytes bytes = noise(len, uint32_t(len));
        dkmgt_test::write_file(path, bytes);
        Bytes zeroed = bytes;
        for (uint64_t k = zero_at; k < zero_at + 128 && k < len; ++k) zeroed[k] = 0;
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint8_t md5[16], sha512[64];
        ASSERT_TRUE(P::md5_and_sha512(fd, len, zero_at, 128, md5, sha512));
        EXPECT_EQ(Bytes(md5, md5 + 16), openssl(EVP_md5(), zeroed.data(), len));
        EXPECT_EQ(Bytes(sha512, sha512 + 64), openssl(EVP_sha512(), bytes.data(), len));
        // Bytes the file does not have cannot be digested.
        EXPECT_FALSE(P::md5_and_sha512(fd, len + MiB, zero_at, 128, md5, sha512));
        close(fd);
    }
}

// The read-back's sum tells apart the damage a write can suffer: single bits
// (the top bit of a word too), two top bits one lane's step apart, a torn
// half, bytes one word off, a short tail.
TEST(OnePass, TheWrittenSumFindsDamage) {
    const Bytes good = noise(MiB + 21, 5);
    auto sum = [](const Bytes &b, size_t n) {
        uint8_t out[16];
        P::written_sum(b.data(), n, out);
        return Bytes(out, out + 16);
    };
    const Bytes want = sum(good, good.size());
    EXPECT_EQ(sum(Bytes(good), good.size()), want);
    std::vector<Bytes> damaged;
    for (const size_t bit : {size_t(0), size_t(63), size_t(8 * 4096 + 7), size_t(8 * MiB + 167)}) {
        Bytes b = good;
        b[bit / 8] ^= uint8_t(1u << (bit % 8));
        damaged.push_back(b);
    }
    Bytes top = good;
    top[7] ^= 0x80;
    top[64 + 7] ^= 0x80;
    damaged.push_back(top);
    Bytes torn = good;
    const Bytes old = noise(good.size(), 6);
    std::copy(old.begin() + MiB / 2, old.end(), torn.begin() + MiB / 2);
    damaged.push_back(torn);
    Bytes shifted = good;
    std::copy(good.begin(), good.end() - 8, shifted.begin() + 8);
    damaged.push_back(shifted);
    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(sum(damaged[i], good.size()), want);
    }
    Bytes padded = good;
    padded.back() = 0;
    EXPECT_NE(sum(padded, good.size() - 1), sum(padded, good.size()));
}

}  // namespace
