#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace

TEST(Md5, Rfc1321Values) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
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
    for (size_t len : {0u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        Bytes msg = random_bytes(len, static_cast<uint32_t>(len));
        uint8_t out[16];
        dkmgt::md5_digest(msg.data(), msg.size(), out);
        EXPECT_EQ(to_hex(out, 16), to_hex(openssl_md5(msg.data(), msg.size()))) << len;
    }
}

TEST(TestSupport, StripTraceKeepsMessageTails) {
    const std::string text =
        "dkmgt_file.cpp:12: [TRACE]dkmgt_file_write() | open no O_SYNC\n"
        "ERROR write(4) return -1.dkmgt_ptn.cpp:7: [TRACE]f() | tail\n"
        "plain line\n";
    EXPECT_EQ(strip_trace(text), "open no O_SYNC\nERROR write(4) return -1.tail\nplain line\n");
    EXPECT_EQ(trace_functions(text), (std::vector<std::string>{"dkmgt_file_write", "f"}));
}
