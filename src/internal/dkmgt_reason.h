// The reason of the last refusal or failure, kept per thread for
// dkmgt_last_reason().
#pragma once

#include <cstdint>

#include "dkmgt.h"

namespace dkmgt {

// Every exported call but the two reason calls clears it on entry.
void reason_clear();
// Records why the current call refuses or fails; the first reason set in a
// call wins unless overwrite is true, so an inner step's precise reason is not
// hidden by its caller's generic one.
void reason_set(int32_t reason, bool overwrite = false);
int32_t reason_get();

}  // namespace dkmgt
