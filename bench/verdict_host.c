/* The floor of the Python package's verdict row (bench/python-vs-c): the same
   device verdict called from C through the shared library, as a host makes it.
   One call warms the handle, then three are timed.

   usage: verdict_host FLASH IMAGE OFFSET VENDOR_KEY_TEXT_FILE
   Prints the best timed call's seconds and the verdict's reason name. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime under -std=c11 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dkmgt.h"

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s FLASH IMAGE OFFSET VENDOR_KEY_TEXT_FILE\n", argv[0]);
        return 2;
    }
    char key[512] = {0};
    FILE *f = fopen(argv[4], "r");
    if (f == NULL || fgets(key, sizeof key, f) == NULL) {
        fprintf(stderr, "%s: cannot read the key text\n", argv[4]);
        return 2;
    }
    fclose(f);
    key[strcspn(key, "\n")] = '\0';

    dkmgt_device_params dp;
    dkmgt_device_params_init(&dp);
    dkmgt_device *dev = dkmgt_device_new(&dp);
    if (dev == NULL || dkmgt_device_vendor_key_set(dev, 0, key) != 0) {
        fprintf(stderr, "cannot make the device handle\n");
        return 1;
    }
    dkmgt_upgrade_params p;
    dkmgt_upgrade_params_init(&p);
    p.flash_path = argv[1];
    p.up_path = argv[2];
    p.offset = (uint32_t)strtoul(argv[3], NULL, 0);
    static dkmgt_verdict v;
    double best = 1e9;
    for (int i = 0; i < 4; ++i) {
        const double t0 = now_seconds();
        const int32_t r = dkmgt_device_upgrade_verdict(dev, &p, &v);
        const double seconds = now_seconds() - t0;
        if (i > 0 && seconds < best) best = seconds;
        if (r != 1) {
            fprintf(stderr, "refused: %s: %s\n", dkmgt_reason_name(v.reason), v.message);
            return 1;
        }
    }
    printf("%.9f %s\n", best, dkmgt_reason_name(v.reason));
    dkmgt_device_free(dev);
    return 0;
}
