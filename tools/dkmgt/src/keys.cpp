/*
 * Turns --vendor-key options into keys of the library's vendor table and words the refusal of an
 * unsigned image. install_vendor_keys parses the whole list first, so a malformed option stops it
 * before the table is touched, then loads each file in the order given.
 */
#include "keys.h"

#include <map>

#include "common.h"
#include "crypto.h"
#include "dkmgt.h"
#include "files.h"

namespace tool {

std::vector<std::pair<uint16_t, std::string>> parse_vendor_keys(
    const std::vector<std::string> &options) {
    std::vector<std::pair<uint16_t, std::string>> keys;
    for (const std::string &given : options) {
        // Splits at the first '=', so a file name may hold more of them: "7=a=b.pem" is ID 7 and
        // file "a=b.pem". An empty ID or file is refused.
        size_t eq = given.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == given.size())
            usage("--vendor-key wants ID=FILE, not \"" + given + "\"");
        uint32_t id = parse_u32_option(given.substr(0, eq), "--vendor-key");
        if (id > 0xFFFF)
            usage("--vendor-key: vendor ID " + std::to_string(id) + " does not fit 16 bits");
        keys.push_back({uint16_t(id), given.substr(eq + 1)});
    }
    return keys;
}

void install_vendor_keys(const std::vector<std::string> &options) {
    std::map<uint32_t, int> installed;
    for (const auto &[id, file] : parse_vendor_keys(options)) {
        std::string text = vendor_key_text(file);
        // For 7=A, 7=B, 9=C the calls are set(7), add(7), set(9): only the first use of an ID
        // replaces what the table held for it.
        bool first = installed[id]++ == 0;
        int32_t r =
            first ? dkmgt_vendor_key_set(id, text.c_str()) : dkmgt_vendor_key_add(id, text.c_str());
        if (r != 0) {
            // The table's rule that refused it, as the library says it.
            const std::string code = dkmgt_reason_name(dkmgt_last_reason());
            fail_as(code, file + ": not a usable key text for vendor ID " + std::to_string(id) +
                              ": " + dkmgt_last_message() + " (" + code +
                              "; give a PEM public key, or the text of: dkmgt key export KEY.pem)");
        }
    }
}

std::string verdict_text(int32_t reason, const std::string &line) {
    // The library's line for an unsigned image is that of a failed check.
    if (reason == DKMGT_REASON_UNSIGNED)
        return "the image is unsigned (unsigned): its signature field is all zeros; sign it "
               "with dkmgt sign";
    return line;
}

}  // namespace tool
