// The strong signature and the key tools, driven end to end as a user runs
// them: key generate, sign --strong-key, check/upgrade/status --strong-key and
// --sig, inspect's key id, --vendor-key with a PEM. OpenSSL is the independent
// judge of the keys and of the ".sig" files.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

// The "check" names of a --json document's rows, and their statuses.
std::string rows(const cJSON *doc) {
    std::string s;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, item(doc, "checks")) s += str(c, "check") + "=" + str(c, "status") + " ";
    return s;
}

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_pem(const fs::path &p, bool private_key) {
    FILE *f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY *k = private_key ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                              : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return Pkey(k);
}

Bytes sha512(const Bytes &data) {
    Bytes out(64);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

// The key id of a PEM public key: the first 8 bytes of SHA-512 of its 32 bytes.
std::string key_id_of(const fs::path &pub_pem) {
    Pkey k = read_pem(pub_pem, false);
    if (!k) return "";
    Bytes raw(32);
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(k.get(), raw.data(), &len);
    Bytes h = sha512(raw);
    return hex(h.data(), 8, false);
}

const char kHwid[] = "00112233445566778899AABBCCDDEEFF";

// A small model: 256 KiB of flash, the qv head at a 64 KiB step; v2 lists v1 in its FL.
std::string model_json(int version) {
    const bool v2 = version >= 2;
    std::string m = R"({
  "flash_size": "256K", "vendor_id": 0, "zone_code": 1, "description": "small",
  "version": { "software": "@SW@", "build": 7, "release": 2 },
  "hwids": ["@HW@"],
  @FL@
  "partitions": [
    { "name": "factoryInfo", "base": 0, "size": "4K",
      "options": [{ "type": 4, "text": "@HW@" }, { "type": 2, "text": "small-EU" }] },
    { "name": "art", "size": "4K", "file": "art.bin" },
    { "name": "bootloader", "size": "56K", "file": "boot.bin" },
    { "name": "qvHead", "size": "4K" },
    { "name": "kernel", "size": "32K", "file": "@KERNEL@", "upgrade": true },
    { "name": "rootfs", "size": "0x23000", "file": "@ROOTFS@", "upgrade": true },
    { "name": "rootfs_data", "base": "0x3C000", "size": "16K", "file": "data.bin" }
  ]
})";
    auto put = [&m](const std::string &key, const std::string &value) {
        for (size_t at; (at = m.find(key)) != std::string::npos;) m.replace(at, key.size(), value);
    };
    put("@SW@", v2 ? "1.1.0" : "1.0.0");
    put("@HW@", kHwid);
    put("@FL@",
        v2 ? R"("fwids": [{ "label": "v1", "flash_file": "v1/flash.bin", "fl": true }],)" : "");
    put("@KERNEL@", v2 ? "kernel2.bin" : "kernel1.bin");
    put("@ROOTFS@", v2 ? "rootfs2.bin" : "rootfs1.bin");
    return m;
}

class StrongTest : public SmallModelTest {
protected:
    StrongTest() : SmallModelTest("dkmgt-strong", [](int v) { return model_json(v); }) {}

    // v1 and v2 built; two Ed25519 pairs; v2 signed with both signatures.
    void build_and_sign() {
        ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
        ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
        for (const char *name : {"ed", "other"}) {
            Result g = run({"key", "generate", "--type", "ed25519", "--out", name});
            ASSERT_EQ(g.code, 0) << g.err;
        }
        Result s =
            run({"sign", "--key", vendor_private_pem(), "--strong-key", "ed.pem", "v2/up.bin"});
        ASSERT_EQ(s.code, 0) << s.err;
        ASSERT_EQ(
            run({"sign", "--key", vendor_private_pem(), "--strong-key", "ed.pem", "v1/up.bin"})
                .code,
            0);
    }

