// What the inspection knows that the verification of an image needs too.
#pragma once

#include <cstdint>

#include "dkmgt.h"

namespace dkmgt::inspect {

// The bytes of the file that digest i of a flash image's inspection is taken
// over, by the rule that made it: the qv head's factory_info_md5,
// bootloader_md5, firmware_md5 and fwid, then one per table entry shown.
// False when there is no digest i.
bool flash_digest_range(const dkmgt_qv_heads &h, uint32_t i, uint64_t *first, uint64_t *len);

}  // namespace dkmgt::inspect
