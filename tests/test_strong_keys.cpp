// The strong-key table and the check of a detached ".sig" file against it,
// with keys and signatures made by OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/dkmgt_strong_internal.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "ed25519_signing.h"

using namespace dkmgt_test;

namespace {

// The key table belongs to the process and not to a test, so it is emptied after each one; a key
// left behind would change what the next test finds.
class StrongKeys : public testing::Test {
protected:
    void TearDown() override { dkmgt_strong_key_clear(); }
};

struct AddResult {
    int32_t result;
    int32_t reason;
    std::string output;
};

// Reads the reason inside the captured block, straight after the add, so that no other library
// call can come between the two.
AddResult add(const Bytes &key) {
    AddResult r{};
    r.output = strip_trace(capture_stdout([&] {
        r.result = dkmgt_strong_key_add(key.data());
        r.reason = dkmgt_last_reason();
    }));
    return r;
}

// Every round adds one new key and then key 0 again. If the repeat took a place, two places would
// go per round after the first, and the table would be full well before the eighth new key, which
// must still get in.
TEST_F(StrongKeys, EightKeysAtMostAndAKeyAddedAgainTakesNoPlace) {
    EXPECT_TRUE(dkmgt::strong_keys_empty());
    std::vector<std::unique_ptr<Ed25519Key>> keys;
    // Nine different seeds give nine keys, one more than the table holds.
    for (uint32_t i = 0; i < 9; ++i) keys.push_back(std::make_unique<Ed25519Key>(100 + i));
    for (size_t i = 0; i < 8; ++i) {
        const AddResult r = add(keys[i]->public_key());
        ASSERT_EQ(0, r.result) << i;
        EXPECT_EQ(DKMGT_OK, r.reason);
        EXPECT_EQ("", r.output);
        ASSERT_EQ(0, add(keys[0]->public_key()).result) << "again: a no-op";
    }
    EXPECT_FALSE(dkmgt::strong_keys_empty());
    const AddResult full = add(keys[8]->public_key());
    EXPECT_EQ(-1, full.result);
    EXPECT_EQ(DKMGT_REASON_STRONG_KEY_TABLE_FULL, full.reason);
    EXPECT_EQ("Strong key refused: the table holds 8 keys already\n", full.output);

    // Clearing gives back the places: the key that was refused a moment ago is accepted now.
    dkmgt_strong_key_clear();
    EXPECT_TRUE(dkmgt::strong_keys_empty());
    EXPECT_EQ(0, add(keys[8]->public_key()).result);
}

// The eight points of order 1, 2, 4 and 8 (computed as [8]P = O), then
// encodings that are no curve point or not the canonical one.
TEST_F(StrongKeys, SmallOrderAndNonCanonicalKeysAreRefused) {
    struct Case {
        const char *key;
        int32_t reason;
    };
    // An encoding holds y in little-endian order, with the sign of x in the top bit of the last
    // byte. That is why the order 8 points come in pairs such as 7a and fa, the same y with either
    // sign. Where x is 0 there is no second sign, so a set sign bit makes the encoding invalid,
    // not small-order. The field prime p ends in ed..7f here, so ec..7f is p - 1, that is -1.
    const Case cases[] = {
        {"0100000000000000000000000000000000000000000000000000000000000000",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},  // the neutral point
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},  // (0, -1), order 2
        {"0000000000000000000000000000000000000000000000000000000000000000",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},  // y = 0, order 4
        {"0000000000000000000000000000000000000000000000000000000000000080",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},  // order 8
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
         DKMGT_REASON_ED25519_KEY_SMALL_ORDER},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         DKMGT_REASON_ED25519_KEY_NOT_A_POINT},  // (0, -1) with the sign bit set
        {"0100000000000000000000000000000000000000000000000000000000000080",
         DKMGT_REASON_ED25519_KEY_NOT_A_POINT},  // (0, 1) with the sign bit set
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         DKMGT_REASON_ED25519_KEY_NOT_A_POINT},  // y = p, the point of y = 0
        {"0200000000000000000000000000000000000000000000000000000000000000",
         DKMGT_REASON_ED25519_KEY_NOT_A_POINT},  // y = 2: off the curve
    };
    for (const Case &c : cases) {
        const AddResult r = add(from_hex(c.key));
        EXPECT_EQ(-1, r.result) << c.key;
        EXPECT_EQ(c.reason, r.reason) << c.key;
        // The printed line follows from the reason alone, so a case lists only its reason.
        EXPECT_EQ(c.reason == DKMGT_REASON_ED25519_KEY_SMALL_ORDER
                      ? "Strong key refused: a point of small order\n"
                      : "Strong key refused: not the encoding of a curve point\n",
                  r.output)
            << c.key;
    }
    // A null key has its own reason, apart from those for a key that was read and found bad.
    EXPECT_EQ(-1, dkmgt_strong_key_add(nullptr));
    EXPECT_EQ(DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE, dkmgt_last_reason());
    EXPECT_TRUE(dkmgt::strong_keys_empty()) << "no refused key was installed";
}

