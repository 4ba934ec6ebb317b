/*
 * Generates a throwaway RSA key and signs upgrade images with it. The constructor makes the pair
 * and encodes the public half into blob_text_, which a test registers for a vendor; sign_upgrade()
 * hashes the image and stores the signature that sign() returns. OpenSSL gives big-endian numbers,
 * so the modulus and the signature are both reversed. Failures are reported to the running test,
 * and the code goes on with an empty blob or a zero signature.
 */
#include "signing.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace dkmgt_test {
namespace {

constexpr size_t kModulusBytes = 128;
constexpr size_t kSignatureOffset = 32;

void put_le32(Bytes *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

TestKey::TestKey() {
    pkey_ = EVP_RSA_gen(1024);
    if (pkey_ == nullptr) {
        ADD_FAILURE() << "OpenSSL could not generate a test key";
        return;
    }
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_E, &e);
    Bytes modulus(kModulusBytes);
    // Pads to the full 128 bytes, so the modulus keeps its fixed length in the blob.
    BN_bn2binpad(n, modulus.data(), int(modulus.size()));
    const uint32_t exponent = uint32_t(BN_get_word(e));
    BN_free(n);
    BN_free(e);

    // Blob: type 06, version 02, reserved 0, algorithm 0x2400, "RSA1", bit
    // length, exponent, modulus least significant byte first; all little-endian.
    Bytes blob = {0x06, 0x02, 0x00, 0x00};
    put_le32(&blob, 0x2400);
    blob.insert(blob.end(), {'R', 'S', 'A', '1'});
    put_le32(&blob, 1024);
    put_le32(&blob, exponent);
    blob.insert(blob.end(), modulus.rbegin(), modulus.rend());

    // The 148-byte blob gives 4 * 50 = 200 characters; the extra one is room for the zero that
    // EVP_EncodeBlock writes after them, dropped by the resize.
    std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int n_chars = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), blob.data(),
                                        int(blob.size()));
    text.resize(size_t(n_chars));
    blob_text_ = text;
}

TestKey::~TestKey() {
    EVP_PKEY_free(pkey_);
}

Bytes TestKey::sign(const uint8_t *data, size_t len) const {
    Bytes sig(kModulusBytes);
    size_t sig_len = sig.size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, pkey_) == 1 &&
        EVP_DigestSign(ctx, sig.data(), &sig_len, data, len) == 1 && sig_len == kModulusBytes;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        ADD_FAILURE() << "OpenSSL could not sign";
        // Still 128 bytes, so what sign_upgrade() copies fills the field exactly.
        return Bytes(kModulusBytes, 0);
    }
    std::reverse(sig.begin(), sig.end());
    return sig;
}

void TestKey::sign_upgrade(uint8_t *image, size_t len) const {
    if (len < 512) {
        ADD_FAILURE() << "sign_upgrade: an image of " << len << " bytes has no upgrade head";
        return;
    }
    // Has to come before the MD5, which covers the field as zeros. It also lets an image that is
    // already signed be signed again.
    std::memset(image + kSignatureOffset, 0, kModulusBytes);
    const Bytes digest = openssl_md5(image, len);
    const Bytes sig = sign(digest.data(), digest.size());
    std::memcpy(image + kSignatureOffset, sig.data(), sig.size());
}

}  // namespace dkmgt_test
