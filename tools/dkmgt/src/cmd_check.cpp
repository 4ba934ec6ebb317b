// dkmgt check and dkmgt upgrade: the library's acceptance checks and its
// upgrade entry, with the deciding reason read from their trace lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "checks.h"
#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "image.h"
#include "json.h"
#include "trace.h"

namespace tool {

namespace {

struct Outcome {
    std::string result;  // accepted, refused, upgraded, failed
    std::string code;
    std::string reason;
    std::vector<CheckStatus> checks;
    std::vector<std::string> warnings;
    double seconds = -1;  // upgrade: the call's wall time
};

std::vector<CheckStatus> none_run(const check_options &skipped) {
    TraceLog empty;
    return derive_checks(empty, 0, skipped);
}

// The device's identity comes from its flash image; when the library could
// not read all of it, the checks judge against what it holds from before.
void identity_warnings(size_t mark, Outcome *o) {
    const auto &lines = trace_log().lines();
    for (size_t i = mark; i < lines.size(); ++i) {
        const TraceLine &l = lines[i];
        if (!l.traced || (l.func != "localInfoInit" && l.func != "getHwID")) continue;
        const std::string &t = l.text;
        if (t.find("Failed") != std::string::npos || t.find("Invalid") != std::string::npos ||
            t.find("not inside") != std::string::npos) {
            o->warnings.push_back("the device's identity was not read in full (" + trim(t) +
                                  "): the checks compared against an incomplete identity");
            return;
        }
    }
}

void print_outcome(const Outcome &o, const CheckArgs &a, uint32_t offset, const char *verb) {
    if (a.json) {
        Json j = Json::object();
        j.set("result", o.result).set("code", o.code).set("reason", o.reason);
        j.set("flash", a.target.flash).set("offset", offset).set("upgrade", a.image);
        Json checks = Json::array();
        for (const CheckStatus &c : o.checks) {
            Json e = Json::object();
            e.set("check", c.name).set("status", c.status).set("message", c.message);
            checks.push(std::move(e));
        }
        j.set("checks", std::move(checks));
        Json warnings = Json::array();
        for (const std::string &w : o.warnings) warnings.push(w);
        j.set("warnings", std::move(warnings));
        if (o.seconds >= 0) j.set("seconds", std::move(Json::number(o.seconds)));
        j.print();
        return;
    }
    for (const std::string &w : o.warnings) std::fprintf(stderr, "dkmgt: warning: %s\n", w.c_str());
    std::printf("%s %s %s (qv head at %s)\n", a.image.c_str(), verb, a.target.flash.c_str(),
                hex32(offset).c_str());
    for (const CheckStatus &c : o.checks)
        std::printf("  %-10s %-8s %s\n", c.name.c_str(), c.status.c_str(), c.message.c_str());
    std::printf("%s: %s\n", o.result.c_str(), o.reason.c_str());
}

// The seconds of a "<what> time use:%f second" line, or a negative value.
double seconds_of(const std::string &what, size_t mark) {
    const auto &lines = trace_log().lines();
    for (size_t i = mark; i < lines.size(); ++i)
        if (lines[i].traced && lines[i].text.rfind(what + " time use:", 0) == 0)
            return std::atof(lines[i].text.c_str() + what.size() + 10);
    return -1;
}

}  // namespace

int run_check(const CheckArgs &a) {
    parse_vendor_keys(a.vendor_keys);  // wrong usage before any file is read
    Inputs in;
    check_options all{};
    Outcome o;
    if (auto problem = load_inputs(a.target.flash, a.target.offset, a.image, &in)) {
        o = {"refused", problem->code, problem->message, none_run(all), {}};
        print_outcome(o, a, in.offset, "on");
        return kExitFailed;
    }
    install_vendor_keys(a.vendor_keys);
    size_t mark = trace_log().size();
    int32_t r = library_call(
        [&] { return checkFirmware2(a.image.c_str(), a.target.flash.c_str(), in.offset); });
    o.checks = derive_checks(trace_log(), mark, all);
    o.reason = trace_log().last_message(mark);
    o.result = r == 1 ? "accepted" : "refused";
    o.code = r == 1 ? "accepted" : reason_code(o.reason, o.checks);
    if (r != 1 && o.code == "accepted") o.code = "other";
    identity_warnings(mark, &o);
    print_outcome(o, a, in.offset, "on");
    return r == 1 ? kExitOk : kExitFailed;
}

int run_upgrade(const CheckArgs &a) {
    parse_vendor_keys(a.vendor_keys);  // wrong usage before anything is said or read
    check_options opts{};
    for (const std::string &s : a.skips) {
        if (s == "all") opts.skip_all = 1;
        if (s == "rsa") opts.skip_rsa = 1;
        if (s == "hwid") opts.skip_hwid = 1;
        if (s == "fwid") opts.skip_fwid = 1;
        if (s == "fl-bl") opts.skip_fl_bl = 1;
    }
    // A check left out is never silent.
    if (opts.skip_all)
        std::fprintf(stderr,
                     "dkmgt: warning: --skip all: no acceptance check will run "
                     "(signature, HwID, vendor, zone, FwID, FL/BL)\n");
    if (opts.skip_rsa)
        std::fprintf(stderr, "dkmgt: warning: --skip rsa: the signature check will not run\n");
    if (opts.skip_hwid)
        std::fprintf(stderr, "dkmgt: warning: --skip hwid: the HwID check will not run\n");
    if (opts.skip_fwid)
        std::fprintf(stderr, "dkmgt: warning: --skip fwid: the FwID check will not run\n");
    if (opts.skip_fl_bl)
        std::fprintf(stderr, "dkmgt: warning: --skip fl-bl: the FL/BL check will not run\n");

    Inputs in;
    Outcome o;
    if (auto problem = load_inputs(a.target.flash, a.target.offset, a.image, &in)) {
        o = {"refused", problem->code, problem->message, none_run(opts), {}};
        print_outcome(o, a, in.offset, "onto");
        return kExitFailed;
    }
    install_vendor_keys(a.vendor_keys);
    size_t mark = trace_log().size();
    auto start = std::chrono::steady_clock::now();
    int32_t r = library_call([&] {
        return dkmgt_firmware_upgrade(in.offset, a.target.flash.c_str(), a.image.c_str(), opts);
    });
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.checks = derive_checks(trace_log(), mark, opts);
    identity_warnings(mark, &o);
    const auto &lines = trace_log().lines();
    auto find_line = [&](const char *prefix) -> size_t {
        for (size_t i = mark; i < lines.size(); ++i)
            if (lines[i].traced && lines[i].text.rfind(prefix, 0) == 0) return i;
        return lines.size();
    };
    auto last_before = [&](size_t end, bool skip_update_lines) -> std::string {
        for (size_t i = end; i > mark; --i) {
            const TraceLine &l = lines[i - 1];
            if (!l.traced) continue;
            if (skip_update_lines && (l.text.rfind("Faield to update", 0) == 0 ||
                                      l.text.rfind("total time use", 0) == 0))
                continue;
            return trim(l.text);
        }
        return "";
    };
    if (r == 0) {
        o.result = "upgraded";
        o.code = "upgraded";
        QvHeads now;
        bool read_back = false;
        try {
            Bytes flash = read_file(a.target.flash);
            now = read_flash_heads(flash, in.offset, a.target.flash);
            read_back = true;
        } catch (const Error &e) {
            o.warnings.push_back(std::string("cannot read the upgraded image back: ") + e.what());
        }
        o.reason = read_back
                       ? a.target.flash + " now holds " + now.sw_version + ", FwID " + hex(now.fwid)
                       : "the library reported success";
    } else {
        size_t refused_at = find_line("Firmware is not allowed to upgrade into this device.");
        size_t failed_at = find_line("Failed to upgrade firmware into this device.");
        if (failed_at < lines.size()) {
            size_t stage = find_line("Faield to update");
            o.reason = last_before(find_line("total time use"), true);
            o.code = reason_code(o.reason, o.checks);
            if (o.code == "other" && stage < lines.size())
                o.code = reason_code(trim(lines[stage].text), o.checks);
            // The update checks its whole plan before the first write.
            if (is_plan_refusal(o.code) ||
                o.reason.rfind("Update refused, flash file unchanged", 0) == 0) {
                o.result = "refused";
            } else {
                o.result = "failed";
                o.warnings.push_back(
                    "the flash image may be partly rewritten: nothing is rolled back");
            }
        } else {
            o.result = "refused";
            o.reason = refused_at < lines.size() ? last_before(refused_at, false)
                                                 : trace_log().last_message(mark);
            o.code = reason_code(o.reason, o.checks);
        }
    }
    o.seconds = elapsed;
    print_outcome(o, a, in.offset, "onto");
    if (!a.json) {
        double moves = seconds_of("move", mark), writes = seconds_of("update", mark);
        if (moves >= 0 && writes >= 0)
            std::printf("  time %.3f s (moves %.3f s, writes %.3f s)\n", elapsed, moves, writes);
        else
            std::printf("  time %.3f s\n", elapsed);
    }
    return r == 0 ? kExitOk : kExitFailed;
}

}  // namespace tool
