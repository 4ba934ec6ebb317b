// Partition tables and the partition index read out of image heads.
//
// One implementation serves both forms: the checked readers are given the
// image's length, the exported readers (which are not) read under the largest
// length an image can have.
#include <cstdlib>
#include <cstring>

#include "dkmgt.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_bytes.h"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_trace.h"
#include "image/heads.h"
#include "ptn/dkmgt_ptn_internal.h"

namespace dkmgt {
namespace {

namespace L = layout;

// Every image length the format knows (flash size, total_size, file sizes) is
// a 32-bit word, so no image passes 4 GiB. The exported readers use that as
// their bound: a head that only a wrapped 32-bit sum would bring back into
// the image is refused instead of being read at the wrong place.
constexpr uint64_t kLargestImage = uint64_t{1} << 32;

// The messages belong to the exported readers, whichever form was called.
constexpr char kUpgradeTableReader[] = "dkmgt_firmware_get_ptn_table";
constexpr char kFlashTableReader[] = "dkmgt_flash_get_ptn_table";
constexpr char kIndexReader[] = "dkmgt_firmware_get_ptn_index_table";

// Why the custom upgrade head's index cannot be walked.
enum class IndexFault { kNone, kHeadOutside, kWrongMagic, kTooManyEntries, kIndexOutside };

using heads::CustomQvHead;
using heads::CustomUpgradeHead;

// The custom upgrade head's fields up to its index must lie inside the image,
// and then index_num entries of the index.
IndexFault check_index(const uint8_t *up, uint64_t up_len, bool check_magic, uint32_t *index_num) {
    const CustomUpgradeHead cu = CustomUpgradeHead::at(up, up_len);
    if (!cu) return IndexFault::kHeadOutside;
    if (check_magic && !cu.has_magic()) return IndexFault::kWrongMagic;
    const uint32_t n = cu.index_num();
    *index_num = n;
    if (n > L::kMaxPtns) return IndexFault::kTooManyEntries;
    if (!cu.index_inside()) return IndexFault::kIndexOutside;
    return IndexFault::kNone;
}

// One line per fault, under the reader's name; false when there was one.
bool report_index_fault(IndexFault fault, uint32_t index_num, const char *reader) {
    switch (fault) {
        case IndexFault::kNone:
            return true;
        case IndexFault::kHeadOutside:
            DKMGT_FAIL_AS(reader, DKMGT_REASON_HEAD_OUTSIDE_IMAGE, DKMGT_MSG_CU_OUTSIDE);
            return false;
        case IndexFault::kWrongMagic:
            DKMGT_FAIL_AS(reader, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD,
                          DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
            return false;
        case IndexFault::kTooManyEntries:
            DKMGT_FAIL_AS(reader, DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_INDEX_TOO_LONG,
                          index_num, L::kMaxPtns);
            return false;
        case IndexFault::kIndexOutside:
            DKMGT_FAIL_AS(reader, DKMGT_REASON_HEAD_OUTSIDE_IMAGE, DKMGT_MSG_INDEX_OUTSIDE);
            return false;
    }
    return false;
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

// The table of a custom qv head that lies at cq_offset inside len bytes.
ptn_table *read_custom_qv_head(const uint8_t *image, uint64_t len, uint64_t cq_offset,
                               const char *reader, int32_t no_head) {
    const CustomQvHead cq = CustomQvHead::at(image, len, cq_offset);
    if (!cq) {
        DKMGT_FAIL_AS(reader, DKMGT_REASON_HEAD_OUTSIDE_IMAGE, DKMGT_MSG_CQ_OUTSIDE);
        return nullptr;
    }
    if (!cq.has_magic()) {
        DKMGT_FAIL_AS(reader, no_head, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
        return nullptr;
    }
    const uint32_t ptn_num = cq.ptn_num();
    if (ptn_num > L::kMaxPtns) {
        DKMGT_FAIL_AS(reader, DKMGT_REASON_TOO_MANY_ENTRIES, DKMGT_MSG_TABLE_TOO_LONG, ptn_num,
                      L::kMaxPtns);
        return nullptr;
    }
    auto *table = static_cast<ptn_table *>(std::calloc(1, sizeof(ptn_table)));
    if (table == nullptr) {
        DKMGT_FAIL_AS(reader, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_PTN_TABLE,
                      static_cast<unsigned>(sizeof(ptn_table)));
        return nullptr;
    }
    table->ptn_num = ptn_num;
    for (uint32_t i = 0; i < ptn_num; ++i) {
        const heads::CqEntry entry = cq.entry(i);
        ptn_entry &out = table->ptns[i];
        std::memcpy(out.name, entry.name(), L::kNameSize);
        out.base = entry.base();
        out.size = entry.size();
        out.attr = entry.attr();
        std::memcpy(out.md5, entry.md5(), L::kDigestSize);
    }
    return table;
}

}  // namespace

bool locate_upgrade_qv_head(const uint8_t *up, uint64_t up_len, uint32_t *qv_offset) {
    uint32_t index_num = 0;
    const IndexFault fault = check_index(up, up_len, true, &index_num);
    if (!report_index_fault(fault, index_num, kUpgradeTableReader)) return false;
    if (!last_qv_head_entry(up, up_len, index_num, qv_offset)) {
        DKMGT_FAIL_AS(kUpgradeTableReader, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE,
                      DKMGT_MSG_NO_CUSTOM_QV_HEAD);
        return false;
    }
    if (!CustomQvHead::at(up, up_len, uint64_t{*qv_offset} + L::cq::kOffset)) {
        DKMGT_FAIL_AS(kUpgradeTableReader, DKMGT_REASON_HEAD_OUTSIDE_IMAGE, DKMGT_MSG_CQ_OUTSIDE);
        return false;
    }
    return true;
}

ptn_table *table_of_heads(const uint8_t *heads, bool of_flash) {
    return of_flash
               ? read_custom_qv_head(heads, L::kQvHeadBytes, L::cq::kOffset, kFlashTableReader,
                                     DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH)
               : read_custom_qv_head(heads, L::kQvHeadBytes, L::cq::kOffset, kUpgradeTableReader,
                                     DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
}

void report_flash_heads_outside() {
    DKMGT_FAIL_AS(kFlashTableReader, DKMGT_REASON_HEAD_OUTSIDE_IMAGE, DKMGT_MSG_CQ_OUTSIDE);
}

ptn_table *read_upgrade_ptn_table(const uint8_t *up, uint64_t up_len) {
    uint32_t index_num = 0;
    const IndexFault fault = check_index(up, up_len, true, &index_num);
    if (!report_index_fault(fault, index_num, kUpgradeTableReader)) return nullptr;
    uint32_t qv_offset = 0;
    if (!last_qv_head_entry(up, up_len, index_num, &qv_offset)) {
        DKMGT_FAIL_AS(kUpgradeTableReader, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE,
                      DKMGT_MSG_NO_CUSTOM_QV_HEAD);
        return nullptr;
    }
    // 64-bit: a base near 4 GiB must not wrap back into the image.
    return read_custom_qv_head(up, up_len, uint64_t{qv_offset} + L::cq::kOffset,
                               kUpgradeTableReader, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
}

ptn_table *read_flash_ptn_table(const uint8_t *flash, uint64_t flash_len, uint32_t offset) {
    return read_custom_qv_head(flash, flash_len, uint64_t{offset} + L::cq::kOffset,
                               kFlashTableReader, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH);
}

ptn_index *read_upgrade_ptn_index(const uint8_t *up, uint64_t up_len) {
    uint32_t index_num = 0;
    const IndexFault fault = check_index(up, up_len, true, &index_num);
    if (!report_index_fault(fault, index_num, kIndexReader)) return nullptr;
    auto *index = static_cast<ptn_index *>(std::calloc(1, sizeof(ptn_index)));
    if (index == nullptr) {
        DKMGT_FAIL_AS(kIndexReader, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_ALLOC_PTN_TABLE,
                      static_cast<unsigned>(sizeof(ptn_index)));
        return nullptr;
    }
    index->ptn_num = index_num;
    const CustomUpgradeHead cu = CustomUpgradeHead::at(up, up_len);
    for (uint32_t i = 0; i < index_num; ++i) {
        ptn_index_entry &out = index->ptns[i];
        std::memcpy(out.name, cu.entry_name(i), L::kNameSize);
        out.base = cu.entry_base(i);
        out.size = cu.entry_size(i);
    }
    return index;
}

bool find_upgrade_qv_head(const uint8_t *up, uint64_t up_len, uint32_t *qv_offset) {
    uint32_t index_num = 0;
    if (check_index(up, up_len, false, &index_num) != IndexFault::kNone) return false;
    return last_qv_head_entry(up, up_len, index_num, qv_offset);
}

}  // namespace dkmgt

extern "C" {

DKMGT_API ptn_table *dkmgt_firmware_get_ptn_table(const uint8_t *up_buf) {
    DKMGT_API_CALL();
    return dkmgt::read_upgrade_ptn_table(up_buf, dkmgt::kLargestImage);
}

DKMGT_API ptn_table *dkmgt_flash_get_ptn_table(const uint8_t *flash_buf, uint32_t offset) {
    DKMGT_API_CALL();
    return dkmgt::read_flash_ptn_table(flash_buf, dkmgt::kLargestImage, offset);
}

DKMGT_API ptn_index *dkmgt_firmware_get_ptn_index_table(const uint8_t *up_buf) {
    DKMGT_API_CALL();
    return dkmgt::read_upgrade_ptn_index(up_buf, dkmgt::kLargestImage);
}

}  // extern "C"
