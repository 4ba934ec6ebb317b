// cJSON trees held by units that build documents: released on every path
// out of a scope unless handed on.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

namespace dkmgt {

struct JsonDeleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Adds a string member; false (and nothing added) when the string or the
// member cannot be created.
inline bool add_string_member(cJSON *object, const char *key, const char *text) {
    JsonPtr item(cJSON_CreateString(text));
    if (!item || !cJSON_AddItemToObject(object, key, item.get())) return false;
    item.release();  // now owned by object
    return true;
}

}  // namespace dkmgt
