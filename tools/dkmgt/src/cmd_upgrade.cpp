// dkmgt upgrade: the library's upgrade transaction on one locked flash. A
// committed journal makes every interruption finishable by the same command.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "image.h"
#include "json.h"
#include "keys.h"
#include "outcome.h"
#include "output.h"
#include "strong.h"
#include "trace.h"

namespace tool {

namespace {

// How the warnings name each check, in the order of the check rows.
const char *const kCheckLabels[DKMGT_CHECK_COUNT] = {
    "signature", "HwID", "vendor", "zone", "FwID", "FL/BL", "strong signature"};

// What a skip of the given checks leaves out, as the warning says it.
std::string skipped_what(uint32_t checks) {
    std::string list;
    int count = 0;
    for (int i = 0; i < DKMGT_CHECK_COUNT; ++i) {
        if (!(checks & (1u << i))) continue;
        list += (count++ ? ", " : "") + std::string(kCheckLabels[i]);
    }
    if (count == 1) return "the " + list + " check will not run";
    return "no legacy acceptance check will run (" + list +
           "); a --strong-key still requires its signature";
}

// The options of the skips given, in the library's order of the skip names;
// a check left out is never silent.
check_options options_of(const std::vector<std::string> &skips) {
    check_options opts{};
    for (uint32_t i = 0; const char *name = dkmgt_skip_name(i); ++i) {
        if (std::find(skips.begin(), skips.end(), name) == skips.end()) continue;
        const uint32_t checks = dkmgt_skip_checks(name, &opts);
        std::fprintf(stderr, "dkmgt: warning: --skip %s: %s\n", name, skipped_what(checks).c_str());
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

// The deciding line of a run that did not upgrade: the verdict's when the
// image was refused, else the failure's message.
void describe_failure(const dkmgt_upgrade_result &res, Outcome *o) {
    const dkmgt_verdict &v = res.status.verdict;
    o->code = dkmgt_reason_name(res.reason);
    const bool judged = v.reason != DKMGT_OK && !v.accepted;
    o->reason = judged ? verdict_text(v.reason, v.message) : res.message;
    if (o->reason.empty()) o->reason = o->code;
}

// The checks' rows: the verdict's once anything was judged (a resume judges
// again), else none ran and the skipped ones say so.
std::vector<CheckStatus> rows_after(const dkmgt_verdict &v, const check_options &opts) {
    for (const dkmgt_check_row &row : v.checks)
        if (row.status != DKMGT_CHECK_NOT_RUN) return rows_of(v);
    return rows_not_run(opts);
}

// Refused before the library could run: nothing was written, unless the
// flash already holds an upgrade under way.
int refused_early(const Flash *flash, const CheckArgs &a, const check_options &opts, Outcome o,
                  uint32_t offset) {
    o.checks = rows_not_run(opts);
    o.seconds = 0;
    FlashState before;
    if (flash != nullptr) before = flash->query();
    const bool under_way = before.under_way() || (before.res && before.res->marked);
    if (under_way) {
        o.result = "failed";
        o.warnings.push_back(before.under_way() ? flash->interrupted_line(*before.res)
                                                : "the flash is being rewritten by an upgrade");
    } else {
        o.reason += "; nothing was written";
    }
    print_outcome(o, a, offset, "onto");
    return under_way ? kExitInterrupted : kExitFailed;
}

// The flash opened for writing; an Error when it cannot be. A raw flash
// device is refused before it is opened.
std::unique_ptr<Flash> open_for_upgrade(const CheckArgs &a) {
    if (dkmgt_flash_check_device(a.target.flash.c_str()) != 0)
        fail_as(dkmgt_reason_name(dkmgt_last_reason()), dkmgt_last_message());
    return std::make_unique<Flash>(a.target.flash, true, a.target.wait, a.target.journal,
                                   a.target.offset);
}

int upgrade_on(Flash &flash, const CheckArgs &a, const check_options &opts) {
    uint32_t offset = 0;
    require_readable(a.image, true);
    if (auto problem = locate_qv_head(flash.fd(), a.target.flash, a.target.offset, &offset))
        return refused_early(&flash, a, opts, {"refused", problem->code, problem->message, {}, {}},
                             offset);
    install_vendor_keys(a.vendor_keys);
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    req.params = params_for(a, flash, offset, true);  // a resume opens the image again
    req.params.options = opts;
    req.journal_volatile = a.journal_volatile ? 1 : 0;
    Progress progress;
    if (a.progress) req.params.progress = on_progress, req.params.progress_ctx = &progress;
    auto res = std::make_unique<dkmgt_upgrade_result>();
    dkmgt_upgrade_result_init(res.get());
    const auto start = std::chrono::steady_clock::now();
    if (dkmgt_upgrade_execute(&req, res.get()) == 0) res->flash_state = DKMGT_FLASH_UPGRADED;
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a.progress && progress.bar && progress.phase >= 0) std::fputc('\n', stderr);
    const dkmgt_upgrade_status &st = res->status;
    o.resumed = st.resumed;
    o.checks = rows_after(st.verdict, opts);
    int exit_code = kExitOk;
    // The flash's state decides, not the call's result: once the journal is
    // committed no failure leaves the flash as it was.
    switch (res->flash_state) {
        case DKMGT_FLASH_UPGRADED:
            o.result = o.code = "upgraded";
            o.reason = now_holds(flash, a, offset, &o);
            if (st.resumed)
                o.warnings.push_back(std::string("finished the interrupted upgrade of ") +
                                     st.identity);
            if (res->warning[0] != '\0') o.warnings.push_back(res->warning);
            break;
        case DKMGT_FLASH_INTERRUPTED: {
            describe_failure(*res, &o);
            o.result = "failed";
            FlashState now = flash.query();
            if (!st.damaged && !(now.under_way() && now.damaged()))
                o.reason += "; the flash may be partly rewritten";
            o.warnings.push_back(now.under_way()
                                     ? flash.interrupted_line(*now.res)
                                     : "the flash holds an upgrade under way; rerun the same "
                                       "upgrade to finish it");
            exit_code = kExitInterrupted;
            break;
        }
        default:
            describe_failure(*res, &o);
            o.result = "refused";
            o.reason += "; nothing was written";
            exit_code = kExitFailed;
            break;
    }
    print_outcome(o, a, offset, "onto");
    if (!a.json) std::printf("  time %.3f s\n", o.seconds);
    return exit_code;
}

// What resume says when it does not run the upgrade.
int resume_answer(const CheckArgs &a, const std::string &code, const std::string &text, int exit) {
    if (a.json) {
        Json j = Json::object();
        j.set("flash", a.target.flash).set("result", code).set("reason", text);
        j.print();
    } else {
        std::printf("%s: %s\n", a.target.flash.c_str(), text.c_str());
    }
    return exit;
}

}  // namespace

int run_upgrade(const CheckArgs &a) {
    parse_vendor_keys(a.vendor_keys);  // wrong usage before anything is said or read
    install_strong_keys(a.strong);
    const check_options opts = options_of(a.skips);
    // The resume after a power loss opens the image again by its path.
    if (is_stdio(a.image))
        return refused_early(nullptr, a, opts,
                             {"refused",
                              "image-not-a-file",
                              "standard input cannot be opened again to finish an interrupted "
                              "upgrade; give the image file's path",
                              {},
                              {}},
                             0);
    std::unique_ptr<Flash> flash;
    try {
        flash = open_for_upgrade(a);
    } catch (const Error &e) {
        // Not opened or not locked: the outcome says why.
        return refused_early(nullptr, a, opts, {"refused", e.code(), e.what(), {}, {}}, 0);
    }
    return upgrade_on(*flash, a, opts);
}

int run_resume(const CheckArgs &given) {
    parse_vendor_keys(given.vendor_keys);
    install_strong_keys(given.strong);
    const check_options opts = options_of(given.skips);
    std::unique_ptr<Flash> flash;
    try {
        flash = open_for_upgrade(given);
    } catch (const Error &e) {
        return resume_answer(given, e.code(), e.what(), kExitFailed);
    }
    FlashState now = flash->query();
    if (now.r < 0)
        return resume_answer(given, dkmgt_reason_name(dkmgt_last_reason()),
                             "cannot tell whether an upgrade is under way (" +
                                 std::string(dkmgt_reason_name(dkmgt_last_reason())) + ")",
                             kExitFailed);
    const bool marked = now.res->marked != 0;
    if (!now.under_way() && !marked)
        return resume_answer(given, "nothing-to-resume", "nothing to resume", kExitOk);
    if (!now.under_way() || now.damaged() || now.missing())
        return resume_answer(given, interrupted_code(*now.res), flash->interrupted_line(*now.res),
                             kExitInterrupted);
    CheckArgs a = given;
    a.image = now.res->status.image_path;
    struct stat st;
    if (a.image.empty() || ::stat(a.image.c_str(), &st) != 0)
        return resume_answer(a, "image-missing",
                             "the image '" + a.image + "' of the interrupted upgrade of " +
                                 now.res->status.identity +
                                 " is missing; put it back at that path and run dkmgt resume "
                                 "again",
                             kExitInterrupted);
    return upgrade_on(*flash, a, opts);
}

}  // namespace tool
