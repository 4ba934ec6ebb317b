// The upgrade engine's writing side: the plan, the table step (relocation),
// the content step and the update driver.
//
// An update rewrites a device's flash image in place, so everything that can
// be known before the first write is checked before it: the plan is made and
// refused whole, and once it is accepted only an I/O error can stop an update
// midway.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/records_internal.h"
#include "update/update_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt::update {
namespace {

namespace L = dkmgt::layout;

constexpr const char *kTableStepName = "dkmgt_firmware_update_ptn_table";
constexpr const char *kContentStepName = "dkmgt_firmware_update_ptn_content";
constexpr const char *kDriverName = "dkmgt_firmware_update_ptn";
// Every refusal of a plan that has no message of its own says that nothing
// was written, so an operator can tell it from an update that stopped midway.
#define REFUSED "Update refused, flash file unchanged: "

struct TableDeleter {
    void operator()(ptn_table *t) const { dkmgt_ptn_destroy(t); }
};
struct IndexDeleter {
    void operator()(ptn_index *x) const { dkmgt_ptn_index_destroy(x); }
};
using TablePtr = std::unique_ptr<ptn_table, TableDeleter>;
using IndexPtr = std::unique_ptr<ptn_index, IndexDeleter>;

__attribute__((format(printf, 3, 4))) bool refuse(Plan *plan, Refusal reason, const char *fmt,
                                                  ...) {
    plan->refusal = reason;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(plan->message, sizeof plan->message, fmt, ap);
    va_end(ap);
    return false;
}

bool name_terminated(const char *name) {
    return std::memchr(name, 0, L::kNameSize) != nullptr;
}

void copy_name(char out[13], const char *in) {
    std::memcpy(out, in, L::kNameSize);
    out[L::kNameSize] = '\0';
}

// The lookups walk ptn_num entries and compare names as texts: a record
// they cannot walk safely is refused before they run.
bool check_table(const ptn_table *table, const char *which, Plan *plan) {
    if (table->ptn_num > L::kMaxPtns)
        return refuse(plan, Refusal::bad_record,
                      REFUSED "the %s partition table has %u entries, at most %u", which,
                      table->ptn_num, L::kMaxPtns);
    for (uint32_t i = 0; i < table->ptn_num; ++i)
        if (!name_terminated(table->ptns[i].name))
            return refuse(plan, Refusal::bad_name,
                          REFUSED "entry %u of the %s partition table has an unterminated name", i,
                          which);
    return true;
}

bool check_index(const ptn_index *index, Plan *plan) {
    if (index->ptn_num > L::kMaxPtns)
        return refuse(plan, Refusal::bad_record,
                      REFUSED "the partition index has %u entries, at most %u", index->ptn_num,
                      L::kMaxPtns);
    for (uint32_t i = 0; i < index->ptn_num; ++i)
        if (!name_terminated(index->ptns[i].name))
            return refuse(plan, Refusal::bad_name,
                          REFUSED "entry %u of the partition index has an unterminated name", i);
    return true;
}

void classify_moves(const PlanRequest &req, Plan *plan) {
    const ptn_table &new_table = *req.new_table;
    for (uint32_t i = 0; i < new_table.ptn_num; ++i) {
        TableStep &step = plan->table_steps[plan->table_step_num++];
        step.new_pos = i;
        copy_name(step.name, new_table.ptns[i].name);
        step.new_base = new_table.ptns[i].base;
        step.new_size = new_table.ptns[i].size;
        step.old_pos = dkmgt_ptn_get_ptn_index(req.old_table, step.name);
        if (step.old_pos < 0) {
            step.action = TableAction::new_ptn;
            continue;
        }
        const ptn_entry &old_entry = req.old_table->ptns[step.old_pos];
        step.old_base = old_entry.base;
        step.old_size = old_entry.size;
        if (step.old_base == step.new_base) {
            step.action = TableAction::base_unchanged;
        } else if (dkmgt_ptn_check_in_firmware(req.index, step.name)) {
            step.action = TableAction::carried;
        } else {
            step.action = TableAction::move;
            plan->move_bytes += step.old_size;
            if (step.old_size > 0) plan->needs_snapshot = true;
        }
    }
}

void classify_writes(const PlanRequest &req, Plan *plan) {
    const ptn_index &index = *req.index;
    for (uint32_t i = 0; i < index.ptn_num; ++i) {
        ContentWrite &write = plan->writes[plan->write_num++];
        write.index_pos = i;
        copy_name(write.name, index.ptns[i].name);
        write.content_base = index.ptns[i].base;
        write.content_size = index.ptns[i].size;
        const int32_t pos = dkmgt_ptn_get_ptn_index(req.new_table, write.name);
        write.table_pos = pos < 0 ? UINT32_MAX : uint32_t(pos);
        if (pos >= 0) {
            write.flash_base = req.new_table->ptns[pos].base;
            write.flash_size = req.new_table->ptns[pos].size;
        }
        plan->write_bytes += write.content_size;
    }
}

// A range of a flash longer than 4 GiB that ends past the format's 32-bit
// offsets: inside the file, yet no head field can address all of it. Checked
// after the end-of-file checks, so a flash below 4 GiB never meets it.
constexpr uint64_t k32BitEnd = uint64_t(1) << 32;
bool past_32_bits(const char *name, uint32_t base, uint32_t size, Plan *plan) {
    if (uint64_t(base) + size <= k32BitEnd) return false;
    refuse(plan, Refusal::past_32_bits,
           REFUSED "ptn[%s] {0x%08x:0x%08x} ends past 4 GiB, beyond the format's 32-bit offsets",
           name, base, size);
    return true;
}

bool check_move(const TableStep &step, uint64_t flash_size, Plan *plan) {
    if (step.action != TableAction::move || step.old_size == 0) return true;
    if (!range_inside(step.old_base, step.old_size, flash_size))
        return refuse(plan, Refusal::move_source_outside_flash,
                      REFUSED
                      "ptn[%s] old place {0x%08x:0x%08x} is outside the flash file of "
                      "0x%08llx bytes",
                      step.name, step.old_base, step.old_size, (unsigned long long)flash_size);
    if (step.old_size > step.new_size)
        return refuse(plan, Refusal::move_larger_than_new_size,
                      REFUSED
                      "ptn[%s] of 0x%08x bytes does not fit its new place "
                      "{0x%08x:0x%08x}",
                      step.name, step.old_size, step.new_base, step.new_size);
    if (!range_inside(step.new_base, step.old_size, flash_size))
        return refuse(plan, Refusal::write_outside_flash,
                      REFUSED
                      "ptn[%s] write of 0x%08x bytes at 0x%08x passes the end of the "
                      "flash file of 0x%08llx bytes",
                      step.name, step.old_size, step.new_base, (unsigned long long)flash_size);
    return !past_32_bits(step.name, step.old_base, step.old_size, plan) &&
           !past_32_bits(step.name, step.new_base, step.old_size, plan);
}

bool check_write(const ContentWrite &write, int64_t up_len, uint64_t flash_size, Plan *plan) {
    if (write.table_pos == UINT32_MAX)
        return refuse(plan, Refusal::not_in_new_table, "PTN[%s] not found at device's disk.",
                      write.name);
    // An entry of size 0 reads and writes nothing, wherever it points.
    if (write.content_size == 0) return true;
    if (up_len >= 0 && !range_inside(write.content_base, write.content_size, uint64_t(up_len)))
        return refuse(plan, Refusal::content_outside_image,
                      REFUSED
                      "PTN[%s] content {0x%08x:0x%08x} is outside the upgrade image of "
                      "0x%08llx bytes",
                      write.name, write.content_base, write.content_size, (long long)up_len);
    if (write.content_size > write.flash_size)
        return refuse(plan, Refusal::content_larger_than_ptn,
                      REFUSED
                      "PTN[%s] content of 0x%08x bytes is larger than its partition "
                      "{0x%08x:0x%08x}",
                      write.name, write.content_size, write.flash_base, write.flash_size);
    if (!range_inside(write.flash_base, write.content_size, flash_size))
        return refuse(plan, Refusal::write_outside_flash,
                      REFUSED
                      "PTN[%s] write of 0x%08x bytes at 0x%08x passes the end of the "
                      "flash file of 0x%08llx bytes",
                      write.name, write.content_size, write.flash_base,
                      (unsigned long long)flash_size);
    return !past_32_bits(write.name, write.flash_base, write.content_size, plan);
}

// A partition of the new table that the update writes into.
struct Destination {
    uint32_t pos;
    const char *name;
    uint32_t base, size;
    bool moved;  // its bytes are another place's old bytes, not new content
};

bool extents_overlap(uint32_t a_base, uint32_t a_size, uint32_t b_base, uint32_t b_size) {
    return uint64_t(a_base) < uint64_t(b_base) + b_size &&
           uint64_t(b_base) < uint64_t(a_base) + a_size;
}

bool extent_inside(uint32_t in_base, uint32_t in_size, uint32_t out_base, uint32_t out_size) {
    return in_base >= out_base && uint64_t(in_base) + in_size <= uint64_t(out_base) + out_size;
}

// The device's own data: written at the factory, carried by no upgrade.
bool is_factory_data(const char *name) {
    return std::strcmp(name, "factoryBoot") == 0 || std::strcmp(name, "factoryInfo") == 0 ||
           std::strcmp(name, "art") == 0;
}

// Two partitions that the update writes must not overlap in the new table:
// otherwise one write destroys what another put there. Several index entries
// for one partition (a repeated "qvHead") write the same place on purpose and
// are not an overlap.
//
// A partition that stays where it is and gets no content keeps its bytes, so
// no write may cut into it: a write that overlaps it only in part is refused,
// and so is any write onto the device's factory data. Nesting stays possible:
// a write inside a kept container, and new content that holds a kept
// partition whole; a move that covers one would shift the bytes it holds.
bool check_overlaps(const PlanRequest &req, Plan *plan) {
    Destination dests[2 * L::kMaxPtns];
    uint32_t dest_num = 0;
    bool written[L::kMaxPtns] = {};
    auto add = [&](uint32_t pos, const char *name, uint32_t base, uint32_t size, bool moved) {
        if (size == 0) return;
        if (pos < L::kMaxPtns) written[pos] = true;
        for (uint32_t i = 0; i < dest_num; ++i)
            if (dests[i].pos == pos) return;
        dests[dest_num++] = Destination{pos, name, base, size, moved};
    };
    for (uint32_t i = 0; i < plan->table_step_num; ++i) {
        const TableStep &s = plan->table_steps[i];
        if (s.action == TableAction::move && s.old_size > 0)
            add(s.new_pos, s.name, s.new_base, s.new_size, true);
    }
    for (uint32_t i = 0; i < plan->write_num; ++i) {
        const ContentWrite &w = plan->writes[i];
        if (w.content_size > 0) add(w.table_pos, w.name, w.flash_base, w.flash_size, false);
    }
    // The table step alone still knows where the content step will write.
    if (req.scope == Scope::moves) {
        for (uint32_t i = 0; i < req.index->ptn_num; ++i) {
            const ptn_index_entry &e = req.index->ptns[i];
            const int32_t pos = dkmgt_ptn_get_ptn_index(req.new_table, e.name);
            if (pos >= 0 && e.size > 0)
                add(uint32_t(pos), req.new_table->ptns[pos].name, req.new_table->ptns[pos].base,
                    req.new_table->ptns[pos].size, false);
        }
    }
    for (uint32_t a = 0; a < dest_num; ++a) {
        for (uint32_t b = a + 1; b < dest_num; ++b) {
            const Destination &x = dests[a], &y = dests[b];
            if (extents_overlap(x.base, x.size, y.base, y.size))
                return refuse(plan, Refusal::destinations_overlap,
                              REFUSED
                              "PTN[%s] {0x%08x:0x%08x} overlaps PTN[%s] {0x%08x:0x%08x} "
                              "in the new partition table",
                              x.name, x.base, x.size, y.name, y.base, y.size);
        }
    }
    // Kept partitions are known only where the old table is (not to the content step alone).
    for (uint32_t i = 0; i < plan->table_step_num; ++i) {
        const TableStep &k = plan->table_steps[i];
        if (k.action != TableAction::base_unchanged || k.new_size == 0) continue;
        if (k.new_pos < L::kMaxPtns && written[k.new_pos]) continue;
        for (uint32_t d = 0; d < dest_num; ++d) {
            const Destination &x = dests[d];
            if (!extents_overlap(x.base, x.size, k.new_base, k.new_size)) continue;
            // Inside a kept container, or new content around a kept partition
            // (a moved container would shift the bytes it holds).
            const bool nested = extent_inside(x.base, x.size, k.new_base, k.new_size) ||
                                (!x.moved && extent_inside(k.new_base, k.new_size, x.base, x.size));
            if (nested && !is_factory_data(k.name)) continue;
            return refuse(plan, Refusal::overwrites_kept_ptn,
                          REFUSED
                          "PTN[%s] {0x%08x:0x%08x} would overwrite PTN[%s] {0x%08x:0x%08x}, "
                          "which stays in place",
                          x.name, x.base, x.size, k.name, k.new_base, k.new_size);
        }
    }
    return true;
}

// The new partition table reaches the file only as part of the heads that the
// last "qvHead" index entry carries (the heads the table was read from). A
// shorter entry would move and write partitions by the new table while the
// file keeps its old heads, which then describe another layout and firmware.
bool check_new_heads(Plan *plan) {
    const ContentWrite *heads = nullptr;
    for (uint32_t i = 0; i < plan->write_num; ++i)
        if (std::strcmp(plan->writes[i].name, "qvHead") == 0) heads = &plan->writes[i];
    if (heads == nullptr || heads->content_size >= L::kQvHeadBytes) return true;
    return refuse(plan, Refusal::new_heads_cut_short,
                  REFUSED
                  "PTN[qvHead] content of 0x%08x bytes is shorter than its 0x%08x head bytes",
                  heads->content_size, L::kQvHeadBytes);
}

double seconds_between(const timeval &from, const timeval &to) {
    return double((to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec)) / 1000000;
}

bool names_equal(const char *field, const char *name) {
    const size_t len = std::strlen(name);
    return len < L::kNameSize && std::memcmp(field, name, len + 1) == 0;
}

// Position of the first entry named name among the ptn_num entries of a
// custom qv head, or -1.
int32_t find_custom_entry(const heads::CustomQvHead &cq, const char *name) {
    uint32_t count = cq.ptn_num();
    if (count > L::kMaxPtns) count = L::kMaxPtns;
    for (uint32_t i = 0; i < count; ++i)
        if (names_equal(cq.entry(i).name(), name)) return int32_t(i);
    return -1;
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
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE,
                      DKMGT_MSG_NO_TABLE_IN_FIRMWARE, "partition-table");
        return false;
    }
    dkmgt_ptn_dump(r->new_table.get());
    r->old_table.reset(read_flash_ptn_table(flash, flash_len, offset));
    if (!r->old_table) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH,
                      DKMGT_MSG_NO_TABLE_IN_FLASH, "partition-table");
        return false;
    }
    dkmgt_ptn_dump(r->old_table.get());
    r->index.reset(read_upgrade_ptn_index(up, up_len));
    if (!r->index) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD,
                      DKMGT_MSG_NO_TABLE_IN_FIRMWARE, "partition-index");
        return false;
    }
    dkmgt_ptn_index_dump(r->index.get());
    return true;
}

