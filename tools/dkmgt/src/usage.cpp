#include "usage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "dkmgt.h"
#include "json.h"

namespace tool {

namespace {

// Edit distance with insertions, deletions and substitutions at cost 1, keeping a single row of
// the table: "buld" to "build" is 1, while two swapped letters cost 2.
size_t distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, because it is the diagonal
            // neighbour of the next column.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::vector<std::string> command_names(const CLI::App &cmd) {
    std::vector<std::string> names;
    // The filter that accepts everything yields the defined subcommands; without a filter CLI11
    // would return those already parsed.
    for (const CLI::App *sub : cmd.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

// "dkmgt ptn" for the group ptn, "dkmgt" for the root.
std::string path_of(const std::vector<std::string> &words) {
    std::string path = "dkmgt";
    for (const std::string &w : words) path += " " + w;
    return path;
}

std::string listed(const std::vector<std::string> &names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : ", ") + names[i];
    return s;
}

[[noreturn]] void unknown(const CLI::App &cmd, const std::vector<std::string> &path,
                          const std::string &word) {
    std::vector<std::string> names = command_names(cmd);
    // Needs at least one name, which step ensures before calling. The strict comparison below
    // keeps the earliest name on a tie.
    std::string nearest = names.front();
    for (const std::string &n : names)
        if (distance(word, n) < distance(word, nearest)) nearest = n;
    std::string prefix;
    for (const std::string &w : path) prefix += w + " ";
    usage("unknown command '" + prefix +
          field_text(reinterpret_cast<const uint8_t *>(word.data()),
                     std::min<size_t>(word.size(), 64)) +
          "'; the nearest is '" + prefix + nearest + "' (" + path_of(path) +
          " has: " + listed(names) + "; see dkmgt help)");
}

[[noreturn]] void missing(const CLI::App &cmd, const std::vector<std::string> &path) {
    usage(path_of(path) + " needs a command: " + listed(command_names(cmd)) + " (see dkmgt help" +
          (path.empty() ? "" : " " + listed(path)) + ")");
}

// A command this build leaves out: the signing commands of a build without
// DKMGT_TOOL_SIGNING, said as such rather than as a mistyped name.
[[maybe_unused]] constexpr const char *kSigningCommands[] = {"sign", "key"};

void check_present(const std::vector<std::string> &path, const std::string &w) {
#if !DKMGT_TOOL_SIGNING
    if (!path.empty()) return;
    for (const char *name : kSigningCommands)
        if (w == name)
            usage("dkmgt " + w +
                  ": this build of dkmgt has no signing (sign, key generate and key export); use a "
                  "build with -DDKMGT_TOOL_SIGNING=ON on a build host");
#else
    (void)path;
    (void)w;
#endif
}

// The command w of cmd (reached by path), or an Error when it has none of that name.
const CLI::App *step(const CLI::App &cmd, std::vector<std::string> *path, const std::string &w) {
    check_present(*path, w);
    if (command_names(cmd).empty()) usage(path_of(*path) + " has no command " + tool::quoted(w));
    for (const CLI::App *sub : cmd.get_subcommands([](const CLI::App *) { return true; }))
        if (sub->get_name() == w) {
            path->push_back(w);
            return sub;
        }
    unknown(cmd, *path, w);
}

}  // namespace

void check_command_words(const CLI::App &app, int argc, char **argv) {
    const CLI::App *cmd = &app;
    std::vector<std::string> path;
    bool help = false;
    // The root and the groups take flags only, so every other word names a command.
    for (int i = 1; i < argc && !command_names(*cmd).empty(); ++i) {
        const std::string w = argv[i];
        // Words after "--" are not looked up, but a group still lacking its command is refused
        // below.
        if (w == "--") break;
        // Must come before the skip of dashed words, or help would never be noted and "dkmgt ptn
        // --help" would be refused as incomplete.
        if (w == "-h" || w == "--help" || w == "--version") help = true;
        if (!w.empty() && w[0] == '-') continue;
        cmd = step(*cmd, &path, w);
    }
    // A walk that ended on a command without subcommands passes here, its own arguments unchecked.
    if (!help && !command_names(*cmd).empty()) missing(*cmd, path);
}

int run_help(const CLI::App &app, const std::vector<std::string> &words) {
    const CLI::App *cmd = &app;
    std::vector<std::string> path;
    for (const std::string &w : words) cmd = step(*cmd, &path, w);
    // The formatter itself: the root's help() would show the help command's.
    std::fputs(
        cmd->get_formatter()->make_help(cmd, path_of(path), CLI::AppFormatMode::Normal).c_str(),
        stdout);
    return kExitOk;
}

int run_alone(const CLI::App &app) {
    // On standard error: it is a usage error, and a pipe wants no help text.
    std::fputs(app.get_formatter()->make_help(&app, "dkmgt", CLI::AppFormatMode::Normal).c_str(),
               stderr);
    return kExitUsage;
}

bool wants_json(int argc, char **argv) {
    bool json = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        // Any --json=VALUE: a wrong one is told as a document too.
        const bool compact = std::strcmp(argv[i], "--json=compact") == 0;
        if (std::strcmp(argv[i], "--json") == 0 || std::strncmp(argv[i], "--json=", 7) == 0) {
            json = true;
            set_json_compact(compact);
        }
    }
    return json;
}

std::string skip_name_error(std::string &name) {
    if (dkmgt_skip_checks(name.c_str(), nullptr) != 0) return "";
    if (name == "vendor" || name == "zone")
        return name +
               " cannot be skipped alone: the vendor and the zone are compared unless every "
               "check is skipped (--skip all)";
    return tool::quoted(name) + " is none of signature, hwid, fwid, fl-bl, all";
}

}  // namespace tool
