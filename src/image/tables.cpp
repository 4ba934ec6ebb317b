// Partition tables and the partition index read out of image heads. Every
// head, index entry and custom qv head must lie inside the length given; an
// image that does not say its length is read under the largest one an image
// can have (the format's readers, src/legacy/tables.cpp).
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/heads.h"
#include "image/tables_internal.h"
#include "ptn/dkmgt_ptn_internal.h"

namespace dkmgt::tables {
namespace {

namespace L = layout;
using heads::CustomQvHead;
using heads::CustomUpgradeHead;

Result refuse(Fault fault, int32_t reason, uint32_t count = 0) {
    return Result{fault, reason, count};
}

// The custom upgrade head's fields up to its index must lie inside the image,
// and then index_num entries of the index.
Result check_index(const uint8_t *up, uint64_t up_len, bool check_magic, uint32_t *index_num) {
    const CustomUpgradeHead cu = CustomUpgradeHead::at(up, up_len);
    if (!cu) return refuse(Fault::upgrade_head_outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE);
    if (check_magic && !cu.has_magic())
        return refuse(Fault::no_upgrade_marker, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);
    const uint32_t n = cu.index_num();
    *index_num = n;
    if (n > L::kMaxPtns) return refuse(Fault::index_too_long, DKMGT_REASON_TOO_MANY_ENTRIES, n);
    if (!cu.index_inside()) return refuse(Fault::index_outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE);
    return Result{};
}

// The last "qvHead" entry of an index already checked to lie in the image.
bool last_qv_head_entry(const uint8_t *up, uint64_t up_len, uint32_t index_num,
                        uint32_t *qv_offset) {
    const CustomUpgradeHead cu = CustomUpgradeHead::at(up, up_len);
    bool found = false;
    for (uint32_t i = 0; i < index_num; ++i) {
        if (ptn_name_equals(cu.entry_name(i), "qvHead")) {
            *qv_offset = cu.entry_base(i);
            found = true;
        }
    }
    return found;
}

}  // namespace

Result read_index(const uint8_t *up, uint64_t up_len, ptn_index *out) {
    uint32_t index_num = 0;
    const Result got = check_index(up, up_len, true, &index_num);
    if (!got) return got;
    out->ptn_num = index_num;
    const CustomUpgradeHead cu = CustomUpgradeHead::at(up, up_len);
    for (uint32_t i = 0; i < index_num; ++i) {
        ptn_index_entry &entry = out->ptns[i];
        std::memcpy(entry.name, cu.entry_name(i), L::kNameSize);
        entry.base = cu.entry_base(i);
        entry.size = cu.entry_size(i);
    }
    return got;
}

Result locate_qv_head(const uint8_t *up, uint64_t up_len, uint32_t *qv_offset) {
    uint32_t index_num = 0;
    const Result got = check_index(up, up_len, true, &index_num);
    if (!got) return got;
    if (!last_qv_head_entry(up, up_len, index_num, qv_offset))
        return refuse(Fault::no_qv_entry, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
    // 64-bit: a base near 4 GiB must not wrap back into the image.
    if (!CustomQvHead::at(up, up_len, uint64_t{*qv_offset} + L::cq::kOffset))
        return refuse(Fault::table_outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE);
    return got;
}

Result read_table(const uint8_t *image, uint64_t len, uint64_t cq_offset, Of of, ptn_table *out) {
    const CustomQvHead cq = CustomQvHead::at(image, len, cq_offset);
    if (!cq) return refuse(Fault::table_outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE);
    if (!cq.has_magic())
        return refuse(Fault::no_table_marker, of == Of::flash
                                                  ? DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH
                                                  : DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
    const uint32_t ptn_num = cq.ptn_num();
    if (ptn_num > L::kMaxPtns)
        return refuse(Fault::table_too_long, DKMGT_REASON_TOO_MANY_ENTRIES, ptn_num);
    out->ptn_num = ptn_num;
    for (uint32_t i = 0; i < ptn_num; ++i) {
        const heads::CqEntry entry = cq.entry(i);
        ptn_entry &to = out->ptns[i];
        std::memcpy(to.name, entry.name(), L::kNameSize);
        to.base = entry.base();
        to.size = entry.size();
        to.attr = entry.attr();
        std::memcpy(to.md5, entry.md5(), L::kDigestSize);
    }
    return Result{};
}

Result read_upgrade_table(const uint8_t *up, uint64_t up_len, ptn_table *out) {
    uint32_t qv_offset = 0;
    const Result got = locate_qv_head(up, up_len, &qv_offset);
    if (!got) return got;
    return read_table(up, up_len, uint64_t{qv_offset} + L::cq::kOffset, Of::firmware, out);
}

Result read_flash_table(const uint8_t *flash, uint64_t flash_len, uint32_t offset, ptn_table *out) {
    return read_table(flash, flash_len, uint64_t{offset} + L::cq::kOffset, Of::flash, out);
}

}  // namespace dkmgt::tables

namespace dkmgt {

bool find_upgrade_qv_head(const uint8_t *up, uint64_t up_len, uint32_t *qv_offset) {
    uint32_t index_num = 0;
    if (!tables::check_index(up, up_len, false, &index_num)) return false;
    return tables::last_qv_head_entry(up, up_len, index_num, qv_offset);
}

}  // namespace dkmgt
