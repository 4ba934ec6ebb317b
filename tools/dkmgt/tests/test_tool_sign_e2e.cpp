// Signing in two steps around a signer that keeps its key, signed here by the
// openssl command in between, and the refusals that say which rule refused:
// a wrong --offset, an unsigned image, a --vendor-key the key rules refuse.
// OpenSSL judges the digests, messages and signatures the tool hands out.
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

Bytes digest_of(const EVP_MD *md, const Bytes &data) {
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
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
    SignTest() : SmallModelTest("dkmgt-sign", small_model) {}

    void SetUp() override {
        SmallModelTest::SetUp();
        ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
        ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
        ASSERT_EQ(run({"key", "generate", "--out", "vendor"}).code, 0);
        ASSERT_EQ(run({"key", "generate", "--out", "other"}).code, 0);
        ASSERT_EQ(run({"key", "generate", "--type", "ed25519", "--out", "ed"}).code, 0);
        ASSERT_EQ(run({"key", "generate", "--type", "ed25519", "--out", "ed-other"}).code, 0);
    }

    Result openssl(const std::vector<std::string> &args) const {
        std::vector<std::string> words = {"openssl"};
        words.insert(words.end(), args.begin(), args.end());
        return spawn_in(dir_, words);
    }

    // The legacy signature of image made in two steps: the digest out, OpenSSL
    // signing it with key, the signature in.
    void sign_legacy(const std::string &image, const std::string &key = "vendor.pem") {
        ASSERT_EQ(run({"sign", "--digest-out", "digest.bin", image}).code, 0);
        ASSERT_EQ(openssl({"dgst", "-sha1", "-sign", key, "-out", "legacy.sig", "digest.bin"}).code,
                  0);
        Result in = run(
            {"sign", "--signature-in", "legacy.sig", "--vendor-key", "0=vendor.pub.pem", image});
        ASSERT_EQ(in.code, 0) << in.err;
    }

    // check of image on the v1 flash, as a device with the generated keys.
    Result check(const std::string &image, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"check",        "--flash",          "v1/flash.bin",
                                         "--vendor-key", "0=vendor.pub.pem", image};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

// The 16 bytes are the MD5 of the image with its signature field zeroed (the
// field found where the stored signature lies), OpenSSL's signature of them
// is stored as the key file signs in one step, and the device accepts it.
TEST_F(SignTest, TheLegacySignatureIsMadeInTwoStepsAsInOne) {
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "one.bin");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "two.bin");
    Result digest = run({"sign", "--digest-out", "digest.bin", "two.bin"});
    ASSERT_EQ(digest.code, 0) << digest.err;
    EXPECT_NE(digest.out.find("openssl dgst -sha1 -sign KEY.pem -out SIG DIGEST"),
              std::string::npos)
        << digest.out;
    EXPECT_EQ(read_bytes(dir_ / "two.bin"), read_bytes(dir_ / "v2/up.bin"));  // not changed
    // Onto standard output, the same bytes and the line on standard error.
    Result piped = run({"sign", "--digest-out", "-", "two.bin"});
    EXPECT_EQ(piped.out, slurp(dir_ / "digest.bin"));
    EXPECT_NE(piped.err.find("wrote standard output"), std::string::npos) << piped.err;

    ASSERT_EQ(
        openssl({"dgst", "-sha1", "-sign", "vendor.pem", "-out", "legacy.sig", "digest.bin"}).code,
        0);
    Result in = run(
        {"sign", "--signature-in", "legacy.sig", "--vendor-key", "0=vendor.pub.pem", "two.bin"});
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_NE(in.out.find("signed two.bin: vendor 0"), std::string::npos) << in.out;
    ASSERT_EQ(run({"sign", "--key", "vendor.pem", "one.bin"}).code, 0);
    // PKCS #1 v1.5 is deterministic: both ways give the same image.
    const Bytes signed_image = read_bytes(dir_ / "two.bin");
    EXPECT_EQ(signed_image, read_bytes(dir_ / "one.bin"));

    // The field holds the signature in one byte order or the other; zeroed, the
    // image's MD5 is the digest handed out.
    const Bytes sig = read_bytes(dir_ / "legacy.sig");
    ASSERT_EQ(sig.size(), 128u);
    Bytes zeroed = signed_image;
    bool found = false;
    for (const Bytes &stored : {sig, Bytes(sig.rbegin(), sig.rend())}) {
        auto at = std::search(zeroed.begin(), zeroed.end(), stored.begin(), stored.end());
        if (at == zeroed.end()) continue;
        std::fill(at, at + 128, 0);
        found = true;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(digest_of(EVP_md5(), zeroed), read_bytes(dir_ / "digest.bin"));
    EXPECT_EQ(digest_of(EVP_md5(), zeroed), digest_of(EVP_md5(), read_bytes(dir_ / "v2/up.bin")));

    Result accepted = check("two.bin");
    EXPECT_EQ(accepted.code, 0) << accepted.out << accepted.err;
}

