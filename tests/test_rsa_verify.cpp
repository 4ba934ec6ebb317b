// The verifier against signatures that OpenSSL makes at test time and
// published vectors (tests/data/rsa1024_sha1_pkcs1.json, from Project
// Wycheproof; its "source" field and NOTICE say where from).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;
using dkmgt::VerifyStatus;

namespace {

// Deleter for unique_ptr, which does not call it for a null pointer. A Key that was never filled
// is therefore harmless to destroy.
struct FreeKey {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
struct FreeKeyCtx {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeKeyCtx>;

// Makes a fresh 1024-bit key on each call. Other helpers and cases build on that size: the modulus
// and each signature take 128 bytes, and the blob takes 20 + 128 = 148.
Key generate_key(unsigned exponent) {
    KeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024));
    BIGNUM *e = BN_new();
    BN_set_word(e, exponent);
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e));
    // The set1 call took its own copy of the exponent, so this one can go at once.
    BN_free(e);
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(1, EVP_PKEY_keygen(ctx.get(), &key));
    return Key(key);
}

// The key as a blob: type 06, version 02, reserved, algorithm 0x2400, "RSA1",
// bit length, exponent, modulus least significant byte first.
Bytes public_blob(EVP_PKEY *key) {
    // Both pointers start as null, which tells OpenSSL to allocate the numbers; they are freed at
    // the end of this function.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    const int bits = BN_num_bits(n);
    Bytes blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 'R', 'S', 'A', '1'};
    // Both values go in as four bytes, lowest first: 1024 becomes 00 04 00 00 at bytes 12 to 15,
    // and 65537 becomes 01 00 01 00 at bytes 16 to 19.
    for (uint32_t v : {uint32_t(bits), uint32_t(BN_get_word(e))})
        for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(v >> (8 * i)));
    blob.resize(20 + size_t(bits) / 8);
    // The padded form fills exactly bits / 8 bytes, so a modulus of any value ends where the blob
    // ends.
    BN_bn2lebinpad(n, blob.data() + 20, bits / 8);
    BN_free(n);
    BN_free(e);
    return blob;
}

// An OpenSSL key made from a blob's modulus and exponent.
Key key_of_blob(const Bytes &blob) {
    // The low two bytes of the bit length are enough for these keys: 00 04 gives 1024 bits, hence
    // 128 bytes. The caller must pass a blob that holds 20 + n_len bytes, as nothing here checks
    // it.
    const size_t n_len = (size_t(blob[12]) | size_t(blob[13]) << 8) / 8;
    BIGNUM *n = BN_lebin2bn(blob.data() + 20, int(n_len), nullptr);
    BIGNUM *e = BN_lebin2bn(blob.data() + 16, 4, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder refers to n and e until OSSL_PARAM_BLD_to_param has run, so they must not be
    // freed before that.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    KeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return Key(key);
}

std::string base64(const Bytes &b) {
    // Every 3 bytes, or part of them, become 4 characters, and EVP_EncodeBlock adds a closing zero
    // byte. A 148-byte blob needs 50 * 4 + 1 = 201 bytes, and the resize below drops the last one.
    std::string text(4 * ((b.size() + 2) / 3) + 1, '\0');
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), b.data(), int(b.size()));
    text.resize(size_t(len));
    return text;
}

// OpenSSL takes and gives signatures most significant byte first, while the verifier under test
// wants the least significant first. This turns one into the other, working on its own copy.
Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// PKCS #1 v1.5 SHA-1 signature, most significant byte first.
Bytes sign(EVP_PKEY *key, const Bytes &data) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // 256 is just room. len goes in as the capacity and comes back as the real length, 128 for a
    // 1024-bit key.
    Bytes sig(256);
    size_t len = sig.size();
    EXPECT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key));
    EXPECT_EQ(1, EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()));
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

// The bare private-key operation on a 128-byte block, for hand-made encodings.
Bytes raw_sign(EVP_PKEY *key, const Bytes &block) {
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
    // Without padding, OpenSSL signs the block as it is, so the block must be exactly as long as
    // the modulus and below it in value. The leading 00 of the encodings here takes care of the
    // second condition.
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING));
    Bytes sig(128);
    size_t len = sig.size();
    EXPECT_EQ(1, EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()));
    return sig;
}

// The bare public-key operation: what a signature decodes to.
Bytes raw_recover(EVP_PKEY *key, const Bytes &sig) {
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(1, EVP_PKEY_verify_recover_init(ctx.get()));
    // Nothing is stripped or checked, so the caller sees the padding bytes as well as the hash.
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING));
    Bytes out(128);
    size_t len = out.size();
    EXPECT_EQ(1, EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()));
    out.resize(len);
    return out;
}