// The device's heads and the new firmware's, each taken only where it lies
// inside its image; null when one is missing (its line printed).
bool find_heads(uint8_t *up, uint64_t up_len, const uint8_t *flash, uint64_t flash_len,
                uint32_t offset, const uint8_t **flash_qv, uint8_t **fw_qv) {
    const records::Loaded got = records::load_memory_heads(up, up_len, flash, flash_len, offset);
    if (got.res.where == records::Where::flash_qv_head) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_QV_HEAD_IN_FLASH);
        return false;
    }
    if (got.res.where == records::Where::flash_custom_qv_head) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH,
                      DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FLASH);
        return false;
    }
    // The loader reads the heads; the lines stay this driver's.
    if (got.res.where == records::Where::custom_upgrade_head) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD,
                      DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
        return false;
    }

    // The new heads are those of the last "qvHead" index entry, taken only
    // where all 1536 bytes lie inside the image; every refusal names the
    // head it concerns, and each head has its one line here.
    if (got.res.where == records::Where::firmware_qv_head) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE,
                      DKMGT_MSG_NO_QV_HEAD_IN_FIRMWARE);
        return false;
    }
    if (got.res.where == records::Where::firmware_custom_qv_head) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE,
                      DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
        return false;
    }
    *flash_qv = flash + offset;
    *fw_qv = up + got.heads.fw_qv_offset;
    return true;
}

}  // namespace

