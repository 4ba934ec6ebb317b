// The format's update driver, shared by its update and upgrade entries.
#pragma once

#include <cstdint>

namespace dkmgt::legacy {

// The update driver given both images' real lengths: up_len bytes of the
// upgrade image and flash_len bytes of the flash image are all it reads.
// flash_is_snapshot: the flash buffer was read whole from the file by the
// caller and nothing has written the file since, so the moves copy from it.
int32_t apply_update(const char *flash_path, uint8_t *up, uint64_t up_len, const uint8_t *flash,
                     uint64_t flash_len, uint32_t offset, bool flash_is_snapshot);

}  // namespace dkmgt::legacy
