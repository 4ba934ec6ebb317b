// SHA-256 of the build's outputs: the tool has it in every build, signing or
// not, so the manifest and `build --json` carry the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(const void *data, size_t len);
// Lower-case hex, as sha256sum prints it.
std::string sha256_hex(const void *data, size_t len);

}  // namespace tool
