// dkmgt upgrade: the library's upgrade transaction on one locked flash. A
// committed journal makes every interruption finishable by the same command.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "image.h"
#include "keys.h"
#include "outcome.h"
#include "strong.h"
#include "trace.h"

namespace tool {

namespace {

// The names --skip takes, as the check table names them ("rsa" is the older
// name of "signature"), and what each leaves out.
struct SkipName {
    const char *name;
    uint8_t check_options::*flag;
    const char *what;
};
const SkipName kSkipNames[] = {
    {"all", &check_options::skip_all,
     "no legacy acceptance check will run (signature, HwID, vendor, zone, FwID, FL/BL); a "
     "--strong-key still requires its signature"},
    {"signature", &check_options::skip_rsa, "the signature check will not run"},
    {"rsa", &check_options::skip_rsa, "the signature check will not run"},
    {"hwid", &check_options::skip_hwid, "the HwID check will not run"},
    {"fwid", &check_options::skip_fwid, "the FwID check will not run"},
    {"fl-bl", &check_options::skip_fl_bl, "the FL/BL check will not run"},
};

// The options of the skips given; a check left out is never silent.
check_options options_of(const std::vector<std::string> &skips) {
    check_options opts{};
    for (const SkipName &n : kSkipNames) {
        if (std::find(skips.begin(), skips.end(), n.name) == skips.end()) continue;
        opts.*n.flag = 1;
        std::fprintf(stderr, "dkmgt: warning: --skip %s: %s\n", n.name, n.what);
    }
    return opts;
}

// --progress: a bar when standard error is a terminal, else a line a tenth.
struct Progress {
    bool bar = isatty(STDERR_FILENO) == 1;
    int32_t phase = -1;
    int last_tenth = -1;
};

void on_progress(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
    static const char *const names[] = {"check", "journal", "write", "verify"};
    auto *p = static_cast<Progress *>(ctx);
    const char *name = phase >= 0 && phase < 4 ? names[phase] : "step";
    const int pct = total > 0 ? int(done * 100 / total) : 100;
    if (phase != p->phase) {
        if (p->bar && p->phase >= 0) std::fputc('\n', stderr);
        p->phase = phase;
        p->last_tenth = -1;
    }
    if (p->bar) {
        char fill[41];
        for (int i = 0; i < 40; ++i) fill[i] = i < pct * 40 / 100 ? '#' : ' ';
        fill[40] = '\0';
        std::fprintf(stderr, "\r%-7s [%s] %3d%%", name, fill, pct);
    } else if (pct / 10 != p->last_tenth) {
        p->last_tenth = pct / 10;
        std::fprintf(stderr, "dkmgt: %s %d%% (%llu of %llu bytes)\n", name, pct,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    }
    std::fflush(stderr);
}

// What the flash holds now, from its heads.
std::string now_holds(const Flash &flash, const CheckArgs &a, uint32_t offset, Outcome *o) {
    try {
        QvHeads now = flash_heads(flash.fd(), a.target.flash, offset);
        return a.target.flash + " now holds " + now.sw_version + ", FwID " + hex(now.fwid);
    } catch (const Error &e) {
        o->warnings.push_back(std::string("cannot read the upgraded image back: ") + e.what());
        return "the library reported success";
    }
}

void describe_failure(const dkmgt_upgrade_status &st, int32_t reason, size_t mark, Outcome *o) {
    o->code = dkmgt_reason_name(reason);
    const bool judged = st.verdict.reason != DKMGT_OK && !st.verdict.accepted;
    o->reason = judged ? std::string(st.verdict.message) : trace_log().last_message(mark);
    if (o->reason.empty()) o->reason = o->code;
}

}  // namespace

int run_upgrade(const CheckArgs &a) {
    parse_vendor_keys(a.vendor_keys);  // wrong usage before anything is said or read
    install_strong_keys(a.strong);
    const check_options opts = options_of(a.skips);
    Outcome o;
    uint32_t offset = 0;
    std::unique_ptr<Flash> opened;
    try {
        opened = std::make_unique<Flash>(a.target.flash, true, a.target.wait, a.target.journal);
    } catch (const Error &e) {
        // Not opened or not locked: nothing was written, and the outcome says why.
        o = {"refused",
             e.code(),
             std::string(e.what()) + "; nothing was written",
             rows_not_run(opts),
             {}};
        o.seconds = 0;
        print_outcome(o, a, offset, "onto");
        return kExitFailed;
    }
    Flash &flash = *opened;
    const bool was_interrupted = flash.interrupted().has_value();
    require_readable(a.image);
    if (auto problem = locate_qv_head(flash.fd(), a.target.flash, a.target.offset, &offset)) {
        o = {"refused", problem->code, problem->message, rows_not_run(opts), {}};
        o.seconds = 0;
        print_outcome(o, a, offset, "onto");
        return kExitFailed;
    }
    install_vendor_keys(a.vendor_keys);
    dkmgt_upgrade_params p = params_for(a, flash, offset);
    p.options = opts;
    Progress progress;
    if (a.progress) p.progress = on_progress, p.progress_ctx = &progress;
    auto st = std::make_unique<dkmgt_upgrade_status>();
    const size_t mark = trace_log().size();
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = dkmgt_upgrade_run(&p, st.get());
    const int32_t reason = dkmgt_last_reason();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a.progress && progress.bar && progress.phase >= 0) std::fputc('\n', stderr);
    o.resumed = st->resumed;
    o.checks = st->resumed || was_interrupted ? rows_not_run({}) : rows_of(st->verdict);
    int exit_code = kExitOk;
    if (r == 0) {
        o.result = o.code = "upgraded";
        o.reason = now_holds(flash, a, offset, &o);
        if (st->resumed)
            o.warnings.push_back(std::string("finished the interrupted upgrade of ") +
                                 st->identity);
    } else {
        describe_failure(*st, reason, mark, &o);
        auto still = flash.interrupted();
        o.result = still ? "failed" : "refused";
        // Partly rewritten only once a journal was committed; a damaged one
        // stops everything before the flash is touched.
        if (!still)
            o.reason += "; nothing was written";
        else if (!still->damaged)
            o.reason += "; the flash may be partly rewritten";
        if (still) o.warnings.push_back(interrupted_line(*still));
        exit_code = still ? kExitInterrupted : kExitFailed;
    }
    print_outcome(o, a, offset, "onto");
    if (!a.json) std::printf("  time %.3f s\n", o.seconds);
    return exit_code;
}

}  // namespace tool
