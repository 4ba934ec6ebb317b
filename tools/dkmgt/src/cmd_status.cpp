// dkmgt status: whether a flash holds an upgrade under way (exit 3) or not:
// its journal, or the marker a flash being rewritten carries (whose journal
// may be elsewhere or gone).
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "image.h"
#include "json.h"
#include "strong.h"

namespace tool {

namespace {

// The strong signature of the interrupted upgrade's image, judged only when
// a journal tells what the image was.
StrongJudgement strong_of(const StrongOptions &o, const dkmgt_upgrade_result &res) {
    if (res.status.damaged || res.journal_missing)
        return {false, "not-judged",
                "the journal cannot be read (damaged or missing): no image identity to judge"};
    return judge_interrupted(o, res.status);
}

void set_text_or_null(Json *j, const char *key, const char *text) {
    if (text[0] == '\0')
        j->set_null(key);
    else
        j->set(key, std::string(text));
}

void print_json(const StatusArgs &a, const dkmgt_upgrade_result *res) {
    Json j = Json::object();
    j.set("flash", a.target.flash).set("interrupted", res != nullptr);
    j.set("marked", res != nullptr && res->marked != 0);
    j.set("journal_missing", res != nullptr && res->journal_missing != 0);
    set_text_or_null(&j, "transaction", res ? res->transaction_id : "");
    set_text_or_null(&j, "marker_journal", res ? res->marker_journal : "");
    if (res) {
        const dkmgt_upgrade_status &st = res->status;
        j.set("damaged", bool(st.damaged)).set("identity", std::string(st.identity));
        j.set("image", std::string(st.image_path)).set("journal", std::string(st.journal_path));
        j.set("steps_done", uint32_t(st.steps_done));
        if (!a.strong.keys.empty()) {
            const StrongJudgement s = strong_of(a.strong, *res);
            Json sj = Json::object();
            sj.set("code", s.code).set("message", s.message);
            j.set("strong_signature", std::move(sj));
        }
    }
    j.print();
}

void print_text(const StatusArgs &a, const Flash &flash, const dkmgt_upgrade_result &res) {
    const dkmgt_upgrade_status &st = res.status;
    const bool readable = !st.damaged && !res.journal_missing;
    std::printf("%s: %s\n", a.target.flash.c_str(), flash.interrupted_line(res).c_str());
    if (readable) std::printf("  begun with %s; journal %s\n", st.image_path, st.journal_path);
    if (res.marked)
        std::printf("  marked as being rewritten: transaction %s, journal %s\n", res.transaction_id,
                    res.marker_journal);
    else if (res.transaction_id[0] != '\0')
        std::printf("  transaction %s (the flash carries no marker)\n", res.transaction_id);
    if (readable && !a.strong.keys.empty())
        std::printf("  strong signature: %s\n", strong_of(a.strong, res).message.c_str());
}

}  // namespace

int run_status(const StatusArgs &a) {
    Flash flash(a.target.flash, false, a.target.wait, a.target.journal, a.target.offset);
    auto res = flash.state();
    // A half-written flash may not decode; any other flash must, or no upgrade could run on it.
    uint32_t at = 0;
    if (!res) {
        if (auto problem = locate_qv_head(flash.fd(), a.target.flash, a.target.offset, &at)) {
            const std::string prefix = a.target.flash + ": ";
            const std::string why = problem->message.compare(0, prefix.size(), prefix) == 0
                                        ? problem->message.substr(prefix.size())
                                        : problem->message;
            fail_as(problem->code, prefix + "not a flash image: " + why);
        }
    }
    if (a.json)
        print_json(a, res.get());
    else if (res)
        print_text(a, flash, *res);
    else
        std::printf("%s: no interrupted upgrade\n", a.target.flash.c_str());
    return res ? kExitInterrupted : kExitOk;
}

}  // namespace tool
