// Differential: our MD5, SHA-1 and SHA-512 against OpenSSL's on the same input, fed in one
// piece and in pieces split where the input says.
//
// Input: the number of split points (8 bits, taken mod 8), that many 16-bit
// piece lengths, then the message.
#include <openssl/evp.h>

#include <cstring>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;

namespace {

Bytes evp(const EVP_MD *md, const Bytes &msg) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int n = 0;
    FUZZ_CHECK(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr) == 1);
    out.resize(n);
    return out;
}

// The message cut into pieces of the given lengths, the rest as the last piece.
std::vector<std::pair<const uint8_t *, size_t>> pieces(const Bytes &msg,
                                                       const std::vector<uint16_t> &lengths) {
    std::vector<std::pair<const uint8_t *, size_t>> out;
    size_t at = 0;
    for (uint16_t n : lengths) {
        const size_t take = std::min<size_t>(n, msg.size() - at);
        out.emplace_back(msg.data() + at, take);
        at += take;
    }
    out.emplace_back(msg.data() + at, msg.size() - at);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    std::vector<uint16_t> lengths(in.u8() % 8);
    for (auto &n : lengths) n = in.u16();
    const Bytes msg = in.rest();
    const auto parts = pieces(msg, lengths);

    const Bytes want_md5 = evp(EVP_md5(), msg);
    uint8_t got[64];

    dkmgt::md5_digest(msg.data(), msg.size(), got);
    FUZZ_CHECK(std::memcmp(got, want_md5.data(), 16) == 0);

    md5_ctx ctx;
    MD5_Init(&ctx);
    for (const auto &[p, n] : parts) MD5_Update(&ctx, p, static_cast<uint32_t>(n));
    std::memset(got, 0, sizeof got);
    MD5_Final(got, &ctx);
    FUZZ_CHECK(std::memcmp(got, want_md5.data(), 16) == 0);
    FUZZ_CHECK(std::memcmp(ctx.digest, want_md5.data(), 16) == 0);

    const Bytes want_sha1 = evp(EVP_sha1(), msg);
    RSA_SHA_Simple(msg.data(), static_cast<int32_t>(msg.size()), got);
    FUZZ_CHECK(std::memcmp(got, want_sha1.data(), 20) == 0);
    dkmgt::sha1_digest(msg.data(), msg.size(), got);
    FUZZ_CHECK(std::memcmp(got, want_sha1.data(), 20) == 0);

    const Bytes want_sha512 = evp(EVP_sha512(), msg);
    sha512_ctx sha;
    RSA_SHA512_Init(&sha);
    for (const auto &[p, n] : parts) RSA_SHA512_Bytes(&sha, p, static_cast<int32_t>(n));
    RSA_SHA512_Final(&sha, got);
    FUZZ_CHECK(std::memcmp(got, want_sha512.data(), 64) == 0);
    dkmgt::sha512_init(&sha);
    dkmgt::sha512_update(&sha, msg.data(), msg.size());
    dkmgt::sha512_final(&sha, got);
    FUZZ_CHECK(std::memcmp(got, want_sha512.data(), 64) == 0);
    return 0;
}
