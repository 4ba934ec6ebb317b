/*
 * Checks how a JSON document of eight text members becomes a device info record, through three
 * entries: a parse into a record of the caller, a build from a tree, and a build from text. The
 * same table of altered documents goes through all three, so their results and messages can be
 * compared step by step. The parse may leave a partly filled record when it fails, while the
 * builds return a complete record or null. Field capacities, text that is cut short, the printed
 * dump and null arguments are covered separately. A key list and an accessor in the same order let
 * the checks go through the fields by index.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

struct TreeDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

// Records are released by the library's own destroy function, whichever of the create and build
// calls they came from.
struct InfoDeleter {
    void operator()(dkmgt_ptn_device_info *p) const { dkmgt_ptn_device_info_destroy(p); }
};
using Info = std::unique_ptr<dkmgt_ptn_device_info, InfoDeleter>;

// The eight keys in record order, with the capacities of their fields.
const std::vector<std::pair<std::string, size_t>> kFields = {
    {"manufacturer_name", 64}, {"manufacturer_full_name", 256},
    {"manufacturer_url", 256}, {"model_name", 64},
    {"model_full_name", 256},  {"model_id", 64},
    {"model_version", 16},     {"public_key", 256},
};

// Gives access to the members by index. The order must stay that of kFields, because tests pair
// the text found here with the key and capacity at the same place. i must be below 8.
const char *field(const dkmgt_ptn_device_info &d, size_t i) {
    const char *texts[] = {d.manufacturer_name, d.manufacturer_full_name,
                           d.manufacturer_url,  d.model_name,
                           d.model_full_name,   d.model_id,
                           d.model_version,     d.public_key};
    return texts[i];
}

const char *kDocument = R"({
    "manufacturer_name": "Ostrel",
    "manufacturer_full_name": "Ostrel Networks Co., Ltd.",
    "manufacturer_url": "https://www.example.com/",
    "model_name": "QV-100",
    "model_full_name": "QV-100 Dual Band Router",
    "model_id": "3C5A0001",
    "model_version": "V1.0",
    "public_key": "BgIAAACkAABSU0ExAAQAAAEAAQ"
})";

// Parses anew on each call, so a case can change its document without affecting the next one.
Tree document() {
    return Tree(cJSON_Parse(kDocument));
}

// The old member is deleted first because cJSON_AddItemToObject does not replace it: two members
// would have the same key, and a lookup would find the old one. The new member goes to the end of
// the object and is owned by it from then on.
void set(cJSON *doc, const char *key, cJSON *value) {
    cJSON_DeleteItemFromObject(doc, key);
    cJSON_AddItemToObject(doc, key, value);
}

std::string printed(const cJSON *doc) {
    char *text = cJSON_PrintUnformatted(doc);
    std::string out(text);
    cJSON_free(text);
    return out;
}

struct DocCase {
    std::string name;
    std::function<void(cJSON *)> change;  // applied to the complete document
    // Equal to the index in kFields of the member at fault, as members are read in that order:
    // with model_id wrong, the five before it are filled.
    size_t filled;                        // fields filled before the first failure (8: all)
    // The library prints 'name' in these messages for whichever key is at fault, so the text alone
    // does not tell which member it was.
    std::string message;                  // what the parse prints
};

// The cases for model_version lie on both sides of its limit: 15 characters and a NUL fill the 16
// bytes, while 16 characters are refused with the message 16/16, the length and then the capacity.
std::vector<DocCase> doc_cases() {
    return {
        {"complete", [](cJSON *) {}, 8, ""},
        {"extra members ignored, order free",
         [](cJSON *doc) {
             // Detaching and adding again moves the member from the first place to the last, so
             // the parse has to look members up by key and not by position.
             cJSON *moved = cJSON_DetachItemFromObject(doc, "manufacturer_name");
             cJSON_AddItemToObject(doc, "manufacturer_name", moved);
             cJSON_AddItemToObject(doc, "hw_revision", cJSON_CreateNumber(3));
             cJSON_AddItemToObject(doc, "extra", cJSON_CreateObject());
         },
         8, ""},
        {"public_key missing", [](cJSON *doc) { cJSON_DeleteItemFromObject(doc, "public_key"); }, 7,
         "ptn json 'name' not found.\n\n"},
        {"model_id a number", [](cJSON *doc) { set(doc, "model_id", cJSON_CreateNumber(17)); }, 5,
         "ptn json 'name' must be String type.\n\n"},
        {"manufacturer_name null",
         [](cJSON *doc) { set(doc, "manufacturer_name", cJSON_CreateNull()); }, 0,
         "ptn json 'name' must be String type.\n\n"},
        {"model_name an array of strings",
         [](cJSON *doc) { set(doc, "model_name", cJSON_CreateArray()); }, 3,
         "ptn json 'name' must be String type.\n\n"},
        {"model_version of 15 characters",
         [](cJSON *doc) { set(doc, "model_version", cJSON_CreateString("0123456789ABCDE")); }, 8,
         ""},
        {"model_version of 16 characters, one too long",
         [](cJSON *doc) { set(doc, "model_version", cJSON_CreateString("0123456789ABCDEF")); }, 6,
         "ptn json 'name' string len too long, '0123456789ABCDEF', 16/16\n"},
    };
}

// Fields from the failing one on must read as empty, not merely differ from the document. That
// holds a failed parse to leaving no old contents in them.
void expect_filled(const dkmgt_ptn_device_info &d, size_t filled,
                   const std::vector<std::string> &values) {
    for (size_t i = 0; i < kFields.size(); ++i) {
        EXPECT_EQ(std::string(field(d, i)), i < filled ? values[i] : "") << kFields[i].first;
    }
}

}  // namespace

TEST(DeviceInfo, DocumentsAreFilledOrRefusedWhole) {
    for (const DocCase &c : doc_cases()) {
        SCOPED_TRACE(c.name);
        Tree doc = document();
        ASSERT_TRUE(doc);
        c.change(doc.get());
        // The expected texts are read from the document after the change. A member that is missing
        // or is no string counts as empty here; such a field lies at the point of failure, so its
        // value is not used.
        std::vector<std::string> values;
        for (size_t i = 0; i < kFields.size(); ++i) {
            const cJSON *item = cJSON_GetObjectItem(doc.get(), kFields[i].first.c_str());
            values.push_back(cJSON_IsString(item) ? item->valuestring : "");
        }

        // The parse fills the fields up to the first failure.
        Info info(dkmgt_ptn_device_info_create());
        ASSERT_TRUE(info);
        // Fills the record with a visible, unterminated pattern. A field that reads as empty
        // afterwards was therefore cleared by the parse and did not just happen to be zero.
        std::memset(info.get(), 'x', sizeof *info);
        int32_t result = 0;
        std::string out = capture_stdout(
            [&] { result = dkmgt_ptn_device_info_json_parse(doc.get(), info.get()); });
        EXPECT_EQ(result, c.filled == 8 ? 0 : -1);
        EXPECT_EQ(strip_trace(out), c.message);
        expect_filled(*info, c.filled, values);

        // The build operations hand out a whole record or none.
        dkmgt_ptn_device_info *built = nullptr;
        // The success message contains the address of the new record, so the expected text can be
        // put together only after the call.
        out = capture_stdout([&] { built = dkmgt_ptn_device_info_build(doc.get()); });
        // Takes ownership at once, which allows built to be assigned again by the next call
        // without losing this record. On failure it holds null and does nothing.
        Info owned(built);
        const std::string verdict = c.filled == 8
                                        ? format("devinfo %p\n", static_cast<void *>(built))
                                        : "Failed to parse json -> ptn table struct.\n";
        EXPECT_EQ(strip_trace(out), c.message + verdict);
        EXPECT_EQ(built != nullptr, c.filled == 8);
        if (built) expect_filled(*built, 8, values);

        // The changed tree is turned back into text, so the third entry sees the same case as the
        // other two.
        const std::string text = printed(doc.get());
        out = capture_stdout([&] {
            built = dkmgt_ptn_device_info_build_by_json_data(text.data(), int32_t(text.size()));
        });
        Info from_text(built);
        // The text entry reports a failure at two levels: first the messages of the build from a
        // tree, then one line of its own.
        const std::string text_verdict =
            c.filled == 8 ? format("devinfo %p\n", static_cast<void *>(built))
                          : "Failed to parse json -> ptn table struct.\nFailed to parse json.\n";
        EXPECT_EQ(strip_trace(out), c.message + text_verdict);
        EXPECT_EQ(built != nullptr, c.filled == 8);
        if (built) expect_filled(*built, 8, values);
    }
}

TEST(DeviceInfo, EveryFieldTakesItsCapacityLessOne) {
    for (size_t i = 0; i < kFields.size(); ++i) {
        const auto &[key, capacity] = kFields[i];
        SCOPED_TRACE(key);
        // The capacity includes the NUL, so one character less is the longest text that fits. For
        // manufacturer_name 63 characters are accepted and 64 are refused with 64/64.
        for (size_t len : {capacity - 1, capacity}) {
            Tree doc = document();
            // The letter depends on the field, a for the first up to h for the last, so a text
            // stored in the wrong field would not pass as the right one.
            const std::string value(len, char('a' + i));
            set(doc.get(), key.c_str(), cJSON_CreateString(value.c_str()));
            // Left uninitialised, so the parse itself has to terminate the field that is read
            // below.
            dkmgt_ptn_device_info info;
            int32_t result = 0;
            const std::string out = capture_stdout(
                [&] { result = dkmgt_ptn_device_info_json_parse(doc.get(), &info); });
            if (len < capacity) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(std::string(field(info, i)), value);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(strip_trace(out),
                          format("ptn json 'name' string len too long, '%s', %d/%d\n",
                                 value.c_str(), int(len), int(capacity)));
                // A text that is too long is not cut to fit: the field stays empty.
                EXPECT_STREQ(field(info, i), "");
            }
        }
    }
}

// Three ways to have no complete object: text that breaks off, a good document cut in half by its
// length, and no text at all. Parsing already fails, so no message about a single field may
// appear.
TEST(DeviceInfo, TextThatIsNotJsonGivesNoRecord) {
    const std::string complete = std::string(kDocument) + "trailing bytes";
    const std::string broken = "{\"manufacturer_name\": \"Ost";
    for (const auto &cut : {std::pair<std::string, int32_t>{broken, int32_t(broken.size())},
                            {complete, int32_t(std::strlen(kDocument) / 2)},
                            {"", 0}}) {
        // Named references: clang 14 cannot capture structured bindings in a lambda.
        const std::string &text = cut.first;
        const int32_t &len = cut.second;
        dkmgt_ptn_device_info *built = nullptr;
        const std::string out = capture_stdout(
            [&] { built = dkmgt_ptn_device_info_build_by_json_data(text.data(), len); });
        EXPECT_EQ(built, nullptr);
        EXPECT_EQ(strip_trace(out), format("Failed to parse <%p,%d>'\n",
                                           static_cast<const void *>(text.data()), len) +
                                        "Failed to parse json.\n");
    }
    // The length decides: the same bytes cut just after the object parse.
    dkmgt_ptn_device_info *built = nullptr;
    // The length stops exactly behind the closing brace, so the trailing bytes are outside the
    // text. The output is captured merely to keep it out of the test log.
    capture_stdout([&] {
        built = dkmgt_ptn_device_info_build_by_json_data(complete.data(),
                                                         int32_t(std::strlen(kDocument)));
    });
    Info owned(built);
    EXPECT_NE(built, nullptr);
}

TEST(DeviceInfo, DumpPrintsEveryFieldBetweenRules) {
    Tree doc = document();
    Info info(dkmgt_ptn_device_info_create());
    ASSERT_TRUE(info);
    capture_stdout([&] { EXPECT_EQ(dkmgt_ptn_device_info_json_parse(doc.get(), info.get()), 0); });
    // The whole output is compared with the stored file, without strip_trace, so a change to the
    // dump's layout needs a matching change to that file.
    EXPECT_EQ(capture_stdout([&] { dkmgt_ptn_device_info_dump(info.get()); }),
              read_text(data_path("device_info_dump.txt")));
    // Destroying null must simply return. The deleter above never shows this, as a unique_ptr does
    // not call it for null.
    dkmgt_ptn_device_info_destroy(nullptr);
}

// In the first case both arguments are null and the message names json_root, which fixes the order
// of the two checks. The second case therefore passes a real document, to get as far as the check
// of devinfo.
TEST(DeviceInfoDeathTest, NullArgumentsStopTheProcess) {
    Tree doc = document();
    const char *where = "dkmgt_ptn_device_info.cpp:[0-9]+: ";
    EXPECT_DEATH(
        {
            auto r = dkmgt_ptn_device_info_json_parse(nullptr, nullptr);
            (void)r;
        },
        std::string(where) + "dkmgt_ptn_device_info_json_parse: Assertion `json_root' failed");
    EXPECT_DEATH(
        {
            auto r = dkmgt_ptn_device_info_json_parse(doc.get(), nullptr);
            (void)r;
        },
        std::string(where) + "dkmgt_ptn_device_info_json_parse: Assertion `devinfo' failed");
    EXPECT_DEATH(
        {
            auto r = dkmgt_ptn_device_info_build(nullptr);
            (void)r;
        },
        std::string(where) + "dkmgt_ptn_device_info_build: Assertion `json_root' failed");
    EXPECT_DEATH(dkmgt_ptn_device_info_dump(nullptr),
                 std::string(where) + "dkmgt_ptn_device_info_dump: Assertion `devinfo' failed");
}
