/* A host of the library with only its public header: it drops the library's
   trace lines, runs the acceptance checks of an upgrade image against a flash
   image and prints the reason's name on standard error (its standard output
   stays its own: nothing of the library's may reach it).

   usage: host_quiet_check [--default-trace] FLASH UP [VENDOR_KEY_FILE]
   Exit 0 accepted, 1 refused, 2 a failure of the host itself. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dkmgt.h"

static int g_dropped;

static void drop_traces(void *ctx, int32_t kind, const char *text) {
    (void)ctx;
    (void)text;
    if (kind == DKMGT_TEXT_TRACE) ++g_dropped;
}

static int read_key(const char *path, char *out, size_t room) {
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    size_t n = fread(out, 1, room - 1, f);
    fclose(f);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
    out[n] = '\0';
    return 0;
}

int main(int argc, char **argv) {
    int arg = 1;
    const int quiet = !(argc > 1 && strcmp(argv[1], "--default-trace") == 0);
    if (!quiet) ++arg;
    if (argc - arg < 2) {
        fprintf(stderr, "usage: %s [--default-trace] FLASH UP [VENDOR_KEY_FILE]\n", argv[0]);
        return 2;
    }
    if (quiet) dkmgt_set_trace_handler(drop_traces, NULL);
    static char key[1024];
    if (argc - arg > 2 &&
        (read_key(argv[arg + 2], key, sizeof key) != 0 || dkmgt_vendor_key_set(0, key) != 0)) {
        fprintf(stderr, "no usable key in %s\n", argv[arg + 2]);
        return 2;
    }
    static dkmgt_inspection flash;
    if (dkmgt_image_inspect(argv[arg], -1, DKMGT_INSPECT_FLASH, 0, &flash) != 0) {
        fprintf(stderr, "%s\n", dkmgt_reason_name(dkmgt_last_reason()));
        return 1;
    }
    dkmgt_upgrade_params params;
    dkmgt_upgrade_params_init(&params);
    params.flash_path = argv[arg];
    params.up_path = argv[arg + 1];
    params.offset = (uint32_t)flash.flash.offset;
    static dkmgt_verdict verdict;
    const int32_t accepted = dkmgt_upgrade_verdict(&params, &verdict);
    const int32_t reason = dkmgt_last_reason();
    if (accepted != 1 && reason != verdict.reason) {
        fprintf(stderr, "last reason %d differs from the verdict's %d\n", reason, verdict.reason);
        return 2;
    }
    if (quiet && accepted != 1 && g_dropped == 0) {
        fprintf(stderr, "the handler saw no trace line\n");
        return 2;
    }
    fprintf(stderr, "%s\n", accepted == 1 ? "accepted" : dkmgt_reason_name(reason));
    return accepted == 1 ? 0 : 1;
}
