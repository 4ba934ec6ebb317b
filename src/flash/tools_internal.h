// Steps that the partition tools and the cloud info report share.
#pragma once

#include <cstdint>

#include "dkmgt_internal.h"
#include "image/heads.h"

namespace dkmgt {

// The entry named name of the custom qv head's table in the 1536 head bytes,
// as both partition writers look it up; prints nothing.
enum class EntryLookup { found, no_marker, too_many, not_found };
struct FlashEntry {
    const char *name = nullptr;  // inside the heads
    uint32_t base = 0, size = 0;
    uint32_t ptn_num = 0;  // the table's count (too_many shows it)
};
EntryLookup find_flash_entry(const uint8_t *heads, const char *name, FlashEntry *out);

// The same from a flash open on fd: flash_len its length (0: taken from the
// descriptor), read with pread; the messages name the descriptor.
bool read_flash_fd_heads(const char *func, int fd, uint64_t *flash_len, uint32_t offset,
                         uint8_t heads[1536]);

// The reports' steps, each printing its failure under func: both markers of
// a flash image's heads; the marked heads of the flash image a model
// describes; the cloud info report and the current firmware report, written
// to a path.
bool heads_marked(const char *func, const heads::QvHeads &h);
bool model_heads(const char *func, const dkmgt_model *model, const uint8_t *flash_buf,
                 heads::QvHeads *out);
int32_t write_cloud_info(const char *func, const heads::QvHeads &h, const char *report_path);
int32_t write_current(const char *func, const heads::QvHeads &h, const heads::UpgradeHead &up,
                      const char *path);

}  // namespace dkmgt
