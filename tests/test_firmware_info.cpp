// The firmware info record: creation, dump and JSON form.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cjson_faults.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// Exercises the firmware info record through its create, dump, JSON and destroy calls. Records are
// held in a unique_ptr whose deleter calls the library's destroy, so a failed ASSERT still
// releases them. One filled record serves the dump and JSON tests, and JSON objects are compared
// as unformatted text, which pins member order as well as values. The failure test repeats the
// build with a different allocation refused per round, until a round passes with none refused.
struct InfoDeleter {
    void operator()(dkmgt_ptn_firmware_info *p) const { dkmgt_ptn_firmware_info_destroy(p); }
};
using InfoPtr = std::unique_ptr<dkmgt_ptn_firmware_info, InfoDeleter>;

InfoPtr version_1_2_3() {
    InfoPtr info(dkmgt_ptn_firmware_info_create());
    info->software_version[0] = 1;
    info->software_version[1] = 2;
    info->software_version[2] = 3;
    info->build_timestamp[0] = 4;
    info->build_timestamp[1] = 56;
    std::strcpy(info->firmware_id, "FW-0001");
    return info;
}

// The caller owns the printed text, and std::free matches cJSON's default allocator. A failed
// print gives an empty string, so the comparison fails instead of building a string from null.
std::string json_text(cJSON *json) {
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

}  // namespace

TEST(FirmwareInfo, CreateGivesZeroedRecord) {
    InfoPtr info(dkmgt_ptn_firmware_info_create());
    ASSERT_NE(info, nullptr);
    const dkmgt_ptn_firmware_info zero{};
    // Comparing raw bytes covers fields added to the struct later without a change here.
    EXPECT_EQ(0, std::memcmp(info.get(), &zero, sizeof zero));
    dkmgt_ptn_firmware_info_destroy(nullptr);  // ignored
}

TEST(FirmwareInfo, DumpsAsQuoted) {
    InfoPtr fresh(dkmgt_ptn_firmware_info_create());
    EXPECT_EQ(capture_stdout([&] { dkmgt_ptn_firmware_info_dump(fresh.get()); }),
              read_text(data_path("firmware_info_dump_fresh.txt")));
    InfoPtr info = version_1_2_3();
    EXPECT_EQ(capture_stdout([&] { dkmgt_ptn_firmware_info_dump(info.get()); }),
              read_text(data_path("firmware_info_dump_version.txt")));
}

TEST(FirmwareInfo, JsonHasVersionTextAndIdInOrder) {
    InfoPtr info = version_1_2_3();
    cJSON *json = dkmgt_ptn_firmware_info_build_json(info.get());
    ASSERT_NE(json, nullptr);
    // The second build number is padded to five digits, so 56 becomes 00056, while 4 is printed as
    // it is.
    EXPECT_EQ(json_text(json),
              R"({"software-version":"1.2.3 Build 4 Rel.00056","firmware-id":"FW-0001"})");
    cJSON_Delete(json);

    // The widest numbers still fit the version text; a 16-character ID
    // without its NUL is read no further than its field.
    for (auto &w : info->software_version) w = 4294967295u;
    for (auto &w : info->build_timestamp) w = 4294967295u;
    std::memcpy(info->firmware_id, "0123456789ABCDEF", 16);
    json = dkmgt_ptn_firmware_info_build_json(info.get());
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json_text(json),
              R"({"software-version":"4294967295.4294967295.4294967295 Build 4294967295 )"
              R"(Rel.4294967295","firmware-id":"0123456789ABCDEF"})");
    cJSON_Delete(json);
}

// Every cJSON allocation of the call made to fail in turn: a null result with
// its message and nothing left allocated, never an object missing a member.
TEST(FirmwareInfo, JsonFailsWholeWhenAnyCreationFails) {
    InfoPtr info = version_1_2_3();
    int failing_points = 0;
    for (int n = 0;; ++n) {
        CjsonAllocFaults faults(n);
        cJSON *json = nullptr;
        const std::string out =
            capture_stdout([&] { json = dkmgt_ptn_firmware_info_build_json(info.get()); });
        // No refusal means n lies past the last allocation of the build, so this round is the
        // ordinary success and ends the loop.
        if (faults.refused() == 0) {
            ASSERT_NE(json, nullptr);
            EXPECT_EQ(cJSON_GetArraySize(json), 2);
            cJSON_Delete(json);
            break;
        }
        ++failing_points;
        EXPECT_EQ(json, nullptr) << "allocation " << n;
        EXPECT_EQ(faults.live(), 0) << "allocation " << n;
        EXPECT_EQ(strip_trace(out), "Failed create json obj.\n") << "allocation " << n;
        EXPECT_EQ(trace_functions(out),
                  std::vector<std::string>{"dkmgt_ptn_firmware_info_build_json"});
    }
    // Guards against an empty pass: if refusals had no effect, round 0 would break with a count of
    // 0.
    EXPECT_GE(failing_points, 5);  // root, two strings and their two keys
}

TEST(FirmwareInfoDeathTest, NullRecordStops) {
    EXPECT_DEATH(dkmgt_ptn_firmware_info_dump(nullptr),
                 "dkmgt_ptn_firmware_info.cpp:.*Assertion `fwinfo' failed");
    // cJSON_Delete would release the object if the build returned one; the assertion is expected
    // to stop the process first.
    EXPECT_DEATH(cJSON_Delete(dkmgt_ptn_firmware_info_build_json(nullptr)),
                 "dkmgt_ptn_firmware_info.cpp:.*Assertion `fwinfo' failed");
}
