// dkmgt plan: the library's plan of the update, as a dry run.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "image.h"
#include "json.h"
#include "outcome.h"

namespace tool {

namespace {

// The default covers DKMGT_PLAN_STAYS and also any action value not listed here.
const char *action_name(int32_t action) {
    switch (action) {
        case DKMGT_PLAN_MOVES:
            return "moves";
        case DKMGT_PLAN_WRITTEN:
            return "written";
        case DKMGT_PLAN_NEW:
            return "new";
        default:
            return "stays";
    }
}

// Uses strlen, so the name must be terminated, unlike a fixed-width field passed with its size.
std::string name_of(const char *name) {
    return field_text(reinterpret_cast<const uint8_t *>(name), std::strlen(name));
}

// The plan starts zeroed, so when no qv head is found both printers still work and simply see no
// steps. An empty refusals list is what marks the plan as ok.
struct PlanResult {
    dkmgt_plan plan{};
    uint32_t offset = 0;
    std::vector<Problem> refusals;
};

void print_json(const PlanResult &res, const PlanArgs &a) {
    const dkmgt_plan &plan = res.plan;
    const bool ok = res.refusals.empty();
    Json j = Json::object();
    j.set("result", ok ? "ok" : "refused");
    j.set("code", ok ? std::string("ok") : res.refusals[0].code);
    j.set("reason", ok ? std::string("the update would go ahead") : res.refusals[0].message);
    j.set("flash", a.target.flash).set_with_hex("offset", res.offset).set("upgrade", a.image);
    Json steps = Json::array();
    for (uint32_t i = 0; i < plan.step_num; ++i) {
        const dkmgt_plan_step &s = plan.steps[i];
        Json e = Json::object();
        e.set("name", name_of(s.name)).set("action", action_name(s.action));
        if (s.in_old)
            e.set_with_hex("from", s.from);
        else
            e.set_null_with_hex("from");
        e.set_with_hex("to", s.to).set("bytes", s.bytes).set("old_size", s.old_size);
        e.set("new_size", s.new_size);
        steps.push(std::move(e));
    }
    j.set("partitions", std::move(steps));
    Json dropped = Json::array();
    for (uint32_t i = 0; i < plan.dropped_num; ++i) dropped.push(name_of(plan.dropped[i]));
    j.set("dropped", std::move(dropped));
    j.set("moved_bytes", uint64_t(plan.moved_bytes));
    j.set("written_bytes", uint64_t(plan.written_bytes));
    j.set("factory_info_digest_carried", bool(plan.factory_info_carried));
    Json refusals = Json::array();
    for (const Problem &p : res.refusals) {
        Json e = Json::object();
        e.set("code", p.code).set("message", p.message);
        refusals.push(std::move(e));
    }
    j.set("refusals", std::move(refusals));
    j.print();
}

void print_steps(const dkmgt_plan &plan) {
    std::printf("  %-12s %-8s %-10s %-10s %s\n", "partition", "action", "from", "to", "bytes");
    for (uint32_t i = 0; i < plan.step_num; ++i) {
        const dkmgt_plan_step &s = plan.steps[i];
        std::string from = s.in_old ? hex32(s.from) : "-";
        // For these two actions the column shows "-" and leaves out the step's byte count.
        const bool none = s.action == DKMGT_PLAN_STAYS || s.action == DKMGT_PLAN_NEW;
        std::string bytes = none ? "-" : std::to_string(s.bytes);
        std::string note;
        if (s.action == DKMGT_PLAN_NEW) note = "  (not in the old table; nothing written there)";
        // A written partition with from 0x20000 and to 0x30000 gets this note, because its old
        // content is not what lands at the new base. A moved one needs no note, as its two columns
        // already tell the story.
        if (s.action == DKMGT_PLAN_WRITTEN && s.in_old && s.from != s.to)
            note = "  (its new content, at its new base)";
        std::printf("  %-12s %-8s %-10s %-10s %s%s\n", name_of(s.name).c_str(),
                    action_name(s.action), from.c_str(), hex32(s.to).c_str(), bytes.c_str(),
                    note.c_str());
    }
    for (uint32_t i = 0; i < plan.dropped_num; ++i)
        std::printf("  %-12s %-8s (not in the new table; its old place may be reused)\n",
                    name_of(plan.dropped[i]).c_str(), "dropped");
    // The casts make the arguments fit %llu whatever integer type the fields have.
    std::printf("  moves %llu bytes, writes %llu bytes\n",
                static_cast<unsigned long long>(plan.moved_bytes),
                static_cast<unsigned long long>(plan.written_bytes));
    if (plan.factory_info_carried)
        std::printf("  the device's factoryInfo digest is carried into the new heads\n");
}

void print_text(const PlanResult &res, const PlanArgs &a) {
    std::printf("plan: %s onto %s (qv head at %s); nothing is changed\n", a.image.c_str(),
                a.target.flash.c_str(), hex32(res.offset).c_str());
    // The steps come before the refusals, so whatever the library had planned is shown even when
    // the update is refused. With no steps the table is left out together with its totals.
    if (res.plan.step_num > 0) print_steps(res.plan);
    for (const Problem &p : res.refusals)
        std::printf("  refusal (%s): %s\n", p.code.c_str(), p.message.c_str());
    if (res.refusals.empty())
        std::printf("ok: the update would go ahead (acceptance is dkmgt check's part)\n");
    else
        std::printf("refused: %s\n", res.refusals[0].message.c_str());
}

}  // namespace

int run_plan(const PlanArgs &a) {
    Flash flash(a.target.flash, false, a.target.wait, a.target.journal, a.target.offset);
    flash.refuse_if_interrupted();
    require_readable(a.image);
    auto res = std::make_unique<PlanResult>();
    if (auto problem = locate_qv_head(flash.fd(), a.target.flash, a.target.offset, &res->offset)) {
        res->refusals.push_back(*problem);
    } else {
        CheckArgs c;
        c.target = a.target;
        c.image = a.image;
        dkmgt_upgrade_params p = params_for(c, flash, res->offset);
        if (dkmgt_upgrade_plan(&p, &res->plan) != 1)
            res->refusals.push_back({dkmgt_reason_name(res->plan.reason), res->plan.message});
    }
    if (a.json)
        print_json(*res, a);
    else
        print_text(*res, a);
    return res->refusals.empty() ? kExitOk : kExitFailed;
}

}  // namespace tool
