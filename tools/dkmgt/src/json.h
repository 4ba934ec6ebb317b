// Small owner of cJSON trees for the tool's --json outputs.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "common.h"

namespace CLI {
class App;
}

namespace tool {

// "--json" (an indented document) or "--json=compact" (one line): the flag of
// every command that prints a document.
void add_json_flag(CLI::App *cmd, bool *json);
// --json=compact anywhere on the command line before "--".
void set_json_compact(bool compact);

class Json {
public:
    static Json object() { return Json(cJSON_CreateObject()); }
    static Json array() { return Json(cJSON_CreateArray()); }
    static Json number(double v) { return Json(cJSON_CreateNumber(v)); }
    // The source is left null, which cJSON_Delete accepts.
    Json(Json &&o) noexcept : j_(o.j_) { o.j_ = nullptr; }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    ~Json() { cJSON_Delete(j_); }

    Json &set(const char *key, const std::string &v) {
        return put(key, cJSON_CreateString(v.c_str()));
    }
    Json &set(const char *key, const char *v) { return put(key, cJSON_CreateString(v)); }
    Json &set(const char *key, uint64_t v) { return put(key, cJSON_CreateNumber(double(v))); }
    Json &set(const char *key, uint32_t v) { return set(key, uint64_t(v)); }
    Json &set(const char *key, uint16_t v) { return set(key, uint64_t(v)); }
    Json &set(const char *key, int v) { return put(key, cJSON_CreateNumber(double(v))); }
    Json &set(const char *key, bool v) { return put(key, cJSON_CreateBool(v)); }
    Json &set_null(const char *key) { return put(key, cJSON_CreateNull()); }
    Json &set(const char *key, Json &&v) { return put(key, v.release()); }
    // A place, size or flag word: the number, and beside it KEY_hex, "0x%08x" for people.
    Json &set_with_hex(const char *key, uint64_t v);
    // One that may be absent: null in both keys.
    Json &set_null_with_hex(const char *key);
    Json &set_id(const char *key, const Id &v) { return set(key, hex(v)); }
    Json &push(Json &&v) {
        cJSON_AddItemToArray(j_, v.release());
        return *this;
    }
    Json &push(const std::string &v) {
        cJSON_AddItemToArray(j_, cJSON_CreateString(v.c_str()));
        return *this;
    }
    // Prints the tree on standard output as a document: "schema" first.
    void print();

private:
    explicit Json(cJSON *j) : j_(j) {}
    cJSON *release() {
        cJSON *j = j_;
        j_ = nullptr;
        return j;
    }
    // This appends without looking for the key, so setting one key twice leaves two members.
    Json &put(const char *key, cJSON *v) {
        cJSON_AddItemToObject(j_, key, v);
        return *this;
    }
    cJSON *j_;
};

}  // namespace tool
