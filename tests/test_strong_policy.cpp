// The strong-signature policy of the verdict call: with a strong key in the
// table an image needs a ".sig" (made here by OpenSSL) from a key of the table,
// whatever the check options say; with an empty table nothing changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "ed25519_signing.h"
#include "model_fixture.h"
#include "signing.h"
#include "verdict_fixture.h"

using namespace dkmgt_test;
using namespace verdict_test;

namespace {

// Members are initialised before the constructor body runs, so key is ready when the body signs
// both images. The base supplies up and the flash image.
struct Images : NextRelease {
    Images() {
        key.sign_upgrade(up);
        // Another properly signed image: other kernel bytes.
        other = up;
        other[other.size() - 100] ^= 0x33;
        key.sign_upgrade(other);
    }
    Bytes other;
    TestKey key;
    // Different seeds give different keys. The first is in the table for every test, the second is
    // added by one test, and the stranger is never added.
    Ed25519Key strong{1}, second{2}, stranger{3};
};

// Owned by the fixture: made once before its first test and deleted after its last.
Images *images = nullptr;

// Takes the first n bytes, so b must hold at least n; 0x5e becomes "5e".
std::string hex(const Bytes &b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[b[i] >> 4], digits[b[i] & 15]};
    return s;
}

// The key id a ".sig" of key carries, as the row's message shows it.
std::string key_id(const Ed25519Key &key) {
    return hex(openssl_sha512(key.public_key().data(), 32), 8);
}

class StrongPolicy : public testing::Test {
protected:
    // One set of images serves all tests of the suite. They treat it as read-only and change
    // copies, since a change made in place would reach the tests that follow.
    static void SetUpTestSuite() {
        capture_stdout([] { images = new Images; });
    }
    static void TearDownTestSuite() {
        delete images;
        images = nullptr;
    }
    // Installs a legacy vendor key as well as a strong key, because an accepted image has to pass
    // both kinds of check.
    void SetUp() override {
        ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, images->key.blob_text().c_str()));
        ASSERT_EQ(0, dkmgt_strong_key_add(images->strong.public_key().data()));
        write_file(flash_path, images->flash);
    }
    // Both keys are state of the process, so both are taken back; otherwise the policy would stay
    // on for whatever runs next.
    void TearDown() override {
        dkmgt_strong_key_clear();
        ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, nullptr));
    }

    // The verdict on up (written as up.bin) with sig (none when null) at its default place.
    int32_t judge(const Bytes &up, const Bytes *sig, dkmgt_verdict *v, check_options opts = {}) {
        write_file(up_path, up);
        // Calls within one test share the directory, so a ".sig" from the call before would still
        // lie there and be found.
        std::remove(sig_path.c_str());
        if (sig) write_file(sig_path, *sig);
        dkmgt_upgrade_params p;
        dkmgt_upgrade_params_init(&p);
        p.flash_path = flash_path.c_str();
        p.up_path = up_path.c_str();
        p.offset = kQvHead;
        p.options = opts;
        // The verdict call gives 1 for accepted and 0 for refused; starting from -1 keeps a call
        // that never ran from passing as either.
        int32_t r = -1;
        capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, v); });
        return r;
    }

    // Has to stay the first of these members: they are initialised in order of declaration, and
    // the three paths are made from it.
    TempDir dir;
    std::string flash_path = dir.file("flash.bin");
    std::string up_path = dir.file("up.bin");
    std::string sig_path = dir.file("up.bin.sig");
};

