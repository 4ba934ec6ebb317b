/*
 * Makes Ed25519 key pairs from a seed, signs with them and verifies signatures through OpenSSL's
 * EVP calls. The constructor keeps the private key handle and a copy of the public half; sign()
 * uses the handle, and strong_sig_file() calls sign() over a prefixed SHA-512 digest. The same
 * seed gives the same key and signatures, because Ed25519 signing is deterministic.
 */
#include "ed25519_signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace dkmgt_test {

Ed25519Key::Ed25519Key(uint32_t seed) {
    const Bytes secret = random_bytes(32, seed);
    pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
    EXPECT_NE(nullptr, pkey_);
    public_key_.resize(32);
    size_t len = public_key_.size();
    EXPECT_EQ(1, EVP_PKEY_get_raw_public_key(pkey_, public_key_.data(), &len));
}

Ed25519Key::~Ed25519Key() {
    EVP_PKEY_free(pkey_);
}

Bytes Ed25519Key::sign(const uint8_t *msg, size_t len) const {
    Bytes sig(64);
    size_t sig_len = sig.size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_));
    EXPECT_EQ(1, EVP_DigestSign(ctx, sig.data(), &sig_len, msg, len));
    EVP_MD_CTX_free(ctx);
    return sig;
}

int openssl_ed25519_verify(const Bytes &public_key, const Bytes &msg, const Bytes &sig) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                                 public_key.size());
    if (pkey == nullptr) return -1;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 ? 1 : -1;
    // Comparing with 1 turns both a mismatch and an OpenSSL error into 0, so -1 is left for a
    // failed key load or init.
    if (ok == 1) ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

Bytes strong_sig_file(const Ed25519Key &key, const Bytes &image) {
    static const char prefix[] = "dkmgt upgrade image v1";
    // The 22 characters leave out the literal's terminating zero; with the 64-byte digest the
    // signed message is 86 bytes.
    Bytes msg(prefix, prefix + 22);
    const Bytes digest = openssl_sha512(image.data(), image.size());
    msg.insert(msg.end(), digest.begin(), digest.end());
    Bytes file = {'D', 'K', 'M', 'G', 'T', 'S', 'G', '1'};
    const Bytes id = openssl_sha512(key.public_key().data(), 32);
    file.insert(file.end(), id.begin(), id.begin() + 8);
    const Bytes sig = key.sign(msg);
    file.insert(file.end(), sig.begin(), sig.end());
    return file;
}

}  // namespace dkmgt_test
