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

// The same from a flash open on fd: flash_len its length (0: taken from the
// descriptor), read with pread; the messages name the descriptor.
bool read_flash_fd_heads(const char *func, int fd, uint64_t *flash_len, uint32_t offset,
                         uint8_t heads[1536]);

}  // namespace dkmgt
