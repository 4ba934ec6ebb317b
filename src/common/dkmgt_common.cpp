// Validators the host applies to its firmware model, and JSON files and texts
// through cJSON.
#include <cjson/cJSON.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dkmgt_internal.h"

#define DKMGT_UNIT "dkmgt_common.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

bool is_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Paths go into messages; a null one must not reach printf's %s.
const char *shown(const char *path) {
    return path != nullptr ? path : "(null)";
}

struct PrintedJson {
    void operator()(char *p) const { cJSON_free(p); }
};

}  // namespace
}  // namespace dkmgt

extern "C" {

DKMGT_API int32_t dkgmt_ptn_name_validate(const char *name) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(name != nullptr, "name");
    for (const char *p = name; *p != '\0'; ++p) {
        if (!dkmgt::is_name_char(static_cast<unsigned char>(*p))) return 0;
    }
    return 1;
}

DKMGT_API int32_t dkmgt_software_version_validate(const uint32_t *ver) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(ver != nullptr, "ver");
    return (ver[0] < 256 && ver[1] < 256 && ver[2] < 256) ? 1 : 0;
}

DKMGT_API cJSON *dkmgt_parse_json_file(const char *path) {
    DKMGT_API_CALL();
    const int32_t size = dkmgt_file_get_size(path);
    if (size <= 0) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_READ, dkmgt::shown(path));
        return nullptr;
    }
    // One byte more than the file, so the text always ends in a NUL.
    dkmgt::HeapBytes text(static_cast<uint8_t *>(std::malloc(size_t(size) + 1)));
    if (!text) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_JSON_ALLOC, path);
        return nullptr;
    }
    std::memset(text.get(), 0, size_t(size) + 1);
    // At most size bytes: a file that grew since its size was taken must not
    // overwrite the terminating NUL. A short read is a file that changed.
    uint32_t count = 0;
    if (dkmgt_file_read(path, text.get(), size, &count) != 0 || count != uint32_t(size)) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_CONTENT, path);
        return nullptr;
    }
    cJSON *tree = cJSON_Parse(reinterpret_cast<const char *>(text.get()));
    if (tree == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_PARSE_FILE, path);
        return nullptr;
    }
    return tree;
}

DKMGT_API cJSON *dkmgt_parse_json_data(const char *data, int32_t len) {
    DKMGT_API_CALL();
    // A negative length, or a null text with bytes to read, holds nothing to parse.
    if (len < 0 || (data == nullptr && len > 0)) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_PARSE_DATA,
                   static_cast<const void *>(data), len);
        return nullptr;
    }
    const size_t alloc_size = size_t(len) + 1;
    dkmgt::HeapBytes text(static_cast<uint8_t *>(std::malloc(alloc_size)));
    if (!text) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_JSON_ALLOC_DATA,
                   static_cast<long long>(alloc_size));
        return nullptr;
    }
    if (len > 0) std::memcpy(text.get(), data, size_t(len));
    text[size_t(len)] = 0;
    cJSON *tree = cJSON_Parse(reinterpret_cast<const char *>(text.get()));
    if (tree == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_BAD_JSON, DKMGT_MSG_JSON_PARSE_DATA,
                   static_cast<const void *>(data), len);
    }
    return tree;
}

DKMGT_API int32_t dkmgt_save_json_file(const cJSON *json, const char *path) {
    DKMGT_API_CALL();
    std::unique_ptr<char, dkmgt::PrintedJson> text(json != nullptr ? cJSON_Print(json) : nullptr);
    if (!text) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_JSON_PRINT);
        return -1;
    }
    const size_t len = std::strlen(text.get());
    uint32_t count = 0;
    if (len > size_t(INT32_MAX) ||
        dkmgt_file_write(path, text.get(), static_cast<int32_t>(len), &count) != 0 ||
        count != len) {
        DKMGT_FAIL(DKMGT_REASON_UNWRITABLE_FILE, DKMGT_MSG_JSON_SAVE, dkmgt::shown(path));
        return -1;
    }
    return 0;
}

}  // extern "C"