TEST_F(StrongPolicy, RefusesEveryImageWithoutAValidSigOfAKnownKey) {
    const Bytes &up = images->up;
    Bytes changed = up;
    changed[up.size() / 2] ^= 0x01;
    // With the legacy signature made anew, the legacy checks have nothing to object to, and the
    // refusal can come only from the strong signature.
    images->key.sign_upgrade(changed);  // the legacy signature is mended, the .sig is not
    Bytes sig_field = up;  // the SHA-512 covers the legacy signature field, MD5 does not
    // This is byte 387, three bytes into the 128 bytes that end at offset 512.
    sig_field[512 - 128 + 3] ^= 0x80;
    const Bytes good = strong_sig_file(images->strong, up);
    Bytes bad_magic = good;
    bad_magic[7] = '2';
    Bytes flipped = good;
    // Byte 40 lies in the signature, which fills bytes 16 to 79, so the magic and key id still
    // match.
    flipped[40] ^= 0x04;
    const Bytes short_sig(good.begin(), good.end() - 1);
    Bytes long_sig = good;
    long_sig.push_back(0);
    struct Case {
        const char *what;
        const Bytes &image;
        // A function and not plain bytes, so that "no file" stays apart from a file with other
        // contents.
        std::function<Bytes()> sig;  // null: no .sig
        const char *reason;
        // Left empty where the wording is not compared; the reason is checked in every case.
        std::string message;
    };
    const std::string id = key_id(images->strong);
    const std::vector<Case> cases = {
        {"no .sig", up, nullptr, "strong-signature-missing",
         "No strong signature '" + sig_path + "': this device requires one"},
        {".sig of another image", up, [] { return strong_sig_file(images->strong, images->other); },
         "strong-signature-bad",
         "The strong signature '" + sig_path + "' of key " + id +
             " does not verify for this image"},
        {".sig of another key", up, [] { return strong_sig_file(images->stranger, images->up); },
         "strong-key-unknown",
         "The strong signature '" + sig_path + "' is of key " + key_id(images->stranger) +
             ", which this device does not know"},
        {"one byte of the image changed", changed, [&] { return good; }, "strong-signature-bad",
         ""},
        {"legacy signature field changed", sig_field, [&] { return good; }, "strong-signature-bad",
         ""},
        {"signature bit flipped", up, [&] { return flipped; }, "strong-signature-bad", ""},
        {"other magic", up, [&] { return bad_magic; }, "strong-signature-bad",
         "The strong signature '" + sig_path + "' is not a signature file (80 bytes)"},
        {"79 bytes", up, [&] { return short_sig; }, "strong-signature-bad", ""},
        {"81 bytes", up, [&] { return long_sig; }, "strong-signature-bad", ""},
    };
    for (const Case &c : cases) {
        const Bytes sig = c.sig ? c.sig() : Bytes{};
        dkmgt_verdict v{};
        EXPECT_EQ(judge(c.image, c.sig ? &sig : nullptr, &v), 0) << c.what;
        // The same reason must show up in three places: the last reason, the verdict and the row
        // of the check. The row's message is also the verdict's message.
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), c.reason) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(v.reason), c.reason) << c.what;
        const dkmgt_check_row &row = v.checks[DKMGT_CHECK_STRONG_SIGNATURE];
        EXPECT_EQ(row.status, DKMGT_CHECK_FAILED) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(row.reason), c.reason) << c.what;
        EXPECT_STREQ(v.message, row.message) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(row.message, c.message) << c.what;
        }
        // It runs first: nothing of the image is judged further.
        for (int i = 0; i < DKMGT_CHECK_STRONG_SIGNATURE; ++i)
            EXPECT_EQ(v.checks[i].status, DKMGT_CHECK_NOT_RUN) << c.what << " row " << i;
    }
}

TEST_F(StrongPolicy, AcceptsTheProperlySignedImageNamingItsKey) {
    const Bytes sig = strong_sig_file(images->strong, images->up);
    dkmgt_verdict v{};
    ASSERT_EQ(judge(images->up, &sig, &v), 1) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(v.reason, DKMGT_OK);
    // This refers into v, which the second verdict call below writes over, so the row must be read
    // before that.
    const dkmgt_check_row &row = v.checks[DKMGT_CHECK_STRONG_SIGNATURE];
    EXPECT_EQ(row.status, DKMGT_CHECK_PASSED);
    EXPECT_EQ(row.reason, DKMGT_OK);
    EXPECT_EQ(std::string(row.message),
              "Strong signature of key " + key_id(images->strong) + " verified");
    for (int i = 0; i < DKMGT_CHECK_STRONG_SIGNATURE; ++i)
        EXPECT_EQ(v.checks[i].status, DKMGT_CHECK_PASSED) << "row " << i;
    EXPECT_STREQ(v.message, "firmware check finished, ok to upgrade");

    // Any key of the table will do; a .sig elsewhere is named by sig_path.
    ASSERT_EQ(0, dkmgt_strong_key_add(images->second.public_key().data()));
    const std::string elsewhere = dir.file("elsewhere.sig");
    write_file(elsewhere, strong_sig_file(images->second, images->up));
    dkmgt_upgrade_params p;
    dkmgt_upgrade_params_init(&p);
    p.flash_path = flash_path.c_str();
    p.up_path = up_path.c_str();
    p.sig_path = elsewhere.c_str();
    p.offset = kQvHead;
    // With the ".sig" at the default place gone, only the file named by sig_path can make the
    // image pass. The image itself is still there from the call to judge.
    std::remove(sig_path.c_str());
    // Starts at the refused value, since 1 is what the test expects.
    int32_t r = 0;
    capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, &v); });
    EXPECT_EQ(r, 1) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(std::string(v.checks[DKMGT_CHECK_STRONG_SIGNATURE].message),
              "Strong signature of key " + key_id(images->second) + " verified");
}

