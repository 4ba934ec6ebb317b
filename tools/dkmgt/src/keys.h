// --vendor-key ID=FILE options, and what a refused signature says.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// The vendor IDs and files of --vendor-key ID=FILE options (a malformed one
// is a usage error).
std::vector<std::pair<uint16_t, std::string>> parse_vendor_keys(
    const std::vector<std::string> &options);
// Installs --vendor-key ID=FILE texts: the first of an ID replaces its keys,
// the next ones are added beside it.
void install_vendor_keys(const std::vector<std::string> &options);

// The refusal line of a verdict: the library's line, or what it means where
// that line alone misleads (an unsigned image).
std::string verdict_text(int32_t reason, const std::string &line);

}  // namespace tool