    // check (or upgrade) of image on a copy of the v1 flash, as a device with
    // the strong key ed.pub.pem and the test-only vendor key.
    Result judge(const std::string &verb, const std::string &image,
                 std::vector<std::string> extra = {}) {
        fs::copy_file(dir_ / "v1/flash.bin", dir_ / "device.bin",
                      fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {
            verb, "--flash", "device.bin", "--vendor-key", "0=" + vendor_public_pem(), image};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

TEST_F(StrongTest, SignWritesASigFileOpenSSLVerifies) {
    build_and_sign();
    const Bytes image = read_bytes(dir_ / "v2/up.bin");
    const Bytes sig = read_bytes(dir_ / "v2/up.bin.sig");
    ASSERT_EQ(sig.size(), 80u);
    EXPECT_EQ(std::string(sig.begin(), sig.begin() + 8), "DKMGTSG1");
    EXPECT_EQ(hex(sig.data() + 8, 8, false), key_id_of(dir_ / "ed.pub.pem"));
    // M: the 22-byte prefix, then SHA-512 of the whole signed file.
    const std::string prefix = "dkmgt upgrade image v1";
    Bytes m(prefix.begin(), prefix.end());
    const Bytes h = sha512(image);
    m.insert(m.end(), h.begin(), h.end());
    ASSERT_EQ(m.size(), 86u);
    Pkey pub = read_pem(dir_ / "ed.pub.pem", false);
    ASSERT_TRUE(pub);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data() + 16, 64, m.data(), m.size()), 1);
    EVP_MD_CTX_free(ctx);
    // The legacy signature came first: the image as signed is what M covers.
    EXPECT_NE(image[40], 0);

    // Keys it cannot sign with are refused before anything is written.
    ASSERT_EQ(run({"build", "v2.json", "-o", "fresh"}).code, 0);
    const Bytes fresh = read_bytes(dir_ / "fresh/up.bin");
    for (const std::string &bad : {std::string("ed.pub.pem"), vendor_private_pem()}) {
        Result r =
            run({"sign", "--key", vendor_private_pem(), "--strong-key", bad, "fresh/up.bin"});
        EXPECT_EQ(r.code, 1) << bad;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        EXPECT_EQ(read_bytes(dir_ / "fresh/up.bin"), fresh);
        EXPECT_FALSE(fs::exists(dir_ / "fresh/up.bin.sig"));
    }
    // -o and --sig name where the two files go.
    Result o = run({"sign", "--key", vendor_private_pem(), "--strong-key", "ed.pem", "fresh/up.bin",
                    "-o", "signed.bin", "--sig", "elsewhere.sig"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(read_bytes(dir_ / "signed.bin"), image);  // RSA v1.5 and Ed25519 are deterministic
    EXPECT_EQ(read_bytes(dir_ / "elsewhere.sig"), sig);
    EXPECT_FALSE(fs::exists(dir_ / "signed.bin.sig"));
}

// A device with a strong key: every image without a valid .sig of that key
// is refused by check and by upgrade (the flash untouched); the signed one passes.
TEST_F(StrongTest, ADeviceWithAStrongKeyRequiresAValidSig) {
    build_and_sign();
    // A .sig of another image, and of another key, beside copies of v2.
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "nosig.bin");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "swapped.bin");
    fs::copy_file(dir_ / "v1/up.bin.sig", dir_ / "swapped.bin.sig");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "otherkey.bin");
    ASSERT_EQ(
        run({"sign", "--key", vendor_private_pem(), "--strong-key", "other.pem", "otherkey.bin"})
            .code,
        0);
    Bytes changed = read_bytes(dir_ / "v2/up.bin");
    changed[changed.size() - 100] ^= 0x01;  // one byte of the last partition
    write_bytes(dir_ / "changed.bin", changed);
    fs::copy_file(dir_ / "v2/up.bin.sig", dir_ / "changed.bin.sig");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "short.bin");
    Bytes cut = read_bytes(dir_ / "v2/up.bin.sig");
    cut.resize(79);
    write_bytes(dir_ / "short.bin.sig", cut);
    const std::string strong = "--strong-key=ed.pub.pem";
    struct Case {
        std::string image;
        std::vector<std::string> extra;
        const char *code;
    } cases[] = {
        {"nosig.bin", {}, "strong-signature-missing"},
        {"swapped.bin", {}, "strong-signature-bad"},
        {"otherkey.bin", {}, "strong-key-unknown"},
        {"changed.bin", {}, "strong-signature-bad"},
        {"short.bin", {}, "strong-signature-bad"},
        {"v2/up.bin", {"--sig", "v1/up.bin.sig"}, "strong-signature-bad"},
        {"nosig.bin", {"--sig", "v2/up.bin.sig"}, "accepted"},
        {"v2/up.bin", {}, "accepted"},
        // Either key of the table may have signed it.
        {"otherkey.bin", {"--strong-key", "other.pub.pem"}, "accepted"},
    };
    const std::string v1_flash = slurp(dir_ / "v1/flash.bin");
    for (const Case &c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.begin(), strong);
        Result text = judge("check", c.image, extra);
        const bool ok = std::string(c.code) == "accepted";
        EXPECT_EQ(text.code, ok ? 0 : 1) << c.image << text.out << text.err;
        EXPECT_NE(text.out.find("  strong-signature "), std::string::npos) << text.out;
        extra.push_back("--json");
        JsonDoc doc = parse(judge("check", c.image, extra).out);
        ASSERT_TRUE(doc) << c.image;
        EXPECT_EQ(str(doc.get(), "code"), c.code) << c.image;
        // The strong row first; nothing else judged an image it refused.
        const std::string first = ok ? "strong-signature=passed " : "strong-signature=failed ";
        EXPECT_EQ(rows(doc.get()).substr(0, first.size()), first) << c.image;
        EXPECT_EQ(rows(doc.get()).find("signature=passed hwid"), ok ? 24u : std::string::npos);

        Result up = judge("upgrade", c.image, extra);
        EXPECT_EQ(up.code, ok ? 0 : 1) << c.image << up.out << up.err;
        JsonDoc updoc = parse(up.out);
        ASSERT_TRUE(updoc) << up.out;
        EXPECT_EQ(str(updoc.get(), "code"), ok ? "upgraded" : c.code) << c.image;
        EXPECT_EQ(slurp(dir_ / "device.bin") == v1_flash, !ok) << c.image;
    }
}

