// A device info document (JSON text) through the device info builders and
// the JSON utilities: parse from memory, save, parse from the file again.
//
// Properties: a record comes out only when all eight members are strings
// that fit their fields, and then each field holds exactly its member's text.
#include <cjson/cJSON.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "dkmgt.h"
#include "fuzz_support.h"

namespace {

struct Field {
    const char *key;
    size_t offset, capacity;
};

#define FIELD(name) \
    { #name, offsetof(dkmgt_ptn_device_info, name), sizeof(dkmgt_ptn_device_info::name) }
constexpr Field kFields[] = {FIELD(manufacturer_name), FIELD(manufacturer_full_name),
                             FIELD(manufacturer_url),  FIELD(model_name),
                             FIELD(model_full_name),   FIELD(model_id),
                             FIELD(model_version),     FIELD(public_key)};
#undef FIELD

const char *text_of(const dkmgt_ptn_device_info *rec, const Field &f) {
    return reinterpret_cast<const char *>(rec) + f.offset;
}

// Whether the tree describes a device, by the document's rules.
bool describes_device(const cJSON *root) {
    for (const Field &f : kFields) {
        const cJSON *item = cJSON_GetObjectItem(root, f.key);
        if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
        if (std::strlen(item->valuestring) >= f.capacity) return false;
    }
    return true;
}

void check_record(const dkmgt_ptn_device_info *rec, const cJSON *root) {
    for (const Field &f : kFields) {
        const char *text = text_of(rec, f);
        FUZZ_CHECK(memchr(text, 0, f.capacity) != nullptr);
        FUZZ_CHECK(std::strcmp(text, cJSON_GetObjectItem(root, f.key)->valuestring) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x100000) return 0;
    const auto *text = reinterpret_cast<const char *>(data);
    const auto len = static_cast<int32_t>(size);

    cJSON *tree = dkmgt_parse_json_data(text, len);
    dkmgt_ptn_device_info *rec = dkmgt_ptn_device_info_build_by_json_data(text, len);
    FUZZ_CHECK((rec != nullptr) == (tree != nullptr && describes_device(tree)));
    if (rec != nullptr) {
        check_record(rec, tree);
        dkmgt_ptn_device_info_dump(rec);
        dkmgt_ptn_device_info_destroy(rec);
    }

    if (tree != nullptr) {
        dkmgt_ptn_device_info *filled = dkmgt_ptn_device_info_create();
        FUZZ_CHECK(filled != nullptr);
        const int32_t parsed = dkmgt_ptn_device_info_json_parse(tree, filled);
        FUZZ_CHECK(parsed == (describes_device(tree) ? 0 : -1));
        if (parsed == 0) check_record(filled, tree);
        dkmgt_ptn_device_info_destroy(filled);

        // Saved and read back, the document still parses.
        const std::string path = dkmgt_fuzz::temp_path("doc.json");
        FUZZ_CHECK(dkmgt_save_json_file(tree, path.c_str()) == 0);
        cJSON *again = dkmgt_parse_json_file(path.c_str());
        FUZZ_CHECK(again != nullptr);
        cJSON_Delete(again);
        cJSON_Delete(tree);
    }

    // The validators, on the input as a name and as three version words.
    const std::string name(text, strnlen(text, size));
    bool name_ok = true;
    for (unsigned char c : name) {
        name_ok = name_ok && (std::isalnum(c) || c == '_' || c == '-' || c == '.') && c < 128;
    }
    FUZZ_CHECK(dkgmt_ptn_name_validate(name.c_str()) == (name_ok ? 1 : 0));
    if (size >= 12) {
        uint32_t ver[3];
        std::memcpy(ver, data, sizeof ver);
        const bool ver_ok = ver[0] < 256 && ver[1] < 256 && ver[2] < 256;
        FUZZ_CHECK(dkmgt_software_version_validate(ver) == (ver_ok ? 1 : 0));
    }
    return 0;
}
