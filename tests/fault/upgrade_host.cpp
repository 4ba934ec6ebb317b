// A device agent in miniature, for the fault-injection tests: one upgrade
// transaction, its outcome as the exit status.
//
//   dkmgt_fault_host FLASH UPGRADE JOURNAL OFFSET KEY|-
//
// KEY is the vendor key text for vendor 2 ("-": every check skipped). Exit 0
// when the upgrade finished, 1 (the reason name on standard error) when not.
#include <cstdio>
#include <cstdlib>

#include "dkmgt.h"

namespace {

void quiet(void *, int32_t, const char *) {}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FLASH UPGRADE JOURNAL OFFSET KEY|-\n", argv[0]);
        return 2;
    }
    dkmgt_set_trace_handler(quiet, nullptr);
    const bool skip = argv[5][0] == '-' && argv[5][1] == '\0';
    if (!skip && dkmgt_vendor_key_set(2, argv[5]) != 0) return 2;
    dkmgt_upgrade_params p;
    dkmgt_upgrade_params_init(&p);
    p.flash_path = argv[1];
    p.up_path = argv[2];
    p.journal_path = argv[3];
    p.offset = uint32_t(std::strtoul(argv[4], nullptr, 0));
    p.options.skip_all = skip;
    dkmgt_upgrade_status st;
    if (dkmgt_upgrade_run(&p, &st) != 0) {
        std::fprintf(stderr, "%s\n", dkmgt_reason_name(dkmgt_last_reason()));
        return 1;
    }
    return 0;
}