// No check option turns the strong signature off; only an empty table does.
// verify judges the upgrade image's .sig only when given strong keys: both
// forms, with the code of the strong-signature row.
TEST_F(StrongTest, VerifyJudgesTheSigOnlyWithStrongKeys) {
    build_and_sign();
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "nosig.bin");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "otherkey.bin");
    ASSERT_EQ(
        run({"sign", "--key", vendor_private_pem(), "--strong-key", "other.pem", "otherkey.bin"})
            .code,
        0);
    struct Case {
        std::string image;
        bool strong;
        int code;
        const char *row;  // "" for a null strong_signature
    } cases[] = {
        {"v2/up.bin", true, 0, "ok"},
        {"nosig.bin", true, 1, "strong-signature-missing"},
        {"otherkey.bin", true, 1, "strong-key-unknown"},
        {"nosig.bin", false, 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"verify", c.image, "--json"};
        if (c.strong) args.push_back("--strong-key=ed.pub.pem");
        Result r = run(args);
        EXPECT_EQ(r.code, c.code) << c.image << r.out << r.err;
        JsonDoc doc = parse(r.out);
        ASSERT_TRUE(doc) << r.out;
        const cJSON *row = item(doc.get(), "strong_signature");
        if (c.row[0] == '\0') {
            EXPECT_TRUE(cJSON_IsNull(row)) << c.image;
        } else {
            EXPECT_EQ(str(row, "code"), c.row) << c.image;
        }
    }
    // The landed form after a strong upgrade.
    ASSERT_EQ(judge("upgrade", "v2/up.bin", {"--strong-key", "ed.pub.pem"}).code, 0);
    Result landed =
        run({"verify", "--flash", "device.bin", "v2/up.bin", "--strong-key", "ed.pub.pem"});
    EXPECT_EQ(landed.code, 0) << landed.out << landed.err;
    EXPECT_NE(landed.out.find("strong signature"), std::string::npos) << landed.out;
    Result wrong = run({"verify", "--flash", "device.bin", "v2/up.bin", "--strong-key",
                        "ed.pub.pem", "--sig", "v1/up.bin.sig"});
    EXPECT_EQ(wrong.code, 1) << wrong.out;
}

