// Public keys read from PEM and DER bytes without OpenSSL, with OpenSSL as
// the judge of what each key's modulus, exponent and public bytes are: keys
// are made here, written in every form OpenSSL writes, and then broken one
// rule at a time.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bytes bytes_of(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
std::string text_of(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

Pkey rsa_key(unsigned bits) {
    EVP_PKEY *k = EVP_RSA_gen(bits);
    EXPECT_NE(k, nullptr);
    return Pkey(k);
}

Pkey ed25519_key() {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EXPECT_NE(k, nullptr);
    return Pkey(k);
}

// A public RSA key of any modulus and exponent, even ones no generator makes.
Pkey rsa_public(const BIGNUM *n, const BIGNUM *e) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *k = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(k);
}

Bn param(const EVP_PKEY *k, const char *name) {
    BIGNUM *b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &b), 1);
    return Bn(b);
}

// The key text as OpenSSL's numbers give it (the layout dkmgt key export
// writes): the blob header, e in 32 bits, n least significant byte first.
std::string oracle_key_text(const EVP_PKEY *k) {
    Bn n = param(k, OSSL_PKEY_PARAM_RSA_N), e = param(k, OSSL_PKEY_PARAM_RSA_E);
    Bytes blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00,
                  'R',  'S',  'A',  '1',  0x00, 0x04, 0x00, 0x00};
    const uint32_t ev = uint32_t(BN_get_word(e.get()));
    for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(ev >> (8 * i)));
    Bytes modulus(128);
    EXPECT_EQ(BN_bn2lebinpad(n.get(), modulus.data(), int(modulus.size())), 128);
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    std::string out(4 * ((blob.size() + 2) / 3) + 1, '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), blob.data(),
                                      int(blob.size()))));
    return out;
}

Bytes ed25519_oracle(const EVP_PKEY *k) {
    Bytes raw(32);
    size_t len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, raw.data(), &len), 1);
    return raw;
}

Bytes from_bio(BIO *bio) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    Bytes out(data, data + n);
    BIO_free(bio);
    return out;
}

Bytes spki_pem(const EVP_PKEY *k) {
    BIO *bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, k), 1);
    return from_bio(bio);
}

