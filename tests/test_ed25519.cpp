// Ed25519 verification: Wycheproof's published cases, signatures made by
// OpenSSL, and the encodings that RFC 8032 says a verifier must refuse. Every
// case runs on both field representations where both compile: the host's
// through the exported call, the other through the internal one.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt.h"
#include "dkmgt_reason.h"
#include "dkmgt_test_support.h"
#include "ed25519_signing.h"

using namespace dkmgt_test;

namespace {

// The group order L, little-endian.
const Bytes kOrder = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

using dkmgt::Ed25519Field;

// dkmgt_ed25519_verify where the field is the host's; else the internal call
// on that field, with the exported call's answer and reason.
int32_t verify_on(Ed25519Field field, const uint8_t *key, const uint8_t *msg, uint64_t len,
                  const uint8_t *sig) {
    if (field == dkmgt::kEd25519HostField) return dkmgt_ed25519_verify(key, msg, len, sig);
    const dkmgt::Ed25519Status status = dkmgt::ed25519_verify_with(field, key, msg, len, sig);
    dkmgt::reason_clear();
    if (status != dkmgt::Ed25519Status::kValid)
        dkmgt::reason_set(dkmgt::ed25519_status_reason(status));
    return status == dkmgt::Ed25519Status::kValid ? 1 : 0;
}

class Ed25519 : public ::testing::TestWithParam<Ed25519Field> {
protected:
    void SetUp() override {
        if (GetParam() == Ed25519Field::kRadix51 && !dkmgt::kEd25519HasRadix51)
            GTEST_SKIP() << "no 128-bit integers on this host";
    }

    int32_t verify(const Bytes &key, const Bytes &msg, const Bytes &sig) const {
        if (msg.empty()) return verify_on(GetParam(), key.data(), nullptr, 0, sig.data());
        // An exact-size copy, so the sanitizer sees any read past the message.
        const ExactImage m(msg);
        return verify_on(GetParam(), key.data(), m.bytes.get(), m.len, sig.data());
    }
};

// a + b of two 32-byte little-endian numbers (the carry out dropped).
Bytes add_le(const Bytes &a, const Bytes &b) {
    Bytes out(32);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        carry += unsigned(a[i]) + b[i];
        out[i] = uint8_t(carry);
        carry >>= 8;
    }
    return out;
}

Bytes with_s(const Bytes &sig, const Bytes &s) {
    Bytes out = sig;
    std::copy(s.begin(), s.end(), out.begin() + 32);
    return out;
}

TEST_P(Ed25519, WycheproofCases) {
    const std::string text = read_text(data_path("ed25519_verify.json"));
    cJSON *doc = cJSON_Parse(text.c_str());
    ASSERT_NE(nullptr, doc);
    const cJSON *cases = cJSON_GetObjectItemCaseSensitive(doc, "cases");
    int seen = 0, valid = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cases) {
        auto field = [&](const char *name) {
            return std::string(cJSON_GetObjectItemCaseSensitive(c, name)->valuestring);
        };
        const std::string id = field("id");
        const Bytes key = from_hex(field("public_key"));
        const Bytes msg = from_hex(field("message"));
        Bytes sig = from_hex(field("signature"));
        const bool want = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(c, "valid"));
        ++seen;
        valid += want ? 1 : 0;
        ASSERT_EQ(32u, key.size()) << id;
        // A signature that is not 64 bytes never reaches the verifier, whose
        // signature is 64 bytes by type: such cases are refusals by length.
        if (sig.size() != 64) {
            EXPECT_FALSE(want) << id;
            continue;
        }
        EXPECT_EQ(want ? 1 : 0, verify(key, msg, sig)) << id << " " << field("comment");
        EXPECT_EQ(want, dkmgt_last_reason() == DKMGT_OK) << id;
    }
    cJSON_Delete(doc);
    EXPECT_EQ(151, seen);
    EXPECT_EQ(88, valid);
}

