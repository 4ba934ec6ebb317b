// The heads an update is made from, read from an upgrade image and a flash
// image wherever they are held: in memory (the 1.0 buffer calls) or behind a
// descriptor (the verdict, the plan and the transaction), in bounded pieces.
// The loader prints nothing; each caller turns its result into its own lines.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Which head a refusal concerns.
enum class Where : uint8_t {
    none,
    flash_qv_head,
    flash_custom_qv_head,
    custom_upgrade_head,
    firmware_qv_head,
    firmware_custom_qv_head,
};

enum class Fault : uint8_t { none, outside, bad_magic, unreadable };

struct Result {
    Where where = Where::none;
    Fault fault = Fault::none;
    int32_t reason = 0;  // the public reason the refusal is reported with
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
