// The vendor key table: built-in defaults, set, add, rotation and limits,
// seen through the signature check of an upgrade head.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_reason.h"
#include "dkmgt_test_support.h"
#include "judge/accept_internal.h"
#include "signing.h"

using namespace dkmgt_test;

namespace {

// Returns an empty result if the decoder reports an error. EVP_DecodeBlock counts padding as
// decoded zero bytes, so each trailing '=' takes one byte off the length: 200 characters decode to
// 150 bytes, and a "==" ending leaves 148.
Bytes base64_decode(const std::string &text) {
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  int(text.size()));
    if (n < 0) return {};
    size_t len = size_t(n);
    if (!text.empty() && text.back() == '=') --len;
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string base64_encode(const Bytes &blob) {
    // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. A 148-byte blob
    // needs 4 * 50 + 1 = 201 bytes; the returned count, 200, leaves the NUL out, and the resize
    // drops it.
    std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), blob.data(),
                                  int(blob.size()));
    text.resize(size_t(n));
    return text;
}

// An upgrade head is all the signature check reads besides the digest.
Bytes signed_head(uint16_t vendor_id, const TestKey &key) {
    Bytes head = random_bytes(512, vendor_id);
    // These three fields come back in the vendor ID failure message as [vendor][512][7], which the
    // tests below match exactly. They are stored before signing, so the signature is made over a
    // head that already holds them.
    dkmgt::store_be16(head.data() + 24, 512);
    dkmgt::store_be16(head.data() + 26, vendor_id);
    dkmgt::store_be16(head.data() + 28, 7);
    key.sign_upgrade(head);
    return head;
}

struct RsaResult {
    int32_t result;
    std::string output;
};

// Takes the head by value, so the check works on a private copy. The printed text is kept beside
// the result because a result of 0 alone doesn't tell an unknown vendor from a signature that
// failed.
RsaResult rsa_check(Bytes head) {
    RsaResult r{};
    r.output =
        strip_trace(capture_stdout([&] { r.result = checkFirmwareRSA(head.data(), head.size()); }));
    return r;
}

// False covers both an unknown vendor and a failed signature; tests that must tell them apart
// compare the output of rsa_check instead.
bool accepts(uint16_t vendor_id, const TestKey &key) {
    return rsa_check(signed_head(vendor_id, key)).result == 1;
}

class VendorKeys : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The three key pairs are made once and shared by the whole suite, so tests must treat
        // them as read-only.
        for (auto &k : keys_) k = std::make_unique<TestKey>();
    }
    static void TearDownTestSuite() {
        for (auto &k : keys_) k.reset();
    }
    // Every test starts and ends with the built-in table.
    void TearDown() override {
        // The key table outlives a test, so every ID a test may have touched is reset. Null
        // succeeds for IDs that have no entry too. A test that uses an ID of 300 or more must
        // raise this bound.
        for (uint16_t vid = 0; vid < 300; ++vid) ASSERT_EQ(0, dkmgt_vendor_key_set(vid, nullptr));
    }
    static const TestKey &key(size_t i) { return *keys_[i]; }
    static const char *text(size_t i) { return keys_[i]->blob_text().c_str(); }

    static std::unique_ptr<TestKey> keys_[3];
};

std::unique_ptr<TestKey> VendorKeys::keys_[3];

TEST(BuiltInKeys, AreDistinct1024BitRsa1Blobs) {
    const char *texts[] = {publicKeyQV, publicKeyOstrel, publicKeyKelto, publicKeyBrisane};
    std::vector<Bytes> moduli;
    for (const char *t : texts) {
        ASSERT_EQ(200u, std::strlen(t));
        const Bytes blob = base64_decode(t);
        ASSERT_EQ(148u, blob.size());
        // The 20 bytes before the modulus are the same for all four keys; the other 148 - 20 = 128
        // bytes are the 1024-bit modulus.
        const Bytes head(blob.begin(), blob.begin() + 20);
        EXPECT_EQ("0602000000240000525341310004000001000100", to_hex(head));
        const Bytes modulus(blob.begin() + 20, blob.end());  // least significant byte first
        EXPECT_EQ(1, modulus.front() & 1) << "an RSA modulus is odd";
        EXPECT_EQ(0x80, modulus.back() & 0x80) << "the modulus has 1024 bits";
        // Each modulus is compared with those before it, which covers every pair.
        for (const Bytes &m : moduli) EXPECT_NE(m, modulus);
        moduli.push_back(modulus);
    }
}

TEST_F(VendorKeys, DefaultsCoverTheirVendorsAndAcceptNoTestKey) {
    for (uint16_t vid : {0, 1, 2, 53}) {
        const RsaResult r = rsa_check(signed_head(vid, key(0)));
        EXPECT_EQ(0, r.result);
        EXPECT_EQ("RSA sign check failed\n", r.output) << vid;
    }
    // Vendor 3 has no default key, so the check stops at the vendor ID with a different message
    // from the signature failures above.
    const RsaResult r = rsa_check(signed_head(3, key(0)));
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("RSA Vendor ID check failed[3][512][7]\n", r.output);
}

