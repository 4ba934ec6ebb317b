// The 1.1 calls that judge or plan an upgrade of a flash: each first looks
// for an interrupted upgrade (the transaction's marker and journal), then asks
// the judge (verdict) or the planner. Here, in the update stage, so that the
// judge never calls into the transaction.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "judge/accept_internal.h"
#include "judge/verdict_internal.h"
#include "update/txn_internal.h"
#include "update/update_internal.h"

#define DKMGT_UNIT "update/calls.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace {

namespace L = dkmgt::layout;
namespace U = dkmgt::update;
namespace V = dkmgt::verdict;
using dkmgt::Opened;

// The source must have 12 readable bytes, because memcpy does not stop at a NUL. The 13th byte of
// out ends a name that fills its whole field.
void copy_name(char out[13], const char *in) {
    std::memcpy(out, in, 12);
    out[12] = '\0';
}

// The public plan of an accepted make_plan, in the new table's order.
void fill_plan(const V::PlanInputs &in, const U::Plan &plan, dkmgt_plan *out) {
    // step_num, dropped_num and each step's bytes are only counted up here, never reset, so out
    // must arrive zeroed, as dkmgt_upgrade_plan leaves it.
    for (uint32_t i = 0; i < plan.table_step_num; ++i) {
        const U::TableStep &s = plan.table_steps[i];
        dkmgt_plan_step &o = out->steps[out->step_num++];
        copy_name(o.name, s.name);
        // A negative old_pos marks a partition that has no entry in the old table.
        o.in_old = s.old_pos >= 0;
        o.from = s.old_base;
        o.to = s.new_base;
        o.old_size = s.old_size;
        o.new_size = s.new_size;
        // Asked before the table action: a partition whose content the image carries is reported
        // as written even when its place is also new or changed.
        const bool carried = dkmgt_ptn_check_in_firmware(&in.index, s.name) == 1;
        if (carried) {
            o.action = DKMGT_PLAN_WRITTEN;
            // Writes are matched to the step by name and summed. If none matches, bytes stays 0
            // although the action says written.
            for (uint32_t w = 0; w < plan.write_num; ++w)
                if (std::strcmp(plan.writes[w].name, s.name) == 0)
                    o.bytes += plan.writes[w].content_size;
        } else if (s.action == U::TableAction::new_ptn) {
            o.action = DKMGT_PLAN_NEW;
        } else if (s.action == U::TableAction::base_unchanged) {
            o.action = DKMGT_PLAN_STAYS;
        } else {
            o.action = DKMGT_PLAN_MOVES;
            // The whole old content is what travels, not new_size: table_schedule in exec.cpp
            // gives a move the same length. New and staying partitions keep bytes at 0.
            o.bytes = s.old_size;
        }
    }
    // A name of the old table that the new one cannot find is dropped. The second bound keeps the
    // walk inside the table's array whatever ptn_num says.
    for (uint32_t i = 0; i < in.old_table.ptn_num && i < L::kMaxPtns; ++i)
        if (dkmgt_ptn_get_ptn_index(&in.new_table, in.old_table.ptns[i].name) < 0)
            copy_name(out->dropped[out->dropped_num++], in.old_table.ptns[i].name);
    // The totals are the planner's own figures, not sums of the per-step bytes above.
    out->moved_bytes = plan.move_bytes;
    out->written_bytes = plan.write_bytes;
    out->factory_info_carried = dkmgt_ptn_check_in_firmware(&in.index, "qvHead") == 1;
}

}  // namespace