TEST_F(StrongTest, SkipAllLeavesTheStrongSignatureOn) {
    build_and_sign();
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "nosig.bin");
    Result r =
        judge("upgrade", "nosig.bin", {"--strong-key", "ed.pub.pem", "--skip", "all", "--json"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    JsonDoc doc = parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(str(doc.get(), "code"), "strong-signature-missing");
    EXPECT_EQ(slurp(dir_ / "device.bin"), slurp(dir_ / "v1/flash.bin"));
    Result ok = judge("upgrade", "v2/up.bin", {"--strong-key", "ed.pub.pem", "--skip", "all"});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
}

// Without --strong-key the tool says and does what it did before: no strong
// row, and a .sig beside the image, good or garbage, changes nothing.
TEST_F(StrongTest, ADeviceWithoutStrongKeysBehavesAsBefore) {
    build_and_sign();
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "nosig.bin");
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "garbage.bin");
    write_text(dir_ / "garbage.bin.sig", "not a signature");
    for (const char *verb : {"check", "upgrade"}) {
        Result with_sig = judge(verb, "v2/up.bin", {"--json"});
        Result none = judge(verb, "nosig.bin", {"--json"});
        Result garbage = judge(verb, "garbage.bin", {"--json"});
        EXPECT_EQ(with_sig.code, 0) << verb << with_sig.out << with_sig.err;
        JsonDoc a = parse(with_sig.out), b = parse(none.out), c = parse(garbage.out);
        ASSERT_TRUE(a && b && c) << verb;
        EXPECT_EQ(cJSON_GetArraySize(item(a.get(), "checks")), 6) << verb;
        EXPECT_EQ(rows(a.get()), rows(b.get())) << verb;
        EXPECT_EQ(rows(a.get()), rows(c.get())) << verb;
        EXPECT_EQ(str(b.get(), "code"), str(a.get(), "code")) << verb;
        EXPECT_EQ(rows(a.get()).find("strong"), std::string::npos) << verb;
    }
    Result text = judge("check", "garbage.bin");
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out.find("strong"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n  signature  passed   "), std::string::npos) << text.out;
}

