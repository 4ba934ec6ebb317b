// dkmgt status: whether a flash holds an interrupted upgrade (exit 3) or not.
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "image.h"
#include "json.h"
#include "strong.h"

namespace tool {

int run_status(const StatusArgs &a) {
    Flash flash(a.target.flash, false, a.target.wait, a.target.journal);
    auto st = flash.interrupted();
    if (a.json) {
        Json j = Json::object();
        j.set("flash", a.target.flash).set("interrupted", st.has_value());
        if (st) {
            j.set("damaged", bool(st->damaged)).set("identity", std::string(st->identity));
            j.set("image", std::string(st->image_path))
                .set("journal", std::string(st->journal_path));
            j.set("steps_done", uint32_t(st->steps_done));
            if (!a.strong.keys.empty()) {
                const StrongJudgement s = judge_interrupted(a.strong, *st);
                Json sj = Json::object();
                sj.set("code", s.code).set("message", s.message);
                j.set("strong_signature", std::move(sj));
            }
        }
        j.print();
    } else if (st) {
        std::printf("%s: %s\n", a.target.flash.c_str(), interrupted_line(*st).c_str());
        if (!st->damaged)
            std::printf("  begun with %s; journal %s\n", st->image_path, st->journal_path);
        if (!st->damaged && !a.strong.keys.empty())
            std::printf("  strong signature: %s\n",
                        judge_interrupted(a.strong, *st).message.c_str());
    } else {
        std::printf("%s: no interrupted upgrade\n", a.target.flash.c_str());
    }
    return st ? kExitInterrupted : kExitOk;
}

}  // namespace tool
