// A device agent in miniature, for the fault-injection tests: one upgrade
// transaction, its outcome as the exit status.
//
//   dkmgt_fault_host FLASH UPGRADE JOURNAL OFFSET KEY|-
//
// KEY is the vendor key text for vendor 2 ("-": every check skipped). Exit 0
// when the upgrade finished, 1 (the reason name on standard error) when not.
//
// With DKMGT_HOST_EXECUTE=1 the upgrade goes through dkmgt_upgrade_execute,
// and standard error gets the flash's state after it, the reason name and,
// when the result carries one, the word "warning":
//
//   unchanged|interrupted|upgraded REASON [warning]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dkmgt.h"

namespace {

void quiet(void *, int32_t, const char *) {}

const char *state_name(int32_t state) {
    switch (state) {
        case DKMGT_FLASH_UNCHANGED:
            return "unchanged";
        case DKMGT_FLASH_INTERRUPTED:
            return "interrupted";
        case DKMGT_FLASH_UPGRADED:
            return "upgraded";
    }
    return "unknown";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FLASH UPGRADE JOURNAL OFFSET KEY|-\n", argv[0]);
        return 2;
    }
    dkmgt_set_trace_handler(quiet, nullptr);
    const bool skip = argv[5][0] == '-' && argv[5][1] == '\0';
    if (!skip && dkmgt_vendor_key_set(2, argv[5]) != 0) return 2;
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    dkmgt_upgrade_params &p = req.params;
    p.flash_path = argv[1];
    p.up_path = argv[2];
    p.journal_path = argv[3];
    p.offset = uint32_t(std::strtoul(argv[4], nullptr, 0));
    p.options.skip_all = skip;
    const char *execute = std::getenv("DKMGT_HOST_EXECUTE");
    if (execute != nullptr && std::strcmp(execute, "1") == 0) {
        dkmgt_upgrade_result res;
        dkmgt_upgrade_result_init(&res);
        const int32_t r = dkmgt_upgrade_execute(&req, &res);
        std::fprintf(stderr, "%s %s%s\n", state_name(res.flash_state),
                     dkmgt_reason_name(res.reason), res.warning[0] != '\0' ? " warning" : "");
        return r == 0 ? 0 : 1;
    }
    dkmgt_upgrade_status st;
    if (dkmgt_upgrade_run(&p, &st) != 0) {
        std::fprintf(stderr, "%s\n", dkmgt_reason_name(dkmgt_last_reason()));
        return 1;
    }
    return 0;
}
