// The heads an update is made from, read from an upgrade image and a flash
// image wherever they are held: in memory (the 1.0 buffer calls) or behind a
// descriptor (the verdict, the plan and the transaction), in bounded pieces.
// The loader prints nothing; each caller turns its result into its own lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dkmgt.h"
#include "dkmgt_layout.h"
#include "image/heads.h"

namespace dkmgt::records {

// Bytes at an offset of an image.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t length() const = 0;
    // Exactly len bytes at offset into buf; false when they are not all there.
    virtual bool read(uint64_t offset, void *buf, size_t len) const = 0;
};

class MemorySource final : public Source {
public:
    MemorySource(const uint8_t *data, uint64_t len) : data_(data), len_(len) {}
    uint64_t length() const override { return len_; }
    bool read(uint64_t offset, void *buf, size_t len) const override;

private:
    const uint8_t *data_;
    uint64_t len_;
};

// Reads with pread; len is the length the reader goes by (a file's size, or
// the shorter length an image says it has).
class FdSource final : public Source {
public:
    FdSource(int fd, uint64_t len) : fd_(fd), len_(len) {}
    uint64_t length() const override { return len_; }
    bool read(uint64_t offset, void *buf, size_t len) const override;

private:
    int fd_;
    uint64_t len_;
};

// Which head or record a refusal concerns.
enum class Where : uint8_t {
    none,
    flash_qv_head,
    flash_custom_qv_head,
    custom_upgrade_head,
    firmware_qv_head,
    firmware_custom_qv_head,
    upgrade_head,        // the upgrade image's first head
    firmware_ptn_table,  // the new firmware's partition table
    flash_ptn_table,     // the device's partition table
    ptn_index,           // the upgrade image's partition index
};

enum class Fault : uint8_t {
    none,
    outside,      // not all of it inside its image
    bad_magic,    // its marker is wrong
    unreadable,   // the read failed (err: its errno, 0 at the end of the file)
    too_short,    // the image is shorter than its heads
    size_beyond,  // total_size passes the end of the file
    no_entry,     // the index names no "qvHead"
    too_many,     // a count above 16
};

struct Result {
    Where where = Where::none;
    Fault fault = Fault::none;
    int32_t reason = 0;  // the public reason the refusal is reported with
    int err = 0;
};

struct Heads {
    uint8_t flash_heads[layout::kQvHeadBytes];  // at offset of the flash
    uint8_t new_heads[layout::kQvHeadBytes];    // at fw_qv_offset of the upgrade image
    uint32_t fw_qv_offset;
};

// Reads and checks both images' heads in the update driver's order: the
// device's qv head and custom qv head, the custom upgrade head, then the new
// firmware's qv head (the last "qvHead" index entry) and custom qv head.
// device_heads (may be null): the device's head bytes in place of the flash's.
// True with *out filled; false with *res saying which head and why.
bool load_heads(const Source &up, const Source &flash, uint32_t offset, const uint8_t *device_heads,
                Heads *out, Result *res);

// Everything an update is planned from: the heads, the upgrade image's first
// 1024 bytes and the three records, with the lengths they were read under.
struct Update {
    uint32_t offset;
    int64_t flash_len;
    int64_t up_len;  // the upgrade image's total_size, checked against its file
    uint8_t flash_heads[layout::kQvHeadBytes];
    uint8_t up_heads[layout::kUpgradeDataOffset];
    uint8_t new_heads[layout::kQvHeadBytes];
    ptn_table old_table, new_table;
    ptn_index index;
    uint32_t fw_qv_offset;
};

// The upgrade entry's refusals on the image's first 1024 bytes, then the
// three records in the update driver's order (the new firmware's table, the
// device's, the index), then the heads' markers as load_heads checks them.
// up is as long as its file; what follows its first bytes is read under its
// total_size. device_heads as for load_heads. The reason of a record the table
// readers refuse is theirs (src/image/tables_internal.h).
bool load_update(const Source &up, const Source &flash, uint32_t offset,
                 const uint8_t *device_heads, Update *out, Result *res);

}  // namespace dkmgt::records

namespace dkmgt::records {

struct Loaded {
    Result res;
    Heads heads;
};

// load_heads over two images in memory.
Loaded load_memory_heads(const uint8_t *up, uint64_t up_len, const uint8_t *flash,
                         uint64_t flash_len, uint32_t offset);

}  // namespace dkmgt::records
