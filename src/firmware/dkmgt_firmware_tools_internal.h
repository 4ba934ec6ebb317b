// Steps that the partition tools and the cloud info report share.
#pragma once

#include <cstdint>

#include "dkmgt_internal.h"

namespace dkmgt {

// Reads the 1536 head bytes of the "qvHead" partition at offset of a flash
// image file into *heads. Prints the failure under the name func: no size,
// offset not inside the file, a file that ends before the heads, no memory, a
// failed or short read. False on any of them.
bool read_flash_file_heads(const char *func, const char *flash_path, uint32_t offset,
                           HeapBytes *heads);

}  // namespace dkmgt