bool make_plan(const PlanRequest &req, Plan *plan) {
    *plan = Plan{};
    plan->flash_size = req.flash_size;
    const bool with_moves = req.scope != Scope::writes;
    const bool with_writes = req.scope != Scope::moves;

    if (with_moves && !check_table(req.old_table, "old", plan)) return false;
    if (!check_table(req.new_table, "new", plan) || !check_index(req.index, plan)) return false;
    if (with_moves) classify_moves(req, plan);
    if (with_writes) classify_writes(req, plan);

    const bool writes_bytes = plan->needs_snapshot || (with_writes && plan->write_bytes > 0);
    if (writes_bytes && req.flash_size <= 0)
        return refuse(plan, Refusal::no_flash_size, "Failed to get flash size, path='%s'",
                      req.flash_path ? req.flash_path : "");
    const uint64_t flash_size = req.flash_size > 0 ? uint64_t(req.flash_size) : 0;

    for (uint32_t i = 0; i < plan->table_step_num; ++i)
        if (!check_move(plan->table_steps[i], flash_size, plan)) return false;
    for (uint32_t i = 0; i < plan->write_num; ++i)
        if (!check_write(plan->writes[i], req.up_len, flash_size, plan)) return false;
    if (req.scope == Scope::whole && !check_new_heads(plan)) return false;
    return check_overlaps(req, plan);
}

