// The format's update steps over the planner and the executor: the table
// step (relocation), the content step and the update driver. Each makes the
// plan, hands its schedule to the executor with the format's I/O and tells
// what happened in the format's lines.
//
// An update rewrites a device's flash image in place, so everything that can
// be known before the first write is checked before it: the plan is made and
// refused whole, and once it is accepted only an I/O error can stop an update
// midway.
#include <sys/time.h>

#include <memory>

#include "dkmgt_internal.h"
#include "image/records_internal.h"
#include "legacy/update_internal.h"
#include "legacy/update_lines.h"
#include "update/exec.h"
#include "update/update_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt::legacy {
namespace {

namespace U = dkmgt::update;
namespace E = dkmgt::exec;
namespace N = dkmgt::legacy::lines;

constexpr const char *kTableStepName = "dkmgt_firmware_update_ptn_table";
constexpr const char *kContentStepName = "dkmgt_firmware_update_ptn_content";
constexpr const char *kDriverName = "dkmgt_firmware_update_ptn";

struct TableDeleter {
    void operator()(ptn_table *t) const { dkmgt_ptn_destroy(t); }
};
struct IndexDeleter {
    void operator()(ptn_index *x) const { dkmgt_ptn_index_destroy(x); }
};
using TablePtr = std::unique_ptr<ptn_table, TableDeleter>;
using IndexPtr = std::unique_ptr<ptn_index, IndexDeleter>;

double seconds_between(const timeval &from, const timeval &to) {
    return double((to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec)) / 1000000;
}

// The three records of an update, each dumped as it is read.
struct Records {
    TablePtr new_table, old_table;
    IndexPtr index;
};

bool read_records(const uint8_t *up, uint64_t up_len, const uint8_t *flash, uint64_t flash_len,
                  uint32_t offset, Records *r) {
    r->new_table.reset(read_upgrade_ptn_table(up, up_len));
    if (!r->new_table) {
        DKMGT_FAULT_AT(N::kDriverNoTableInFirmware, kDriverName,
                       DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE, 0,
                       DKMGT_MSG_NO_TABLE_IN_FIRMWARE, "partition-table");
        return false;
    }
    dkmgt_ptn_dump(r->new_table.get());
    r->old_table.reset(read_flash_ptn_table(flash, flash_len, offset));
    if (!r->old_table) {
        DKMGT_FAULT_AT(N::kDriverNoTableInFlash, kDriverName,
                       DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, 0, DKMGT_MSG_NO_TABLE_IN_FLASH,
                       "partition-table");
        return false;
    }
    dkmgt_ptn_dump(r->old_table.get());
    r->index.reset(read_upgrade_ptn_index(up, up_len));
    if (!r->index) {
        DKMGT_FAULT_AT(N::kDriverNoIndexInFirmware, kDriverName,
                       DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, 0, DKMGT_MSG_NO_TABLE_IN_FIRMWARE,
                       "partition-index");
        return false;
    }
    dkmgt_ptn_index_dump(r->index.get());
    return true;
}

// The device's heads and the new firmware's, each taken only where it lies
// inside its image; false when one is missing (its line printed). The loader
// reads the heads; the lines stay this driver's, one per head.
bool find_heads(uint8_t *up, uint64_t up_len, const uint8_t *flash, uint64_t flash_len,
                uint32_t offset, const uint8_t **flash_qv, uint8_t **fw_qv) {
    const records::Loaded got = records::load_memory_heads(up, up_len, flash, flash_len, offset);
    struct Missing {
        records::Where where;
        int line;
        int32_t reason;
        const char *message;
    };
    static constexpr Missing kMissing[] = {
        {records::Where::flash_qv_head, N::kDriverNoQvHeadInFlash, DKMGT_REASON_NO_QV_HEAD_IN_FLASH,
         DKMGT_MSG_NO_QV_HEAD_IN_FLASH},
        {records::Where::flash_custom_qv_head, N::kDriverNoCustomQvHeadInFlash,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FLASH},
        {records::Where::custom_upgrade_head, N::kDriverNoCustomUpgradeHead,
         DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD, DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD},
        {records::Where::firmware_qv_head, N::kDriverNoQvHeadInFirmware,
         DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE, DKMGT_MSG_NO_QV_HEAD_IN_FIRMWARE},
        {records::Where::firmware_custom_qv_head, N::kDriverNoCustomQvHeadInFirmware,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE, DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FIRMWARE},
    };
    for (const Missing &m : kMissing) {
        if (got.res.where != m.where) continue;
        DKMGT_FAULT_AT(m.line, kDriverName, m.reason, 0, "%s", m.message);
        return false;
    }
    *flash_qv = flash + offset;
    *fw_qv = up + got.heads.fw_qv_offset;
    return true;
}

// The table step's lines as its schedule goes.
class TableLines final : public E::Watch {
public:
    explicit TableLines(const U::Plan &plan) : plan_(plan) {}
    void started(const E::Step &s) override {
        const U::TableStep &t = plan_.table_steps[s.pos];
        switch (t.action) {
            case U::TableAction::new_ptn:
                DKMGT_TRACE_AT(N::kTableNewPtn, kTableStepName, DKMGT_MSG_PTN_IS_NEW, t.name);
                return;
            case U::TableAction::base_unchanged:
                DKMGT_TRACE_AT(N::kTableBaseUnchanged, kTableStepName, DKMGT_MSG_PTN_BASE_UNCHANGED,
                               t.name);
                return;
            case U::TableAction::carried:
                DKMGT_TRACE_AT(N::kTableInFirmware, kTableStepName,
                               DKMGT_MSG_PTN_IN_FIRMWARE_NO_MOVE, t.name);
                return;
            case U::TableAction::move:
                DKMGT_TRACE_AT(N::kTableMoved, kTableStepName, DKMGT_MSG_PTN_MOVED, t.name,
                               t.old_base, t.old_size, t.new_base, t.new_size);
                return;
        }
    }

private:
    const U::Plan &plan_;
};

// The table step of an accepted plan: one snapshot of the whole file before
// the first move (the caller's, when it holds one read whole from the file
// before any write), every move copied from it in table order. 0, or -1
// after an I/O error.
int32_t run_moves(const char *flash_path, const U::Plan &plan, const uint8_t *snapshot) {
    E::Step steps[16];
    const uint32_t n = E::table_schedule(plan, steps);
    E::FileIo io(flash_path, plan.flash_size, snapshot, nullptr);
    TableLines lines(plan);
    const E::Result res = E::run(steps, n, io, &lines);
    if (res.ok()) return 0;
    const U::TableStep &t = plan.table_steps[steps[res.step].pos];
    switch (E::FileIo::Code(res.code)) {
        case E::FileIo::snapshot_no_size:
            DKMGT_FAULT_AT(N::kTableSnapshotNoSize, kTableStepName, res.reason, 0,
                           DKMGT_MSG_NO_FLASH_SIZE, flash_path);
            break;
        case E::FileIo::snapshot_no_memory:
            DKMGT_FAULT_AT(N::kTableSnapshotNoMemory, kTableStepName, res.reason, 0,
                           DKMGT_MSG_ALLOC_MEMORY_DOT, int32_t(res.value));
            break;
        case E::FileIo::snapshot_read_failed:
            DKMGT_FAULT_AT(N::kTableSnapshotReadFailed, kTableStepName, res.reason, 0,
                           DKMGT_MSG_READ_FLASH);
            break;
        case E::FileIo::snapshot_changed:
            DKMGT_FAULT_AT(N::kTableSnapshotChanged, kTableStepName, res.reason, 0,
                           DKMGT_MSG_READ_FLASH);
            break;
        case E::FileIo::write_failed:
            DKMGT_FAULT_AT(N::kTableMoveFailed, kTableStepName, res.reason, 0,
                           DKMGT_MSG_PTN_MOVE_FAILED, t.name, t.new_base, t.new_size);
            break;
    }
    return -1;
}

// The content step's lines as its schedule goes.
class ContentLines final : public E::Watch {
public:
    explicit ContentLines(const U::Plan &plan) : plan_(plan) {}
    void started(const E::Step &s) override {
        const U::ContentWrite &w = plan_.writes[s.pos];
        DKMGT_TRACE_AT(N::kContentName, kContentStepName, DKMGT_MSG_PTN_NAME, w.name);
        DKMGT_TRACE_AT(N::kContentIndex, kContentStepName, DKMGT_MSG_FLASH_PTN_INDEX,
                       int32_t(w.table_pos));
    }
    // A partition without content (size 0) counts as written.
    void finished(const E::Step &s) override {
        const U::ContentWrite &w = plan_.writes[s.pos];
        DKMGT_FAULT_AT(N::kContentUpdated, kContentStepName, kNoReason, 0,
                       DKMGT_MSG_PTN_CONTENT_UPDATED, w.name, w.flash_base, w.flash_size,
                       w.content_size, int32_t(w.content_size));
    }

private:
    const U::Plan &plan_;
};

// The content step of an accepted plan, straight from the upgrade image. 0,
// or -1 after an I/O error.
int32_t run_writes(const char *flash_path, const U::Plan &plan, const uint8_t *up) {
    E::Step steps[16];
    const uint32_t n = E::content_schedule(plan, steps);
    E::FileIo io(flash_path, plan.flash_size, nullptr, up);
    ContentLines lines(plan);
    const E::Result res = E::run(steps, n, io, &lines);
    if (res.ok()) return 0;
    const U::ContentWrite &w = plan.writes[steps[res.step].pos];
    DKMGT_FAULT_AT(N::kContentFailed, kContentStepName, res.reason, 0, DKMGT_MSG_PTN_CONTENT_FAILED,
                   w.name, w.content_base, w.content_size);
    return -1;
}

// The moves, then the writes, each timed.
int32_t run_update(const char *flash_path, const U::Plan &plan, const uint8_t *up,
                   const uint8_t *snapshot) {
    timeval move_start, move_end, update_start, update_end;
    gettimeofday(&move_start, nullptr);
    if (run_moves(flash_path, plan, snapshot) != 0) {
        DKMGT_FAULT_AT(N::kDriverTableFailed, kDriverName, DKMGT_REASON_MOVE_FAILED, 0,
                       DKMGT_MSG_UPDATE_TABLE_FAILED);
        return -1;
    }
    gettimeofday(&move_end, nullptr);
    gettimeofday(&update_start, nullptr);
    if (run_writes(flash_path, plan, up) != 0) {
        DKMGT_FAULT_AT(N::kDriverContentFailed, kDriverName, DKMGT_REASON_WRITE_FAILED, 0,
                       DKMGT_MSG_UPDATE_CONTENT_FAILED);
        return -1;
    }
    gettimeofday(&update_end, nullptr);
    DKMGT_TRACE_AT(N::kDriverSuccess, kDriverName, DKMGT_MSG_UPDATE_TABLE_SUCCESS);
    DKMGT_TRACE_AT(N::kDriverMoveTime, kDriverName, DKMGT_MSG_MOVE_TIME_USE_SECOND,
                   seconds_between(move_start, move_end));
    DKMGT_TRACE_AT(N::kDriverUpdateTime, kDriverName, DKMGT_MSG_UPDATE_TIME_USE_SECOND,
                   seconds_between(update_start, update_end));
    return 0;
}

}  // namespace

