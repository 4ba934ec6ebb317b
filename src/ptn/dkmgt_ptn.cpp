// Partition tables and indexes in memory: dumps, lookups, release, and the
// hex text conversions of identifiers and digests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dkmgt.h"

#define DKMGT_UNIT "dkmgt_ptn.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_layout.h"
#include "dkmgt_trace.h"
#include "ptn/dkmgt_ptn_internal.h"

namespace {

constexpr int kRuleWidth = 104;
constexpr int kIndexHeadRuleWidth = 63;

// One fragment for the whole rule, so a host's handler sees it as one line.
void print_rule(int width) {
    static const char dashes[] =
        "--------------------------------------------------------------------------------"
        "------------------------------";
    static_assert(sizeof dashes - 1 >= kRuleWidth);
    DKMGT_DUMP(DKMGT_MSG_DUMP_TEXT_LINE, width, dashes);
}

// Records filled by a host may claim more entries than they can hold; never
// walk past the 16 they have.
uint32_t entries_in_use(uint32_t ptn_num) {
    return std::min(ptn_num, dkmgt::layout::kMaxPtns);
}

}  // namespace

extern "C" {

DKMGT_API void dkmgt_ptn_dump(const ptn_table *table) {
    DKMGT_API_CALL();
    print_rule(kRuleWidth);
    DKMGT_DUMP(DKMGT_MSG_DUMP_PTN_NUMBER, table->ptn_num);
    DKMGT_DUMP(DKMGT_MSG_NEWLINE);
    DKMGT_DUMP(DKMGT_MSG_DUMP_PARTITIONS);
    DKMGT_DUMP(DKMGT_MSG_PTN_TABLE_HEAD_MD5, "index", "name", "base", "size(hex)", "size(dec)",
               "md5");
    print_rule(kRuleWidth);
    const uint32_t n = entries_in_use(table->ptn_num);
    for (uint32_t i = 0; i < n; ++i) {
        const ptn_entry &e = table->ptns[i];
        char md5_text[2 * dkmgt::layout::kDigestSize + 1] = {};
        if (!dkmgt_hex_to_str(e.md5, dkmgt::layout::kDigestSize, md5_text)) return;
        // The precision keeps the read inside the 12-byte name field.
        DKMGT_DUMP(DKMGT_MSG_PTN_TABLE_ROW_MD5, static_cast<int>(i), e.name, e.base, e.size, e.size,
                   md5_text);
    }
    print_rule(kRuleWidth);
}

DKMGT_API void dkmgt_ptn_index_dump(const ptn_index *index) {
    DKMGT_API_CALL();
    DKMGT_DUMP(DKMGT_MSG_PARTITION_INDEX_FIRMWARE);
    print_rule(kRuleWidth);
    DKMGT_DUMP(DKMGT_MSG_DUMP_PTN_NUMBER, index->ptn_num);
    DKMGT_DUMP(DKMGT_MSG_NEWLINE);
    DKMGT_DUMP(DKMGT_MSG_DUMP_PARTITIONS);
    DKMGT_DUMP(DKMGT_MSG_PTN_TABLE_HEAD, "index", "name", "base", "size(hex)", "size(dec)");
    print_rule(kIndexHeadRuleWidth);
    const uint32_t n = entries_in_use(index->ptn_num);
    for (uint32_t i = 0; i < n; ++i) {
        const ptn_index_entry &e = index->ptns[i];
        DKMGT_DUMP(DKMGT_MSG_PTN_TABLE_ROW, static_cast<int>(i), e.name, e.base, e.size, e.size);
    }
    print_rule(kRuleWidth);
}

DKMGT_API int32_t dkmgt_ptn_get_ptn_index(const ptn_table *table, const char *name) {
    DKMGT_API_CALL();
    const uint32_t n = entries_in_use(table->ptn_num);
    for (uint32_t i = 0; i < n; ++i) {
        if (dkmgt::ptn_name_equals(table->ptns[i].name, name)) return static_cast<int32_t>(i);
    }
    return -1;
}

DKMGT_API int32_t dkmgt_ptn_check_in_firmware(const ptn_index *index, const char *name) {
    DKMGT_API_CALL();
    const uint32_t n = entries_in_use(index->ptn_num);
    for (uint32_t i = 0; i < n; ++i) {
        if (dkmgt::ptn_name_equals(index->ptns[i].name, name)) return 1;
    }
    return 0;
}

DKMGT_API void dkmgt_ptn_destroy(ptn_table *table) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(table != nullptr, "ptn_table");
    std::free(table);
}

DKMGT_API void dkmgt_ptn_index_destroy(ptn_index *index) {
    DKMGT_API_CALL();
    DKMGT_ASSERT(index != nullptr, "ptn_index");
    std::free(index);
}

DKMGT_API int32_t dkmgt_str_to_hex(uint8_t *out, const char *text) {
    DKMGT_API_CALL();
    if (out == nullptr || text == nullptr) return 0;
    for (const char *p = text; *p != '\0'; p += 2) {
        // Each pair goes through strtoul as it stands, so its leniency (case,
        // a sign or blank in front, a stop at the first non-digit) is kept.
        const char pair[3] = {p[0], p[1], '\0'};
        *out++ = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        if (p[1] == '\0') break;
    }
    return 1;
}

DKMGT_API int32_t dkmgt_hex_to_str(const uint8_t *in, int32_t count, char *out) {
    DKMGT_API_CALL();
    if (in == nullptr || out == nullptr) return 0;
    static const char kDigits[] = "0123456789ABCDEF";
    char *end = out + std::strlen(out);
    for (int32_t i = 0; i < count; ++i) {
        *end++ = kDigits[in[i] >> 4];
        *end++ = kDigits[in[i] & 0x0F];
    }
    if (count > 0) *end = '\0';
    return 1;
}

}  // extern "C"