int32_t refusal_reason(Refusal refusal) {
    switch (refusal) {
        case Refusal::none:
            return DKMGT_OK;
        case Refusal::bad_record:
            return DKMGT_REASON_TOO_MANY_ENTRIES;
        case Refusal::bad_name:
            return DKMGT_REASON_UNTERMINATED_NAME;
        case Refusal::no_flash_size:
            return DKMGT_REASON_UNREADABLE_FILE;
        case Refusal::content_outside_image:
            return DKMGT_REASON_INDEX_OUTSIDE_IMAGE;
        case Refusal::not_in_new_table:
            return DKMGT_REASON_INDEX_NOT_IN_TABLE;
        case Refusal::content_larger_than_ptn:
            return DKMGT_REASON_INDEX_LARGER_THAN_PARTITION;
        case Refusal::move_source_outside_flash:
            return DKMGT_REASON_MOVE_SOURCE_OUTSIDE_FLASH;
        case Refusal::move_larger_than_new_size:
            return DKMGT_REASON_MOVE_LARGER_THAN_PARTITION;
        case Refusal::write_outside_flash:
            return DKMGT_REASON_DESTINATION_OUTSIDE_FLASH;
        case Refusal::destinations_overlap:
            return DKMGT_REASON_DESTINATIONS_OVERLAP;
        case Refusal::new_heads_cut_short:
            return DKMGT_REASON_NEW_HEADS_CUT_SHORT;
        case Refusal::overwrites_kept_ptn:
            return DKMGT_REASON_OVERWRITES_KEPT_PARTITION;
        case Refusal::past_32_bits:
            return DKMGT_REASON_OFFSET_PAST_32_BITS;
    }
    return DKMGT_OK;
}

