// dkmgt status: whether a flash holds an interrupted upgrade (exit 3) or not.
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "image.h"
#include "json.h"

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
        }
        j.print();
    } else if (st) {
        std::printf("%s: %s\n", a.target.flash.c_str(), interrupted_line(*st).c_str());
        if (!st->damaged)
            std::printf("  begun with %s; journal %s\n", st->image_path, st->journal_path);
    } else {
        std::printf("%s: no interrupted upgrade\n", a.target.flash.c_str());
    }
    return st ? kExitInterrupted : kExitOk;
}

}  // namespace tool
