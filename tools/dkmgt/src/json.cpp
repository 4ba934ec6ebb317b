/*
 * Registers the --json flag and prints the cJSON trees that commands build. The flag's callback,
 * or set_json_compact, records the layout in g_compact, which Json::print reads, so the choice
 * holds for the whole process and must be made before printing.
 */
#include "json.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace tool {

namespace {

// The version of every --json document's keys (docs/cli.md).
constexpr int kSchema = 2;

bool g_compact = false;

}  // namespace

void add_json_flag(CLI::App *cmd, bool *json) {
    // CLI11 keeps a reference to the flag's text for the whole parse.
    static std::deque<std::string> values;
    // A deque keeps earlier elements in place when it grows, so the references held by flags
    // already registered stay valid; a vector could move them.
    values.emplace_back();
    cmd->add_flag("--json", values.back(), "print a JSON document (--json=compact: on one line)")
        ->check(CLI::Validator(
            [](std::string &v) {
                return v == "true" || v == "compact" ? std::string()
                                                     : "--json takes no value, or =compact";
            },
            ""))
        ->each([json](const std::string &v) {
            *json = true;
            g_compact = v == "compact";
        });
}

void set_json_compact(bool compact) {
    g_compact = compact;
}

Json &Json::set_with_hex(const char *key, uint64_t v) {
    char text[24];
    // Eight digits is a minimum: 4096 gives "0x00001000", and a larger value simply gets longer,
    // at most 19 bytes with the terminator.
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
    set(key, v);
    return set((std::string(key) + "_hex").c_str(), std::string(text));
}

Json &Json::set_null_with_hex(const char *key) {
    set_null(key);
    return set_null((std::string(key) + "_hex").c_str());
}

void Json::print() {
    if (cJSON_IsObject(j_) && !cJSON_HasObjectItem(j_, "schema")) {
        cJSON_AddNumberToObject(j_, "schema", kSchema);
        // The key is added last, then moved to the front; a tree whose root is an array gets no
        // schema.
        cJSON_InsertItemInArray(j_, 0, cJSON_DetachItemFromObjectCaseSensitive(j_, "schema"));
    }
    char *text = g_compact ? cJSON_PrintUnformatted(j_) : cJSON_Print(j_);
    if (text == nullptr) fail("cannot print the JSON document");
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::free(text);
}

}  // namespace tool