bool openssl_verifies(EVP_PKEY *key, const Bytes &data, const Bytes &sig_msb_first) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key);
    const int ok =
        EVP_DigestVerify(ctx, sig_msb_first.data(), sig_msb_first.size(), data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    // EVP_DigestVerify returns 1 for a good signature and 0 or a negative value otherwise; both of
    // the latter count as not verified.
    return ok == 1;
}

// The DigestInfo prefix for SHA-1 as RFC 8017 (section 9.2, note 1) lists it.
const char kSha1Prefix[] = "3021300906052b0e03021a05000414";

// 00 01, ff_count bytes of 0xFF, 00, DigestInfo prefix, hash; cut or padded
// to 128 bytes. Written into a block of its final size: growing a two-byte
// vector by insert makes GCC 12 at -O3 see a memmove past its old end.
Bytes encoding(size_t ff_count, const Bytes &hash) {
    const Bytes prefix = from_hex(kSha1Prefix);
    // The prefix has 15 bytes and a SHA-1 hash 20, so 90 bytes of 0xFF give 3 + 90 + 15 + 20 = 128
    // exactly. With 89 the sum is 127 and one zero byte is left at the end; with 91 it is 129 and
    // the last hash byte is cut off.
    Bytes em(std::max<size_t>(128, 3 + ff_count + prefix.size() + hash.size()), 0x00);
    em[1] = 0x01;
    std::fill_n(em.begin() + 2, ff_count, uint8_t(0xff));
    // The offset 3 + ff_count steps over 00 01, the 0xFF bytes and the 00 separator, which is
    // already there from the zero fill.
    const auto hash_at = std::copy(prefix.begin(), prefix.end(), em.begin() + 3 + ff_count);
    std::copy(hash.begin(), hash.end(), hash_at);
    em.resize(128);  // one byte short or long of the real place of the hash
    return em;
}

// data() of an empty vector may be null. Pointing here instead keeps an empty message distinct
// from absent data, which the verifier refuses.
const uint8_t kNoData = 0;

// The signature must come least significant byte first, so the output of sign() has to pass
// through reversed() before it gets here.
VerifyStatus verify(const std::string &key, const Bytes &data, const Bytes &sig_le) {
    return dkmgt::rsa_verify(key.c_str(), key.size(), data.empty() ? &kNoData : data.data(),
                             int32_t(data.size()), sig_le.data(), sig_le.size());
}

class RsaVerify : public testing::Test {
protected:
    // Generating RSA keys is slow, so the three are made once and shared by the tests of this
    // suite. release() hands ownership to the static pointers, and TearDownTestSuite frees them.
    static void SetUpTestSuite() {
        key3_ = generate_key(3).release();
        key65537_ = generate_key(65537).release();
        other_ = generate_key(65537).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key3_);
        EVP_PKEY_free(key65537_);
        EVP_PKEY_free(other_);
    }
    static EVP_PKEY *key3_, *key65537_, *other_;
};
EVP_PKEY *RsaVerify::key3_, *RsaVerify::key65537_, *RsaVerify::other_;

}  // namespace

