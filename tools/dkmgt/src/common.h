// Shared helpers of the dkmgt tool: errors, numbers, hex text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tool {

// A HwID, a FwID or an MD5 digest.
using Id = std::array<uint8_t, 16>;

// 3: the flash holds an interrupted upgrade; it wins over every other status.
enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitInterrupted = 3 };

// A failure the user sees as one line on standard error; code is its name in
// a --json error document (a library reason name, or one of the tool's own).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string &message, int exit_code = kExitFailed, std::string code = "")
        : std::runtime_error(message), exit_code_(exit_code), code_(std::move(code)) {}
    int exit_code() const { return exit_code_; }
    // The code as given, else "usage", "interrupted-upgrade" or "failed" by the status.
    std::string code() const;

private:
    int exit_code_;
    std::string code_;
};

[[noreturn]] inline void fail(const std::string &message) {
    throw Error(message, kExitFailed);
}
[[noreturn]] inline void fail_as(const std::string &code, const std::string &message) {
    throw Error(message, kExitFailed, code);
}
[[noreturn]] inline void usage(const std::string &message) {
    throw Error(message, kExitUsage);
}

// The one rule for the final status: 3 wins, then 2, then 1.
inline int worst_exit(int a, int b) {
    auto rank = [](int s) { return s == kExitInterrupted ? 3 : s == kExitUsage ? 2 : s ? 1 : 0; };
    return rank(a) >= rank(b) ? a : b;
}

// A number as the model writes it (the library's rule: decimal, 0x hex, or
// either followed by K or M) for an option that must fit 32 bits; a bad one is
// a usage error.
uint32_t parse_u32_option(std::string_view text, const char *option);

// Upper-case hex of n bytes.
std::string hex(const uint8_t *bytes, size_t n);
inline std::string hex(const Id &id) {
    return hex(id.data(), id.size());
}
// "0x%08x".
std::string hex32(uint32_t value);
// "16 MiB", "64 KiB", "1536 B": exact where it is a whole unit.
std::string human_size(uint64_t bytes);
// text in double quotes.
std::string quoted(std::string_view text);
// Trims blanks and line ends at both ends.
std::string trim(std::string_view text);
// Text of a fixed-width NUL-padded field; bytes outside printable ASCII are
// shown as \xNN, so that names from a damaged head print (and make JSON) cleanly.
std::string field_text(const uint8_t *field, size_t width);

}  // namespace tool
