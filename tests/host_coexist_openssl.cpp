// A host that links both libdkmgt and libcrypto, each exporting MD5_Init,
// MD5_Update and MD5_Final with its own context layout. The host's calls bind
// to libdkmgt's versioned names, OpenSSL's EVP keeps its own, and both give
// RFC 1321's digests in the same process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dkmgt.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

std::string ours(const std::string &msg, md5_ctx *ctx) {
    uint8_t out[16];
    MD5_Init(ctx);
    MD5_Update(ctx, msg.data(), static_cast<uint32_t>(msg.size()));
    MD5_Final(out, ctx);
    return hex(out, 16);
}

std::string openssl(const std::string &msg) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), out, &len, EVP_md5(), nullptr));
    return hex(out, len);
}

}  // namespace

TEST(Coexistence, BothMd5sGiveRfc1321Digests) {
    const std::pair<std::string, std::string> rfc1321[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (const auto &[msg, digest] : rfc1321) {
        md5_ctx ctx;
        std::memset(&ctx, 0, sizeof ctx);
        EXPECT_EQ(ours(msg, &ctx), digest) << msg;
        // Only libdkmgt's MD5_Final fills the context's digest field.
        EXPECT_EQ(hex(ctx.digest, 16), digest) << msg;
        EXPECT_EQ(openssl(msg), digest) << msg;
    }
}

TEST(Coexistence, HostCallsResolveIntoLibdkmgt) {
    Dl_info info;
    ASSERT_NE(0, dladdr(reinterpret_cast<void *>(&MD5_Init), &info));
    EXPECT_NE(std::string(info.dli_fname).find("libdkmgt"), std::string::npos) << info.dli_fname;
    // The name libcrypto binds for itself is still its own.
    void *crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(crypto, nullptr);
    void *theirs = dlvsym(crypto, "MD5_Init", "OPENSSL_3.0.0");
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, reinterpret_cast<void *>(&MD5_Init));
    dlclose(crypto);
}