PlanRequest whole_update(const ptn_table &old_table, const ptn_table &new_table,
                         const ptn_index &index, int64_t up_len, int64_t flash_size,
                         const char *flash_path) {
    PlanRequest req;
    req.scope = Scope::whole;
    req.old_table = &old_table;
    req.new_table = &new_table;
    req.index = &index;
    req.up_len = up_len;
    req.flash_size = flash_size;
    req.flash_path = flash_path;
    return req;
}

void carry_factory_digests(const uint8_t *flash_qv, uint8_t *new_qv) {
    uint8_t *new_cq = new_qv + L::cq::kOffset;
    std::memcpy(new_qv + L::qv::kFactoryInfoMd5, flash_qv + L::qv::kFactoryInfoMd5, L::kDigestSize);
    const auto flash_heads = heads::QvHeads::of(flash_qv);
    const int32_t flash_fi = find_custom_entry(flash_heads.custom(), "factoryInfo");
    const int32_t new_fi = find_custom_entry(heads::CustomQvHead::of(new_cq), "factoryInfo");
    if (flash_fi >= 0 && new_fi >= 0)
        std::memcpy(new_cq + L::cq::entry(uint32_t(new_fi)) + L::cq::kEntryMd5,
                    flash_heads.custom().entry(uint32_t(flash_fi)).md5(), L::kDigestSize);
}