TEST_F(VendorKeys, SetMakesTheOnlyKeyAndNullRestoresTheDefault) {
    ASSERT_EQ(0, dkmgt_vendor_key_set(0, text(0)));
    const RsaResult ok = rsa_check(signed_head(0, key(0)));
    EXPECT_EQ(1, ok.result);
    EXPECT_EQ("firmware RSA signiture check OK\n", ok.output);

    // A second set replaces the first key instead of joining it, so key 0 must stop working.
    ASSERT_EQ(0, dkmgt_vendor_key_set(0, text(1)));
    EXPECT_FALSE(accepts(0, key(0)));
    EXPECT_TRUE(accepts(0, key(1)));

    ASSERT_EQ(0, dkmgt_vendor_key_set(0, nullptr));
    EXPECT_FALSE(accepts(0, key(1)));
    // The message shows that vendor 0 is still known and has a key that doesn't match; null didn't
    // remove the entry.
    EXPECT_EQ("RSA sign check failed\n", rsa_check(signed_head(0, key(1))).output);
}

TEST_F(VendorKeys, RotationAcceptsEitherInstalledKeyAndNoOther) {
    ASSERT_EQ(0, dkmgt_vendor_key_set(1, text(0)));  // the old key
    ASSERT_EQ(0, dkmgt_vendor_key_add(1, text(1)));  // the new one beside it
    EXPECT_TRUE(accepts(1, key(0)));
    EXPECT_TRUE(accepts(1, key(1)));
    EXPECT_FALSE(accepts(1, key(2)));
    // Vendor 2 still has its default key, so this would succeed only if vendor 1's added key were
    // used for it.
    EXPECT_FALSE(accepts(2, key(1))) << "keys belong to their vendor ID only";

    ASSERT_EQ(0, dkmgt_vendor_key_set(1, text(1)));  // changeover done
    EXPECT_FALSE(accepts(1, key(0)));
    EXPECT_TRUE(accepts(1, key(1)));
}

// The first key fails before the second verifies: the check succeeds, and
// the failed try leaves no reason behind for the rest of the call.
TEST_F(VendorKeys, AKeyThatDoesNotVerifyLeavesNoReasonBehind) {
    ASSERT_EQ(0, dkmgt_vendor_key_set(1, text(0)));
    ASSERT_EQ(0, dkmgt_vendor_key_add(1, text(1)));
    dkmgt::reason_clear();
    ASSERT_TRUE(accepts(1, key(1)));
    EXPECT_EQ(DKMGT_OK, dkmgt::reason_get());

    // Leaves a reason behind on purpose, so that the successful set below has something to clear.
    ASSERT_EQ(-1, dkmgt_vendor_key_add(1, "QUJD"));
    ASSERT_EQ(DKMGT_REASON_KEY_TEXT_UNUSABLE, dkmgt_last_reason());
    ASSERT_EQ(0, dkmgt_vendor_key_set(1, text(0)));
    EXPECT_EQ(DKMGT_OK, dkmgt_last_reason()) << "a call that succeeds clears the reason";
}

TEST_F(VendorKeys, NewVendorAndItsRemoval) {
    ASSERT_EQ(0, dkmgt_vendor_key_add(77, text(2)));
    EXPECT_TRUE(accepts(77, key(2)));
    // Vendor 77 has no default to go back to, so null removes it altogether and the vendor ID
    // itself is refused again.
    ASSERT_EQ(0, dkmgt_vendor_key_set(77, nullptr));
    EXPECT_EQ("RSA Vendor ID check failed[77][512][7]\n",
              rsa_check(signed_head(77, key(2))).output);
}

TEST_F(VendorKeys, AtMostFourKeysAVendor) {
    ASSERT_EQ(0, dkmgt_vendor_key_set(5, text(0)));
    // The same key again still takes a place: three copies of key 0 and one of key 1 fill the list
    // of four.
    ASSERT_EQ(0, dkmgt_vendor_key_add(5, text(0)));
    ASSERT_EQ(0, dkmgt_vendor_key_add(5, text(0)));
    ASSERT_EQ(0, dkmgt_vendor_key_add(5, text(1)));
    EXPECT_EQ(-1, dkmgt_vendor_key_add(5, text(2)));
    EXPECT_EQ(DKMGT_REASON_VENDOR_KEY_TABLE_FULL, dkmgt_last_reason());
    EXPECT_TRUE(accepts(5, key(1))) << "the fourth key is tried";
    EXPECT_FALSE(accepts(5, key(2))) << "the refused fifth was not installed";
    ASSERT_EQ(0, dkmgt_vendor_key_set(5, text(2))) << "set replaces a full list";
    EXPECT_TRUE(accepts(5, key(2)));
    EXPECT_FALSE(accepts(5, key(0)));
}

