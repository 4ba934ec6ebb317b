// dkmgt upgrade: the library's upgrade transaction on one locked flash. A
// committed journal makes every interruption finishable by the same command.
#include <unistd.h>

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

check_options options_of(const std::vector<std::string> &skips) {
    check_options opts{};
    for (const std::string &s : skips) {
        if (s == "all") opts.skip_all = 1;
        if (s == "rsa") opts.skip_rsa = 1;
        if (s == "hwid") opts.skip_hwid = 1;
        if (s == "fwid") opts.skip_fwid = 1;
        if (s == "fl-bl") opts.skip_fl_bl = 1;
    }
    return opts;
}

// A check left out is never silent.
void warn_skips(const check_options &opts) {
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
    warn_skips(opts);
    Flash flash(a.target.flash, true, a.target.wait, a.target.journal);
    const bool was_interrupted = flash.interrupted().has_value();
    require_readable(a.image);
    Outcome o;
    uint32_t offset = 0;
    if (auto problem = locate_qv_head(flash.fd(), a.target.flash, a.target.offset, &offset)) {
        o = {"refused", problem->code, problem->message, rows_not_run(opts), {}};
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
        if (still) o.warnings.push_back(interrupted_line(*still));
        exit_code = still ? kExitInterrupted : kExitFailed;
    }
    print_outcome(o, a, offset, "onto");
    if (!a.json) std::printf("  time %.3f s\n", o.seconds);
    return exit_code;
}

}  // namespace tool