TEST_F(StrongTest, InspectShowsTheKeyIdOfTheSigBesideTheImage) {
    build_and_sign();
    const std::string id = key_id_of(dir_ / "ed.pub.pem");
    ASSERT_EQ(id.size(), 16u);
    Result text = run({"inspect", "v2/up.bin"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("strong signature v2/up.bin.sig: key id " + id), std::string::npos)
        << text.out;
    JsonDoc doc = parse(run({"inspect", "v2/up.bin", "--json"}).out);
    ASSERT_TRUE(doc);
    const cJSON *s = item(doc.get(), "strong_signature");
    EXPECT_EQ(str(s, "key_id"), id);
    EXPECT_TRUE(cJSON_IsTrue(item(s, "well_formed")));
    // None beside it: null, and no line.
    fs::copy_file(dir_ / "v2/up.bin", dir_ / "nosig.bin");
    JsonDoc none = parse(run({"inspect", "nosig.bin", "--json"}).out);
    ASSERT_TRUE(none);
    EXPECT_TRUE(cJSON_IsNull(item(none.get(), "strong_signature")));
    EXPECT_EQ(run({"inspect", "nosig.bin"}).out.find("strong signature"), std::string::npos);
    write_text(dir_ / "nosig.bin.sig", "garbage");
    EXPECT_NE(run({"inspect", "nosig.bin"}).out.find("NOT A SIGNATURE FILE (7 bytes"),
              std::string::npos);
}

struct KeyMode {
    const char *type;  // nullptr: the default
    int base_id;
    int bits;
};

TEST_F(StrongTest, KeyGenerateWritesAPairAndNeverReplacesAKey) {
    const KeyMode modes[] = {{nullptr, EVP_PKEY_RSA, 1024},
                             {"rsa", EVP_PKEY_RSA, 1024},
                             {"ed25519", EVP_PKEY_ED25519, 256}};
    int n = 0;
    const mode_t umask_was = ::umask(0);  // the private file is 0600 whatever the umask
    for (const KeyMode &m : modes) {
        std::string name = "k";  // appended: GCC 12 misreads "k" + s as overlapping copies
        name += std::to_string(n++);
        std::vector<std::string> args = {"key", "generate", "--out", name};
        if (m.type) args.insert(args.end(), {"--type", m.type});
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((dir_ / (name + ".pem")).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        ASSERT_EQ(stat((dir_ / (name + ".pub.pem")).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
        Pkey priv = read_pem(dir_ / (name + ".pem"), true);
        Pkey pub = read_pem(dir_ / (name + ".pub.pem"), false);
        ASSERT_TRUE(priv && pub) << name;
        EXPECT_EQ(EVP_PKEY_get_base_id(priv.get()), m.base_id);
        EXPECT_EQ(EVP_PKEY_get_bits(priv.get()), m.bits);
        EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1) << name;
        if (m.base_id == EVP_PKEY_RSA) {
            BIGNUM *e = nullptr;
            ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
            EXPECT_EQ(BN_get_word(e), 65537u);
            BN_free(e);
        }
    }
    ::umask(umask_was);
    // Either file there: refused, nothing written, nothing replaced.
    write_text(dir_ / "taken.pub.pem", "mine");
    write_text(dir_ / "held.pem", "mine too");
    for (const std::string name : {"taken", "held", "k2"}) {
        const std::string priv_before = slurp(dir_ / (name + ".pem"));
        Result r = run({"key", "generate", "--type", "ed25519", "--out", name});
        EXPECT_EQ(r.code, 1) << name;
        EXPECT_NE(r.err.find("exists; not replaced"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(dir_ / (name + ".pem")), priv_before) << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "taken.pem"));
    EXPECT_FALSE(fs::exists(dir_ / "held.pub.pem"));
    EXPECT_EQ(slurp(dir_ / "taken.pub.pem"), "mine");
    EXPECT_EQ(run({"key", "generate", "--type", "dsa", "--out", "x"}).code, 2);
}

// --vendor-key takes the PEM public key as well as the exported text, and a
// generated RSA pair signs images the device then accepts.
TEST_F(StrongTest, VendorKeyTakesAPemPublicKey) {
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
    ASSERT_EQ(run({"key", "generate", "--out", "vendor"}).code, 0);
    ASSERT_EQ(run({"key", "generate", "--type", "ed25519", "--out", "ed"}).code, 0);
    ASSERT_EQ(run({"sign", "--key", "vendor.pem", "v2/up.bin"}).code, 0);
    Result text = run({"key", "export", "vendor.pub.pem"});
    ASSERT_EQ(text.code, 0);
    write_text(dir_ / "vendor.key", text.out);
    for (const char *given : {"vendor.pub.pem", "vendor.key"}) {
        Result r = run({"check", "--flash", "v1/flash.bin", "--vendor-key",
                        std::string("0=") + given, "v2/up.bin"});
        EXPECT_EQ(r.code, 0) << given << r.out << r.err;
    }
    // Not a vendor key: the Ed25519 one, a text that is no key, the private key.
    write_text(dir_ / "junk.key", "not a key");
    for (const char *given : {"ed.pub.pem", "junk.key", "vendor.pem"}) {
        Result r = run({"check", "--flash", "v1/flash.bin", "--vendor-key",
                        std::string("0=") + given, "v2/up.bin"});
        EXPECT_EQ(r.code, 1) << given;
        EXPECT_NE(r.err.find(given), std::string::npos) << r.err;
    }
    // A --strong-key that is not an Ed25519 key.
    Result r =
        run({"check", "--flash", "v1/flash.bin", "--strong-key", "vendor.pub.pem", "v2/up.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not an Ed25519 key"), std::string::npos) << r.err;
}

// The keys are read by the library in every build of the tool: DER as well
// as PEM, the text byte for byte key export's (OpenSSL's), and a private
// Ed25519 key where the public one belongs is refused.
TEST_F(StrongTest, KeyFilesAreReadAsADeviceReadsThem) {
    ASSERT_EQ(run({"build", "v1.json", "-o", "v1"}).code, 0);
    ASSERT_EQ(run({"build", "v2.json", "-o", "v2"}).code, 0);
    ASSERT_EQ(run({"key", "generate", "--out", "vendor"}).code, 0);
    ASSERT_EQ(run({"key", "generate", "--type", "ed25519", "--out", "ed"}).code, 0);
    ASSERT_EQ(run({"sign", "--key", "vendor.pem", "--strong-key", "ed.pem", "v2/up.bin"}).code, 0);
    for (const char *pub : {"vendor.pub.pem", "ed.pub.pem"}) {
        Pkey k = read_pem(dir_ / pub, false);
        ASSERT_TRUE(k);
        unsigned char *der = nullptr;
        const int n = i2d_PUBKEY(k.get(), &der);
        ASSERT_GT(n, 0);
        write_bytes(dir_ / (std::string(pub) + ".der"), Bytes(der, der + n));
        OPENSSL_free(der);
    }
    Result text = run({"key", "export", "vendor.pem"});
    ASSERT_EQ(text.code, 0);
    write_text(dir_ / "vendor.key", text.out);
    Result by_text = run({"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor.key",
                          "--strong-key", "ed.pub.pem", "v2/up.bin"});
    ASSERT_EQ(by_text.code, 0) << by_text.err;
    Result by_der = run({"check", "--flash", "v1/flash.bin", "--vendor-key", "0=vendor.pub.pem.der",
                         "--strong-key", "ed.pub.pem.der", "v2/up.bin"});
    EXPECT_EQ(by_der.code, 0) << by_der.err;
    EXPECT_EQ(by_der.out, by_text.out);
    Result priv = run({"check", "--flash", "v1/flash.bin", "--strong-key", "ed.pem", "v2/up.bin"});
    EXPECT_EQ(priv.code, 1);
    EXPECT_NE(priv.err.find("ed.pem: a private key; a public key is wanted here"),
              std::string::npos)
        << priv.err;
}

// status --strong-key judges the .sig of the image an interrupted upgrade was
// begun with, against the SHA-512 its journal holds.
TEST_F(StrongTest, StatusJudgesTheInterruptedUpgradesSig) {
    if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
    build_and_sign();
    EXPECT_NE(run_killed_at_fdatasync(
                  dir_, 1,
                  "upgrade --flash v1/flash.bin --vendor-key 0=" + vendor_public_pem() +
                      " --strong-key ed.pub.pem v2/up.bin"),
              0);
    ASSERT_TRUE(fs::exists(dir_ / "v1/flash.bin.dkmgt-journal"));
    const std::string id = key_id_of(dir_ / "ed.pub.pem");
    struct Case {
        std::vector<std::string> extra;
        const char *code;
    } cases[] = {
        {{"--strong-key", "ed.pub.pem"}, "accepted"},
        {{"--strong-key", "other.pub.pem"}, "strong-key-unknown"},
        {{"--strong-key", "ed.pub.pem", "--sig", "v1/up.bin.sig"}, "strong-signature-bad"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"status", "--flash", "v1/flash.bin", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        JsonDoc doc = parse(r.out);
        ASSERT_TRUE(doc) << r.out;
        EXPECT_EQ(str(item(doc.get(), "strong_signature"), "code"), c.code) << r.out;
    }
    Result text = run({"status", "--flash", "v1/flash.bin", "--strong-key", "ed.pub.pem"});
    EXPECT_NE(text.out.find("strong signature: strong signature of key " + id + " verified"),
              std::string::npos)
        << text.out;
    // The same upgrade finishes it.
    Result done = run({"upgrade", "--flash", "v1/flash.bin", "--vendor-key",
                       "0=" + vendor_public_pem(), "--strong-key", "ed.pub.pem", "v2/up.bin"});
    EXPECT_EQ(done.code, 0) << done.out << done.err;
}

}  // namespace