TEST_F(VendorKeys, AtMostSixteenVendorIds) {
    // The four built-in vendors take four of the sixteen places.
    for (uint16_t vid = 100; vid < 112; ++vid)
        ASSERT_EQ(0, dkmgt_vendor_key_set(vid, text(0))) << vid;
    // IDs 100 to 111 are twelve vendors, 4 + 12 = 16, so 112 would be the seventeenth. Both set
    // and add must refuse it, and the check must still not know it.
    EXPECT_EQ(-1, dkmgt_vendor_key_set(112, text(1)));
    EXPECT_EQ(DKMGT_REASON_VENDOR_KEY_TABLE_FULL, dkmgt_last_reason());
    EXPECT_EQ(-1, dkmgt_vendor_key_add(112, text(1)));
    EXPECT_EQ(DKMGT_REASON_VENDOR_KEY_TABLE_FULL, dkmgt_last_reason());
    EXPECT_EQ("RSA Vendor ID check failed[112][512][7]\n",
              rsa_check(signed_head(112, key(1))).output);
    ASSERT_EQ(0, dkmgt_vendor_key_add(100, text(1))) << "a known vendor still takes keys";
    ASSERT_EQ(0, dkmgt_vendor_key_set(0, text(1))) << "and so does a built-in one";

    // Only taking a vendor out makes room; 105 has no default, so null gives its place to 112.
    ASSERT_EQ(0, dkmgt_vendor_key_set(105, nullptr));  // frees a place
    ASSERT_EQ(0, dkmgt_vendor_key_set(112, text(1)));
    EXPECT_TRUE(accepts(112, key(1)));
}

TEST_F(VendorKeys, UnusableTextsAreRefusedAndChangeNothing) {
    ASSERT_EQ(0, dkmgt_vendor_key_set(9, text(0)));
    const std::string good = key(1).blob_text();
    Bytes blob = base64_decode(good);
    // The three altered blobs are encoded again below, so their text is well-formed and only the
    // content of the blob can cause the refusal.
    Bytes wrong_magic = blob;
    wrong_magic[11] = '2';  // "RSA2"
    Bytes long_modulus = blob;
    // Offset 12 holds the modulus length in bits: 2048 / 8 = 256 bytes, while the blob carries
    // 128.
    dkmgt::store_le32(long_modulus.data() + 12, 2048);  // 256 bytes, past the blob
    Bytes no_modulus = blob;
    // 7 / 8 rounds down to 0 bytes.
    dkmgt::store_le32(no_modulus.data() + 12, 7);  // 0 bytes
    const std::string cases[] = {
        "",
        "QUJD",                                         // three bytes: no blob
        good.substr(0, 100) + " " + good.substr(100),   // a blank inside
        good.substr(0, 100) + "\n" + good.substr(100),  // a line break inside
        good.substr(0, 50) + "*" + good.substr(51),     // outside the alphabet
        good + std::string(56, 'A') + "A",              // 257 characters
        base64_encode(wrong_magic),
        base64_encode(long_modulus),
        base64_encode(no_modulus),
    };
    // Each text is tried on a vendor that has a key, through set and add, and on an unknown one.
    // Vendor 9 must keep its key, and 200 must not gain an entry.
    for (const std::string &c : cases) {
        EXPECT_EQ(-1, dkmgt_vendor_key_set(9, c.c_str())) << c;
        EXPECT_EQ(-1, dkmgt_vendor_key_add(9, c.c_str())) << c;
        EXPECT_EQ(-1, dkmgt_vendor_key_add(200, c.c_str())) << c;
    }
    // Null means "back to the default" only for set; add refuses it as unusable text.
    EXPECT_EQ(-1, dkmgt_vendor_key_add(9, nullptr));
    EXPECT_EQ(DKMGT_REASON_KEY_TEXT_UNUSABLE, dkmgt_last_reason());
    EXPECT_TRUE(accepts(9, key(0))) << "the installed key is still the only one";
    EXPECT_FALSE(accepts(9, key(1)));
    EXPECT_EQ("RSA Vendor ID check failed[200][512][7]\n",
              rsa_check(signed_head(200, key(1))).output);
}

TEST_F(VendorKeys, TextWithThePlusBlankPrefix) {
    // The blank is accepted here as part of the leading "+ ", although a blank inside the text is
    // refused.
    const std::string prefixed = "+ " + key(2).blob_text();
    ASSERT_EQ(0, dkmgt_vendor_key_set(11, prefixed.c_str()));
    EXPECT_TRUE(accepts(11, key(2)));
}

TEST_F(VendorKeys, TextIsCopied) {
    std::string mine = key(2).blob_text();
    ASSERT_EQ(0, dkmgt_vendor_key_set(10, mine.c_str()));
    // Overwrites the caller's buffer in place, so a table that had kept the pointer would now read
    // only 'A's and the check below would fail.
    std::fill(mine.begin(), mine.end(), 'A');
    EXPECT_TRUE(accepts(10, key(2)));
}

}  // namespace
