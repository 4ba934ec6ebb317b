// Partition tables and the partition index read out of image heads, as
// values: the readers print nothing and allocate nothing; a refusal comes
// back as a Result that the caller words (the format's readers in
// src/legacy/tables.cpp, the record loader).
#pragma once

#include <cstdint>

#include "dkmgt.h"

namespace dkmgt::tables {

// Why a table or the index cannot be read.
enum class Fault : uint8_t {
    none,
    upgrade_head_outside,  // the custom upgrade head's fields pass the end
    no_upgrade_marker,     // the custom upgrade head's marker is wrong
    index_too_long,        // index_num above 16 (count)
    index_outside,         // the index passes the end
    no_qv_entry,           // no index entry named "qvHead"
    table_outside,         // the custom qv head passes the end
    no_table_marker,       // the custom qv head's marker is wrong
    table_too_long,        // ptn_num above 16 (count)
};

struct Result {
    Fault fault = Fault::none;
    int32_t reason = 0;  // the public reason the refusal is reported with
    uint32_t count = 0;  // index_num or ptn_num, for the too_long faults
    explicit operator bool() const { return fault == Fault::none; }
};

// Whose table is read: a missing marker is reported for the flash or for
// the firmware.
enum class Of : uint8_t { flash, firmware };

// The readers fill the entries of a record the caller has zeroed, and leave
// the entries past its count as they are.

// The index of the custom upgrade head in up_len bytes (the head's fields,
// then index_num entries, each inside them). out is filled when it is read.
Result read_index(const uint8_t *up, uint64_t up_len, ptn_index *out);

// The new firmware's qv head: the base of the last index entry named
// "qvHead", whose custom qv head lies inside up_len bytes.
Result locate_qv_head(const uint8_t *up, uint64_t up_len, uint32_t *qv_offset);

// The table of the custom qv head at cq_offset inside len bytes.
Result read_table(const uint8_t *image, uint64_t len, uint64_t cq_offset, Of of, ptn_table *out);

// The new firmware's table in an upgrade image, and the device's at offset
// in a flash image.
Result read_upgrade_table(const uint8_t *up, uint64_t up_len, ptn_table *out);
Result read_flash_table(const uint8_t *flash, uint64_t flash_len, uint32_t offset, ptn_table *out);

}  // namespace dkmgt::tables