uint32_t plan_extents(const Plan &plan, Extent out[kMaxExtents]) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < plan.table_step_num; ++i) {
        const TableStep &s = plan.table_steps[i];
        if (s.action != TableAction::move || s.old_size == 0) continue;
        out[n++] = Extent{Extent::old_flash, false, s.old_base, s.new_base, s.old_size, {}};
        std::memcpy(out[n - 1].name, s.name, sizeof s.name);
    }
    // The heads last: until they are written the device still describes its
    // old layout.
    for (const bool heads : {false, true}) {
        for (uint32_t i = 0; i < plan.write_num; ++i) {
            const ContentWrite &w = plan.writes[i];
            if (w.content_size == 0 || (std::strcmp(w.name, "qvHead") == 0) != heads) continue;
            out[n++] =
                Extent{Extent::image, heads, w.content_base, w.flash_base, w.content_size, {}};
            std::memcpy(out[n - 1].name, w.name, sizeof w.name);
        }
    }
    return n;
}

void print_refusal(const char *func, const Plan &plan) {
    reason_set(refusal_reason(plan.refusal));
    DKMGT_FAULT_AS(func, "%s\n", plan.message);
}

int32_t run_moves(const char *flash_path, const Plan &plan, const uint8_t *snapshot) {
    HeapBytes own_snapshot;
    for (uint32_t i = 0; i < plan.table_step_num; ++i) {
        const TableStep &s = plan.table_steps[i];
        switch (s.action) {
            case TableAction::new_ptn:
                DKMGT_TRACE_AS(kTableStepName, "ptn[%s] is new ptn.\n", s.name);
                continue;
            case TableAction::base_unchanged:
                DKMGT_TRACE_AS(kTableStepName, "ptn[%s] base do not change.\n", s.name);
                continue;
            case TableAction::carried:
                DKMGT_TRACE_AS(kTableStepName, "ptn[%s] is in firmware, do not move\n", s.name);
                continue;
            case TableAction::move:
                break;
        }
        // One snapshot of the whole file, taken before the first write: every
        // move copies from it, so a move that overwrites the old place of a
        // later one (or two partitions that trade places) loses nothing.
        if (s.old_size > 0 && !snapshot) {
            int32_t size = 0;
            switch (read_whole_file(flash_path, &own_snapshot, &size)) {
                case WholeFile::ok:
                    break;
                case WholeFile::no_size:
                    DKMGT_FAIL_AS(kTableStepName, DKMGT_REASON_MOVE_FAILED, DKMGT_MSG_NO_FLASH_SIZE,
                                  flash_path);
                    return -1;
                case WholeFile::no_memory:
                    DKMGT_FAIL_AS(kTableStepName, DKMGT_REASON_NO_MEMORY,
                                  DKMGT_MSG_ALLOC_MEMORY_DOT, size);
                    return -1;
                case WholeFile::read_failed:
                    DKMGT_FAIL_AS(kTableStepName, DKMGT_REASON_MOVE_FAILED, DKMGT_MSG_READ_FLASH);
                    return -1;
            }
            // The plan was checked against this size; a file that changed
            // since is not the file that was planned for.
            if (size != plan.flash_size) {
                DKMGT_FAIL_AS(kTableStepName, DKMGT_REASON_FILE_CHANGED, DKMGT_MSG_READ_FLASH);
                return -1;
            }
            snapshot = own_snapshot.get();
        }
        DKMGT_TRACE_AS(kTableStepName, "ptn[%s] moved from {0x%08x:0x%08x} to {0x%08x:0x%08x}.\n",
                       s.name, s.old_base, s.old_size, s.new_base, s.new_size);
        if (s.old_size == 0) continue;  // nothing to copy
        if (dkmgt_file_write_by_offset_block_mode(flash_path, int32_t(s.new_base),
                                                  snapshot + s.old_base, int32_t(s.old_size),
                                                  kBlockSize, nullptr) != 0) {
            reason_set(DKMGT_REASON_MOVE_FAILED);
            DKMGT_FAULT_AS(kTableStepName, "PTN[%s] move to {0x%08x:0x%08x} failed.\n", s.name,
                           s.new_base, s.new_size);
            return -1;
        }
    }
    return 0;
}

