// The upgrade engine's plan: every move and every content write of an update,
// worked out and checked whole before the first byte reaches the flash file.
// The two writing steps, the update driver and the command-line tool's "plan"
// command all use it, so what is printed as the plan is what is carried out.
#pragma once

#include <cstdint>

#include "dkmgt.h"

namespace dkmgt::update {

// Every write into a flash file goes out in blocks of this size.
constexpr int32_t kBlockSize = 262144;

// What the table step does with one partition of the new table.
enum class TableAction : uint8_t {
    new_ptn,         // not in the old table: only the content step may give it content
    base_unchanged,  // same base as in the old table
    carried,         // base changed, and the upgrade image brings its content
    move,            // base changed: its old bytes are copied to the new base
};

// One entry of the new table, in table order.
struct TableStep {
    TableAction action;
    uint32_t new_pos;             // position in the new table
    int32_t old_pos;              // position in the old table, -1 for a new partition
    char name[13];                // always NUL-terminated
    uint32_t old_base, old_size;  // 0 for a new partition
    uint32_t new_base, new_size;
};

// One entry of the index, in index order: content_size bytes of the upgrade
// image at content_base go to flash_base. A size of 0 writes nothing.
struct ContentWrite {
    uint32_t index_pos;
    uint32_t table_pos;  // position in the new table
    char name[13];
    uint32_t content_base, content_size;
    uint32_t flash_base, flash_size;  // the partition in the new table
};

enum class Refusal : uint8_t {
    none,
    bad_record,                 // more than 16 entries
    bad_name,                   // a name without its NUL
    no_flash_size,              // something is to be written and the file has no size
    content_outside_image,      // an index entry reaches past the upgrade image
    not_in_new_table,           // an index name the new table lacks
    content_larger_than_ptn,    // an index entry larger than its partition
    move_source_outside_flash,  // a moved partition's old extent passes the end of the file
    move_larger_than_new_size,  // a moved partition's old size exceeds its new size
    write_outside_flash,        // a move or a content write passes the end of the file
    destinations_overlap,       // two partitions written by the update overlap
    new_heads_cut_short,        // the last "qvHead" entry does not carry the 1536 head bytes
    overwrites_kept_ptn,        // a write cuts into a partition that stays, or onto factory data
    past_32_bits,               // a range of a flash above 4 GiB ends past 32-bit offsets
};

// Which writing steps a plan is made for: the table step alone, the content
// step alone, or both (the update driver).
enum class Scope : uint8_t { moves, writes, whole };

struct PlanRequest {
    Scope scope = Scope::whole;
    const ptn_table *old_table = nullptr;  // needed unless scope is writes
    const ptn_table *new_table = nullptr;
    const ptn_index *index = nullptr;
    // Length of the upgrade image that the index points into; below 0 when
    // not known (the content step alone), and then its bounds are not checked.
    int64_t up_len = -1;
    // Size of the flash file; 0 or below when it could not be taken, which is
    // refused only when something is to be written.
    int64_t flash_size = -1;
    const char *flash_path = "";  // for the no_flash_size message only
};

struct Plan {
    Refusal refusal = Refusal::none;
    char message[256] = "";  // the refusal as one line, without its line end

    uint32_t table_step_num = 0;  // scope moves and whole: one per new-table entry
    TableStep table_steps[16] = {};
    uint32_t write_num = 0;  // scope writes and whole: one per index entry
    ContentWrite writes[16] = {};

    int64_t flash_size = -1;      // the size the plan was checked against
    bool needs_snapshot = false;  // some move copies at least one byte
    uint64_t move_bytes = 0;      // bytes the moves write
    uint64_t write_bytes = 0;     // bytes the content writes write
};

// Works out and checks an update from the records alone; reads no file and
// writes nothing. True with the ordered steps in *plan, or false with
// plan->refusal and plan->message (the first problem found: moves in table
// order, then writes in index order, then, for a whole update, the new heads,
// then overlaps).
bool make_plan(const PlanRequest &req, Plan *plan);

// The public reason of a refusal.
int32_t refusal_reason(Refusal refusal);

// The request of a whole update (both steps) of a flash file of flash_size
// bytes by an upgrade image of up_len bytes; the records must outlive it.
PlanRequest whole_update(const ptn_table &old_table, const ptn_table &new_table,
                         const ptn_index &index, int64_t up_len, int64_t flash_size,
                         const char *flash_path);

// Copies the device's factory-info digests from the flash's heads into the
// new heads (1536 bytes each: qv head, then custom qv head), so the new heads
// describe the factory data that stays on the device.
void carry_factory_digests(const uint8_t *flash_qv, uint8_t *new_qv);

// One range that an accepted whole plan writes into the flash: len bytes
// from the old flash (a move) or from the upgrade image (content) at from,
// to the flash at to.
struct Extent {
    enum Source : uint8_t { old_flash, image };
    Source source;
    bool heads;  // a "qvHead" content write
    uint32_t from, to, len;
    char name[13];
};
constexpr uint32_t kMaxExtents = 2 * 16;

// The writes of an accepted whole plan that move or write at least one byte,
// in the order an interruptible update makes them: the moves in table order,
// the content writes but the heads in index order, then the heads. Plans
// never let two of them overlap but the heads, which keep their index order,
// so the order changes nothing in the result. Returns how many.
uint32_t plan_extents(const Plan &plan, Extent out[kMaxExtents]);

// The line the format gives a refused update's message (under the unit
// "dkmgt_firmware.cpp"); the calls since 1.1 print their refusals there too.
constexpr int kRefusalLine = 514;

// Prints a refused plan's message as a trace line under func, and sets its reason.
void print_refusal(const char *func, const Plan &plan);

}  // namespace dkmgt::update