Bytes spki_der(const EVP_PKEY *k) {
    unsigned char *p = nullptr;
    const int n = i2d_PUBKEY(k, &p);
    EXPECT_GT(n, 0);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// An encoder of OpenSSL's: output "PEM" or "DER", structure such as
// "type-specific" (PKCS #1 for RSA) or "PrivateKeyInfo".
Bytes encoded(const EVP_PKEY *k, int selection, const char *output, const char *structure,
              const char *cipher = nullptr) {
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(k, selection, output, structure, nullptr);
    EXPECT_NE(ctx, nullptr);
    if (cipher != nullptr) {
        EXPECT_EQ(OSSL_ENCODER_CTX_set_cipher(ctx, cipher, nullptr), 1);
        EXPECT_EQ(
            OSSL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char *>("pw"), 2),
            1);
    }
    unsigned char *data = nullptr;
    size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
    OSSL_ENCODER_CTX_free(ctx);
    Bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

struct Read {
    int32_t result;
    int32_t reason;
    dkmgt_key_file key;
};

Read read_rsa(const Bytes &b) {
    Read r{};
    dkmgt_key_file_init(&r.key);
    r.result = dkmgt_key_file_read_rsa(b.data(), b.size(), &r.key);
    r.reason = dkmgt_last_reason();
    return r;
}

Read read_ed25519(const Bytes &b) {
    Read r{};
    dkmgt_key_file_init(&r.key);
    r.result = dkmgt_key_file_read_ed25519(b.data(), b.size(), &r.key);
    r.reason = dkmgt_last_reason();
    return r;
}

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

std::string crlf(const std::string &s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Every form a public RSA key is written in gives OpenSSL's key text, which
// the vendor key table then takes.
TEST(KeyFile, RsaPublicKeyInEveryFormGivesTheKeyTextOfItsNumbers) {
    Pkey k = rsa_key(1024);
    const std::string want = oracle_key_text(k.get());
    ASSERT_EQ(want.size(), 200u);
    const std::string pem = text_of(spki_pem(k.get()));
    const struct {
        const char *form;
        Bytes bytes;
    } cases[] = {
        {"SubjectPublicKeyInfo PEM", bytes_of(pem)},
        {"SubjectPublicKeyInfo DER", spki_der(k.get())},
        {"PKCS#1 PEM", encoded(k.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific")},
        {"PKCS#1 DER", encoded(k.get(), EVP_PKEY_PUBLIC_KEY, "DER", "type-specific")},
        {"CRLF line ends", bytes_of(crlf(pem))},
        {"text around the block", bytes_of("a note\n" + pem + "more text\n")},
        {"beside a certificate block",
         bytes_of("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pem)},
        {"no final line end", bytes_of(pem.substr(0, pem.size() - 1))},
    };
    for (const auto &c : cases) {
        const Read r = read_rsa(c.bytes);
        ASSERT_EQ(r.result, 0) << c.form << ": " << r.key.message;
        EXPECT_EQ(r.key.problem, DKMGT_KEY_FILE_OK) << c.form;
        EXPECT_EQ(r.reason, DKMGT_OK) << c.form;
        EXPECT_EQ(std::string(r.key.key_text), want) << c.form;
        EXPECT_EQ(r.key.modulus_bits, 1024u) << c.form;
        EXPECT_EQ(r.key.exponent, 65537u) << c.form;
    }
    ASSERT_EQ(dkmgt_vendor_key_set(7, read_rsa(cases[0].bytes).key.key_text), 0);
    ASSERT_EQ(dkmgt_vendor_key_set(7, nullptr), 0);
}

TEST(KeyFile, TheExampleVendorKeyGivesTheTextOpenSslGives) {
    const Bytes pem = read_file(std::string(DKMGT_TEST_DATA_DIR) +
                                "/../../examples/keys/TEST-ONLY-vendor0-public.pem");
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    Pkey k(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(k);
    const Read r = read_rsa(pem);
    ASSERT_EQ(r.result, 0) << r.key.message;
    EXPECT_EQ(std::string(r.key.key_text), oracle_key_text(k.get()));
}

// The vendor key table's rules, each with the reason the table gives.
TEST(KeyFile, RsaKeysTheVendorKeyTableRefusesAreRefusedWithItsReason) {
    Pkey k1024 = rsa_key(1024), k2048 = rsa_key(2048);
    Bn n1024 = param(k1024.get(), OSSL_PKEY_PARAM_RSA_N);
    Bn n2048 = param(k2048.get(), OSSL_PKEY_PARAM_RSA_N);
    Bn n1023(BN_new());
    BN_rshift1(n1023.get(), n1024.get());
    const struct {
        const char *name;
        const BIGNUM *n;
        const char *e_hex;
        int32_t problem, reason;
        uint32_t bits;
    } cases[] = {
        {"e = 3", n1024.get(), "03", DKMGT_KEY_FILE_OK, DKMGT_OK, 1024},
        {"e = 2^32 - 1", n1024.get(), "FFFFFFFF", DKMGT_KEY_FILE_OK, DKMGT_OK, 1024},
        {"2048 bits", n2048.get(), "010001", DKMGT_KEY_FILE_MODULUS_NOT_1024_BITS,
         DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS, 2048},
        {"1023 bits", n1023.get(), "010001", DKMGT_KEY_FILE_MODULUS_NOT_1024_BITS,
         DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS, 1023},
        {"even e", n1024.get(), "010000", DKMGT_KEY_FILE_EXPONENT_EVEN,
         DKMGT_REASON_KEY_EXPONENT_EVEN, 1024},
        {"e = 1", n1024.get(), "01", DKMGT_KEY_FILE_EXPONENT_BELOW_3,
         DKMGT_REASON_KEY_EXPONENT_BELOW_3, 1024},
        {"e of 33 bits", n1024.get(), "0100000001", DKMGT_KEY_FILE_EXPONENT_TOO_WIDE,
         DKMGT_REASON_KEY_TEXT_UNUSABLE, 1024},
    };
    for (const auto &c : cases) {
        BIGNUM *e_raw = nullptr;
        ASSERT_GT(BN_hex2bn(&e_raw, c.e_hex), 0);
        Bn e(e_raw);
        Pkey k = rsa_public(c.n, e.get());
        const Read r = read_rsa(spki_der(k.get()));
        EXPECT_EQ(r.key.problem, c.problem) << c.name << ": " << r.key.message;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.key.modulus_bits, c.bits) << c.name;
        if (c.problem == DKMGT_KEY_FILE_OK) {
            EXPECT_EQ(r.result, 0) << c.name;
            EXPECT_EQ(std::string(r.key.key_text), oracle_key_text(k.get())) << c.name;
            EXPECT_EQ(dkmgt_vendor_key_set(7, r.key.key_text), 0) << c.name;
        } else {
            EXPECT_EQ(r.result, -1) << c.name;
            EXPECT_STREQ(r.key.key_text, "") << c.name;
            EXPECT_NE(std::string(r.key.message), "") << c.name;
        }
    }
    ASSERT_EQ(dkmgt_vendor_key_set(7, nullptr), 0);
}

// A private key where the public half is wanted, in each form OpenSSL writes.
TEST(KeyFile, PrivateKeysAreRefusedSayingHowToGetThePublicHalf) {
    Pkey rsa = rsa_key(1024), ed = ed25519_key();
    const int priv = EVP_PKEY_KEYPAIR;
    const struct {
        const char *form;
        Bytes bytes;
    } cases[] = {
        {"PKCS#8 PEM", encoded(rsa.get(), priv, "PEM", "PrivateKeyInfo")},
        {"PKCS#8 DER", encoded(rsa.get(), priv, "DER", "PrivateKeyInfo")},
        {"RSA PRIVATE KEY PEM", encoded(rsa.get(), priv, "PEM", "type-specific")},
        {"PKCS#1 private DER", encoded(rsa.get(), priv, "DER", "type-specific")},
        {"ENCRYPTED PRIVATE KEY PEM",
         encoded(rsa.get(), priv, "PEM", "EncryptedPrivateKeyInfo", "AES-128-CBC")},
        {"encrypted PKCS#8 DER",
         encoded(rsa.get(), priv, "DER", "EncryptedPrivateKeyInfo", "AES-128-CBC")},
        {"Ed25519 PKCS#8 PEM", encoded(ed.get(), priv, "PEM", "PrivateKeyInfo")},
        {"Ed25519 PKCS#8 DER", encoded(ed.get(), priv, "DER", "PrivateKeyInfo")},
    };
    for (const auto &c : cases) {
        for (bool ed25519 : {false, true}) {
            const Read r = ed25519 ? read_ed25519(c.bytes) : read_rsa(c.bytes);
            EXPECT_EQ(r.result, -1) << c.form;
            EXPECT_EQ(r.key.problem, DKMGT_KEY_FILE_PRIVATE_KEY) << c.form << ": " << r.key.message;
            EXPECT_EQ(r.reason, DKMGT_REASON_KEY_TEXT_UNUSABLE) << c.form;
            const std::string m = r.key.message;
            EXPECT_NE(m.find("public key is wanted"), std::string::npos) << m;
            EXPECT_NE(m.find("openssl pkey -in KEY.pem -pubout"), std::string::npos) << m;
            EXPECT_EQ(m.find("dkmgt key export") != std::string::npos, !ed25519) << m;
        }
    }
}

TEST(KeyFile, Ed25519PublicKeyGivesOpenSslsBytes) {
    Pkey k = ed25519_key();
    const std::string pem = text_of(spki_pem(k.get()));
    for (const Bytes &b : {bytes_of(pem), spki_der(k.get()), bytes_of("x\n" + crlf(pem))}) {
        const Read r = read_ed25519(b);
        ASSERT_EQ(r.result, 0) << r.key.message;
        EXPECT_EQ(Bytes(r.key.ed25519_public_key, r.key.ed25519_public_key + 32),
                  ed25519_oracle(k.get()));
        EXPECT_STREQ(r.key.key_text, "");
    }
}

// A key of the other algorithm is named, with its OID.
TEST(KeyFile, KeysOfAnotherAlgorithmAreRefusedByName) {
    Pkey rsa = rsa_key(1024), ed = ed25519_key();
    Pkey x(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    const struct {
        const char *name;
        Bytes bytes;
        bool ed25519;
        const char *message;
    } cases[] = {
        {"RSA SPKI for Ed25519", spki_pem(rsa.get()), true,
         "not an Ed25519 key but an RSA key, OID 1.2.840.113549.1.1.1"},
        {"RSA PUBLIC KEY for Ed25519",
         encoded(rsa.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific"), true,
         "not an Ed25519 key but an RSA key (RSA PUBLIC KEY)"},
        {"PKCS#1 DER for Ed25519", encoded(rsa.get(), EVP_PKEY_PUBLIC_KEY, "DER", "type-specific"),
         true, "not an Ed25519 key but an RSA key (RSAPublicKey)"},
        {"Ed25519 for RSA", spki_pem(ed.get()), false,
         "not an RSA key but an Ed25519 key, OID 1.3.101.112"},
        {"X25519 for Ed25519", spki_der(x.get()), true,
         "not an Ed25519 key but an X25519 key, OID 1.3.101.110"},
    };
    for (const auto &c : cases) {
        const Read r = c.ed25519 ? read_ed25519(c.bytes) : read_rsa(c.bytes);
        EXPECT_EQ(r.result, -1) << c.name;
        EXPECT_EQ(r.key.problem, DKMGT_KEY_FILE_WRONG_ALGORITHM) << c.name;
        EXPECT_STREQ(r.key.message, c.message) << c.name;
    }
}

// Broken files, each one rule broken on a good key.
TEST(KeyFile, MalformedPemAndDerAreRefusedNamingWhatIsWrong) {
    Pkey k = rsa_key(1024), ed = ed25519_key();
    const Bytes der = spki_der(k.get());
    ASSERT_EQ(der.size(), 162u);  // 30 81 9F ...
    ASSERT_EQ(der[1], 0x81);
    const std::string pem = text_of(spki_pem(k.get()));
    const Bytes ed_der = spki_der(ed.get());  // 30 2A 30 05 06 03 2B 65 70 03 21 00 <32>
    ASSERT_EQ(ed_der.size(), 44u);
    auto edit = [](Bytes b, size_t at, std::initializer_list<uint8_t> with, size_t drop = 0) {
        b.erase(b.begin() + long(at), b.begin() + long(at + drop));
        b.insert(b.begin() + long(at), with);
        return b;
    };
    Bytes trailing = der;
    trailing.push_back(0);
    // 30 81 9F | 30 0D 06 09 <rsaEncryption> 05 00 | 03 81 8D 00 | 30 81 89 | 02 81 81 00 <n> ...
    ASSERT_EQ(der[16], 0x05);
    ASSERT_EQ(der[21], 0x00);
    ASSERT_EQ(der[25], 0x02);
    ASSERT_EQ(der[28], 0x00);
    Bytes negative = der;
    negative[28] = 0x80;  // the modulus's leading 00 becomes a sign bit
    Bytes unused_bits = der;
    unused_bits[21] = 0x01;
    // The modulus as 02 81 82 00 00 <n>, every length around it one more.
    const Bytes needless_zero =
        edit(edit(edit(edit(edit(der, 2, {0xA0}, 1), 20, {0x8E}, 1), 24, {0x8A}, 1), 27, {0x82}, 1),
             28, {0x00});
    const std::string body_start = "-----BEGIN PUBLIC KEY-----\n";
    const size_t b64 = pem.find(body_start) + body_start.size();
    // The RSA SPKI's Base64 ends without padding; the Ed25519 one's 44 bytes
    // end in "=", its last character's low two bits unused: one is set.
    const std::string ed_pem = text_of(spki_pem(ed.get()));
    const size_t ed_pad = ed_pem.find("=\n");
    ASSERT_NE(ed_pad, std::string::npos);
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string ed_stray = ed_pem;
    ed_stray[ed_pad - 1] = kAlphabet[kAlphabet.find(ed_pem[ed_pad - 1]) ^ 1];
    const struct {
        const char *name;
        Bytes bytes;
        int32_t problem;
        bool ed25519 = false;
    } cases[] = {
        {"empty", {}, DKMGT_KEY_FILE_NOT_A_KEY},
        {"plain text", bytes_of("hello\n"), DKMGT_KEY_FILE_NOT_A_KEY},
        {"a certificate only",
         bytes_of("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         DKMGT_KEY_FILE_NOT_A_KEY},
        {"trailing byte after DER", trailing, DKMGT_KEY_FILE_BAD_DER},
        {"cut DER", Bytes(der.begin(), der.end() - 1), DKMGT_KEY_FILE_BAD_DER},
        {"indefinite length", edit(der, 1, {0x80}, 2), DKMGT_KEY_FILE_BAD_DER},
        {"long form where short fits", edit(ed_der, 1, {0x81, 0x2A}, 1), DKMGT_KEY_FILE_BAD_DER,
         true},
        {"length with a leading zero byte", edit(der, 1, {0x82, 0x00, 0x9F}, 2),
         DKMGT_KEY_FILE_BAD_DER},
        {"length past the end", edit(der, 1, {0x82, 0x01, 0x9F}, 2), DKMGT_KEY_FILE_BAD_DER},
        {"INTEGER with a needless leading zero", needless_zero, DKMGT_KEY_FILE_BAD_DER},
        {"negative modulus", negative, DKMGT_KEY_FILE_BAD_DER},
        {"BIT STRING with unused bits", unused_bits, DKMGT_KEY_FILE_BAD_DER},
        {"RSA PUBLIC KEY label on a SubjectPublicKeyInfo",
         bytes_of(replaced(replaced(pem, "BEGIN PUBLIC", "BEGIN RSA PUBLIC"), "END PUBLIC",
                           "END RSA PUBLIC")),
         DKMGT_KEY_FILE_BAD_DER},
        {"rsaEncryption with parameters other than NULL", edit(der, 16, {0x04}, 1),
         DKMGT_KEY_FILE_BAD_DER},
        {"Ed25519 with parameters",
         edit(edit(edit(ed_der, 1, {0x2C}, 1), 3, {0x07}, 1), 9, {0x05, 0x00}),
         DKMGT_KEY_FILE_BAD_DER, true},
        {"Ed25519 key of 31 bytes",
         edit(edit(Bytes(ed_der.begin(), ed_der.end() - 1), 1, {0x29}, 1), 10, {0x20}, 1),
         DKMGT_KEY_FILE_BAD_DER, true},
        {"not Base64", bytes_of(replaced(pem, pem.substr(b64, 4), "MI*f")),
         DKMGT_KEY_FILE_BAD_BASE64},
        {"an empty line inside the block", bytes_of(replaced(pem, body_start, body_start + "\n")),
         DKMGT_KEY_FILE_BAD_BASE64},
        {"space inside a line", bytes_of(replaced(pem, pem.substr(b64, 4), "MI f")),
         DKMGT_KEY_FILE_BAD_BASE64},
        {"padding missing", bytes_of(replaced(ed_pem, "=\n-----END", "\n-----END")),
         DKMGT_KEY_FILE_BAD_BASE64, true},
        {"Base64 after the padding", bytes_of(replaced(ed_pem, "=\n-----END", "=AAAA\n-----END")),
         DKMGT_KEY_FILE_BAD_BASE64, true},
        {"stray bits before the padding", bytes_of(ed_stray), DKMGT_KEY_FILE_BAD_BASE64, true},
        {"END line of another label", bytes_of(replaced(pem, "END PUBLIC KEY", "END PRIVATE KEY")),
         DKMGT_KEY_FILE_BAD_PEM},
        {"no END line", bytes_of(pem.substr(0, pem.find("-----END"))), DKMGT_KEY_FILE_BAD_PEM},
        {"two public keys", bytes_of(pem + pem), DKMGT_KEY_FILE_BAD_PEM},
    };
    for (const auto &c : cases) {
        const Read r = c.ed25519 ? read_ed25519(c.bytes) : read_rsa(c.bytes);
        EXPECT_EQ(r.result, -1) << c.name;
        EXPECT_EQ(r.key.problem, c.problem) << c.name << ": " << r.key.message;
        EXPECT_EQ(r.reason, DKMGT_REASON_KEY_TEXT_UNUSABLE) << c.name;
        EXPECT_NE(std::string(r.key.message), "") << c.name;
        EXPECT_STREQ(r.key.key_text, "") << c.name;
    }
}

TEST(KeyFile, ARecordWithoutItsSizeOrNoneIsRefused) {
    const Bytes pem = spki_pem(rsa_key(1024).get());
    dkmgt_key_file key;
    std::memset(&key, 0, sizeof key);
    EXPECT_EQ(dkmgt_key_file_read_rsa(pem.data(), pem.size(), &key), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);
    EXPECT_EQ(dkmgt_key_file_read_ed25519(pem.data(), pem.size(), nullptr), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);
    dkmgt_key_file_init(&key);
    EXPECT_EQ(key.size, sizeof key);
    EXPECT_EQ(dkmgt_key_file_read_rsa(nullptr, 0, &key), -1);
    EXPECT_EQ(key.problem, DKMGT_KEY_FILE_NOT_A_KEY);
}

}  // namespace
