/*
 * Checks the helpers that validate names and versions and that turn JSON text and files into cJSON
 * trees and back. A call is judged by its result and often by what it prints as well:
 * capture_stdout collects the output, and strip_trace removes the trace part before the message is
 * compared. Successful JSON calls must print nothing, while failed ones give no tree or -1 along
 * with a message. Trees are held in a smart pointer, and the file cases share a fixture that gives
 * them a temporary directory. Null arguments to the validators must end the process through an
 * assertion.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// cJSON_Delete releases a tree with everything below it, so the pointer holds the root alone.
// Resetting a Tree also frees the one it held before.
struct TreeDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

Bytes bytes_of(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

// An empty name counts as valid, so a caller that needs a name has to check for that itself. Bytes
// from 0x80 up are negative where char is signed; the last cases make sure that they are refused
// all the same.
TEST(NameValidate, LettersDigitsAndThreeMarksOnly) {
    const struct {
        const char *name;
        int32_t valid;
    } cases[] = {
        {"rootfs_data", 1}, {"qvHead", 1},    {"fw-1.2_B3", 1}, {"", 1},
        {"._-", 1},         {"has blank", 0}, {"a/b", 0},       {"tab\t", 0},
        {"caf\xc3\xa9", 0}, {"\x80", 0},      {"name\xff", 0},  {"a+b", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(dkgmt_ptn_name_validate(c.name), c.valid) << c.name;
    const std::string long_name(100000, 'n');  // no length limit here
    EXPECT_EQ(dkgmt_ptn_name_validate(long_name.c_str()), 1);
}

// The limit is tried in each of the three places. The value 0xFFFFFFFF would be -1 in a signed
// comparison and pass as below 256, so it must be refused as the large number it is.
TEST(SoftwareVersionValidate, FirstThreeNumbersBelow256) {
    const struct {
        uint32_t ver[5];
        int32_t valid;
    } cases[] = {
        {{255, 255, 255, 0, 0}, 1},
        {{0, 0, 0, 0, 0}, 1},
        {{1, 2, 3, 0xFFFFFFFF, 0xFFFFFFFF}, 1},  // build and release do not count
        {{256, 0, 0, 0, 0}, 0},
        {{1, 256, 0, 0, 0}, 0},
        {{1, 2, 256, 0, 0}, 0},
        {{0xFFFFFFFF, 0, 0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dkmgt_software_version_validate(c.ver), c.valid)
            << c.ver[0] << "." << c.ver[1] << "." << c.ver[2];
    }
}

// Each statement runs in a child process, and the pattern is matched against its error output. The
// line number is left open so that edits to the library do not break the test.
TEST(ValidateDeathTest, NullArgumentsStopTheProcess) {
    EXPECT_DEATH(
        {
            auto r = dkgmt_ptn_name_validate(nullptr);
            (void)r;
        },
        "dkmgt_common.cpp:[0-9]+: dkgmt_ptn_name_validate: Assertion `name' failed");
    EXPECT_DEATH(
        {
            auto r = dkmgt_software_version_validate(nullptr);
            (void)r;
        },
        "dkmgt_common.cpp:[0-9]+: dkmgt_software_version_validate: Assertion `ver' failed");
}

// The text goes on after the object with no NUL at the cut, so the parser has to rely on the
// length it is given. A cut at 10 leaves an unfinished array, "{"a": [1, ".
TEST(ParseJsonData, TheLengthDecidesWhereTheTextEnds) {
    const std::string object = R"({"a": [1, 2, {"b": "c"}]})";
    const std::string text = object + "} trailing, not JSON";
    Tree tree;
    std::string out = capture_stdout(
        [&] { tree.reset(dkmgt_parse_json_data(text.data(), int32_t(object.size()))); });
    ASSERT_TRUE(tree);
    EXPECT_EQ(out, "");
    Tree expected(cJSON_Parse(object.c_str()));
    EXPECT_TRUE(cJSON_Compare(tree.get(), expected.get(), 1));

    // Cut in the middle, empty, negative, or missing: no tree.
    for (const auto &cut : {std::pair<const char *, int32_t>{text.data(), 10},
                            {text.data(), 0},
                            {text.data(), -1},
                            {nullptr, 5}}) {
        // Named copies: clang 14 cannot capture structured bindings in a lambda.
        const char *data = cut.first;
        const int32_t len = cut.second;
        out = capture_stdout([&] { tree.reset(dkmgt_parse_json_data(data, len)); });
        EXPECT_FALSE(tree);
        // The message names the pointer and length that were passed, so the expected text has to
        // be built anew for each case.
        EXPECT_EQ(strip_trace(out),
                  format("Failed to parse <%p,%d>'\n", static_cast<const void *>(data), len));
    }
}

// GoogleTest creates a new fixture object for each test, so each starts with its own directory.
class JsonFileTest : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(JsonFileTest, SaveThenParseGivesAnEqualTree) {
    Tree tree(cJSON_CreateObject());
    // Quotes and a backslash have to be escaped on writing and restored on reading, and the
    // accented letter takes more than one byte in UTF-8.
    cJSON_AddItemToObject(tree.get(), "name", cJSON_CreateString("qvHead \"quoted\" \\ é"));
    cJSON_AddItemToObject(tree.get(), "base", cJSON_CreateNumber(131072));
    cJSON *list = cJSON_CreateArray();
    cJSON_AddItemToArray(list, cJSON_CreateString("kernel"));
    cJSON_AddItemToArray(list, cJSON_CreateObject());
    cJSON_AddItemToObject(tree.get(), "up-ptn-table", list);
    const std::string path = dir.file("tree.json");
    // The old file is longer than the new text, so a save that did not cut it off would leave a
    // tail of x and fail the comparison below.
    write_file(path, Bytes(5000, 'x'));  // replaced, not overwritten in part

    std::string out;
    out = capture_stdout([&] { EXPECT_EQ(dkmgt_save_json_file(tree.get(), path.c_str()), 0); });
    EXPECT_EQ(out, "");
    char *printed = cJSON_Print(tree.get());
    EXPECT_EQ(read_file(path), bytes_of(printed));  // the formatted text, without its NUL
    cJSON_free(printed);

    Tree back;
    out = capture_stdout([&] { back.reset(dkmgt_parse_json_file(path.c_str())); });
    EXPECT_EQ(out, "");
    ASSERT_TRUE(back);
    EXPECT_TRUE(cJSON_Compare(tree.get(), back.get(), 1));
}

// An empty file and a directory are reported as read failures, like a missing file. The parse
// message is kept for a file that has content but is not valid JSON.
TEST_F(JsonFileTest, UnreadableOrInvalidFilesGiveNoTree) {
    write_file(dir.file("empty.json"), {});
    write_file(dir.file("bad.json"), bytes_of("{\"a\": "));
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {dir.file("missing.json"), "Faield to read json file(%s).\n"},
        {dir.file("empty.json"), "Faield to read json file(%s).\n"},
        {dir.path(), "Faield to read json file(%s).\n"},
        {dir.file("bad.json"), "Failed to parse '%s'\n"},
    };
    for (const auto &c : cases) {
        Tree tree;
        const std::string out =
            capture_stdout([&] { tree.reset(dkmgt_parse_json_file(c.path.c_str())); });
        EXPECT_FALSE(tree) << c.path;
        EXPECT_EQ(strip_trace(out), format(c.message, c.path.c_str()));
    }
}

TEST_F(JsonFileTest, SaveFailuresAreReported) {
    Tree tree(cJSON_CreateObject());
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(dkmgt_save_json_file(nullptr, dir.file("x").c_str()), -1); });
    EXPECT_EQ(strip_trace(out), "Failed to print json.\n");
    // Printing fails before the file is opened, so no empty file may be left behind.
    EXPECT_FALSE(file_exists(dir.file("x")));

    // The parent directory does not exist, and saving is not expected to create it.
    const std::string path = dir.file("no-such-dir/tree.json");
    out = capture_stdout([&] { EXPECT_EQ(dkmgt_save_json_file(tree.get(), path.c_str()), -1); });
    EXPECT_EQ(strip_trace(out), format("Failed to save json file '%s'.\n", path.c_str()));
}
