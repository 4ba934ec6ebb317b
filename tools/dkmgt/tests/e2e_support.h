// What the tool's end-to-end suites share: files read and written whole, the
// tool run as a child process in a folder, and a few JSON readers.
#pragma once

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline Bytes read_bytes(const fs::path &p) {
    std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

inline void write_bytes(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

inline void write_text(const fs::path &p, const std::string &s) {
    write_bytes(p, Bytes(s.begin(), s.end()));
}

// Runs the tool in folder dir with its output sent to files (no pipe limits).
inline Result run_tool(const fs::path &dir, const std::vector<std::string> &args) {
    std::vector<std::string> argv_s = {DKMGT_TOOL_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = dir / ".stdout", err = dir / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string cwd = fs::current_path();
    fs::current_path(dir);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonDoc = std::unique_ptr<cJSON, JsonFree>;

inline JsonDoc parse(const std::string &text) {
    return JsonDoc(cJSON_Parse(text.c_str()));
}

inline std::string str(const cJSON *obj, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

inline const cJSON *item(const cJSON *obj, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

}  // namespace e2e
