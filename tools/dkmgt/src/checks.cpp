/*
 * Turns the library's trace lines into one row per acceptance check, maps a deciding message to a
 * short fixed code, and prepares what the library needs: the two images, read and looked over, and
 * the vendor keys. The rows are built before the code lookup, because the lookup reads the first
 * row's message to tell two signature failures apart. Messages are recognised by literal text
 * alone, so the strings in the tables have to match the trace exactly, odd spellings included. A
 * string that no longer matches raises no error: its check stays "not run" or its code becomes
 * "other".
 */
#include "checks.h"

#include <map>

#include "common.h"

namespace tool {

namespace {

// With a start position of 0, rfind can match only at index 0, so the text is never scanned
// further for a later occurrence.
bool starts(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A rule's position in the table matters, since derive_checks pairs rule k with skip[k] and reads
// rows 4 and 5 by number. Either list may be empty: fwid has no pass text, because its success is
// worked out afterwards.
struct Rule {
    const char *name;
    std::vector<const char *> pass;
    std::vector<const char *> fail;
};

const std::vector<Rule> &rules() {
    // Texts that end in a space, such as "firmware vendorId is ", are the fixed start of a line
    // that goes on with more text. They do not collide with the pass text "firmware vendorId check
    // OK", so one line cannot both pass and fail a rule.
    static const std::vector<Rule> r = {
        {"signature",
         {"firmware RSA signiture check OK"},
         {"RSA Vendor ID check failed", "RSA sign check failed", "RSA Check failed"}},
        {"hwid",
         {"firmware support my HwID"},
         {"firmware not support my HwID", "Hw ID not support"}},
        {"vendor", {"firmware vendorId check OK"}, {"firmware vendorId is "}},
        {"zone", {"firmware zoneCode check OK"}, {"firmware zoneCode is "}},
        {"fwid", {}, {"Check FwID Failed"}},
        {"fl-bl",
         {"My FwID is in firmware's FL", "FwID of firmware is in my BL"},
         {"this firmware do not support forward or backward upgrade"}},
    };
    return r;
}

}  // namespace

std::vector<CheckStatus> derive_checks(const TraceLog &log, size_t from,
                                       const check_options &skipped) {
    // The entries follow the order of rules(). The vendor and zone checks have no option of their
    // own here, so only skip_all marks them as skipped.
    const bool skip[6] = {skipped.skip_all || skipped.skip_rsa,
                          skipped.skip_all || skipped.skip_hwid,
                          bool(skipped.skip_all),
                          bool(skipped.skip_all),
                          skipped.skip_all || skipped.skip_fwid,
                          skipped.skip_all || skipped.skip_fl_bl};
    std::vector<CheckStatus> out;
    // Once a check has failed, later rules are no longer searched and stay "not run", even if a
    // matching line exists. Skipped ones are still shown as skipped.
    bool stopped = false;
    const auto &lines = log.lines();
    for (size_t k = 0; k < rules().size(); ++k) {
        const Rule &rule = rules()[k];
        CheckStatus s{rule.name, "not run", ""};
        if (skip[k]) {
            s.status = "skipped";
        } else if (!stopped) {
            // The search stops at the first line that decides the rule, so later repeats cannot
            // change it. A `from` at or past the end of the log leaves the status at "not run".
            for (size_t i = from; i < lines.size() && s.status == "not run"; ++i) {
                // Lines that are not marked as traced never decide a check, whatever their text.
                if (!lines[i].traced) continue;
                for (const char *p : rule.fail)
                    if (starts(lines[i].text, p))
                        s.status = "failed", s.message = trim(lines[i].text);
                for (const char *p : rule.pass)
                    if (starts(lines[i].text, p))
                        s.status = "passed", s.message = trim(lines[i].text);
            }
        }
        if (s.status == "failed") stopped = true;
        out.push_back(s);
    }
    // The FwID comparison says nothing when it passes: it passed when the
    // checks went on past it.
    bool finished = log.has("firmware check finished, ok to upgrade", from);
    // Each rule pushed exactly one row, so rows 4 (fwid) and 5 (fl-bl) exist. The reference
    // changes the row inside out.
    CheckStatus &fwid = out[4];
    bool earlier_failed = false;
    // A failure in rows 0 to 3 means the checks ended before the FwID comparison, which then has
    // to stay "not run".
    for (size_t k = 0; k < 4; ++k) earlier_failed = earlier_failed || out[k].status == "failed";
    // For example, when the log holds "My FwID is in firmware's FL", row 5 is "passed" and so fwid
    // becomes "passed" too. A failed fl-bl row proves the same, because that check comes after the
    // FwID comparison. The message of an inferred pass stays empty.
    if (fwid.status == "not run" && !skip[4] && !earlier_failed &&
        (finished || out[5].status == "passed" || out[5].status == "failed" ||
         log.has("My FwID is not in firmware's FL", from)))
        fwid.status = "passed";
    return out;
}

// The update's refusals are searched for anywhere in the message and are tried first; the other
// texts must start the message. In both tables the first match wins, and a message that matches
// nothing gives "other".
std::string reason_code(const std::string &message, const std::vector<CheckStatus> &checks) {
    static const std::vector<std::pair<const char *, const char *>> codes = {
        {"firmware check finished, ok to upgrade", "accepted"},
        {"RSA Vendor ID check failed", "no-vendor-key"},
        {"RSA sign check failed", "bad-signature"},
        {"RSA Check failed", "bad-signature"},
        {"Hw ID not support", "hwid-not-listed"},
        {"firmware not support my HwID", "hwid-not-listed"},
        {"firmware vendorId is ", "vendor-mismatch"},
        {"firmware zoneCode is ", "zone-mismatch"},
        {"Check FwID Failed", "same-fwid"},
        {"this firmware do not support forward or backward upgrade", "no-upgrade-path"},
        {"can't find UPGRADE HEAD", "no-upgrade-head"},
        {"can't find CUSTOM UPGRADE HEAD", "no-custom-upgrade-head"},
        {"Invalid up.bin bcos len", "upgrade-too-short"},
        {"Can not find qv head in firmware", "no-qv-head-in-firmware"},
        {"can't find QV HEAD in firmware", "no-qv-head-in-firmware"},
        {"can't find CUSTOM QV HEAD in firmware", "no-custom-qv-head-in-firmware"},
        {"can't find QV HEAD in flash", "no-qv-head-in-flash"},
        {"can't find CUSTOM QV HEAD in flash", "no-custom-qv-head-in-flash"},
        {"Failed to read the local identity", "no-local-identity"},
        {"Failed to get file size", "unreadable-file"},
        {"Failed to read file", "unreadable-file"},
        {"Failed to alloc", "no-memory"},
        {"Faield to update ptn-table", "move-failed"},
        {"Faield to update ptn-content", "write-failed"},
    };
    // The update's own refusals, made before it writes anything.
    static const std::vector<std::pair<const char *, const char *>> update_refusals = {
        {"is outside the flash file", "move-source-outside-flash"},
        {"does not fit its new place", "move-larger-than-partition"},
        {"not found at device's disk", "index-not-in-table"},
        {"is outside the upgrade image", "index-outside-image"},
        {"is larger than its partition", "index-larger-than-partition"},
        {"passes the end of the flash file", "destination-outside-flash"},
        {"in the new partition table", "destinations-overlap"},
        {"which stays in place", "overwrites-kept-partition"},
        {"is shorter than its", "new-heads-cut-short"},
        {"is beyond len", "total-size-beyond-file"},
        {"has an unterminated name", "unterminated-name"},
    };
    for (const auto &[part, code] : update_refusals)
        if (message.find(part) != std::string::npos) return code;
    for (const auto &[prefix, code] : codes) {
        if (!starts(message, prefix)) continue;
        // "RSA Check failed" follows the line that says why.
        if (std::string(code) == "bad-signature" && !checks.empty() &&
            starts(checks[0].message, "RSA Vendor ID check failed"))
            return "no-vendor-key";
        return code;
    }
    return "other";
}

// Holds every code of update_refusals in reason_code, plus "upgrade-too-short". A refusal added
// there must be added here as well, or it will not count as one made before writing.
bool is_plan_refusal(const std::string &code) {
    static const char *const codes[] = {
        "move-source-outside-flash", "move-larger-than-partition",  "index-not-in-table",
        "index-outside-image",       "index-larger-than-partition", "destination-outside-flash",
        "destinations-overlap",      "total-size-beyond-file",      "upgrade-too-short",
        "unterminated-name",         "overwrites-kept-partition",   "new-heads-cut-short"};
    for (const char *c : codes)
        if (code == c) return true;
    return false;
}

// Fills *in step by step, so after a returned Problem the parts decoded before it are still set
// and the later ones, such as image, are not.
std::optional<Problem> load_inputs(const std::string &flash_path, std::optional<uint32_t> offset,
                                   const std::string &up_path, Inputs *in) {
    // Both reads stand outside the try block, so an unreadable file leaves as an Error and is not
    // reported as a missing qv head.
    in->flash = read_file(flash_path);
    in->up = read_file(up_path);
    // The flash image's heads.
    try {
        uint64_t at = locate_qv_head(in->flash, offset, flash_path);
        in->offset = uint32_t(at);
        in->heads = decode_qv_heads(in->flash.data() + at, at);
    } catch (const Error &e) {
        return Problem{"no-qv-head-in-flash", e.what()};
    }
    // The decoder reports a missing magic through these flags, so they are tested before its list
    // of problems and get codes of their own.
    if (!in->heads->qv_magic)
        return Problem{"no-qv-head-in-flash",
                       flash_path + ": no qv head magic at offset " + hex32(in->offset)};
    // The custom head lies 512 bytes after the first one: for an offset of 0x10000 the message
    // names 0x10200.
    if (!in->heads->cq_magic)
        return Problem{
            "no-custom-qv-head-in-flash",
            flash_path + ": no custom qv head magic at offset " + hex32(in->offset + 512)};
    // Only the first problem is returned, with the decoder's own code passed on unchanged.
    if (!in->heads->problems.empty())
        return Problem{in->heads->problems[0].code,
                       flash_path + ": " + in->heads->problems[0].message};
    // The upgrade image.
    if (in->up.size() < kUpgradeHeadsSize)
        return Problem{"upgrade-too-short",
                       up_path + ": " + std::to_string(in->up.size()) +
                           " bytes, shorter than an upgrade image's 1024 bytes of heads"};
    // Reached only with at least kUpgradeHeadsSize bytes, so a short file gets its own code before
    // any decoding.
    in->image = decode_upgrade(in->up, up_path);
    if (!in->image->problems.empty())
        return Problem{in->image->problems[0].code,
                       up_path + ": " + in->image->problems[0].message};
    return std::nullopt;
}

std::vector<std::pair<uint16_t, std::string>> parse_vendor_keys(
    const std::vector<std::string> &options) {
    std::vector<std::pair<uint16_t, std::string>> keys;
    for (const std::string &given : options) {
        // The split is at the first '=', so a file name may contain further ones.
        size_t eq = given.find('=');
        // Refuses "7" (no '='), "=key.txt" (no ID) and "7=" (no file). The code below relies on
        // usage() not returning.
        if (eq == std::string::npos || eq == 0 || eq + 1 == given.size())
            usage("--vendor-key wants ID=FILE, not \"" + given + "\"");
        uint32_t id = parse_u32_option(given.substr(0, eq), "--vendor-key");
        // 65535 is the highest ID allowed; without this test the cast below would turn 65536 into
        // 0.
        if (id > 0xFFFF)
            usage("--vendor-key: vendor ID " + std::to_string(id) + " does not fit 16 bits");
        keys.push_back({uint16_t(id), given.substr(eq + 1)});
    }
    return keys;
}

// The whole list is parsed before the first file is read, so a malformed option stops the command
// before any key is installed.
void install_vendor_keys(const std::vector<std::string> &options) {
    std::map<uint32_t, int> installed;
    for (const auto &[id, file] : parse_vendor_keys(options)) {
        Bytes raw = read_file(file);
        std::string text = trim(std::string(raw.begin(), raw.end()));
        // The first key of an ID is set and further ones are added: for 5=a, 5=b, 6=c the calls
        // are set(5, a), add(5, b), set(6, c). The counts are local, so a second call of this
        // function begins with set again.
        bool first = installed[id]++ == 0;
        // The id = id capture makes a plain copy, since capturing a structured binding directly is
        // not allowed before C++20.
        int32_t r = library_call([&, id = id] {
            return first ? dkmgt_vendor_key_set(id, text.c_str())
                         : dkmgt_vendor_key_add(id, text.c_str());
        });
        if (r != 0)
            fail(file + ": not a usable key text for vendor ID " + std::to_string(id) +
                 " (make one with: dkmgt key export KEY.pem)");
    }
}

}  // namespace tool
