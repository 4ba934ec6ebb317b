// Signing, key generation and key export through OpenSSL's libcrypto: the
// only part of the tool that needs it (DKMGT_TOOL_SIGNING).
#include "crypto_sign.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "common.h"

namespace tool {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr int kKeyBits = 1024;

// Reads a PEM key of any type; *is_private tells which kind it was.
Pkey load_pem(const std::string &path, bool *is_private) {
    Bytes pem = read_file(path);
    auto read_as = [&](bool want_private) -> EVP_PKEY * {
        BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        if (bio == nullptr) return nullptr;
        EVP_PKEY *key = want_private ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                     : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return key;
    };
    EVP_PKEY *key = read_as(true);
    *is_private = key != nullptr;
    if (key == nullptr) key = read_as(false);
    ERR_clear_error();
    if (key == nullptr) fail(path + ": not a PEM key (private or public) that can be read");
    return Pkey(key);
}

// Reads a PEM RSA key of the signature's size.
Pkey load_key(const std::string &path, bool *is_private) {
    Pkey owned = load_pem(path, is_private);
    EVP_PKEY *key = owned.get();
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) fail(path + ": not an RSA key");
    int bits = EVP_PKEY_get_bits(key);
    if (bits != kKeyBits)
        fail(path + ": a " + std::to_string(bits) +
             "-bit RSA key; upgrade images carry 1024-bit signatures");
    return owned;
}

Bn key_param(EVP_PKEY *key, const char *name, const std::string &path) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) fail(path + ": cannot read the RSA key");
    return Bn(bn);
}

std::string base64(const std::vector<uint8_t> &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(),
                            int(data.size()));
    out.resize(size_t(n));
    return out;
}

void store_le32(std::vector<uint8_t> *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::string export_key_text(const std::string &pem_path) {
    bool is_private = false;
    Pkey key = load_key(pem_path, &is_private);
    Bn n = key_param(key.get(), OSSL_PKEY_PARAM_RSA_N, pem_path);
    Bn e = key_param(key.get(), OSSL_PKEY_PARAM_RSA_E, pem_path);
    if (BN_num_bits(e.get()) > 32) fail(pem_path + ": the public exponent does not fit 32 bits");
    // The public-key blob: type, version, reserved, algorithm, "RSA1", bit
    // length, exponent, then the modulus least significant byte first.
    std::vector<uint8_t> blob = {0x06, 0x02, 0x00, 0x00};
    store_le32(&blob, 0x0000A400);
    blob.insert(blob.end(), {'R', 'S', 'A', '1'});
    store_le32(&blob, kKeyBits);
    store_le32(&blob, uint32_t(BN_get_word(e.get())));
    std::vector<uint8_t> modulus(kKeyBits / 8);
    if (BN_bn2lebinpad(n.get(), modulus.data(), int(modulus.size())) < 0)
        fail(pem_path + ": cannot read the RSA key");
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return base64(blob);
}

std::vector<uint8_t> sign_digest(const Id &digest, const std::string &pem_path) {
    bool is_private = false;
    Pkey key = load_key(pem_path, &is_private);
    if (!is_private) fail(pem_path + ": a public key; signing needs the private key");
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    std::vector<uint8_t> signature(kKeyBits / 8);
    size_t sig_len = signature.size();
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, &pctx, EVP_sha1(), nullptr, key.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(ctx, signature.data(), &sig_len, digest.data(), digest.size()) == 1 &&
              sig_len == signature.size();
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) fail(pem_path + ": signing failed");
    return signature;
}

namespace {

std::string pem_of(EVP_PKEY *key, bool private_part) {
    BIO *bio = BIO_new(BIO_s_mem());
    bool ok = bio != nullptr && (private_part ? PEM_write_bio_PKCS8PrivateKey(
                                                    bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                                              : PEM_write_bio_PUBKEY(bio, key)) == 1;
    char *data = nullptr;
    long n = ok ? BIO_get_mem_data(bio, &data) : 0;
    std::string pem = ok && n > 0 ? std::string(data, size_t(n)) : std::string();
    BIO_free(bio);
    ERR_clear_error();
    if (pem.empty()) fail("cannot write the new key as PEM");
    return pem;
}

}  // namespace

PemPair generate_pem_pair(const std::string &type) {
    EVP_PKEY *raw = type == "ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                      // EVP_RSA_gen takes e = 65537.
                                      : EVP_RSA_gen(unsigned(kKeyBits));
    ERR_clear_error();
    if (raw == nullptr) fail("cannot generate a " + type + " key");
    Pkey key(raw);
    return {pem_of(key.get(), true), pem_of(key.get(), false)};
}

Ed25519Public ed25519_private_public_key(const std::string &pem_path) {
    bool priv = false;
    Pkey key = load_pem(pem_path, &priv);
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        fail(pem_path + ": not an Ed25519 key (make one with: dkmgt key generate --type ed25519)");
    if (!priv) fail(pem_path + ": a public key; signing needs the private key");
    Ed25519Public pub{};
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        fail(pem_path + ": cannot read the Ed25519 key");
    return pub;
}

Ed25519Signature ed25519_sign(const std::string &pem_path, const uint8_t *msg, size_t len) {
    bool priv = false;
    Pkey key = load_pem(pem_path, &priv);
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        fail(pem_path + ": not an Ed25519 key (make one with: dkmgt key generate --type ed25519)");
    if (!priv) fail(pem_path + ": a public key; signing needs the private key");
    Ed25519Signature sig{};
    size_t sig_len = sig.size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Pure Ed25519: no digest of OpenSSL's own in front of it.
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &sig_len, msg, len) == 1 && sig_len == sig.size();
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) fail(pem_path + ": signing failed");
    return sig;
}

}  // namespace tool