// A signature that does not verify is never stored, and the refusal says why
// with its code.
TEST_F(SignTest, ASignatureInThatDoesNotVerifyIsRefusedWithWhy) {
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "up.bin");
    ASSERT_EQ(run({"sign", "--digest-out", "digest.bin", "up.bin"}).code, 0);
    ASSERT_EQ(
        openssl({"dgst", "-sha1", "-sign", "other.pem", "-out", "other.sig", "digest.bin"}).code,
        0);
    write_text(dir_ / "not-the-digest.bin", "some other sixteen");
    ASSERT_EQ(
        openssl({"dgst", "-sha1", "-sign", "vendor.pem", "-out", "wrong.sig", "not-the-digest.bin"})
            .code,
        0);
    ASSERT_EQ(
        openssl({"dgst", "-sha1", "-sign", "vendor.pem", "-out", "good.sig", "digest.bin"}).code,
        0);
    Bytes cut = read_bytes(dir_ / "good.sig");
    cut.pop_back();
    write_bytes(dir_ / "cut.sig", cut);
    struct Case {
        std::string sig, vendor_key, code, says;
    };
    const std::vector<Case> cases = {
        {"other.sig", "0=vendor.pub.pem", "bad-signature", "does not verify for up.bin"},
        {"wrong.sig", "0=vendor.pub.pem", "bad-signature", "does not verify for up.bin"},
        {"cut.sig", "0=vendor.pub.pem", "bad-signature", "127 bytes, not the 128"},
        {"good.sig", "5=vendor.pub.pem", "no-vendor-key", "up.bin is of vendor 0"},
        {"good.sig", "0=vendor.pem", "key-text-unusable", "a public key is wanted here"},
    };
    const Bytes before = read_bytes(dir_ / "up.bin");
    for (const Case &c : cases) {
        const std::vector<std::string> args = {"sign",         "--signature-in", c.sig,
                                               "--vendor-key", c.vendor_key,     "up.bin"};
        Result text = run(args);
        EXPECT_EQ(text.code, 1) << c.sig;
        EXPECT_NE(text.err.find(c.says), std::string::npos) << text.err;
        EXPECT_NE(text.err.find("(" + c.code), std::string::npos) << text.err;
        EXPECT_EQ(read_bytes(dir_ / "up.bin"), before) << c.sig;
    }
    // No public key to check it with: wrong usage, nothing read.
    EXPECT_EQ(run({"sign", "--signature-in", "good.sig", "up.bin"}).code, 2);
    EXPECT_EQ(read_bytes(dir_ / "up.bin"), before);
    EXPECT_EQ(
        run({"sign", "--signature-in", "good.sig", "--vendor-key", "0=vendor.pub.pem", "up.bin"})
            .code,
        0);
}

