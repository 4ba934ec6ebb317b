// Ed25519 keys and signatures made by OpenSSL, the tests' oracle.
#pragma once

#include <cstdint>

#include "dkmgt_test_support.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace dkmgt_test {

class Ed25519Key {
public:
    explicit Ed25519Key(uint32_t seed);  // the private key is 32 bytes drawn from seed
    ~Ed25519Key();
    Ed25519Key(const Ed25519Key &) = delete;
    Ed25519Key &operator=(const Ed25519Key &) = delete;

    const Bytes &public_key() const { return public_key_; }
    Bytes sign(const uint8_t *msg, size_t len) const;  // 64 bytes
    Bytes sign(const Bytes &msg) const { return sign(msg.data(), msg.size()); }

private:
    EVP_PKEY *pkey_ = nullptr;
    Bytes public_key_;
};

// OpenSSL's answer on an Ed25519 signature: 1 valid, 0 not, -1 when it
// cannot take the public key at all.
int openssl_ed25519_verify(const Bytes &public_key, const Bytes &msg, const Bytes &sig);

// The 80-byte ".sig" file of an upgrade image, signed by key.
Bytes strong_sig_file(const Ed25519Key &key, const Bytes &image);

}  // namespace dkmgt_test
