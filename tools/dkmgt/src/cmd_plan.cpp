// dkmgt plan: the update as a dry run.
#include <cstdio>

#include "checks.h"
#include "commands.h"
#include "common.h"
#include "json.h"
#include "plan.h"

namespace tool {

int run_plan(const PlanArgs &a) {
    Inputs in;
    Plan plan;
    if (auto problem = load_inputs(a.target.flash, a.target.offset, a.image, &in))
        plan.refusals.push_back(*problem);
    else
        plan = make_plan(in);
    const bool ok = plan.refusals.empty();

    if (a.json) {
        Json j = Json::object();
        j.set("result", ok ? "ok" : "refused");
        j.set("code", ok ? std::string("ok") : plan.refusals[0].code);
        j.set("reason", ok ? std::string("the update would go ahead") : plan.refusals[0].message);
        j.set("flash", a.target.flash).set("offset", in.offset).set("upgrade", a.image);
        Json steps = Json::array();
        for (const PlanStep &s : plan.steps) {
            Json e = Json::object();
            e.set("name", s.name).set("action", s.action);
            if (s.in_old)
                e.set_hex("from", s.from);
            else
                e.set_null("from");
            e.set_hex("to", s.to)
                .set("bytes", s.bytes)
                .set("old_size", s.old_size)
                .set("new_size", s.new_size);
            steps.push(std::move(e));
        }
        j.set("partitions", std::move(steps));
        Json dropped = Json::array();
        for (const std::string &d : plan.dropped) dropped.push(d);
        j.set("dropped", std::move(dropped));
        j.set("moved_bytes", plan.moved_bytes).set("written_bytes", plan.written_bytes);
        j.set("factory_info_digest_carried", plan.factory_info_carried);
        Json refusals = Json::array();
        for (const Problem &p : plan.refusals) {
            Json e = Json::object();
            e.set("code", p.code).set("message", p.message);
            refusals.push(std::move(e));
        }
        j.set("refusals", std::move(refusals));
        j.print();
        return ok ? kExitOk : kExitFailed;
    }

    std::printf("plan: %s onto %s (qv head at %s); nothing is changed\n", a.image.c_str(),
                a.target.flash.c_str(), hex32(in.offset).c_str());
    if (!plan.steps.empty()) {
        std::printf("  %-12s %-8s %-10s %-10s %s\n", "partition", "action", "from", "to", "bytes");
        for (const PlanStep &s : plan.steps) {
            std::string from = s.in_old ? hex32(s.from) : "-";
            std::string bytes =
                s.action == "stays" || s.action == "new" ? "-" : std::to_string(s.bytes);
            std::string note;
            if (s.action == "new") note = "  (not in the old table; nothing written there)";
            if (s.action == "written" && s.in_old && s.from != s.to)
                note = "  (its new content, at its new base)";
            std::printf("  %-12s %-8s %-10s %-10s %s%s\n", s.name.c_str(), s.action.c_str(),
                        from.c_str(), hex32(s.to).c_str(), bytes.c_str(), note.c_str());
        }
        for (const std::string &d : plan.dropped)
            std::printf("  %-12s %-8s (not in the new table; its old place may be reused)\n",
                        d.c_str(), "dropped");
        std::printf("  moves %llu bytes, writes %llu bytes\n",
                    static_cast<unsigned long long>(plan.moved_bytes),
                    static_cast<unsigned long long>(plan.written_bytes));
        if (plan.factory_info_carried)
            std::printf("  the device's factoryInfo digest is carried into the new heads\n");
    }
    for (const Problem &p : plan.refusals)
        std::printf("  refusal (%s): %s\n", p.code.c_str(), p.message.c_str());
    if (ok)
        std::printf("ok: the update would go ahead (acceptance is dkmgt check's part)\n");
    else
        std::printf("refused: %s\n", plan.refusals[0].message.c_str());
    return ok ? kExitOk : kExitFailed;
}

}  // namespace tool