extern "C" {

// Returns 1 only when judge_files accepts the pair. On a refusal out carries the account, except
// for invalid arguments, where it is left untouched.
DKMGT_API int32_t dkmgt_upgrade_verdict(const dkmgt_upgrade_params *params, dkmgt_verdict *out) {
    DKMGT_API_CALL();
    // The flash may come as a descriptor or as a path, so a missing path matters only when
    // flash_fd is negative. The image has to come as a path.
    if (params == nullptr || out == nullptr || params->up_path == nullptr ||
        (params->flash_fd < 0 && params->flash_path == nullptr)) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return 0;
    }
    // A flash with an interrupted upgrade is neither image: nothing to judge.
    *out = dkmgt_verdict{0, DKMGT_OK, -1, -1, {}, ""};
    // This has to come before the files are judged. It writes its line straight into out->message,
    // so out is given its defaults first.
    if (dkmgt::txn::refuse_interrupted("dkmgt_upgrade_verdict", params->flash_path,
                                       params->flash_fd, params->journal_path, params->offset,
                                       out->message, sizeof out->message)) {
        out->reason = dkmgt::reason_get();
        return 0;
    }
    // A flash given by descriptor alone may have no path, so the judge gets an empty text here
    // instead of a null pointer.
    const char *flash_path = params->flash_path ? params->flash_path : "";
    Opened flash(params->flash_fd, params->flash_path);
    Opened up(-1, params->up_path);
    // Held in a local so that the pointer from c_str() stays valid for the whole of judge_files.
    const std::string sig = V::strong_sig_path(params->up_path, params->sig_path);
    return V::judge_files(flash.fd(), flash_path, params->offset, up.fd(), params->up_path,
                          sig.c_str(), params->options, out, nullptr)
               ? 1
               : 0;
}

// Works in three stages: refuse an interrupted flash, load both tables and the index, then let
// make_plan decide. Only an accepted plan reaches fill_plan, and nothing here carries out the
// plan.
DKMGT_API int32_t dkmgt_upgrade_plan(const dkmgt_upgrade_params *params, dkmgt_plan *out) {
    DKMGT_API_CALL();
    if (params == nullptr || out == nullptr || params->up_path == nullptr ||
        (params->flash_fd < 0 && params->flash_path == nullptr)) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return 0;
    }
    // Clearing comes before the first refusal, so an early return leaves ok at 0 with no steps,
    // and fill_plan can count up from zero.
    std::memset(out, 0, sizeof *out);
    if (dkmgt::txn::refuse_interrupted("dkmgt_upgrade_plan", params->flash_path, params->flash_fd,
                                       params->journal_path, params->offset, out->message,
                                       sizeof out->message)) {
        out->reason = dkmgt::reason_get();
        return 0;
    }
    Opened flash(params->flash_fd, params->flash_path);
    Opened up(-1, params->up_path);
    // The nothrow form turns a failed allocation into a null pointer that is reported below, and
    // no exception crosses the C interface from here. The unique_ptr frees the inputs on every
    // later return.
    std::unique_ptr<V::PlanInputs> in(new (std::nothrow) V::PlanInputs);
    if (!in) {
        DKMGT_FAIL(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_MEMORY, int(sizeof(V::PlanInputs)));
        return 0;
    }
    // The recorder of the deciding line.
    dkmgt_verdict lines{};
    dkmgt::accept::set_verdict(&lines);
    const bool loaded = V::load_plan_inputs(flash.fd(), params->offset, up.fd(), in.get());
    // Taken away before loaded is tested, so both outcomes do it. Otherwise the recorder would go
    // on pointing at a local of a call that has returned.
    dkmgt::accept::set_verdict(nullptr);
    if (!loaded) {
        out->reason = dkmgt::reason_get();
        // The text goes through "%s" so that a percent sign in it is not read as a format, and it
        // is cut to the room in out.
        std::snprintf(out->message, sizeof out->message, "%s", lines.message);
        return 0;
    }
    U::PlanRequest req;
    req.scope = U::Scope::whole;
    // The request borrows the tables and the index from *in, so in must outlive each use of req.
    req.old_table = &in->old_table;
    req.new_table = &in->new_table;
    req.index = &in->index;
    req.up_len = in->up_len;
    req.flash_size = in->flash_len;
    req.flash_path = params->flash_path ? params->flash_path : "";
    U::Plan plan;
    if (!U::make_plan(req, &plan)) {
        U::print_refusal("dkmgt_firmware_update_ptn", plan);
        out->reason = dkmgt::reason_get();
        std::snprintf(out->message, sizeof out->message, "%s", plan.message);
        return 0;
    }
    fill_plan(*in, plan, out);
    // Set last, so ok is 1 only when the steps, the dropped names and the totals are all filled
    // in.
    out->ok = 1;
    return 1;
}

}  // extern "C"
