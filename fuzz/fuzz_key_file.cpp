// Differential: the key file reader against OpenSSL's on the same bytes.
// Input: a mode byte (even: an RSA key, odd: an Ed25519 key), then the
// file's bytes. The reader is stricter than OpenSSL (one block, strict DER
// and Base64, no private keys), so only one direction holds: whatever it
// reads, OpenSSL reads as the same key; and a refusal leaves no key behind.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

#include "dkmgt.h"
#include "fuzz_support.h"

namespace {

// OpenSSL's reading of the same bytes, by the same choice of DER or PEM.
EVP_PKEY *openssl_public(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (size > 0 && data[0] == 0x30 && text.find("-----BEGIN ") == text.npos) {
        const unsigned char *p = data;
        EVP_PKEY *k = d2i_PUBKEY(nullptr, &p, long(size));
        if (k != nullptr) return k;
        p = data;
        return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(size));
    }
    BIO *bio = BIO_new_mem_buf(data, int(size));
    EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    const bool ed25519 = data[0] & 1;
    ++data, --size;
    dkmgt_key_file key;
    dkmgt_key_file_init(&key);
    const int32_t r = ed25519 ? dkmgt_key_file_read_ed25519(data, size, &key)
                              : dkmgt_key_file_read_rsa(data, size, &key);
    FUZZ_CHECK(std::memchr(key.message, '\0', sizeof key.message) != nullptr);
    FUZZ_CHECK(std::memchr(key.key_text, '\0', sizeof key.key_text) != nullptr);
    if (r != 0) {
        FUZZ_CHECK(r == -1 && key.problem != DKMGT_KEY_FILE_OK && key.message[0] != '\0');
        FUZZ_CHECK(key.key_text[0] == '\0');
        for (uint8_t b : key.ed25519_public_key) FUZZ_CHECK(b == 0);
        return 0;
    }
    FUZZ_CHECK(key.problem == DKMGT_KEY_FILE_OK && key.message[0] == '\0');
    EVP_PKEY *k = openssl_public(data, size);
    // A PKCS #1 PEM block is read by OpenSSL's decoders only: not judged here.
    if (k == nullptr) {
        const std::string_view text(reinterpret_cast<const char *>(data), size);
        FUZZ_CHECK(!ed25519 && text.find("-----BEGIN RSA PUBLIC KEY-----") != text.npos);
        return 0;
    }
    if (ed25519) {
        FUZZ_CHECK(EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519);
        uint8_t raw[32];
        size_t len = sizeof raw;
        FUZZ_CHECK(EVP_PKEY_get_raw_public_key(k, raw, &len) == 1 && len == 32);
        FUZZ_CHECK(std::memcmp(raw, key.ed25519_public_key, 32) == 0);
    } else {
        FUZZ_CHECK(EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA);
        BIGNUM *n = nullptr, *e = nullptr;
        FUZZ_CHECK(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) == 1);
        FUZZ_CHECK(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1);
        FUZZ_CHECK(BN_num_bits(n) == 1024 && BN_get_word(e) == key.exponent);
        // The text's modulus, least significant byte first, after its 20-byte header.
        uint8_t le[128];
        FUZZ_CHECK(BN_bn2lebinpad(n, le, sizeof le) == 128);
        uint8_t blob[148];
        FUZZ_CHECK(EVP_DecodeBlock(blob, reinterpret_cast<const unsigned char *>(key.key_text),
                                   int(std::strlen(key.key_text))) >= 148);
        FUZZ_CHECK(std::memcmp(blob + 20, le, 128) == 0);
        BN_free(n);
        BN_free(e);
    }
    EVP_PKEY_free(k);
    return 0;
}
