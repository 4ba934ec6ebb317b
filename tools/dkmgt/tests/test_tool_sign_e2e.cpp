// The refusals that say which rule refused: a wrong --offset, an unsigned
// image, a --vendor-key the key rules refuse; and dkmgt alone.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

const std::string kHwid = "00112233445566778899AABBCCDDEEFF";

// A 256 KiB flash with its qv head at 64 KiB; v2 lists v1 in its FL.
std::string model(int version) {
    const bool v2 = version == 2;
    const std::string n = std::to_string(version);
    return std::string(R"({ "flash_size": "256K", "vendor_id": 0, "zone_code": 1,
  "description": "small", "version": { "software": ")") +
           (v2 ? "1.1.0" : "1.0.0") + R"(", "build": 7, "release": 2 },
  "hwids": [")" +
           kHwid + R"("],)" +
           (v2 ? R"( "fwids": [{ "label": "v1", "flash_file": "v1/flash.bin", "fl": true }],)"
               : "") +
           R"(
  "partitions": [
    { "name": "factoryInfo", "base": 0, "size": "4K",
      "options": [{ "type": 4, "text": ")" +
           kHwid + R"(" }, { "type": 2, "text": "small-EU" }] },
    { "name": "art", "size": "4K", "file": "art.bin" },
    { "name": "bootloader", "size": "56K", "file": "boot.bin" },
    { "name": "qvHead", "size": "4K" },
    { "name": "kernel", "size": "32K", "file": "kernel)" +
           n + R"(.bin", "upgrade": true },
    { "name": "rootfs", "size": "0x23000", "file": "rootfs)" +
           n + R"(.bin", "upgrade": true },
    { "name": "rootfs_data", "base": "0x3C000", "size": "16K" } ] }
)";
}