int32_t run_writes(const char *flash_path, const Plan &plan, const uint8_t *up) {
    for (uint32_t i = 0; i < plan.write_num; ++i) {
        const ContentWrite &w = plan.writes[i];
        DKMGT_TRACE_AS(kContentStepName, "PTN[%s]\n", w.name);
        DKMGT_TRACE_AS(kContentStepName, "flash_ptn_index:%d\n", int32_t(w.table_pos));
        // A partition without content (size 0) counts as written.
        if (w.content_size > 0 && dkmgt_file_write_by_offset_block_mode(
                                      flash_path, int32_t(w.flash_base), up + w.content_base,
                                      int32_t(w.content_size), kBlockSize, nullptr) != 0) {
            reason_set(DKMGT_REASON_WRITE_FAILED);
            DKMGT_FAULT_AS(kContentStepName,
                           "PTN[%s] update content failed, pos={0x%08x:0x%08x}.\n", w.name,
                           w.content_base, w.content_size);
            return -1;
        }
        DKMGT_FAULT_AS(kContentStepName,
                       "PTN[%s] updated content, flash_base=0x%08x, flash_size=0x%08x, "
                       "content_size=0x%08x(%d).\n",
                       w.name, w.flash_base, w.flash_size, w.content_size, int32_t(w.content_size));
    }
    return 0;
}

