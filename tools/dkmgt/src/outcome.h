// The result of check and upgrade: the checks' rows, the outcome and its code,
// as text or as one JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "dkmgt.h"
#include "image.h"

namespace tool {

struct CheckStatus {
    std::string name;     // signature, hwid, vendor, zone, fwid, fl-bl
    std::string status;   // passed, failed, skipped, not run
    std::string message;  // the library's line that decided it, if any
};

struct Outcome {
    std::string result;  // accepted, refused, upgraded, failed
    std::string code;    // the library's reason name (accepted, upgraded when it went ahead)
    std::string reason;
    std::vector<CheckStatus> checks;
    std::vector<std::string> warnings;
    double seconds = -1;  // upgrade: the call's wall time
    bool resumed = false;
};

// The rows of a verdict, in the library's order.
std::vector<CheckStatus> rows_of(const dkmgt_verdict &v);
// Rows of checks that never ran (those skipped say so).
std::vector<CheckStatus> rows_not_run(const check_options &skipped);

void print_outcome(const Outcome &o, const CheckArgs &a, uint32_t offset, const char *verb);

// An Error naming the file when it cannot be opened for reading; reopened: an
// image the upgrade's resume opens again by its path, never read into a copy.
void require_readable(const std::string &path, bool reopened = false);
// The parameter record of the verdict, plan and upgrade calls for this command.
// by_path: the image is given by its own path, never a copy (an upgrade's).
dkmgt_upgrade_params params_for(const CheckArgs &a, const Flash &flash, uint32_t offset,
                                bool by_path = false);

}  // namespace tool
