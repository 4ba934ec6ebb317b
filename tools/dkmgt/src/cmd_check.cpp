// dkmgt check: the library's verdict of an upgrade image against a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "files.h"
#include "image.h"
#include "keys.h"
#include "outcome.h"
#include "output.h"
#include "strong.h"

namespace tool {

namespace {

// A status other than the three named ones reads as "not run".
const char *status_name(int32_t status) {
    switch (status) {
        case DKMGT_CHECK_PASSED:
            return "passed";
        case DKMGT_CHECK_FAILED:
            return "failed";
        case DKMGT_CHECK_SKIPPED:
            return "skipped";
        default:
            return "not run";
    }
}

}  // namespace

std::vector<CheckStatus> rows_of(const dkmgt_verdict &v) {
    std::vector<CheckStatus> rows;
    // The strong signature runs first, and shows only while the device requires it:
    // without strong keys the output stays as it was.
    constexpr int strong = DKMGT_CHECK_STRONG_SIGNATURE;
    if (strong_policy_on())
        rows.push_back({dkmgt_check_name(strong), status_name(v.checks[strong].status),
                        v.checks[strong].message});
    for (int i = 0; i < DKMGT_CHECK_COUNT; ++i)
        if (i != strong)
            rows.push_back(
                {dkmgt_check_name(i), status_name(v.checks[i].status), v.checks[i].message});
    return rows;
}

std::vector<CheckStatus> rows_not_run(const check_options &skipped) {
    dkmgt_verdict none{};
    const uint32_t skip = dkmgt_checks_skipped(&skipped);
    for (int i = 0; i < DKMGT_CHECK_COUNT; ++i)
        if (skip & (1u << i)) none.checks[i].status = DKMGT_CHECK_SKIPPED;
    return rows_of(none);
}

void require_readable(const std::string &arg, bool reopened) {
    // An image opened again by its path is never a copy: the library refuses a FIFO.
    const std::string &path = reopened ? arg : image_path(arg);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fail_as("unreadable-file", arg + ": " + std::strerror(errno));
    close(open_input(path, Reading::whole, O_RDONLY, &st));
}

dkmgt_upgrade_params params_for(const CheckArgs &a, const Flash &flash, uint32_t offset,
                                bool by_path) {
    dkmgt_upgrade_params p;
    dkmgt_upgrade_params_init(&p);
    p.flash_path = a.target.flash.c_str();
    p.flash_fd = flash.fd();
    p.up_path = by_path ? a.image.c_str() : image_path(a.image).c_str();
    p.journal_path = flash.journal();
    p.offset = offset;
    set_sig_path(a.strong, a.image, &p);
    return p;
}

int run_check(const CheckArgs &a) {
    parse_vendor_keys(a.vendor_keys);  // wrong usage before any file is read
    install_strong_keys(a.strong);
    Flash flash(a.target.flash, false, a.target.wait, a.target.journal, a.target.offset);
    flash.refuse_if_interrupted();
    require_readable(a.image);
    Outcome o;
    uint32_t offset = 0;
    if (auto problem = locate_qv_head(flash.fd(), a.target.flash, a.target.offset, &offset)) {
        o = {"refused", problem->code, problem->message, rows_not_run({}), {}};
        print_outcome(o, a, offset, "on");
        return kExitFailed;
    }
    install_vendor_keys(a.vendor_keys);
    dkmgt_upgrade_params p = params_for(a, flash, offset);
    dkmgt_verdict v;
    int32_t r = dkmgt_upgrade_verdict(&p, &v);
    o.checks = rows_of(v);
    o.result = r == 1 ? "accepted" : "refused";
    o.code = r == 1 ? "accepted" : dkmgt_reason_name(v.reason);
    o.reason = verdict_text(v.reason, v.message);
    print_outcome(o, a, offset, "on");
    return r == 1 ? kExitOk : kExitFailed;
}

}  // namespace tool
