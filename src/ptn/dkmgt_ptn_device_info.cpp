// The device info record: eight texts filled from a JSON object, each checked
// for presence, type and length before it is copied.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstring>

#include "dkmgt_internal.h"

// Fills a flat record of fixed-size texts from a JSON object and prints such records. One table of
// key, offset and capacity drives both the parse and the dump, so the two agree on names and
// order. Raw bytes become a cJSON tree, the tree is read through the table into a zeroed heap
// record, and the caller gets that record to destroy. The builders free what they made when a step
// fails and return null, while the parser alone returns -1 and leaves the record with its caller.
#define DKMGT_UNIT "dkmgt_ptn_device_info.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

struct DeviceInfoField {
    const char *key;  // also the field's name
    size_t offset;
    size_t capacity;  // bytes, the NUL included
};

// Key, offset and capacity all come from the one member name, so they cannot drift apart. Renaming
// a record member therefore also changes the JSON key that is looked up and the label in the dump.
#define DKMGT_DEVINFO_FIELD(name) \
    { #name, offsetof(dkmgt_ptn_device_info, name), sizeof(dkmgt_ptn_device_info::name) }

// In record order: the checks run in this order and stop at the first failure.
constexpr DeviceInfoField kFields[] = {
    DKMGT_DEVINFO_FIELD(manufacturer_name), DKMGT_DEVINFO_FIELD(manufacturer_full_name),
    DKMGT_DEVINFO_FIELD(manufacturer_url),  DKMGT_DEVINFO_FIELD(model_name),
    DKMGT_DEVINFO_FIELD(model_full_name),   DKMGT_DEVINFO_FIELD(model_id),
    DKMGT_DEVINFO_FIELD(model_version),     DKMGT_DEVINFO_FIELD(public_key),
};

#undef DKMGT_DEVINFO_FIELD

// The offset counts bytes, so the record is viewed as char before it is added.
char *field_text(dkmgt_ptn_device_info *devinfo, const DeviceInfoField &f) {
    return reinterpret_cast<char *>(devinfo) + f.offset;
}

const char *field_text(const dkmgt_ptn_device_info *devinfo, const DeviceInfoField &f) {
    return reinterpret_cast<const char *>(devinfo) + f.offset;
}

void print_rule() {
    DKMGT_DUMP(DKMGT_MSG_DUMP_RULE_LONG);
}

struct DeviceInfoDeleter {
    void operator()(dkmgt_ptn_device_info *p) const { dkmgt_ptn_device_info_destroy(p); }
};

}  // namespace
}  // namespace dkmgt

extern "C" {

DKMGT_API dkmgt_ptn_device_info *dkmgt_ptn_device_info_create(void) {
    DKMGT_API_CALL();
    // Zeroed although its fields count as unset: a dump before the parse then
    // shows empty texts instead of whatever the heap held.
    auto *devinfo =
        static_cast<dkmgt_ptn_device_info *>(std::calloc(1, sizeof(dkmgt_ptn_device_info)));
    if (devinfo == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY_DOT,
                   int(sizeof(dkmgt_ptn_device_info)));
        return nullptr;
    }
    return devinfo;
}

DKMGT_API void dkmgt_ptn_device_info_destroy(dkmgt_ptn_device_info *devinfo) {
    DKMGT_API_CALL();
    std::free(devinfo);
}

DKMGT_API void dkmgt_ptn_device_info_dump(const dkmgt_ptn_device_info *devinfo) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(devinfo != nullptr, "devinfo");
    dkmgt::print_rule();
    for (const auto &f : dkmgt::kFields) {
        // Bounded by the field, for a record the host filled without a NUL.
        DKMGT_DUMP(DKMGT_MSG_DUMP_FIELD, f.key, int(f.capacity), dkmgt::field_text(devinfo, f));
    }
    dkmgt::print_rule();
}

DKMGT_API int32_t dkmgt_ptn_device_info_json_parse(const cJSON *json_root,
                                                   dkmgt_ptn_device_info *devinfo) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(json_root != nullptr, "json_root");
    DKMGT_ASSERT(devinfo != nullptr, "devinfo");
    // Clears texts left from an earlier parse. After a failure the fields before the bad one stay
    // filled and the rest are empty, so the record is usable only when 0 comes back.
    std::memset(devinfo, 0, sizeof *devinfo);
    for (const auto &f : dkmgt::kFields) {
        // cJSON matches the key without regard to case and returns the first match when a key is
        // repeated.
        const cJSON *item = cJSON_GetObjectItem(json_root, f.key);
        if (item == nullptr) {
            DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_NAME_MISSING);
            return -1;
        }
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_NAME_TYPE);
            return -1;
        }
        const size_t len = std::strlen(item->valuestring);
        // The capacity includes the NUL, so a text as long as the field is refused rather than
        // cut: in a field of 32 bytes, 31 bytes of text pass and 32 do not. The length is in
        // bytes, so a multi-byte UTF-8 character counts more than once.
        if (len >= f.capacity) {
            DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_NAME_LONG, item->valuestring, int(len),
                       int(f.capacity));
            return -1;
        }
        std::memcpy(dkmgt::field_text(devinfo, f), item->valuestring, len + 1);
    }
    return 0;
}

DKMGT_API dkmgt_ptn_device_info *dkmgt_ptn_device_info_build(const cJSON *json_root) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(json_root != nullptr, "json_root");
    std::unique_ptr<dkmgt_ptn_device_info, dkmgt::DeviceInfoDeleter> devinfo(
        static_cast<dkmgt_ptn_device_info *>(std::calloc(1, sizeof(dkmgt_ptn_device_info))));
    if (!devinfo) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_BYTES,
                   int(sizeof(dkmgt_ptn_device_info)));
        return nullptr;
    }
    if (dkmgt_ptn_device_info_json_parse(json_root, devinfo.get()) != 0) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_TO_RECORD);
        return nullptr;
    }
    DKMGT_TRACE(DKMGT_MSG_DEVINFO, static_cast<void *>(devinfo.get()));
    return devinfo.release();
}

DKMGT_API dkmgt_ptn_device_info *dkmgt_ptn_device_info_build_by_json_data(const char *data,
                                                                          int32_t len) {
    DKMGT_API_CALL();
    cJSON *tree = dkmgt_parse_json_data(data, len);
    if (tree == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_PARSE);
        return nullptr;
    }
    dkmgt_ptn_device_info *devinfo = dkmgt_ptn_device_info_build(tree);
    if (devinfo == nullptr) DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_PARSE);
    // The parse copied the texts into the record, so nothing in it points into the tree. The tree
    // is deleted here whether or not the build succeeded.
    cJSON_Delete(tree);
    return devinfo;
}

}  // extern "C"
