/*
 * Turns numbers, bytes and names into text for messages and documents, and parses number options.
 * Bad options leave through usage(), which throws an Error with exit status 2; the formatting
 * helpers return new strings and share no state.
 */
#include "common.h"

#include <cctype>
#include <cstdio>

#include "dkmgt.h"

namespace tool {

std::string Error::code() const {
    if (!code_.empty()) return code_;
    if (exit_code_ == kExitUsage) return "usage";
    if (exit_code_ == kExitInterrupted) return "interrupted-upgrade";
    return "failed";
}

std::string quoted(std::string_view text) {
    std::string q(1, '"');
    q.append(text);
    q.push_back('"');
    return q;
}

// Parsed as 64 bits first, so that 0x100000000 is refused instead of being cut down to 0.
uint32_t parse_u32_option(std::string_view text, const char *option) {
    uint64_t v = 0;
    if (dkmgt_model_parse_size(std::string(text).c_str(), &v) != 0)
        usage(std::string(option) + ": " + dkmgt_last_message());
    if (v > 0xFFFFFFFFu) usage(std::string(option) + ": " + quoted(text) + " does not fit 32 bits");
    return uint32_t(v);
}

std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string human_size(uint64_t bytes) {
    char text[48];
    // A larger unit is used only when nothing is lost: 65536 gives "64 KiB", 1536 stays "1536 B",
    // and 0 falls through to "0 B".
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    } else if (bytes >= 1024 && bytes % 1024 == 0) {
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

// Stops at the first NUL or at width, so a field that fills its whole width needs no terminator.
std::string field_text(const uint8_t *field, size_t width) {
    std::string out;
    for (size_t n = 0; n < width && field[n] != 0; ++n) {
        if (field[n] >= 0x20 && field[n] < 0x7F) {
            out.push_back(char(field[n]));
        } else {
            // An escape takes four characters and a NUL, which fits in the eight bytes.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", field[n]);
            out += esc;
        }
    }
    return out;
}

}  // namespace tool
