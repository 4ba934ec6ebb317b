// Usage of the command line: command words that name no command, the help
// command, and the --skip names.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace tool {

// Refuses (usage, exit 2) a command word that names no command, naming the
// nearest, and a command group given without one of its commands.
void check_command_words(const CLI::App &app, int argc, char **argv);
// dkmgt help [COMMAND...]: the help of the root or of that command.
int run_help(const CLI::App &app, const std::vector<std::string> &words);
// dkmgt without a word: the commands, as the help lists them, and exit 2.
int run_alone(const CLI::App &app);
// Whether the command line asks for --json or --json=compact (before any "--").
bool wants_json(int argc, char **argv);
// Empty when name is one of the check table's names --skip takes, else why not.
std::string skip_name_error(std::string &name);

}  // namespace tool
