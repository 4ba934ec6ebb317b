/*
 * Prints a cJSON tree to standard output, giving a root object its schema number first.
 */
#include "json.h"

#include <cstdio>
#include <cstdlib>

namespace tool {

// The version of every --json document's keys (docs/cli.md).
constexpr int kSchema = 1;

void Json::print() {
    if (cJSON_IsObject(j_) && !cJSON_HasObjectItem(j_, "schema")) {
        // cJSON appends new members, so the number is added, detached and inserted again at index
        // 0.
        cJSON_AddNumberToObject(j_, "schema", kSchema);
        cJSON_InsertItemInArray(j_, 0, cJSON_DetachItemFromObjectCaseSensitive(j_, "schema"));
    }
    char *text = cJSON_Print(j_);
    if (text == nullptr) fail("cannot print the JSON document");
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::free(text);
}

}  // namespace tool
