// dkmgt verify: an image as built, or whether an upgrade landed on a flash.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace tool {

struct VerifyArgs {
    std::string image;   // the image; with --flash, the upgrade image
    FlashTarget target;  // flash empty: the image form
    std::string offset;  // --offset as typed
    std::vector<std::string> device_data;
    StrongOptions strong;  // --strong-key: the upgrade image's .sig is judged too
    bool json = false;
};
int run_verify(const VerifyArgs &a);

// Adds "verify" to app, and what runs it to runs.
void add_verify_command(CLI::App &app,
                        std::vector<std::pair<CLI::App *, std::function<int()>>> *runs);

}  // namespace tool