// Each OpenSSL oracle this binary uses, once against a published value.
TEST_F(RsaVerify, OraclesGivePublishedValues) {
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(to_hex(openssl_sha1(abc.data(), abc.size())),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(base64({'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy");  // RFC 4648 section 10
    const Bytes data = random_bytes(16, 1);
    const Bytes em = raw_recover(key65537_, sign(key65537_, data));
    // 180 digits "f" are 90 bytes of 0xFF. With 00 01 before them, and 00, the prefix and the hash
    // after them, the block fills the 128 bytes of the modulus.
    EXPECT_EQ(to_hex(em), "0001" + std::string(180, 'f') + "00" + kSha1Prefix +
                              to_hex(openssl_sha1(data.data(), data.size())));
}

TEST_F(RsaVerify, SignaturesAndTamperedInputs) {
    const Bytes data = random_bytes(16, 2);
    Bytes tampered_data = data;
    tampered_data[7] ^= 0x01;
    const Bytes blob3 = public_blob(key3_), blob = public_blob(key65537_);
    const std::string text3 = base64(blob3), text = base64(blob);
    const Bytes sig3 = reversed(sign(key3_, data)), sig = reversed(sign(key65537_, data));
    // 148 bytes encode to 200 characters. The case with 257 characters relies on it, as it adds 57
    // to get one past 256.
    ASSERT_EQ(text.size(), 200u);
    const Bytes hash = openssl_sha1(data.data(), data.size());

    Bytes other_header = blob;
    // Bytes 0 to 7 hold the type, version, reserved and algorithm fields. The blob with this
    // nonsense in them is still expected to verify.
    for (int i = 0; i < 8; ++i) other_header[i] = uint8_t(0xa0 + i);
    Bytes wrong_magic = blob;
    wrong_magic[11] = '2';
    Bytes bits_7 = blob;
    bits_7[12] = 7;
    // Byte 13 held 0x04 from the 1024 bits and has to be cleared, or the length would read as
    // 0x0407.
    bits_7[13] = 0;
    Bytes bits_past_blob = blob;  // 1032 bits: one modulus byte past the blob
    // 0x0408 is 1032 bits or 129 bytes, while 128 follow the 20-byte header.
    bits_past_blob[12] = 0x08;
    bits_past_blob[13] = 0x04;
    Bytes zero_modulus = blob;
    std::fill(zero_modulus.begin() + 20, zero_modulus.end(), 0);
    Bytes short_modulus(blob.begin(), blob.begin() + 20 + 37);  // 296 bits
    // 0x0128 is 296, which is 37 * 8, so the stated length agrees with the shortened blob and the
    // modulus size itself is what gets refused.
    short_modulus[12] = 0x28;
    short_modulus[13] = 0x01;
    // The last byte is the most significant one. Setting its top bit makes the value a full 296
    // bits long, whatever byte of the random modulus stood there.
    short_modulus.back() = 0x80;
    const Bytes header_only(blob.begin(), blob.begin() + 18);
    Bytes too_many_limbs = sig;
    // The end of the vector is the top of the number, so this adds a real 129th byte to the value
    // and not a leading zero that could be dropped.
    too_many_limbs.push_back(0x01);  // 129 bytes, the top one nonzero

    Bytes last_ff_changed = encoding(90, hash);
    // The 0xFF bytes run from index 2 to 91, so this is the one right before the 00 separator. It
    // shows that the padding is compared to its very end.
    last_ff_changed[91] = 0xfe;

    std::string blank = text, line_break = text, high_char = text;
    // These three replace a character and leave the length at 200, so the alphabet check has to
    // refuse them and not the length check.
    blank[100] = ' ';
    line_break[76] = '\n';
    high_char[3] = '\xc3';
    // Decoding goes on after a group with "=": the blob in two encoded parts.
    const std::string two_parts = base64(Bytes(blob.begin(), blob.begin() + 20)) +
                                  base64(Bytes(blob.begin() + 20, blob.end()));

    // Each case pairs its inputs with the exact status expected, since a refusal for another
    // reason would hide a check that does not work. In two_parts, 20 bytes give 28 characters and
    // 128 bytes give 172, both ending in "=", so the total is again 200. "QUJ" is less than one
    // group of four and yields no key bytes.
    struct Case {
        const char *name;
        std::string key;
        Bytes data, sig;
        VerifyStatus expected;
    };
    const Case cases[] = {
        {"e = 3", text3, data, sig3, VerifyStatus::kValid},
        {"e = 65537", text, data, sig, VerifyStatus::kValid},
        {"\"+ \" prefix", "+ " + text, data, sig, VerifyStatus::kValid},
        {"header bytes 0 to 7 not examined", base64(other_header), data, sig, VerifyStatus::kValid},
        {"\"=\" inside the text", two_parts, data, sig, VerifyStatus::kValid},
        {"one data byte changed", text, tampered_data, sig, VerifyStatus::kEncodingMismatch},
        {"signature most significant byte first", text, data, reversed(sig),
         VerifyStatus::kEncodingMismatch},
        {"wrong key", base64(public_blob(other_)), data, sig, VerifyStatus::kEncodingMismatch},
        {"e = 3 signature under the e = 65537 key", text, data, sig3,
         VerifyStatus::kEncodingMismatch},
        {"89 bytes of 0xFF", text, data, reversed(raw_sign(key65537_, encoding(89, hash))),
         VerifyStatus::kEncodingMismatch},
        {"91 bytes of 0xFF", text, data, reversed(raw_sign(key65537_, encoding(91, hash))),
         VerifyStatus::kEncodingMismatch},
        {"last 0xFF byte changed", text, data, reversed(raw_sign(key65537_, last_ff_changed)),
         VerifyStatus::kEncodingMismatch},
        {"90 bytes of 0xFF, made by hand", text, data,
         reversed(raw_sign(key65537_, encoding(90, hash))), VerifyStatus::kValid},
        {"257 characters", text + std::string(57, 'A'), data, sig, VerifyStatus::kKeyTextTooLong},
        {"empty key text", "", data, sig, VerifyStatus::kKeyTextEmpty},
        {"only the prefix", "+ ", data, sig, VerifyStatus::kKeyTextEmpty},
        {"blank in the key text", blank, data, sig, VerifyStatus::kBadBase64},
        {"line break in the key text", line_break, data, sig, VerifyStatus::kBadBase64},
        {"character above 0x7f", high_char, data, sig, VerifyStatus::kBadBase64},
        {"three characters", "QUJ", data, sig, VerifyStatus::kNoKeyBytes},
        {"blob without its whole header", base64(header_only), data, sig,
         VerifyStatus::kBlobTooShort},
        {"magic RSA2", base64(wrong_magic), data, sig, VerifyStatus::kWrongMagic},
        {"bit length 7", base64(bits_7), data, sig, VerifyStatus::kBitLengthTooSmall},
        {"modulus past the blob", base64(bits_past_blob), data, sig,
         VerifyStatus::kModulusOutsideBlob},
        {"zero modulus", base64(zero_modulus), data, sig, VerifyStatus::kModulusZero},
        {"37-byte modulus", base64(short_modulus), data, sig, VerifyStatus::kModulusTooShort},
        {"257-byte signature", text, data, Bytes(257, 0x01), VerifyStatus::kSignatureTooLong},
        {"signature value longer than the modulus", text, data, too_many_limbs,
         VerifyStatus::kSignatureTooManyLimbs},
    };
    for (const Case &c : cases) {
        VerifyStatus got = verify(c.key, c.data, c.sig);
        // A value made for another key or byte order lands at or above this
        // random key's modulus about half the time: refused earlier, as rightly.
        if (c.expected == VerifyStatus::kEncodingMismatch &&
            got == VerifyStatus::kSignatureNotBelowModulus)
            got = c.expected;
        EXPECT_STREQ(verify_status_name(got), verify_status_name(c.expected)) << c.name;
        // The exported function folds the statuses into 1 or 0: 1 for kValid and 0 for each
        // refusal in the table.
        EXPECT_EQ(rsaVerifySignByBase64EncodePublicKeyBlob(c.key.c_str(), c.key.size(),
                                                           c.data.data(), int32_t(c.data.size()),
                                                           c.sig.data(), c.sig.size()),
                  c.expected == VerifyStatus::kValid ? 1 : 0)
            << c.name;
    }
}

TEST_F(RsaVerify, AbsentArgumentsAreRefused) {
    const Bytes data = random_bytes(16, 3);
    const std::string text = base64(public_blob(key65537_));
    const Bytes sig = reversed(sign(key65537_, data));
    EXPECT_EQ(dkmgt::rsa_verify(nullptr, 0, data.data(), 16, sig.data(), sig.size()),
              VerifyStatus::kKeyTextAbsent);
    EXPECT_EQ(dkmgt::rsa_verify(text.c_str(), text.size(), data.data(), 16, nullptr, 128),
              VerifyStatus::kSignatureAbsent);
    EXPECT_EQ(dkmgt::rsa_verify(text.c_str(), text.size(), nullptr, 16, sig.data(), sig.size()),
              VerifyStatus::kDataAbsent);
    // A negative length counts as absent data even though the pointer is good.
    EXPECT_EQ(dkmgt::rsa_verify(text.c_str(), text.size(), data.data(), -1, sig.data(), sig.size()),
              VerifyStatus::kDataAbsent);
    // Callers of the exported function see the same refusal as a plain 0.
    EXPECT_EQ(0, rsaVerifySignByBase64EncodePublicKeyBlob(text.c_str(), text.size(), nullptr, 16,
                                                          sig.data(), sig.size()));
}

// A signature whose top bytes are zero verifies with or without them.
TEST_F(RsaVerify, SignatureWithoutLeadingZeroBytes) {
    // The fixed seed repeats the data, but the key is new in each run, so the number of tries
    // differs. A top byte of zero turns up about once in one or two hundred signatures, which
    // makes 20000 tries ample.
    std::mt19937 gen(4);
    Bytes data, sig;
    for (int tries = 0; tries < 20000; ++tries) {
        data = random_bytes(16, static_cast<uint32_t>(gen()));
        sig = sign(key3_, data);
        // sign() gives the full 128 bytes with leading zeros kept, most significant first, so the
        // top byte is sig[0].
        if (sig[0] == 0) break;
    }
    ASSERT_EQ(sig[0], 0) << "no signature with a zero top byte found";
    const std::string text = base64(public_blob(key3_));
    // After the reversal, the zero top bytes are at the end, where pop_back can take them off one
    // at a time.
    Bytes sig_le = reversed(sig);
    EXPECT_EQ(verify(text, data, sig_le), VerifyStatus::kValid);
    while (!sig_le.empty() && sig_le.back() == 0) sig_le.pop_back();
    EXPECT_EQ(verify(text, data, sig_le), VerifyStatus::kValid);
}

TEST_F(RsaVerify, KeyTextCheckUsesTheVerifiersRules) {
    const Bytes blob = public_blob(key65537_);
    const std::string text = base64(blob);
    EXPECT_TRUE(dkmgt::rsa_key_text_usable(text.c_str(), text.size()));
    // The length passed has to count the two characters of the prefix too.
    EXPECT_TRUE(dkmgt::rsa_key_text_usable(("+ " + text).c_str(), text.size() + 2));
    Bytes wrong_magic = blob;
    // Byte 8 is the "R" of "RSA1". The signature table spoils byte 11 instead, so between them
    // both ends of the magic are covered.
    wrong_magic[8] = 'X';
    const std::string bad = base64(wrong_magic);
    EXPECT_EQ(dkmgt::rsa_key_text_check(bad.c_str(), bad.size()), VerifyStatus::kWrongMagic);
    EXPECT_EQ(dkmgt::rsa_key_text_check(nullptr, 0), VerifyStatus::kKeyTextAbsent);
    // 200 + 57 = 257 characters, one more than the 256 that the verifier accepts.
    const std::string too_long = text + std::string(57, 'A');
    EXPECT_FALSE(dkmgt::rsa_key_text_usable(too_long.c_str(), too_long.size()));
    Bytes bits_7 = blob;
    bits_7[12] = 7;
    bits_7[13] = 0;
    const std::string tiny = base64(bits_7);
    EXPECT_EQ(dkmgt::rsa_key_text_check(tiny.c_str(), tiny.size()),
              VerifyStatus::kBitLengthTooSmall);
}

// Wycheproof-derived cases: keys as blob text, signatures least significant
// byte first. OpenSSL, given the same keys, agrees with every expected result.
TEST_F(RsaVerify, WycheproofVectors) {
    const std::string json =
        read_text(std::string(DKMGT_TEST_DATA_DIR) + "/rsa1024_sha1_pkcs1.json");
    cJSON *root = cJSON_Parse(json.c_str());
    ASSERT_NE(root, nullptr);
    const cJSON *tests = cJSON_GetObjectItem(root, "tests");
    ASSERT_TRUE(cJSON_IsArray(tests));
    int count = 0;
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, tests) {
        const std::string id = cJSON_GetObjectItem(t, "id")->valuestring;
        const std::string key = cJSON_GetObjectItem(t, "keyText")->valuestring;
        const Bytes data = from_hex(cJSON_GetObjectItem(t, "data")->valuestring);
        const Bytes sig = from_hex(cJSON_GetObjectItem(t, "signature")->valuestring);
        const int expected = cJSON_GetObjectItem(t, "expected")->valueint;
        const VerifyStatus status = verify(key, data, sig);
        // A case expected to fail must fail at the comparison of the encoding. A refusal for an
        // unusable key or a signature out of range would not count.
        EXPECT_EQ(verify_status_name(status),
                  verify_status_name(expected == 1 ? VerifyStatus::kValid
                                                   : VerifyStatus::kEncodingMismatch))
            << id;
        EXPECT_EQ(rsaVerifySignByBase64EncodePublicKeyBlob(
                      key.c_str(), key.size(), data.empty() ? &kNoData : data.data(),
                      int32_t(data.size()), sig.data(), sig.size()),
                  expected)
            << id;

        // EVP_DecodeBlock turns 4 characters into 3 bytes, so 192 bytes hold a key text of up to
        // 256 characters.
        unsigned char blob[192];
        // The length returned counts "=" padding as zero bytes: 200 characters give 150, even for
        // a blob of 148. The surplus does no harm, because key_of_blob takes the modulus size from
        // the bit length field.
        const int blob_len = EVP_DecodeBlock(
            blob, reinterpret_cast<const unsigned char *>(key.data()), int(key.size()));
        ASSERT_GT(blob_len, 20) << id;
        Key ossl_key = key_of_blob(Bytes(blob, blob + blob_len));
        // OpenSSL judges the same key, data and signature, turned to its own byte order, so a
        // wrong expected value in the table would show up here.
        EXPECT_EQ(openssl_verifies(ossl_key.get(), data, reversed(sig)), expected == 1) << id;
        ++count;
    }
    // An empty list would run no case at all, and this keeps such a run from passing.
    EXPECT_GT(count, 0);
    cJSON_Delete(root);
}
