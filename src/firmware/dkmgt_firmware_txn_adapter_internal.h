// TEMPORARY ADAPTER (to be removed): the streaming acceptance checks and plan
// inputs, with the declarations the error-model work will provide in
// dkmgt_firmware_verdict_internal.h. Until that header lands, the transaction
// is written against these same names; once it does, this header and
// dkmgt_firmware_txn_adapter.cpp go, and the transaction includes the real
// header instead (Verdict then names dkmgt_verdict).
#pragma once

#include <cstdint>

#include "dkmgt.h"

namespace dkmgt::verdict {

// Identity of an upgrade image under the legacy policy: the MD5 the RSA check
// takes (over the image with its 128-byte signature field zeroed) and the 128
// signature bytes as stored.
struct ImageIdentity {
    uint8_t md5[16];
    uint8_t signature[128];
    uint64_t image_len;
};

// Everything the plan needs, read in bounded pieces.
struct PlanInputs {
    uint32_t offset;
    int64_t flash_len, up_len;
    uint8_t flash_heads[1536];
    uint8_t up_heads[1024];
    uint8_t new_heads[1536];
    ptn_table old_table, new_table;
    ptn_index index;
};

// Stands in for the public dkmgt_verdict record until it exists.
struct AdapterVerdict {
    int32_t unused;
};
using Verdict = AdapterVerdict;

// Reads PlanInputs with pread from two open descriptors; false with a reason
// set when a head is missing, damaged or outside its file.
bool load_plan_inputs(int flash_fd, uint32_t offset, int up_fd, PlanInputs *in);

// The acceptance checks without holding either image: the image digested in
// chunks of 1 MiB, the flash read only at its heads and "factoryInfo".
// identity (when not null) is taken in the same pass, checks skipped or not.
bool judge(int flash_fd, uint32_t offset, int up_fd, const check_options &opts, Verdict *out,
           ImageIdentity *identity);

}  // namespace dkmgt::verdict
