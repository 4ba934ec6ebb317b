// The one executor of a write schedule, the schedules of a plan and the
// format's I/O.
#include "update/exec.h"

#include <cerrno>
#include <cstring>

namespace dkmgt::exec {
namespace {

// Adds where the run stopped to a copy of the result, in which the I/O has already put why.
Result stopped(Result res, Stop stop, uint32_t step, uint64_t done) {
    res.stop = stop;
    res.step = step;
    res.done = done;
    return res;
}

// Fills the caller's result in place. err is left alone, so a failed system call has to record its
// errno separately, as put does.
Result failure(Result *res, int32_t reason, int32_t code, int64_t value = 0) {
    res->reason = reason;
    res->code = code;
    res->value = value;
    return *res;
}

}  // namespace

Result run(const Step *steps, uint32_t n, Io &io, Watch *watch) {
    Result res;
    for (uint32_t i = 0; i < n; ++i) {
        const Step &s = steps[i];
        // A keep step is never prepared, but it is still announced through started, and finished
        // is not called for it. A step of 0 bytes is prepared, started and finished without a
        // fetch or a put.
        if (s.kind != Step::keep && !io.prepare(s, &res)) return stopped(res, Stop::prepare, i, 0);
        if (watch) watch->started(s);
        if (s.kind == Step::keep) continue;
        // Must be above 0 for a step that has bytes, since k advances by at most this much on each
        // round.
        const size_t piece = io.piece(s);
        for (uint64_t k = 0; k < s.len;) {
            // The last piece is cut to what is left: 10 bytes in pieces of 4 go as 4, 4 and 2.
            const size_t m = size_t(s.len - k < piece ? s.len - k : piece);
            const uint8_t *p = io.fetch(s, k, m, &res);
            if (p == nullptr) return stopped(res, Stop::fetch, i, k);
            // k counts only the pieces put in full, so done leaves out whatever part of the
            // failing piece reached the flash.
            if (!io.put(s, k, p, m, &res)) return stopped(res, Stop::put, i, k);
            k += m;
        }
        if (watch) watch->finished(s);
    }
    // Reached only when every step succeeded. The step reported on failure is n, one past the
    // last.
    if (!io.finish(&res)) return stopped(res, Stop::finish, n, 0);
    return res;
}

uint32_t table_schedule(const update::Plan &plan, Step out[16]) {
    for (uint32_t i = 0; i < plan.table_step_num; ++i) {
        const update::TableStep &t = plan.table_steps[i];
        Step &s = out[i];
        // The caller's array may hold an earlier schedule, so each slot is reset first. A step
        // that does not move thus stays a keep of 0 bytes, and its index still equals the table
        // step's.
        s = Step{};
        s.pos = i;
        // A pointer, not a copy: the name must outlive the schedule.
        s.name = t.name;
        if (t.action != update::TableAction::move) continue;
        s.kind = Step::move;
        s.from = t.old_base;
        s.to = t.new_base;
        s.len = t.old_size;
    }
    return plan.table_step_num;
}

uint32_t content_schedule(const update::Plan &plan, Step out[16]) {
    for (uint32_t i = 0; i < plan.write_num; ++i) {
        const update::ContentWrite &w = plan.writes[i];
        // The entry named qvHead is the one flagged as the heads' write. from is a place in the
        // image and to a place on the flash.
        out[i] = Step{Step::write,
                      std::strcmp(w.name, "qvHead") == 0,
                      i,
                      w.content_base,
                      w.flash_base,
                      w.content_size,
                      w.name};
    }
    return plan.write_num;
}

uint32_t extent_schedule(const update::Extent *extents, uint32_t n, bool heads,
                         Step out[update::kMaxExtents]) {
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const update::Extent &e = extents[i];
        if (e.heads != heads) continue;
        // pos keeps the index in the full list, not in the filtered one. If only the second of
        // three extents is heads, asking for the others gives steps 0 and 1 with pos 0 and 2. One
        // call per flag value covers each extent exactly once.
        out[m++] = Step{e.source == update::Extent::old_flash ? Step::move : Step::write,
                        e.heads,
                        i,
                        e.from,
                        e.to,
                        e.len,
                        e.name};
    }
    return m;
}

// One snapshot of the whole file, taken before the first write: every move
// copies from it, so a move that overwrites the old place of a later one (or
// two partitions that trade places) loses nothing.
bool FileIo::prepare(const Step &s, Result *res) {
    // A snapshot given to the constructor, or read for an earlier move, is used as it is, without
    // the size check below. A move of 0 bytes needs none.
    if (s.kind != Step::move || s.len == 0 || snapshot_ != nullptr) return true;
    int32_t size = 0;
    switch (read_whole_file(path_, &own_, &size)) {
        case WholeFile::ok:
            break;
        case WholeFile::no_size:
            failure(res, DKMGT_REASON_MOVE_FAILED, snapshot_no_size);
            return false;
        case WholeFile::no_memory:
            failure(res, DKMGT_REASON_NO_MEMORY, snapshot_no_memory, size);
            return false;
        case WholeFile::read_failed:
            failure(res, DKMGT_REASON_MOVE_FAILED, snapshot_read_failed);
            return false;
    }
    // The plan was checked against this size; a file that changed since is
    // not the file that was planned for.
    if (size != flash_size_) {
        failure(res, DKMGT_REASON_FILE_CHANGED, snapshot_changed, size);
        return false;
    }
    // Set only after the size check, so a failed attempt leaves it null. own_ holds the memory,
    // and snapshot_ merely points into it.
    snapshot_ = own_.get();
    return true;
}

const uint8_t *FileIo::fetch(const Step &s, uint64_t k, size_t, Result *) {
    // Nothing is copied: the pointer leads straight into the snapshot or the image. A move relies
    // on prepare having run first, which is the order run keeps.
    return (s.kind == Step::move ? snapshot_ : up_) + s.from + k;
}

bool FileIo::put(const Step &s, uint64_t k, const uint8_t *p, size_t n, Result *res) {
    // The format's write call takes the place and the length as signed 32-bit values, so s.to + k
    // and n must each stay below 2 GiB.
    if (dkmgt_file_write_by_offset_block_mode(path_, int32_t(s.to + k), p, int32_t(n),
                                              update::kBlockSize, nullptr) == 0)
        return true;
    // Saved at once, before another call can change errno.
    res->err = errno;
    failure(res, s.kind == Step::move ? DKMGT_REASON_MOVE_FAILED : DKMGT_REASON_WRITE_FAILED,
            write_failed);
    return false;
}

}  // namespace dkmgt::exec
