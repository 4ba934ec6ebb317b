// Vendor keys the key table must take or refuse, and signature values at and
// around the modulus: the table of tests/data/rsa_key_and_value_cases.json,
// made with the openssl command line by make_rsa_key_and_value_cases.py.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// Each test parses the case table anew, and doc_ owns that tree until TearDown. SetUp also maps
// key IDs to key texts, because a signature case names its key by ID.
class RsaKeyCases : public testing::Test {
protected:
    void SetUp() override {
        doc_ = cJSON_Parse(read_text(data_path("rsa_key_and_value_cases.json")).c_str());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use doc_
        // without a check. TearDown still runs, and cJSON_Delete accepts null.
        ASSERT_NE(nullptr, doc_);
        const cJSON *k = nullptr;
        cJSON_ArrayForEach(k, cJSON_GetObjectItemCaseSensitive(doc_, "keys")) {
            key_text_[field(k, "id")] = field(k, "key_text");
        }
    }
    void TearDown() override {
        cJSON_Delete(doc_);
        ASSERT_EQ(0, dkmgt_vendor_key_set(300, nullptr));
    }
    static std::string field(const cJSON *item, const char *name) {
        // The item must have a string under this name, since the lookup result is used unchecked.
        return cJSON_GetObjectItemCaseSensitive(item, name)->valuestring;
    }
    const cJSON *list(const char *name) const {
        return cJSON_GetObjectItemCaseSensitive(doc_, name);
    }

    cJSON *doc_ = nullptr;
    std::map<std::string, std::string> key_text_;
};

TEST_F(RsaKeyCases, KeyTableTakesOrRefusesEachKeyWithItsReason) {
    int seen = 0;
    const cJSON *k = nullptr;
    cJSON_ArrayForEach(k, list("keys")) {
        const std::string id = field(k, "id"), want = field(k, "table");
        const std::string text = field(k, "key_text");
        for (bool use_add : {false, true}) {
            // The same call comes before each pass, so set and add start from the same state and
            // must give the same verdict on the key.
            ASSERT_EQ(0, dkmgt_vendor_key_set(300, nullptr));
            const std::string out = strip_trace(capture_stdout([&] {
                const int32_t r = use_add ? dkmgt_vendor_key_add(300, text.c_str())
                                          : dkmgt_vendor_key_set(300, text.c_str());
                EXPECT_EQ(want == "ok" ? 0 : -1, r) << id;
                // The reason is read straight after the call it belongs to, before another call
                // can replace it.
                EXPECT_STREQ(want.c_str(), dkmgt_reason_name(dkmgt_last_reason())) << id;
            }));
            // A refusal says why in one trace line; an installed key says nothing.
            EXPECT_EQ(want == "ok", out.empty()) << id << ": " << out;
            if (want != "ok") {
                // Position 0 means that the output begins with this text; the detail after it is
                // left open.
                EXPECT_EQ(0u, out.find("Vendor key refused: ")) << id << ": " << out;
            }
        }
        ++seen;
    }
    // cJSON_ArrayForEach runs zero times over a missing or empty list, so without the count the
    // test could pass with nothing checked.
    EXPECT_EQ(9, seen);
}

TEST_F(RsaKeyCases, SignatureValuesAtAndAroundTheModulus) {
    int seen = 0;
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, list("signatures")) {
        const std::string id = field(s, "id");
        // at() throws for an ID that the key list does not have, which GoogleTest reports as a
        // failure.
        const std::string &text = key_text_.at(field(s, "key"));
        const Bytes data = from_hex(field(s, "data"));
        const Bytes sig = from_hex(field(s, "signature"));
        // At full length, the signature's value and not its size decides the outcome.
        ASSERT_EQ(128u, sig.size()) << id << ": as many limbs as the modulus";
        const int want = cJSON_GetObjectItemCaseSensitive(s, "verify")->valueint;
        EXPECT_EQ(want, rsaVerifySignByBase64EncodePublicKeyBlob(text.c_str(), text.size(),
                                                                 data.data(), int32_t(data.size()),
                                                                 sig.data(), sig.size()))
            << id;
        EXPECT_STREQ(field(s, "reason").c_str(), dkmgt_reason_name(dkmgt_last_reason())) << id;
        ++seen;
    }
    EXPECT_EQ(6, seen);
}

TEST(RsaKeyReasons, BuiltInKeysStillInstall) {
    const struct {
        uint16_t vendor_id;
        const char *text;
    } built_in[] = {
        {0, publicKeyQV}, {1, publicKeyOstrel}, {2, publicKeyKelto}, {53, publicKeyBrisane}};
    for (const auto &b : built_in) {
        // The reason is checked between the install and the null call, so DKMGT_OK belongs to the
        // install.
        EXPECT_EQ(0, dkmgt_vendor_key_set(b.vendor_id, b.text)) << b.vendor_id;
        EXPECT_EQ(DKMGT_OK, dkmgt_last_reason());
        EXPECT_EQ(0, dkmgt_vendor_key_set(b.vendor_id, nullptr));
    }
}

}  // namespace