TEST_P(Ed25519, OpenSslSignaturesVerifyAndAnyChangedBitIsRefused) {
    const Ed25519Key key(1);
    for (size_t len : {size_t(0), size_t(1), size_t(86), size_t(127), size_t(128), size_t(5000)}) {
        const Bytes msg = random_bytes(len, uint32_t(len) + 7);
        const Bytes sig = key.sign(msg);
        ASSERT_EQ(1, verify(key.public_key(), msg, sig)) << len;
        EXPECT_EQ(DKMGT_OK, dkmgt_last_reason());
        for (size_t bit = 0; bit < 512; bit += 37) {
            Bytes bad = sig;
            bad[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(0, verify(key.public_key(), msg, bad)) << len << " sig bit " << bit;
        }
        if (len > 0) {
            Bytes bad = msg;
            bad[len / 2] ^= 0x10;
            EXPECT_EQ(0, verify(key.public_key(), bad, sig)) << len;
            EXPECT_EQ(DKMGT_REASON_SIGNATURE_MISMATCH, dkmgt_last_reason());
        }
        const Ed25519Key other(2);
        EXPECT_EQ(0, verify(other.public_key(), msg, sig)) << len;
    }
}

TEST_P(Ed25519, NullMessageOfLengthZeroIsTheEmptyMessage) {
    const Ed25519Key key(3);
    const Bytes sig = key.sign(Bytes{});
    const Ed25519Field field = GetParam();
    EXPECT_EQ(1, verify_on(field, key.public_key().data(), nullptr, 0, sig.data()));
    EXPECT_EQ(0, verify_on(field, key.public_key().data(), nullptr, 1, sig.data()));
    EXPECT_EQ(DKMGT_REASON_SIGNATURE_INPUT_UNUSABLE, dkmgt_last_reason());
    EXPECT_EQ(0, verify_on(field, nullptr, nullptr, 0, sig.data()));
    EXPECT_EQ(0, verify_on(field, key.public_key().data(), nullptr, 0, nullptr));
}

// S + L verifies in the group equation but is not the canonical S; OpenSSL
// refuses it too.
TEST_P(Ed25519, SPlusOrderIsRefused) {
    const Ed25519Key key(4);
    const Bytes msg = random_bytes(40, 4);
    const Bytes sig = key.sign(msg);
    const Bytes s(sig.begin() + 32, sig.end());
    const Bytes malleable = with_s(sig, add_le(s, kOrder));
    ASSERT_LT(malleable[63], 0x20) << "S + L < 2^253 fits";
    EXPECT_EQ(0, verify(key.public_key(), msg, malleable));
    EXPECT_EQ(DKMGT_REASON_ED25519_S_NOT_CANONICAL, dkmgt_last_reason());
    EXPECT_EQ(0, openssl_ed25519_verify(key.public_key(), msg, malleable));
    EXPECT_EQ(0, verify(key.public_key(), msg, with_s(sig, kOrder))) << "S = L";
    EXPECT_EQ(DKMGT_REASON_ED25519_S_NOT_CANONICAL, dkmgt_last_reason());
}

// Encodings of points that are not canonical: y at or above p (the same point
// as y - p), and x = 0 with the sign bit set. OpenSSL 3.0 takes these keys;
// RFC 8032's decoding refuses them.
TEST_P(Ed25519, NonCanonicalKeyEncodingsAreRefused) {
    Bytes y_is_p(32, 0xff);  // p = 2^255 - 19, so y = 0 as p: x^2 = -1 has roots
    y_is_p[0] = 0xed;
    y_is_p[31] = 0x7f;
    Bytes y_is_p_plus_1 = y_is_p;  // y = 1 as p + 1: the neutral point
    y_is_p_plus_1[0] = 0xee;
    Bytes neutral_negative_zero(32, 0);  // y = 1, x = 0 with the sign bit set
    neutral_negative_zero[0] = 1;
    neutral_negative_zero[31] = 0x80;
    Bytes off_curve(32, 0);  // y = 2: (y^2 - 1) / (d y^2 + 1) is no square
    off_curve[0] = 2;
    const Bytes msg = random_bytes(10, 5);
    const Bytes sig = Ed25519Key(5).sign(msg);
    for (const Bytes &key : {y_is_p, y_is_p_plus_1, neutral_negative_zero, off_curve}) {
        EXPECT_EQ(0, verify(key, msg, sig)) << to_hex(key);
        EXPECT_EQ(DKMGT_REASON_ED25519_KEY_NOT_A_POINT, dkmgt_last_reason()) << to_hex(key);
        EXPECT_EQ(dkmgt::Ed25519KeyStatus::kNotAPoint,
                  dkmgt::ed25519_key_check_with(GetParam(), key.data()));
    }
}

// With the neutral point as the key (y = 1), R = [S]B is a valid signature of
// every message; with y = 1 written as p + 1 only the encoding differs.
TEST_P(Ed25519, KeyAsPPlusOneIsRefusedWhereItsCanonicalFormVerifies) {
    Bytes neutral(32, 0);
    neutral[0] = 1;
    Bytes as_p_plus_1(32, 0xff);
    as_p_plus_1[0] = 0xee;
    as_p_plus_1[31] = 0x7f;
    // S = 1, R = B: [1]B - [k]O = B.
    Bytes sig = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
    Bytes one(32, 0);
    one[0] = 1;
    sig.insert(sig.end(), one.begin(), one.end());
    const Bytes msg = random_bytes(20, 6);
    EXPECT_EQ(1, verify(neutral, msg, sig));
    EXPECT_EQ(1, openssl_ed25519_verify(neutral, msg, sig));
    EXPECT_EQ(0, verify(as_p_plus_1, msg, sig));
    EXPECT_EQ(DKMGT_REASON_ED25519_KEY_NOT_A_POINT, dkmgt_last_reason());
}

// R must be the canonical encoding: the same R with y + p, or with the sign
// bit set where x = 0, is refused.
TEST_P(Ed25519, NonCanonicalRIsRefused) {
    Bytes neutral(32, 0);
    neutral[0] = 1;
    // S = 0 and R = O (y = 1): [0]B - [k]O = O for every message.
    Bytes sig(64, 0);
    sig[0] = 1;
    const Bytes msg = random_bytes(20, 7);
    EXPECT_EQ(1, verify(neutral, msg, sig));
    Bytes r_plus_p = sig;  // y = 1 + p
    for (size_t i = 0; i < 32; ++i) r_plus_p[i] = 0xff;
    r_plus_p[0] = 0xee;
    r_plus_p[31] = 0x7f;
    Bytes r_signed_zero = sig;
    r_signed_zero[31] = 0x80;
    EXPECT_EQ(0, verify(neutral, msg, r_plus_p));
    EXPECT_EQ(0, verify(neutral, msg, r_signed_zero));
}

INSTANTIATE_TEST_SUITE_P(Fields, Ed25519,
                         ::testing::Values(Ed25519Field::kRadix51, Ed25519Field::kRadix25),
                         [](const ::testing::TestParamInfo<Ed25519Field> &info) {
                             return info.param == Ed25519Field::kRadix51 ? "Radix51" : "Radix25";
                         });

}  // namespace
