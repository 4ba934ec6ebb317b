// The one executor of a write schedule: the moves and content writes of an
// accepted plan, carried out in the order given, piece by piece, through the
// I/O a caller gives. It prints nothing and sets no reason: it returns where
// it stopped and why, and the caller tells it in its own words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "update/update_internal.h"

namespace dkmgt::exec {

// One step of a schedule.
struct Step {
    enum Kind : uint8_t {
        keep,   // writes nothing (a partition that stays, or gets its bytes elsewhere)
        move,   // len bytes of the old flash at from go to to
        write,  // len bytes of the upgrade image at from go to to
    };
    Kind kind = keep;
    bool heads = false;  // the new heads' write
    uint32_t pos = 0;    // the caller's table step, index entry or extent
    uint64_t from = 0, to = 0, len = 0;
    const char *name = "";
};

// Where a run stopped.
enum class Stop : uint8_t {
    none,
    prepare,  // before the step's first byte (a copy the step needs)
    fetch,    // its bytes could not be had
    put,      // its bytes could not be written
    finish,   // after the last step (syncs, records)
};

struct Result {
    Stop stop = Stop::none;
    uint32_t step = 0;  // the schedule's step it stopped at (the step count at finish)
    uint64_t done = 0;  // bytes of that step written before the stop
    int32_t reason = DKMGT_OK;
    int err = 0;        // errno of the failed system call, 0 when none
    int32_t code = 0;   // the I/O's own account of the failure
    int64_t value = 0;  // and a figure that goes with it
    bool ok() const { return stop == Stop::none; }
};

// How the bytes of a schedule are had and written. Each call that fails
// fills res (reason, err, code, value) and returns false or null.
class Io {
public:
    virtual ~Io() = default;
    // Before a step that moves or writes (even 0 bytes).
    virtual bool prepare(const Step &, Result *) { return true; }
    // The most bytes fetched and put at once.
    virtual size_t piece(const Step &s) const = 0;
    // n bytes of the step at k (counted from its start), valid until the next fetch.
    virtual const uint8_t *fetch(const Step &s, uint64_t k, size_t n, Result *res) = 0;
    virtual bool put(const Step &s, uint64_t k, const uint8_t *p, size_t n, Result *res) = 0;
    // After the last step.
    virtual bool finish(Result *) { return true; }
};

// What a caller follows of a run as it goes (its lines).
class Watch {
public:
    virtual ~Watch() = default;
    // After prepare, before the step's first byte.
    virtual void started(const Step &) {}
    // After the step's last byte.
    virtual void finished(const Step &) {}
};

Result run(const Step *steps, uint32_t n, Io &io, Watch *watch = nullptr);

// ---- The schedules of a plan ----

// The table step: one step per entry of the new table, in table order (pos:
// the table step); keep for those that do not move.
uint32_t table_schedule(const update::Plan &plan, Step out[16]);
// The content step: one write per index entry, in index order (pos: the entry).
uint32_t content_schedule(const update::Plan &plan, Step out[16]);
// The extents whose heads flag is heads, in their order (pos: the extent).
uint32_t extent_schedule(const update::Extent *extents, uint32_t n, bool heads,
                         Step out[update::kMaxExtents]);

// ---- The format's I/O ----

// Every write goes through dkmgt_file_write_by_offset_block_mode (open,
// blocks of update::kBlockSize, close, per step); moves copy from one
// snapshot of the whole file, given or read at the first move that copies a
// byte; writes copy from the upgrade image in memory.
class FileIo final : public Io {
public:
    enum Code : int32_t {
        snapshot_no_size = 1,  // value: 0
        snapshot_no_memory,    // value: the size that could not be had
        snapshot_read_failed,
        snapshot_changed,  // the file is not of the planned size (value: its size)
        write_failed,
    };
    FileIo(const char *flash_path, int64_t flash_size, const uint8_t *snapshot, const uint8_t *up)
        : path_(flash_path), flash_size_(flash_size), snapshot_(snapshot), up_(up) {}
    bool prepare(const Step &s, Result *res) override;
    size_t piece(const Step &s) const override { return size_t(s.len); }
    const uint8_t *fetch(const Step &s, uint64_t k, size_t n, Result *res) override;
    bool put(const Step &s, uint64_t k, const uint8_t *p, size_t n, Result *res) override;

private:
    const char *path_;
    int64_t flash_size_;
    const uint8_t *snapshot_;
    const uint8_t *up_;
    HeapBytes own_;
};

}  // namespace dkmgt::exec