// Ties the file, the key id and the signed message together. The 80 bytes are 8 of magic, 8 of key
// id and 64 of signature; parsing and rebuilding must return the same bytes, so no field is lost
// on the way.
TEST_F(StrongKeys, FileLayoutAndKeyId) {
    const Ed25519Key key(7);
    const Bytes image = random_bytes(3000, 7);
    const Bytes file = strong_sig_file(key, image);  // written from the documented layout
    ASSERT_EQ(dkmgt::kStrongSigSize, file.size());
    dkmgt::StrongSig sig;
    ASSERT_TRUE(dkmgt::strong_sig_parse(file.data(), file.size(), &sig));
    uint8_t id[8];
    dkmgt::strong_key_id(key.public_key().data(), id);
    // The key id is the first 8 bytes of the SHA-512 of the 32-byte public key, hence the first 16
    // hex digits.
    EXPECT_EQ(to_hex(openssl_sha512(key.public_key().data(), 32)).substr(0, 16), to_hex(id, 8));
    EXPECT_EQ(0, std::memcmp(id, sig.key_id, 8));
    uint8_t rebuilt[80];
    dkmgt::strong_sig_build(sig, rebuilt);
    EXPECT_EQ(to_hex(file), to_hex(rebuilt, 80));

    uint8_t message[dkmgt::kStrongMessageSize];
    // What is signed is not the image but a fixed text of 22 bytes followed by the 64-byte SHA-512
    // of the image, 86 bytes in all.
    dkmgt::strong_message(openssl_sha512(image.data(), image.size()).data(), message);
    EXPECT_EQ("dkmgt upgrade image v1", std::string(message, message + 22));
    // OpenSSL accepts the file's signature over the message built by the library, so signer and
    // checker agree on all 86 bytes.
    EXPECT_EQ(1, openssl_ed25519_verify(key.public_key(), Bytes(message, message + 86),
                                        Bytes(sig.signature, sig.signature + 64)));
}

// The check gets the digest of the image and not its bytes. A null file stands for a missing
// ".sig" and is passed on as null with length 0.
int32_t check(const Bytes *file, const Bytes &image) {
    const Bytes digest = openssl_sha512(image.data(), image.size());
    if (file == nullptr) return dkmgt::strong_signature_check(nullptr, 0, digest.data());
    const ExactImage f(*file);
    return dkmgt::strong_signature_check(f.bytes.get(), f.len, digest.data());
}

TEST_F(StrongKeys, SignatureFileCases) {
    const Ed25519Key device_key(11), other_key(12);
    ASSERT_EQ(0, dkmgt_strong_key_add(device_key.public_key().data()));
    const Bytes image = random_bytes(70000, 11);
    Bytes changed_image = image;
    changed_image[40000] ^= 0x01;
    const Bytes good = strong_sig_file(device_key, image);
    Bytes wrong_magic = good;
    wrong_magic[7] = '2';
    Bytes other_key_signature = good;  // the device key's id, the other key's signature
    const Bytes by_other = strong_sig_file(other_key, image);
    // Everything from byte 16 on is the signature, so the magic and the device key's id stay in
    // front of a signature made by the other key. The id is then found in the table and only the
    // verification can refuse it.
    std::copy(by_other.begin() + 16, by_other.end(), other_key_signature.begin() + 16);
    Bytes longer = good;
    longer.push_back(0);

    struct Case {
        const char *name;
        // The cases hold pointers and references to the locals above, which therefore have to
        // outlive the table.
        const Bytes *file;
        const Bytes &image;
        int32_t reason;
    };
    const Bytes shorter(good.begin(), good.end() - 1);
    const Bytes of_other_image = strong_sig_file(device_key, random_bytes(70000, 12));
    const Case cases[] = {
        {"signed by the device key", &good, image, DKMGT_OK},
        {"no .sig", nullptr, image, DKMGT_REASON_STRONG_SIGNATURE_MISSING},
        {"one image byte changed", &good, changed_image, DKMGT_REASON_STRONG_SIGNATURE_BAD},
        {".sig of another image", &of_other_image, image, DKMGT_REASON_STRONG_SIGNATURE_BAD},
        {"signed by a key not in the table", &by_other, image, DKMGT_REASON_STRONG_KEY_UNKNOWN},
        {"device key id, other key's signature", &other_key_signature, image,
         DKMGT_REASON_STRONG_SIGNATURE_BAD},
        {"79 bytes", &shorter, image, DKMGT_REASON_STRONG_SIGNATURE_BAD},
        {"81 bytes", &longer, image, DKMGT_REASON_STRONG_SIGNATURE_BAD},
        {"magic DKMGTSG2", &wrong_magic, image, DKMGT_REASON_STRONG_SIGNATURE_BAD},
    };
    // Compares names instead of numbers, so a failure prints the two reasons in words.
    for (const Case &c : cases)
        EXPECT_STREQ(dkmgt_reason_name(c.reason), dkmgt_reason_name(check(c.file, c.image)))
            << c.name;

    // The file that was of an unknown key a moment ago now passes, and the first key's file still
    // does: the key is picked by the id in the file, not by its place in the table.
    ASSERT_EQ(0, dkmgt_strong_key_add(other_key.public_key().data()));
    EXPECT_EQ(DKMGT_OK, check(&by_other, image)) << "a second key of the table";
    EXPECT_EQ(DKMGT_OK, check(&good, image));
}

// The numbers are written out on purpose: renumbering a reason fails here even if its name moves
// along with it.
TEST(StrongReasons, HaveTheirNames) {
    EXPECT_STREQ("strong-signature-missing", dkmgt_reason_name(140));
    EXPECT_STREQ("strong-signature-bad", dkmgt_reason_name(141));
    EXPECT_STREQ("strong-key-unknown", dkmgt_reason_name(142));
}

}  // namespace
