// The multi-stream MD5 behind the image builders: every stream's digest equals
// OpenSSL's of the bytes it was fed, whatever the streams' staged bytes, the
// number of streams and the lengths; the bit count carries as one 64-bit word.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/dkmgt_md5_internal.h"
#include "dkmgt_internal.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

Bytes digest_of(md5_ctx *ctx) {
    Bytes out(16);
    dkmgt::md5_final(out.data(), ctx);
    return out;
}

}  // namespace

// Streams that start with different staged bytes read one shared buffer, in
// one call or several; each then takes a tail of its own.
TEST(Md5Lanes, EachStreamMatchesOpenSsl) {
    const Bytes shared = random_bytes(3 * 32 * 1024 + 1000, 7);
    const size_t kLengths[] = {
        0, 1, 55, 63, 64, 65, 127, 4096, 32 * 1024, 32 * 1024 + 17, shared.size()};
    for (size_t n = 1; n <= 5; ++n) {
        for (size_t len : kLengths) {
            for (size_t calls : {size_t(1), size_t(3)}) {
                SCOPED_TRACE("streams " + std::to_string(n) + ", length " + std::to_string(len) +
                             ", calls " + std::to_string(calls));
                std::vector<md5_ctx> ctxs(n);
                std::vector<md5_ctx *> ptrs;
                std::vector<Bytes> fed(n);
                for (size_t i = 0; i < n; ++i) {
                    dkmgt::md5_init(&ctxs[i]);
                    fed[i] = random_bytes(i * 29 % 130, uint32_t(100 + i));  // staged prefix
                    dkmgt::md5_update(&ctxs[i], fed[i].data(), uint32_t(fed[i].size()));
                    ptrs.push_back(&ctxs[i]);
                }
                size_t done = 0;
                for (size_t c = 0; c < calls; ++c) {
                    const size_t part = c + 1 == calls ? len - done : len / calls;
                    dkmgt::md5_update_lanes(ptrs.data(), n, shared.data() + done, part);
                    done += part;
                }
                for (size_t i = 0; i < n; ++i) {
                    fed[i].insert(fed[i].end(), shared.begin(), shared.begin() + len);
                    const Bytes tail = random_bytes(i * 7, uint32_t(200 + i));
                    dkmgt::md5_update(&ctxs[i], tail.data(), uint32_t(tail.size()));
                    fed[i].insert(fed[i].end(), tail.begin(), tail.end());
                    EXPECT_EQ(to_hex(digest_of(&ctxs[i])),
                              to_hex(openssl_md5(fed[i].data(), fed[i].size())))
                        << "stream " << i;
                }
            }
        }
    }
}

// The two-stream block function on two different buffers gives each stream
// what the one-stream function gives it.
TEST(Md5Lanes, TwoBlockStreamsOnDifferentBytes) {
    const Bytes a = random_bytes(64 * 40, 1), b = random_bytes(64 * 40, 2);
    uint32_t s0[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint32_t s1[4] = {1, 2, 3, 4};
    md5_ctx r0, r1;
    dkmgt::md5_init(&r0);
    std::memcpy(r1.state, s1, sizeof s1);
    r1.count[0] = r1.count[1] = 0;
    dkmgt::md5_update(&r0, a.data(), uint32_t(a.size()));
    dkmgt::md5_update(&r1, b.data(), uint32_t(b.size()));
    dkmgt::md5_blocks_x2(s0, a.data(), s1, b.data(), 40);
    EXPECT_EQ(std::memcmp(s0, r0.state, sizeof s0), 0);
    EXPECT_EQ(std::memcmp(s1, r1.state, sizeof s1), 0);
}

// A feed that crosses 2^32 bits carries into the high count word exactly as
// the exported update does.
TEST(Md5Lanes, BitCountCarries) {
    const Bytes data = random_bytes(1000, 3);
    md5_ctx one, lane;
    dkmgt::md5_init(&one);
    one.count[0] = 0xFFFFFE00u;  // fill 0, 64 bytes below the carry
    one.count[1] = 5;
    lane = one;
    dkmgt::md5_update(&one, data.data(), uint32_t(data.size()));
    md5_ctx *ptr = &lane;
    dkmgt::md5_update_lanes(&ptr, 1, data.data(), data.size());
    EXPECT_EQ(lane.count[0], one.count[0]);
    EXPECT_EQ(lane.count[1], 6u);
    EXPECT_EQ(one.count[1], 6u);
    EXPECT_EQ(std::memcmp(lane.state, one.state, sizeof one.state), 0);
    EXPECT_EQ(std::memcmp(lane.buffer, one.buffer, data.size() % 64), 0);
}
