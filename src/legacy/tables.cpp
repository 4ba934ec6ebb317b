// The format's table readers: the core readers (src/image) read the record,
// these print the refusal under the reader's name at the line the format
// gives it, and hand the record out in memory the caller frees.
#include <cstdlib>

#include "dkmgt.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_trace.h"
#include "image/tables_internal.h"
#include "legacy/table_lines.h"

namespace dkmgt {
namespace {

namespace L = layout;
namespace N = table_lines;
using tables::Fault;

// Every image length the format knows (flash size, total_size, file sizes) is
// a 32-bit word, so no image passes 4 GiB. The exported readers use that as
// their bound: a head that only a wrapped 32-bit sum would bring back into
// the image is refused instead of being read at the wrong place.
constexpr uint64_t kLargestImage = uint64_t{1} << 32;

// The messages belong to the exported readers, whichever form was called.
constexpr char kUpgradeTableReader[] = "dkmgt_firmware_get_ptn_table";
constexpr char kFlashTableReader[] = "dkmgt_flash_get_ptn_table";
constexpr char kIndexReader[] = "dkmgt_firmware_get_ptn_index_table";

// The one line of a refusal, under the reader's name.
void say(const tables::Result &r, const char *reader) {
    switch (r.fault) {
        case Fault::none:
            return;
        case Fault::upgrade_head_outside:
            DKMGT_FAULT_AT(N::kUpgradeHeadOutside, reader, r.reason, 0, DKMGT_MSG_CU_OUTSIDE);
            return;
        case Fault::no_upgrade_marker:
            DKMGT_FAULT_AT(N::kNoUpgradeMarker, reader, r.reason, 0,
                           DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
            return;
        case Fault::index_too_long:
            DKMGT_FAULT_AT(N::kIndexTooLong, reader, r.reason, 0, DKMGT_MSG_INDEX_TOO_LONG, r.count,
                           L::kMaxPtns);
            return;
        case Fault::index_outside:
            DKMGT_FAULT_AT(N::kIndexOutside, reader, r.reason, 0, DKMGT_MSG_INDEX_OUTSIDE);
            return;
        case Fault::no_qv_entry:
            DKMGT_FAULT_AT(N::kNoQvEntry, reader, r.reason, 0, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
            return;
        case Fault::table_outside:
            DKMGT_FAULT_AT(N::kTableOutside, reader, r.reason, 0, DKMGT_MSG_CQ_OUTSIDE);
            return;
        case Fault::no_table_marker:
            DKMGT_FAULT_AT(N::kNoTableMarker, reader, r.reason, 0, DKMGT_MSG_NO_CUSTOM_QV_HEAD);
            return;
        case Fault::table_too_long:
            DKMGT_FAULT_AT(N::kTableTooLong, reader, r.reason, 0, DKMGT_MSG_TABLE_TOO_LONG, r.count,
                           L::kMaxPtns);
            return;
    }
}

// The record read straight into memory of its own, or null with the
// reader's one line: a refusal of the record first, then a lack of memory.
template <typename Record, typename Read>
Record *read_out(const Read &read, const char *reader, int no_memory_line) {
    auto *out = static_cast<Record *>(std::calloc(1, sizeof(Record)));
    Record spare;  // read without memory too, so that a refusal still comes first
    const tables::Result got = read(out != nullptr ? out : &spare);
    if (!got) {
        std::free(out);
        say(got, reader);
        return nullptr;
    }
    if (out == nullptr)
        DKMGT_FAULT_AT(no_memory_line, reader, DKMGT_REASON_NO_MEMORY, 0, DKMGT_MSG_ALLOC_PTN_TABLE,
                       static_cast<unsigned>(sizeof(Record)));
    return out;
}

}  // namespace

ptn_table *read_upgrade_ptn_table(const uint8_t *up, uint64_t up_len) {
    return read_out<ptn_table>(
        [&](ptn_table *t) { return tables::read_upgrade_table(up, up_len, t); },
        kUpgradeTableReader, N::kTableNoMemory);
}

ptn_table *read_flash_ptn_table(const uint8_t *flash, uint64_t flash_len, uint32_t offset) {
    return read_out<ptn_table>(
        [&](ptn_table *t) { return tables::read_flash_table(flash, flash_len, offset, t); },
        kFlashTableReader, N::kTableNoMemory);
}

ptn_table *table_of_heads(const uint8_t *heads, bool of_flash) {
    const tables::Of of = of_flash ? tables::Of::flash : tables::Of::firmware;
    return read_out<ptn_table>(
        [&](ptn_table *t) {
            return tables::read_table(heads, L::kQvHeadBytes, L::cq::kOffset, of, t);
        },
        of_flash ? kFlashTableReader : kUpgradeTableReader, N::kTableNoMemory);
}

ptn_index *read_upgrade_ptn_index(const uint8_t *up, uint64_t up_len) {
    return read_out<ptn_index>([&](ptn_index *i) { return tables::read_index(up, up_len, i); },
                               kIndexReader, N::kIndexNoMemory);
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
