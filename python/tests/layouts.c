/* Prints the size and alignment of each record the Python package declares,
   so its tests can hold the ctypes layouts to the compiler's. */
#include <stdalign.h>
#include <stdio.h>

#include "dkmgt.h"

#define SHOW(type) printf("%s %zu %zu\n", #type, sizeof(type), alignof(type))

int main(void) {
    SHOW(check_options);
    SHOW(dkmgt_model_ptn);
    SHOW(dkmgt_model);
    SHOW(fwid_entry);
    SHOW(dkmgt_ptn_firmware_info);
    SHOW(dkmgt_id_config);
    SHOW(dkmgt_model_load_params);
    SHOW(dkmgt_model_refusal);
    SHOW(dkmgt_model_view);
    SHOW(dkmgt_finding);
    SHOW(dkmgt_head_ptn);
    SHOW(dkmgt_qv_heads);
    SHOW(dkmgt_index_view);
    SHOW(dkmgt_upgrade_heads);
    SHOW(dkmgt_digest_check);
    SHOW(dkmgt_inspection);
    SHOW(dkmgt_upgrade_params);
    SHOW(dkmgt_image_identity);
    SHOW(dkmgt_check_row);
    SHOW(dkmgt_verdict);
    SHOW(dkmgt_plan_step);
    SHOW(dkmgt_plan);
    SHOW(dkmgt_upgrade_status);
    SHOW(dkmgt_upgrade_request);
    SHOW(dkmgt_upgrade_result);
    SHOW(dkmgt_key_file);
    SHOW(dkmgt_strong_sig);
    SHOW(dkmgt_strong_judgement);
    SHOW(dkmgt_device_params);
    return 0;
}
