// The process-wide state the format's entry points keep. The calls added
// since 1.1 take the device's identity and the list lengths as values and
// never read these.
#include "dkmgt.h"

extern "C" {
// Lengths of the forward and backward lists, set by the host.
uint32_t fwIdFLNum = 0;
uint32_t fwIdBLNum = 0;
// The device identity localInfoInit fills and checkFirmware reads.
local_info g_local_info;
}