// The 86-byte message is the context and SHA-512 of the signed image, and the
// .sig made of OpenSSL's signature of it is the one sign --strong-key writes.
TEST_F(SignTest, TheStrongSignatureIsMadeInTwoStepsOverTheSignedImage) {
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "one.bin");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "two.bin");
    ASSERT_EQ(run({"sign", "--key", "vendor.pem", "--strong-key", "ed.pem", "one.bin"}).code, 0);
    sign_legacy("two.bin");
    Result msg = run({"sign", "--strong-message-out", "message.bin", "two.bin"});
    ASSERT_EQ(msg.code, 0) << msg.err;
    const Bytes message = read_bytes(dir_ / "message.bin");
    const std::string context = "dkmgt upgrade image v1";
    Bytes want(context.begin(), context.end());
    const Bytes sha = digest_of(EVP_sha512(), read_bytes(dir_ / "two.bin"));
    want.insert(want.end(), sha.begin(), sha.end());
    EXPECT_EQ(message, want);
    EXPECT_EQ(message.size(), 86u);

    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "ed.pem", "-in", "message.bin",
                       "-out", "strong.sig64"})
                  .code,
              0);
    Result in = run(
        {"sign", "--strong-signature-in", "strong.sig64", "--strong-key", "ed.pub.pem", "two.bin"});
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_NE(in.out.find("wrote two.bin.sig: strong signature of key"), std::string::npos)
        << in.out;
    // Ed25519 is deterministic: the same .sig as signing here.
    EXPECT_EQ(read_bytes(dir_ / "two.bin.sig"), read_bytes(dir_ / "one.bin.sig"));
    // OpenSSL verifies the signature the .sig carries (after its magic and key id).
    const Bytes sig_file = read_bytes(dir_ / "two.bin.sig");
    ASSERT_EQ(sig_file.size(), 80u);
    write_bytes(dir_ / "carried.sig64", Bytes(sig_file.begin() + 16, sig_file.end()));
    EXPECT_EQ(openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", "ed.pub.pem", "-in",
                       "message.bin", "-sigfile", "carried.sig64"})
                  .code,
              0);
    Result accepted = check("two.bin", {"--strong-key", "ed.pub.pem"});
    EXPECT_EQ(accepted.code, 0) << accepted.out << accepted.err;
}

// The strong step refuses an unsigned image, a private key where the public
// one checks, and a signature the key does not verify; no .sig is written.
TEST_F(SignTest, TheStrongStepRefusesWhatItCannotVouchFor) {
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "up.bin");
    Result unsigned_image = run({"sign", "--strong-message-out", "message.bin", "up.bin"});
    EXPECT_EQ(unsigned_image.code, 1);
    EXPECT_NE(unsigned_image.err.find("up.bin is unsigned (unsigned)"), std::string::npos)
        << unsigned_image.err;
    EXPECT_FALSE(fs::exists(dir_ / "message.bin"));
    sign_legacy("up.bin");
    ASSERT_EQ(run({"sign", "--strong-message-out", "message.bin", "up.bin"}).code, 0);
    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "ed-other.pem", "-in", "message.bin",
                       "-out", "other.sig64"})
                  .code,
              0);
    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "ed.pem", "-in", "message.bin",
                       "-out", "good.sig64"})
                  .code,
              0);
    Bytes cut = read_bytes(dir_ / "good.sig64");
    cut.pop_back();
    write_bytes(dir_ / "cut.sig64", cut);
    struct Case {
        std::string sig, key, says;
    };
    const std::vector<Case> cases = {
        {"other.sig64", "ed.pub.pem",
         "does not verify for up.bin with ed.pub.pem (strong-signature-bad)"},
        {"cut.sig64", "ed.pub.pem", "63 bytes, not the 64 of an Ed25519 signature"},
        {"good.sig64", "ed.pem", "a private key; a public key is wanted here"},
    };
    for (const Case &c : cases) {
        Result r = run({"sign", "--strong-signature-in", c.sig, "--strong-key", c.key, "up.bin"});
        EXPECT_EQ(r.code, 1) << c.sig;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "up.bin.sig")) << c.sig;
    }
    // A change after the message was made: the signature no longer covers it.
    ASSERT_EQ(run({"sign", "--key", "other.pem", "up.bin"}).code, 0);
    Result changed = run(
        {"sign", "--strong-signature-in", "good.sig64", "--strong-key", "ed.pub.pem", "up.bin"});
    EXPECT_NE(changed.code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "up.bin.sig"));
}

