#include "plan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common.h"
#include "dkmgt.h"
#include "trace.h"

namespace tool {

namespace {

struct TableFree {
    void operator()(ptn_table *t) const { dkmgt_ptn_destroy(t); }
};
struct IndexFree {
    void operator()(ptn_index *t) const { dkmgt_ptn_index_destroy(t); }
};

std::string extent(uint64_t base, uint64_t len) {
    std::string text(1, '{');
    text += hex32(uint32_t(base));
    text += ':';
    text += hex32(uint32_t(len));
    text += '}';
    return text;
}

}  // namespace

Plan make_plan(const Inputs &in) {
    Plan plan;
    const uint64_t flash_len = in.flash.size();
    // The update bounds the upgrade image by the length its head states.
    const uint64_t up_len = std::min<uint64_t>(in.up.size(), in.image->total_size);
    if (in.image->total_size > in.up.size()) {
        plan.refusals.push_back(
            {"total-size-beyond-file", "total_size " + std::to_string(in.image->total_size) +
                                           " is beyond the file's " + std::to_string(in.up.size()) +
                                           " bytes"});
        return plan;
    }
    // The library's own readers, on images whose heads were checked to lie inside.
    std::unique_ptr<ptn_table, TableFree> new_table(
        library_call([&] { return dkmgt_firmware_get_ptn_table(in.up.data()); }));
    std::unique_ptr<ptn_table, TableFree> old_table(
        library_call([&] { return dkmgt_flash_get_ptn_table(in.flash.data(), in.offset); }));
    std::unique_ptr<ptn_index, IndexFree> index(
        library_call([&] { return dkmgt_firmware_get_ptn_index_table(in.up.data()); }));
    if (!new_table) {
        plan.refusals.push_back({"no-table-in-firmware", "No 'partition-table' in firmware."});
        return plan;
    }
    if (!old_table) {
        plan.refusals.push_back({"no-table-in-flash", "No 'partition-table' in flash."});
        return plan;
    }
    if (!index) {
        plan.refusals.push_back({"no-index-in-firmware", "No 'partition-index' in firmware."});
        return plan;
    }

    // Every name the update looks up must end inside its 12-byte field.
    auto unterminated = [&](const char *name, const char *which) {
        if (std::memchr(name, 0, 12) == nullptr)
            plan.refusals.push_back({"unterminated-name", std::string("a name of the ") + which +
                                                              " has no end within its 12 bytes"});
    };
    for (uint32_t i = 0; i < new_table->ptn_num; ++i)
        unterminated(new_table->ptns[i].name, "new table");
    for (uint32_t i = 0; i < old_table->ptn_num; ++i)
        unterminated(old_table->ptns[i].name, "old table");
    for (uint32_t i = 0; i < index->ptn_num; ++i) unterminated(index->ptns[i].name, "index");
    if (!plan.refusals.empty()) return plan;

    // Partitions the update writes (a move or a content of at least one
    // byte), by their place in the new table.
    struct Extent {
        std::string name;
        uint64_t first, len;
        bool moved = false;  // holds another place's old bytes, not new content
    };
    std::vector<Extent> destinations;
    auto written = [&](const std::string &name, const ptn_entry &n, bool moved = false) {
        for (const Extent &e : destinations)
            if (e.name == name) return;  // one place, however many index entries
        destinations.push_back({name, n.base, n.size, moved});
    };

    // The table step: every partition of the new table, in its order.
    for (uint32_t i = 0; i < new_table->ptn_num; ++i) {
        const ptn_entry &n = new_table->ptns[i];
        PlanStep s;
        s.name = field_text(reinterpret_cast<const uint8_t *>(n.name), sizeof n.name);
        s.to = n.base;
        s.new_size = n.size;
        int32_t old_pos = dkmgt_ptn_get_ptn_index(old_table.get(), n.name);
        bool carried = dkmgt_ptn_check_in_firmware(index.get(), n.name) == 1;
        if (old_pos >= 0) {
            const ptn_entry &o = old_table->ptns[old_pos];
            s.in_old = true;
            s.from = o.base;
            s.old_size = o.size;
        }
        if (carried) {
            s.action = "written";
        } else if (!s.in_old) {
            s.action = "new";
        } else if (s.from == s.to) {
            s.action = "stays";
        } else {
            s.action = "moves";
            s.bytes = s.old_size;
            if (uint64_t(s.from) + s.old_size > flash_len)
                plan.refusals.push_back(
                    {"move-source-outside-flash", "PTN[" + s.name + "] old extent " +
                                                      extent(s.from, s.old_size) +
                                                      " reaches past the end of the flash file (" +
                                                      std::to_string(flash_len) + " bytes)"});
            if (s.old_size > s.new_size)
                plan.refusals.push_back({"move-larger-than-partition",
                                         "PTN[" + s.name + "] old size " + hex32(s.old_size) +
                                             " is larger than its new size " + hex32(s.new_size)});
            if (uint64_t(s.to) + s.old_size > flash_len)
                plan.refusals.push_back({"destination-outside-flash",
                                         "PTN[" + s.name + "] move to " + extent(s.to, s.old_size) +
                                             " reaches past the end of the flash file (" +
                                             std::to_string(flash_len) + " bytes)"});
            if (s.old_size > 0) written(s.name, n, true);
            plan.moved_bytes += s.old_size;
        }
        plan.steps.push_back(s);
    }

    // The content step: every index entry, in index order.
    for (uint32_t i = 0; i < index->ptn_num; ++i) {
        const ptn_index_entry &x = index->ptns[i];
        std::string name = field_text(reinterpret_cast<const uint8_t *>(x.name), sizeof x.name);
        int32_t pos = dkmgt_ptn_get_ptn_index(new_table.get(), x.name);
        if (pos < 0) {
            plan.refusals.push_back(
                {"index-not-in-table", "PTN[" + name + "] not found at device's disk."});
            continue;
        }
        if (uint64_t(x.base) + x.size > up_len) {
            plan.refusals.push_back(
                {"index-outside-image", "PTN[" + name + "] data " + extent(x.base, x.size) +
                                            " reach past the end of the upgrade image (" +
                                            std::to_string(up_len) + " bytes)"});
            continue;
        }
        const ptn_entry &n = new_table->ptns[pos];
        if (x.size > n.size)
            plan.refusals.push_back({"index-larger-than-partition",
                                     "PTN[" + name + "] carries " + std::to_string(x.size) +
                                         " bytes, more than its partition's " +
                                         std::to_string(n.size)});
        if (uint64_t(n.base) + x.size > flash_len)
            plan.refusals.push_back({"destination-outside-flash",
                                     "PTN[" + name + "] write to " + extent(n.base, x.size) +
                                         " reaches past the end of the flash file (" +
                                         std::to_string(flash_len) + " bytes)"});
        if (x.size > 0) written(name, n);
        plan.written_bytes += x.size;
        for (PlanStep &s : plan.steps)
            if (s.name == name && s.action == "written") s.bytes += x.size;
    }

    // No two partitions the update writes may share bytes in the new table.
    std::vector<Extent> sorted = destinations;
    std::sort(sorted.begin(), sorted.end(),
              [](const Extent &a, const Extent &b) { return a.first < b.first; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        const Extent &a = sorted[i - 1];
        const Extent &b = sorted[i];
        if (a.first + a.len > b.first)
            plan.refusals.push_back(
                {"destinations-overlap", "PTN[" + a.name + "] " + extent(a.first, a.len) +
                                             " and PTN[" + b.name + "] " + extent(b.first, b.len) +
                                             " overlap in the new partition table"});
    }

    // A partition that stays in place and gets no content keeps its bytes: no
    // write may cut into part of it, and none may touch the device's factory
    // data. Nesting stays possible: a write inside a kept container, and new
    // content that holds a kept partition whole (not a move, which would shift it).
    for (const PlanStep &k : plan.steps) {
        if (!k.in_old || k.from != k.to || k.bytes != 0 || k.new_size == 0) continue;
        const bool factory = k.name == "factoryBoot" || k.name == "factoryInfo" || k.name == "art";
        const uint64_t kb = k.to, ke = uint64_t(k.to) + k.new_size;
        for (const Extent &d : destinations) {
            const uint64_t db = d.first, de = d.first + d.len;
            if (!(db < ke && kb < de)) continue;
            const bool nested = (db >= kb && de <= ke) || (!d.moved && kb >= db && ke <= de);
            if (nested && !factory) continue;
            plan.refusals.push_back({"overwrites-kept-partition",
                                     "PTN[" + d.name + "] " + extent(d.first, d.len) +
                                         " would overwrite PTN[" + k.name + "] " +
                                         extent(k.to, k.new_size) + ", which stays in place"});
        }
    }

    // The new table reaches the flash only inside the heads that the last
    // "qvHead" entry carries: a shorter entry would leave the old heads.
    const ptn_index_entry *heads = nullptr;
    for (uint32_t i = 0; i < index->ptn_num; ++i)
        if (std::strcmp(index->ptns[i].name, "qvHead") == 0) heads = &index->ptns[i];
    if (heads != nullptr && heads->size < 1536)
        plan.refusals.push_back(
            {"new-heads-cut-short", "PTN[qvHead] carries " + std::to_string(heads->size) +
                                        " bytes, fewer than its 1536 head bytes"});

    for (uint32_t i = 0; i < old_table->ptn_num; ++i)
        if (dkmgt_ptn_get_ptn_index(new_table.get(), old_table->ptns[i].name) < 0)
            plan.dropped.push_back(
                field_text(reinterpret_cast<const uint8_t *>(old_table->ptns[i].name), 12));
    plan.factory_info_carried = dkmgt_ptn_check_in_firmware(index.get(), "qvHead") == 1;
    return plan;
}

}  // namespace tool
