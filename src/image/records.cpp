// One reader of the heads for the buffer and the descriptor paths.

#include <cerrno>
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "image/heads.h"
#include "image/records_internal.h"
#include "image/tables_internal.h"

namespace dkmgt::records {

namespace L = layout;

// Reads the heads of an upgrade image and a flash image through a Source, checks them in a fixed
// order and stops at the first refusal, which names the head, the fault and the public reason.
// load_heads fetches both sets of heads; load_update also takes both partition tables and the
// index through the table readers. errno is shared state: a source sets it to 0 for a range
// refusal, and refuse copies it for an unreadable head. The output is complete only when true is
// returned.
bool MemorySource::read(uint64_t offset, void *buf, size_t len) const {
    if (offset > len_ || len > len_ - offset) {
        errno = 0;
        return false;
    }
    std::memcpy(buf, data_ + offset, len);
    return true;
}

bool FdSource::read(uint64_t offset, void *buf, size_t len) const {
    // A read that ends early leaves errno 0.
    errno = 0;
    // The range is tested against len_, even where the file itself is longer. The subtraction
    // comes after offset > len_, so it cannot wrap: with len_ 100 and offset 96, a len of 5 is
    // refused because 5 > 4.
    if (offset > len_ || len > len_ - offset) return false;
    return pread_full(fd_, buf, len, offset);
}

namespace {

// Returns false so that a caller can refuse in one return statement. errno is taken only for an
// unreadable head, so nothing that may change it can come between the failed read and this call.
bool refuse(Result *res, Where where, Fault fault, int32_t reason) {
    *res = Result{where, fault, reason, fault == Fault::unreadable ? errno : 0};
    return false;
}

bool device_marked(const uint8_t *flash_heads, Result *res) {
    const auto device = heads::QvHeads::of(flash_heads);
    if (!device.qv().has_magic())
        return refuse(res, Where::flash_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    if (!device.custom().has_magic())
        return refuse(res, Where::flash_custom_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH);
    return true;
}

bool firmware_marked(const uint8_t *new_heads, Result *res) {
    const auto fw = heads::QvHeads::of(new_heads);
    if (!fw.qv().has_magic())
        return refuse(res, Where::firmware_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!fw.custom().has_magic())
        return refuse(res, Where::firmware_custom_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
    return true;
}

// Folds the table readers' faults into the loader's fewer ones. The reason travels beside it
// unchanged, but the count of a too-long table or index is dropped.
Fault fault_of(tables::Fault f) {
    switch (f) {
        case tables::Fault::none:
            return Fault::none;
        case tables::Fault::upgrade_head_outside:
        case tables::Fault::index_outside:
        case tables::Fault::table_outside:
            return Fault::outside;
        case tables::Fault::no_upgrade_marker:
        case tables::Fault::no_table_marker:
            return Fault::bad_magic;
        case tables::Fault::index_too_long:
        case tables::Fault::table_too_long:
            return Fault::too_many;
        case tables::Fault::no_qv_entry:
            return Fault::no_entry;
    }
    return Fault::none;
}

bool refused_record(Result *res, Where where, const tables::Result &got) {
    return refuse(res, where, fault_of(got.fault), got.reason);
}

}  // namespace

bool load_heads(const Source &up, const Source &flash, uint32_t offset, const uint8_t *device_heads,
                Heads *out, Result *res) {
    *res = Result{};
    // Given heads replace the flash read altogether, so flash and offset are not looked at then.
    // device_heads must hold kQvHeadBytes bytes.
    if (device_heads != nullptr)
        std::memcpy(out->flash_heads, device_heads, sizeof out->flash_heads);
    else if (!heads::QvHeads::fit(flash.length(), offset))
        return refuse(res, Where::flash_qv_head, Fault::outside, DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    else if (!flash.read(offset, out->flash_heads, sizeof out->flash_heads))
        return refuse(res, Where::flash_qv_head, Fault::unreadable,
                      DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    if (!device_marked(out->flash_heads, res)) return false;

    // The custom upgrade head and its index lie inside the first 1024 bytes.
    uint8_t first[L::kUpgradeDataOffset];
    // A short image fills only part of the buffer and the rest stays uninitialised, so what
    // follows must go by first_len: for a 300-byte image that is 300, not 1024.
    const uint64_t first_len = up.length() < sizeof first ? up.length() : sizeof first;
    if (!up.read(0, first, size_t(first_len)))
        return refuse(res, Where::custom_upgrade_head, Fault::unreadable,
                      DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);
    const auto cu = heads::CustomUpgradeHead::at(first, first_len, heads::CustomUpgradeHead::kSize);
    if (!cu || !cu.has_magic())
        return refuse(res, Where::custom_upgrade_head, cu ? Fault::bad_magic : Fault::outside,
                      DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);

    uint32_t at = 0;
    // The search does not test the upgrade head's marker itself, hence the check above. It fails
    // alike for too many entries, an index past first_len and no "qvHead" entry, and all three
    // come out as bad_magic.
    if (!find_upgrade_qv_head(first, first_len, &at))
        return refuse(res, Where::firmware_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!heads::QvHeads::fit(up.length(), at))
        return refuse(res, Where::firmware_qv_head, Fault::outside,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!up.read(at, out->new_heads, sizeof out->new_heads))
        return refuse(res, Where::firmware_qv_head, Fault::unreadable,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!firmware_marked(out->new_heads, res)) return false;
    out->fw_qv_offset = at;
    return true;
}

bool load_update(const Source &up, const Source &flash, uint32_t offset,
                 const uint8_t *device_heads, Update *out, Result *res) {
    *res = Result{};
    // The table readers leave entries past a record's count untouched, so those are zero only
    // because of this.
    std::memset(out, 0, sizeof *out);
    out->offset = offset;
    out->flash_len = int64_t(flash.length());
    const uint64_t up_size = up.length();
    const size_t first = size_t(up_size < sizeof out->up_heads ? up_size : sizeof out->up_heads);
    if (!up.read(0, out->up_heads, first))
        return refuse(res, Where::upgrade_head, Fault::unreadable, DKMGT_REASON_UNREADABLE_FILE);

    // The upgrade entry's refusals, in its order.
    if (up_size < L::kUpgradeDataOffset)
        return refuse(res, Where::upgrade_head, Fault::too_short, DKMGT_REASON_UPGRADE_TOO_SHORT);
    const auto cu = heads::CustomUpgradeHead::at(out->up_heads, up_size);
    if (!cu.has_magic())
        return refuse(res, Where::custom_upgrade_head, Fault::bad_magic,
                      DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);
    out->up_len = cu.total_size();
    // Bytes after total_size are allowed: a 5000-byte file with total_size 4096 passes, and one
    // with total_size 5001 does not.
    if (uint64_t(out->up_len) > up_size)
        return refuse(res, Where::custom_upgrade_head, Fault::size_beyond,
                      DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE);
    if (!heads::UpgradeHead::of(out->up_heads, up_size).has_magic())
        return refuse(res, Where::upgrade_head, Fault::bad_magic, DKMGT_REASON_NO_UPGRADE_HEAD);

    // The records, under total_size.
    const uint64_t up_len = uint64_t(out->up_len);
    // up_len may exceed the 1024 bytes held in up_heads. That works because only the head and at
    // most 16 index entries are read from the buffer; the custom qv head's range is tested, not
    // read.
    tables::Result got = tables::locate_qv_head(out->up_heads, up_len, &out->fw_qv_offset);
    if (!got) return refused_record(res, Where::firmware_ptn_table, got);
    if (!up.read(out->fw_qv_offset, out->new_heads, sizeof out->new_heads))
        return refuse(res, Where::firmware_ptn_table, Fault::unreadable,
                      DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
    // new_heads starts at the qv head, so the offset is the custom qv head's place within it,
    // without fw_qv_offset.
    got = tables::read_table(out->new_heads, sizeof out->new_heads, L::cq::kOffset,
                             tables::Of::firmware, &out->new_table);
    if (!got) return refused_record(res, Where::firmware_ptn_table, got);

    // The device's table is looked for inside the flash even where the
    // device's heads are given.
    if (!heads::QvHeads::fit(flash.length(), offset))
        return refuse(res, Where::flash_ptn_table, Fault::outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE);
    if (device_heads != nullptr)
        std::memcpy(out->flash_heads, device_heads, sizeof out->flash_heads);
    else if (!flash.read(offset, out->flash_heads, sizeof out->flash_heads))
        return refuse(res, Where::flash_ptn_table, Fault::unreadable,
                      DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH);
    got = tables::read_table(out->flash_heads, sizeof out->flash_heads, L::cq::kOffset,
                             tables::Of::flash, &out->old_table);
    if (!got) return refused_record(res, Where::flash_ptn_table, got);

    // locate_qv_head already passed the same checks on the same bytes; this call copies the
    // entries out.
    got = tables::read_index(out->up_heads, up_len, &out->index);
    if (!got) return refused_record(res, Where::ptn_index, got);

    // The tables come first, so flash heads with neither marker are refused above as
    // flash_ptn_table, where load_heads would say flash_qv_head.
    return device_marked(out->flash_heads, res) && firmware_marked(out->new_heads, res);
}

}  // namespace dkmgt::records

namespace dkmgt::records {

Loaded load_memory_heads(const uint8_t *up, uint64_t up_len, const uint8_t *flash,
                         uint64_t flash_len, uint32_t offset) {
    // The bool is dropped: got.res.fault is none on success. After a refusal got.heads may be
    // partly or wholly uninitialised, so res must be looked at first.
    Loaded got;
    load_heads(MemorySource(up, up_len), MemorySource(flash, flash_len), offset, nullptr,
               &got.heads, &got.res);
    return got;
}

}  // namespace dkmgt::records