namespace {

// The moves, then the writes, each timed.
int32_t run_update(const char *flash_path, const Plan &plan, const uint8_t *up,
                   const uint8_t *snapshot) {
    timeval move_start, move_end, update_start, update_end;
    gettimeofday(&move_start, nullptr);
    if (run_moves(flash_path, plan, snapshot) != 0) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_MOVE_FAILED, DKMGT_MSG_UPDATE_TABLE_FAILED);
        return -1;
    }
    gettimeofday(&move_end, nullptr);
    gettimeofday(&update_start, nullptr);
    if (run_writes(flash_path, plan, up) != 0) {
        DKMGT_FAIL_AS(kDriverName, DKMGT_REASON_WRITE_FAILED, DKMGT_MSG_UPDATE_CONTENT_FAILED);
        return -1;
    }
    gettimeofday(&update_end, nullptr);
    DKMGT_TRACE_AS(kDriverName, "Success to update ptn-table.\n");
    DKMGT_TRACE_AS(kDriverName, "move time use:%f second\n\n",
                   seconds_between(move_start, move_end));
    DKMGT_TRACE_AS(kDriverName, "update time use:%f second\n\n",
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
    Plan plan;
    if (!make_plan(whole_update(*records.old_table, *records.new_table, *records.index,
                                int64_t(up_len), int64_t(flash_len), flash_path),
                   &plan)) {
        print_refusal(kDriverName, plan);
        return -1;
    }
    carry_factory_digests(flash_qv, fw_qv);
    return run_update(flash_path, plan, up, flash_is_snapshot ? flash : nullptr);
}

}  // namespace dkmgt::update

namespace U = dkmgt::update;

extern "C" {

DKMGT_API int32_t dkmgt_firmware_update_ptn_table(const char *flash_path,
                                                  const ptn_table *old_table,
                                                  const ptn_table *new_table,
                                                  const ptn_index *index) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || old_table == nullptr || new_table == nullptr || index == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    U::PlanRequest req;
    req.scope = U::Scope::moves;
    req.old_table = old_table;
    req.new_table = new_table;
    req.index = index;
    req.flash_size = dkmgt_file_get_size(flash_path);
    req.flash_path = flash_path;
    U::Plan plan;
    if (!U::make_plan(req, &plan)) {
        U::print_refusal(__func__, plan);
        return -1;
    }
    return U::run_moves(flash_path, plan);
}

DKMGT_API int32_t dkmgt_firmware_update_ptn_content(const char *flash_path,
                                                    const ptn_table *new_table,
                                                    const ptn_index *index, const uint8_t *up_buf) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || new_table == nullptr || index == nullptr || up_buf == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    // Not told the upgrade image's length: its bounds are the caller's.
    U::PlanRequest req;
    req.scope = U::Scope::writes;
    req.new_table = new_table;
    req.index = index;
    req.flash_size = dkmgt_file_get_size(flash_path);
    req.flash_path = flash_path;
    U::Plan plan;
    if (!U::make_plan(req, &plan)) {
        U::print_refusal(__func__, plan);
        return -1;
    }
    return U::run_writes(flash_path, plan, up_buf);
}

DKMGT_API int32_t dkmgt_firmware_update_ptn(const char *flash_path, uint8_t *up_buf,
                                            const uint8_t *flash_buf, uint32_t offset,
                                            uint32_t total_size) {
    DKMGT_API_CALL();
    if (flash_path == nullptr || up_buf == nullptr || flash_buf == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAM);
        return -1;
    }
    // Not told the flash image's length: the file it mirrors bounds it, and
    // the upgrade image is as long as its head says.
    const int32_t flash_size = dkmgt_file_get_size(flash_path);
    if (flash_size <= 0) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FLASH_SIZE, flash_path);
        return -1;
    }
    // The caller's buffer is only trusted for the heads: the moves copy
    // from a snapshot read from the file itself.
    return U::apply_update(flash_path, up_buf, total_size, flash_buf, uint64_t(flash_size), offset,
                           false);
}

}  // extern "C"
