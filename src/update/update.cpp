// The upgrade engine's plan: every move and content write of an update,
// checked whole from the records before the first write, so that once a plan
// is accepted only an I/O error can stop an update midway.
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

// Every refusal of a plan that has no message of its own says that nothing
// was written, so an operator can tell it from an update that stopped midway.
#define REFUSED "Update refused, flash file unchanged: "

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
        return refuse(plan, Refusal::bad_record, REFUSED DKMGT_MSG_PARTITION_TABLE_HAS_ENTRIES_MOST,
                      which, table->ptn_num, L::kMaxPtns);
    for (uint32_t i = 0; i < table->ptn_num; ++i)
        if (!name_terminated(table->ptns[i].name))
            return refuse(plan, Refusal::bad_name,
                          REFUSED DKMGT_MSG_ENTRY_PARTITION_TABLE_HAS_UNTERMINATED, i, which);
    return true;
}

bool check_index(const ptn_index *index, Plan *plan) {
    if (index->ptn_num > L::kMaxPtns)
        return refuse(plan, Refusal::bad_record, REFUSED DKMGT_MSG_PARTITION_INDEX_HAS_ENTRIES_MOST,
                      index->ptn_num, L::kMaxPtns);
    for (uint32_t i = 0; i < index->ptn_num; ++i)
        if (!name_terminated(index->ptns[i].name))
            return refuse(plan, Refusal::bad_name,
                          REFUSED DKMGT_MSG_ENTRY_PARTITION_INDEX_HAS_UNTERMINATED, i);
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
    refuse(plan, Refusal::past_32_bits, REFUSED DKMGT_MSG_PLAN_PAST_4_GIB, name, base, size);
    return true;
}

bool check_move(const TableStep &step, uint64_t flash_size, Plan *plan) {
    if (step.action != TableAction::move || step.old_size == 0) return true;
    if (!range_inside(step.old_base, step.old_size, flash_size))
        return refuse(plan, Refusal::move_source_outside_flash,
                      REFUSED DKMGT_MSG_PLAN_OLD_PLACE_OUTSIDE, step.name, step.old_base,
                      step.old_size, (unsigned long long)flash_size);
    if (step.old_size > step.new_size)
        return refuse(plan, Refusal::move_larger_than_new_size,
                      REFUSED DKMGT_MSG_PLAN_MOVE_DOES_NOT_FIT, step.name, step.old_size,
                      step.new_base, step.new_size);
    if (!range_inside(step.new_base, step.old_size, flash_size))
        return refuse(plan, Refusal::write_outside_flash, REFUSED DKMGT_MSG_PLAN_MOVE_PASSES_FLASH,
                      step.name, step.old_size, step.new_base, (unsigned long long)flash_size);
    return !past_32_bits(step.name, step.old_base, step.old_size, plan) &&
           !past_32_bits(step.name, step.new_base, step.old_size, plan);
}

bool check_write(const ContentWrite &write, int64_t up_len, uint64_t flash_size, Plan *plan) {
    if (write.table_pos == UINT32_MAX)
        return refuse(plan, Refusal::not_in_new_table, DKMGT_MSG_PTN_NOT_FOUND_ON_DISK, write.name);
    // An entry of size 0 reads and writes nothing, wherever it points.
    if (write.content_size == 0) return true;
    if (up_len >= 0 && !range_inside(write.content_base, write.content_size, uint64_t(up_len)))
        return refuse(plan, Refusal::content_outside_image,
                      REFUSED DKMGT_MSG_PLAN_CONTENT_OUTSIDE_IMAGE, write.name, write.content_base,
                      write.content_size, (long long)up_len);
    if (write.content_size > write.flash_size)
        return refuse(plan, Refusal::content_larger_than_ptn,
                      REFUSED DKMGT_MSG_PLAN_CONTENT_TOO_LARGE, write.name, write.content_size,
                      write.flash_base, write.flash_size);
    if (!range_inside(write.flash_base, write.content_size, flash_size))
        return refuse(plan, Refusal::write_outside_flash,
                      REFUSED DKMGT_MSG_PLAN_CONTENT_PASSES_FLASH, write.name, write.content_size,
                      write.flash_base, (unsigned long long)flash_size);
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
                return refuse(plan, Refusal::destinations_overlap, REFUSED DKMGT_MSG_PLAN_OVERLAP,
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
                          REFUSED DKMGT_MSG_PLAN_OVERWRITES_STAYING, x.name, x.base, x.size, k.name,
                          k.new_base, k.new_size);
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
    return refuse(plan, Refusal::new_heads_cut_short, REFUSED DKMGT_MSG_PLAN_QVHEAD_TOO_SHORT,
                  heads->content_size, L::kQvHeadBytes);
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
        return refuse(plan, Refusal::no_flash_size, DKMGT_MSG_NO_FLASH_SIZE_PLAN,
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
    DKMGT_FAULT_AT(kRefusalLine, func, refusal_reason(plan.refusal), 0, DKMGT_MSG_LINE,
                   plan.message);
}

}  // namespace dkmgt::update