// With --json each step says what it handed out and what it stored: the
// digest and the message's SHA-512 as OpenSSL computes them from the files,
// the signature file and the public key that verified it.
TEST_F(SignTest, EachStepsDocumentSaysWhatWasHandedOutAndStored) {
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "up.bin");
    Result d = run({"sign", "--digest-out", "digest.bin", "up.bin", "--json"});
    ASSERT_EQ(d.code, 0) << d.err;
    JsonDoc digest = parse(d.out);
    ASSERT_TRUE(digest) << d.out;
    EXPECT_EQ(str(digest.get(), "output"), "digest.bin");
    const Bytes sixteen = read_bytes(dir_ / "digest.bin");
    EXPECT_EQ(str(digest.get(), "digest"), hex(sixteen.data(), sixteen.size(), true));
    ASSERT_EQ(
        openssl({"dgst", "-sha1", "-sign", "vendor.pem", "-out", "legacy.sig", "digest.bin"}).code,
        0);

    Result s = run({"sign", "--signature-in", "legacy.sig", "--vendor-key", "5=other.pub.pem",
                    "--vendor-key", "0=vendor.pub.pem", "--strong-message-out", "message.bin",
                    "up.bin", "--json"});
    ASSERT_EQ(s.code, 0) << s.err;
    JsonDoc stored = parse(s.out);
    ASSERT_TRUE(stored) << s.out;
    EXPECT_EQ(str(stored.get(), "key"), "vendor.pub.pem");
    EXPECT_EQ(str(stored.get(), "signature_file"), "legacy.sig");
    EXPECT_EQ(str(stored.get(), "output"), "up.bin");
    EXPECT_FALSE(cJSON_IsTrue(item(stored.get(), "replaced")));
    EXPECT_TRUE(cJSON_IsNull(item(stored.get(), "strong_signature")));
    const cJSON *message = item(stored.get(), "strong_message");
    EXPECT_EQ(str(message, "file"), "message.bin");
    const Bytes sha = digest_of(EVP_sha512(), read_bytes(dir_ / "up.bin"));
    EXPECT_EQ(str(message, "sha512"), hex(sha.data(), sha.size(), true));
    const Bytes m = read_bytes(dir_ / "message.bin");
    EXPECT_EQ(Bytes(m.end() - 64, m.end()), sha);

    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "ed.pem", "-in", "message.bin",
                       "-out", "strong.sig64"})
                  .code,
              0);
    Result t = run({"sign", "--strong-signature-in", "strong.sig64", "--strong-key", "ed.pub.pem",
                    "up.bin", "--json"});
    ASSERT_EQ(t.code, 0) << t.err;
    JsonDoc strong = parse(t.out);
    ASSERT_TRUE(strong) << t.out;
    EXPECT_TRUE(cJSON_IsNull(item(strong.get(), "strong_message")));
    const cJSON *sig = item(strong.get(), "strong_signature");
    EXPECT_EQ(str(sig, "file"), "up.bin.sig");
    // The key id the .sig carries, after its magic.
    const Bytes sig_file = read_bytes(dir_ / "up.bin.sig");
    ASSERT_EQ(sig_file.size(), 80u);
    EXPECT_EQ(str(sig, "key_id"), hex(sig_file.data() + 8, 8, false));
}

// Ways of asking that cannot work are usage errors, before any file is read.
TEST_F(SignTest, TwoStepOptionsThatDoNotGoTogetherAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"sign", "up.bin"},
        {"sign", "--key", "vendor.pem", "--digest-out", "d.bin", "up.bin"},
        {"sign", "--digest-out", "d.bin", "--signature-in", "s.bin", "up.bin"},
        {"sign", "--digest-out", "d.bin", "--strong-message-out", "m.bin", "up.bin"},
        {"sign", "--strong-message-out", "m.bin", "--strong-key", "ed.pem", "up.bin"},
        {"sign", "--strong-signature-in", "s.bin", "up.bin"},
        {"sign", "--strong-message-out", "m.bin", "-o", "out.bin", "up.bin"},
        {"sign", "--digest-out", "up.bin", "up.bin"},
        {"sign", "--strong-message-out", "./up.bin", "up.bin"},
    };
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "up.bin");
    for (const auto &args : cases) {
        Result r = run(args);
        EXPECT_EQ(r.code, 2) << args[1] << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
    }
    EXPECT_EQ(read_bytes(dir_ / "up.bin"), read_bytes(dir_ / "v2/up.bin"));
}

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