TEST_F(StrongPolicy, NoCheckOptionSkipsIt) {
    const Bytes sig = strong_sig_file(images->strong, images->up);
    // Each of the five options alone, then all at once. The first is skip_all.
    const std::vector<check_options> all = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0},
                                            {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}};
    for (const check_options &opts : all) {
        dkmgt_verdict v{};
        // Each set of options is tried both ways: refused without a ".sig" and accepted with one,
        // so the row is seen to be evaluated and not just reported.
        EXPECT_EQ(judge(images->up, nullptr, &v, opts), 0);
        EXPECT_EQ(v.reason, DKMGT_REASON_STRONG_SIGNATURE_MISSING);
        EXPECT_EQ(v.checks[DKMGT_CHECK_STRONG_SIGNATURE].status, DKMGT_CHECK_FAILED);
        EXPECT_EQ(judge(images->up, &sig, &v, opts), 1);
        EXPECT_EQ(v.checks[DKMGT_CHECK_STRONG_SIGNATURE].status, DKMGT_CHECK_PASSED);
    }
    // skip_all leaves out every legacy row, not this one.
    dkmgt_verdict v{};
    ASSERT_EQ(judge(images->up, &sig, &v, {1, 0, 0, 0, 0}), 1);
    for (int i = 0; i < DKMGT_CHECK_STRONG_SIGNATURE; ++i)
        EXPECT_EQ(v.checks[i].status, DKMGT_CHECK_SKIPPED) << "row " << i;
}

TEST_F(StrongPolicy, ALegacyRefusalStillDecidesAfterAValidSig) {
    Bytes unsigned_up = images->up;
    unsigned_up[512 - 128 + 3] ^= 0x80;
    // Signed after the damage was done, so the strong check passes on these exact bytes and the
    // verdict is left to the legacy signature row.
    const Bytes sig = strong_sig_file(images->strong, unsigned_up);
    dkmgt_verdict v{};
    EXPECT_EQ(judge(unsigned_up, &sig, &v), 0);
    EXPECT_EQ(v.reason, DKMGT_REASON_BAD_SIGNATURE);
    EXPECT_EQ(v.checks[DKMGT_CHECK_STRONG_SIGNATURE].status, DKMGT_CHECK_PASSED);
    EXPECT_EQ(v.checks[DKMGT_CHECK_SIGNATURE].status, DKMGT_CHECK_FAILED);
}

// Starts with the strong key still in the table and no ".sig" on disk. checkFirmware2 accepts the
// image all the same, where the verdict call would refuse it.
TEST_F(StrongPolicy, AnEmptyTableTurnsItOffAndTheFormatsCallsNeverTakeIt) {
    // The exported check of the format ignores the table.
    write_file(up_path, images->up);
    std::remove(sig_path.c_str());
    int32_t r = 0;
    capture_stdout([&] { r = checkFirmware2(up_path.c_str(), flash_path.c_str(), kQvHead); });
    EXPECT_EQ(r, 1);

    dkmgt_strong_key_clear();
    // Tried with default options and with skip_all. The row says "not run" even under skip_all,
    // which marks the legacy rows as "skipped".
    for (const check_options &opts : {check_options{}, check_options{1, 0, 0, 0, 0}}) {
        dkmgt_verdict v{};
        EXPECT_EQ(judge(images->up, nullptr, &v, opts), 1);
        EXPECT_EQ(v.checks[DKMGT_CHECK_STRONG_SIGNATURE].status, DKMGT_CHECK_NOT_RUN);
        EXPECT_STREQ(v.checks[DKMGT_CHECK_STRONG_SIGNATURE].message, "");
    }
    // A .sig beside the image is not read at all.
    const Bytes junk(3, 0xEE);
    dkmgt_verdict v{};
    EXPECT_EQ(judge(images->up, &junk, &v), 1);
}

}  // namespace