// The PEM of an RSA public key of modulus n and exponent e, made by OpenSSL
// whatever the key rules say of them.
std::string rsa_public_pem(const BIGNUM *n, unsigned long e) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *be = BN_new();
    BN_set_word(be, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    std::string pem;
    if (EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        pem.assign(data, size_t(len));
        BIO_free(bio);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    BN_free(be);
    OSSL_PARAM_BLD_free(bld);
    return pem;
}

// The modulus of the RSA public key in a PEM file.
BIGNUM *modulus_of(const fs::path &pem) {
    FILE *f = std::fopen(pem.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    BIGNUM *n = nullptr;
    if (key != nullptr) EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_free(key);
    return n;
}

// The error code of a --json refusal.
std::string error_code(const std::string &json) {
    JsonDoc doc = parse(json);
    return doc ? str(item(doc.get(), "error"), "code") : "";
}

class SignTest : public SmallModelTest {
protected:
    SignTest() : SmallModelTest("dkmgt-sign", model) {}

    void SetUp() override {
        SmallModelTest::SetUp();
        ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
        ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
        ASSERT_EQ(run({"key", "generate", "--out", "vendor"}).code, 0);
    }

    Result openssl(const std::vector<std::string> &args) const {
        std::vector<std::string> words = {"openssl"};
        words.insert(words.end(), args.begin(), args.end());
        return spawn_in(dir_, words);
    }
};

// A --offset where no qv head lies says so and where one is, in check, plan
// and upgrade alike, and the flash is not written.
TEST_F(SignTest, AWrongOffsetSaysWhereTheQvHeadIs) {
    write_bytes(dir_ / "blank.bin", Bytes(256 * 1024, 0xFF));
    struct Case {
        std::string verb, flash, says;
    };
    const std::vector<Case> cases = {
        {"check", "v1/flash.bin", "there is one at 0x00010000"},
        {"plan", "v1/flash.bin", "there is one at 0x00010000"},
        {"upgrade", "v1/flash.bin", "there is one at 0x00010000"},
        {"check", "blank.bin", "none was found"},
    };
    const Bytes before = read_bytes(dir_ / "v1/flash.bin");
    for (const Case &c : cases) {
        const std::vector<std::string> args = {c.verb,     "--flash", c.flash,
                                               "--offset", "0x20000", "v2/up.bin"};
        Result text = run(args);
        EXPECT_EQ(text.code, 1) << c.verb;
        const std::string head =
            c.flash + ": no qv head at offset 0x00020000 (no-qv-head-in-flash); " + c.says;
        EXPECT_NE(text.out.find(head), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("local identity"), std::string::npos) << text.out;
        if (c.verb == "plan") continue;
        std::vector<std::string> json_args = args;
        json_args.push_back("--json");
        JsonDoc doc = parse(run(json_args).out);
        ASSERT_TRUE(doc) << c.verb;
        EXPECT_EQ(str(doc.get(), "code"), "no-qv-head-in-flash");
    }
    EXPECT_EQ(read_bytes(dir_ / "v1/flash.bin"), before);
    // The right offset, given, is taken as before.
    EXPECT_EQ(run({"check", "--flash", "v1/flash.bin", "--offset", "0x10000", "v2/up.bin"})
                  .out.find("no qv head"),
              std::string::npos);
}

// An unsigned image is said to be unsigned, in text as in JSON.
TEST_F(SignTest, AnUnsignedImageIsSaidToBeUnsigned) {
    for (const char *verb : {"check", "upgrade"}) {
        Result text =
            run({verb, "--flash", "v1/flash.bin", "--vendor-key", "0=vendor.pub.pem", "v2/up.bin"});
        EXPECT_EQ(text.code, 1) << verb;
        EXPECT_NE(text.out.find("refused: the image is unsigned (unsigned)"), std::string::npos)
            << text.out;
        JsonDoc doc = parse(run({verb, "--flash", "v1/flash.bin", "--vendor-key",
                                 "0=vendor.pub.pem", "v2/up.bin", "--json"})
                                .out);
        ASSERT_TRUE(doc);
        EXPECT_EQ(str(doc.get(), "code"), "unsigned");
        EXPECT_NE(str(doc.get(), "reason").find("unsigned"), std::string::npos);
    }
}

// A --vendor-key the key rules refuse names the rule and its code; a private
// key where the public one belongs is refused.
TEST_F(SignTest, ARefusedVendorKeySaysWhichRule) {
    BIGNUM *n = modulus_of(dir_ / "vendor.pub.pem");
    ASSERT_NE(n, nullptr);
    write_text(dir_ / "even.pem", rsa_public_pem(n, 4));
    write_text(dir_ / "one.pem", rsa_public_pem(n, 1));
    BN_free(n);
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                       "big.pem"})
                  .code,
              0);
    ASSERT_EQ(openssl({"pkey", "-in", "big.pem", "-pubout", "-out", "big.pub.pem"}).code, 0);
    write_text(dir_ / "junk.key", "not a key text");
    write_text(dir_ / "cut.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n");
    struct Case {
        std::string file, code, says;
    };
    const std::vector<Case> cases = {
        {"even.pem", "key-exponent-even", "the public exponent 4 is even"},
        {"one.pem", "key-exponent-below-3", "the public exponent 1 is below 3"},
        {"big.pub.pem", "key-modulus-not-1024-bits", "a 2048-bit RSA key"},
        {"junk.key", "key-text-unusable", "not a usable key text for vendor ID 0"},
        {"cut.pem", "key-text-unusable", "without its END line"},
        {"vendor.pem", "key-text-unusable", "a private key; a public key is wanted here"},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> args = {"check",        "--flash",     "v1/flash.bin",
                                               "--vendor-key", "0=" + c.file, "v2/up.bin"};
        Result text = run(args);
        EXPECT_EQ(text.code, 1) << c.file;
        EXPECT_NE(text.err.find(c.file + ": "), std::string::npos) << text.err;
        EXPECT_NE(text.err.find(c.says), std::string::npos) << text.err;
        EXPECT_NE(text.err.find("(" + c.code), std::string::npos) << text.err;
        std::vector<std::string> json_args = args;
        json_args.push_back("--json");
        EXPECT_EQ(error_code(run(json_args).out), c.code) << c.file;
    }
}

// dkmgt alone lists the commands as dkmgt help does, on standard error, exit 2.
TEST_F(SignTest, DkmgtAloneListsTheCommands) {
    Result alone = run({});
    EXPECT_EQ(alone.code, 2);
    EXPECT_EQ(alone.out, "");
    const Result help = run({"help"});
    ASSERT_EQ(help.code, 0);
    EXPECT_EQ(alone.err, help.out);
    EXPECT_NE(alone.err.find("  sign "), std::string::npos) << alone.err;
}

}  // namespace
