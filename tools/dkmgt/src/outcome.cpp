#include "outcome.h"

#include <algorithm>
#include <cstdio>

#include "json.h"

namespace tool {

namespace {

// A status word as a code: "not run" is "not-run".
std::string status_code(std::string status) {
    std::replace(status.begin(), status.end(), ' ', '-');
    return status;
}

void print_json(const Outcome &o, const CheckArgs &a, uint32_t offset) {
    Json j = Json::object();
    j.set("result", o.result).set("code", o.code).set("reason", o.reason);
    j.set("flash", a.target.flash).set_with_hex("offset", offset).set("upgrade", a.image);
    Json checks = Json::array();
    for (const CheckStatus &c : o.checks) {
        Json e = Json::object();
        e.set("check", c.name).set("status", status_code(c.status)).set("message", c.message);
        checks.push(std::move(e));
    }
    j.set("checks", std::move(checks));
    Json warnings = Json::array();
    for (const std::string &w : o.warnings) warnings.push(w);
    j.set("warnings", std::move(warnings));
    if (o.seconds >= 0) {
        j.set("seconds", std::move(Json::number(o.seconds)));
        j.set("resumed", o.resumed);
    }
    j.print();
}

}  // namespace

void print_outcome(const Outcome &o, const CheckArgs &a, uint32_t offset, const char *verb) {
    if (a.json) {
        print_json(o, a, offset);
        return;
    }
    for (const std::string &w : o.warnings) std::fprintf(stderr, "dkmgt: warning: %s\n", w.c_str());
    std::printf("%s %s %s (qv head at %s)\n", a.image.c_str(), verb, a.target.flash.c_str(),
                hex32(offset).c_str());
    int width = 10;  // "strong-signature", when it shows, widens the column
    // The widest name must be known before the first row is printed, hence a pass of its own:
    // "strong-signature" has 16 characters, so width goes from 10 to 16.
    for (const CheckStatus &c : o.checks) width = std::max(width, int(c.name.size()));
    for (const CheckStatus &c : o.checks)
        std::printf("  %-*s %-8s %s\n", width, c.name.c_str(), c.status.c_str(), c.message.c_str());
    std::printf("%s: %s\n", o.result.c_str(), o.reason.c_str());
}

}  // namespace tool