int32_t apply_update(const char *flash_path, uint8_t *up, uint64_t up_len, const uint8_t *flash,
                     uint64_t flash_len, uint32_t offset, bool flash_is_snapshot) {
    Records records;
    if (!read_records(up, up_len, flash, flash_len, offset, &records)) return -1;
    const uint8_t *flash_qv = nullptr;
    uint8_t *fw_qv = nullptr;
    if (!find_heads(up, up_len, flash, flash_len, offset, &flash_qv, &fw_qv)) return -1;

    // The whole update is checked before anything changes, in memory or in
    // the file.
    U::Plan plan;
    if (!U::make_plan(U::whole_update(*records.old_table, *records.new_table, *records.index,
                                      int64_t(up_len), int64_t(flash_len), flash_path),
                      &plan)) {
        U::print_refusal(kDriverName, plan);
        return -1;
    }
    U::carry_factory_digests(flash_qv, fw_qv);
    return run_update(flash_path, plan, up, flash_is_snapshot ? flash : nullptr);
}

}  // namespace dkmgt::legacy

namespace U = dkmgt::update;
namespace N = dkmgt::legacy::lines;

namespace {

// The plan of one of the two single update steps over the flash file at
// flash_path; false (its refusal printed under func) when it is refused.
bool step_plan(const char *func, U::Scope scope, const char *flash_path, const ptn_table *old_table,
               const ptn_table *new_table, const ptn_index *index, U::Plan *plan) {
    U::PlanRequest req;
    req.scope = scope;
    req.old_table = old_table;
    req.new_table = new_table;
    req.index = index;
    req.flash_size = dkmgt_file_get_size(flash_path);
    req.flash_path = flash_path;
    if (U::make_plan(req, plan)) return true;
    U::print_refusal(func, *plan);
    return false;
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmware_update_ptn_table(const char *flash_path,
                                                  const ptn_table *old_table,
                                                  const ptn_table *new_table,
                                                  const ptn_index *index) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || old_table == nullptr || new_table == nullptr || index == nullptr) {
        DKMGT_FAULT_AT(N::kTableInvalidParam, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    U::Plan plan;
    if (!step_plan(__func__, U::Scope::moves, flash_path, old_table, new_table, index, &plan))
        return -1;
    return dkmgt::legacy::run_moves(flash_path, plan, nullptr);
}

DKMGT_API int32_t dkmgt_firmware_update_ptn_content(const char *flash_path,
                                                    const ptn_table *new_table,
                                                    const ptn_index *index, const uint8_t *up_buf) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || new_table == nullptr || index == nullptr || up_buf == nullptr) {
        DKMGT_FAULT_AT(N::kContentInvalidParam, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    // Not told the upgrade image's length: its bounds are the caller's.
    U::Plan plan;
    if (!step_plan(__func__, U::Scope::writes, flash_path, nullptr, new_table, index, &plan))
        return -1;
    return dkmgt::legacy::run_writes(flash_path, plan, up_buf);
}

DKMGT_API int32_t dkmgt_firmware_update_ptn(const char *flash_path, uint8_t *up_buf,
                                            const uint8_t *flash_buf, uint32_t offset,
                                            uint32_t total_size) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || up_buf == nullptr || flash_buf == nullptr) {
        DKMGT_FAULT_AT(N::kDriverInvalidParam, __func__, DKMGT_REASON_INVALID_ARGUMENT, 0,
                       DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    // Not told the flash image's length: the file it mirrors bounds it, and
    // the upgrade image is as long as its head says.
    const int32_t flash_size = dkmgt_file_get_size(flash_path);
    if (flash_size <= 0) {
        DKMGT_FAULT_AT(N::kDriverNoFlashSize, __func__, DKMGT_REASON_UNREADABLE_FILE, 0,
                       DKMGT_MSG_NO_FLASH_SIZE, flash_path);
        return -1;
    }
    // The caller's buffer is only trusted for the heads: the moves copy
    // from a snapshot read from the file itself.
    return dkmgt::legacy::apply_update(flash_path, up_buf, total_size, flash_buf,
                                       uint64_t(flash_size), offset, false);
}

}  // extern "C"
