// What the library's acceptance checks said, read back from their trace
// lines: the deciding reason, a stable code for it, and which checks ran.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "files.h"
#include "image.h"
#include "trace.h"

namespace tool {

struct CheckStatus {
    std::string name;     // signature, hwid, vendor, zone, fwid, fl-bl
    std::string status;   // passed, failed, skipped, not run
    std::string message;  // the library's line that decided it, if any
};

// The six checks, in the order the library runs them, judged from the trace
// lines from `from` on.
std::vector<CheckStatus> derive_checks(const TraceLog &log, size_t from,
                                       const check_options &skipped);

// A stable code for a deciding message of the checks or the update.
// Codes of the update's refusals are those of dkmgt plan.
std::string reason_code(const std::string &message, const std::vector<CheckStatus> &checks);

// The inputs of check, plan and upgrade, read and looked over before the
// library gets them.
struct Inputs {
    Bytes flash;
    uint32_t offset = 0;
    std::optional<QvHeads> heads;
    Bytes up;
    std::optional<UpgradeImage> image;
};

// Reads both files (a file that cannot be read is an Error) and returns the
// first reason why the images cannot go to the library, if any.
std::optional<Problem> load_inputs(const std::string &flash_path, std::optional<uint32_t> offset,
                                   const std::string &up_path, Inputs *in);

// True when the update refused before writing: the code is one of its plan refusals.
bool is_plan_refusal(const std::string &code);

// The vendor IDs and files of --vendor-key ID=FILE options (a malformed one
// is a usage error).
std::vector<std::pair<uint16_t, std::string>> parse_vendor_keys(
    const std::vector<std::string> &options);
// Installs --vendor-key ID=FILE texts.
void install_vendor_keys(const std::vector<std::string> &options);

}  // namespace tool
