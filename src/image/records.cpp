// One reader of the heads for the buffer and the descriptor paths.

#include <cstring>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "image/heads.h"
#include "image/records_internal.h"

namespace dkmgt::records {

namespace L = layout;

bool MemorySource::read(uint64_t offset, void *buf, size_t len) const {
    if (offset > len_ || len > len_ - offset) return false;
    std::memcpy(buf, data_ + offset, len);
    return true;
}

bool FdSource::read(uint64_t offset, void *buf, size_t len) const {
    if (offset > len_ || len > len_ - offset) return false;
    return pread_full(fd_, buf, len, offset);
}

namespace {

bool refuse(Result *res, Where where, Fault fault, int32_t reason) {
    *res = Result{where, fault, reason};
    return false;
}

}  // namespace

bool load_heads(const Source &up, const Source &flash, uint32_t offset, const uint8_t *device_heads,
                Heads *out, Result *res) {
    *res = Result{};
    if (device_heads != nullptr)
        std::memcpy(out->flash_heads, device_heads, sizeof out->flash_heads);
    else if (!heads::QvHeads::fit(flash.length(), offset))
        return refuse(res, Where::flash_qv_head, Fault::outside, DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    else if (!flash.read(offset, out->flash_heads, sizeof out->flash_heads))
        return refuse(res, Where::flash_qv_head, Fault::unreadable,
                      DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    const auto device = heads::QvHeads::of(out->flash_heads);
    if (!device.qv().has_magic())
        return refuse(res, Where::flash_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    if (!device.custom().has_magic())
        return refuse(res, Where::flash_custom_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH);

    // The custom upgrade head and its index lie inside the first 1024 bytes.
    uint8_t first[L::kUpgradeDataOffset];
    const uint64_t first_len = up.length() < sizeof first ? up.length() : sizeof first;
    if (!up.read(0, first, size_t(first_len)))
        return refuse(res, Where::custom_upgrade_head, Fault::unreadable,
                      DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);
    const auto cu = heads::CustomUpgradeHead::at(first, first_len, heads::CustomUpgradeHead::kSize);
    if (!cu || !cu.has_magic())
        return refuse(res, Where::custom_upgrade_head, cu ? Fault::bad_magic : Fault::outside,
                      DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);

    uint32_t at = 0;
    if (!find_upgrade_qv_head(first, first_len, &at))
        return refuse(res, Where::firmware_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!heads::QvHeads::fit(up.length(), at))
        return refuse(res, Where::firmware_qv_head, Fault::outside,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!up.read(at, out->new_heads, sizeof out->new_heads))
        return refuse(res, Where::firmware_qv_head, Fault::unreadable,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    const auto fw = heads::QvHeads::of(out->new_heads);
    if (!fw.qv().has_magic())
        return refuse(res, Where::firmware_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
    if (!fw.custom().has_magic())
        return refuse(res, Where::firmware_custom_qv_head, Fault::bad_magic,
                      DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
    out->fw_qv_offset = at;
    return true;
}

}  // namespace dkmgt::records

namespace dkmgt::records {

Loaded load_memory_heads(const uint8_t *up, uint64_t up_len, const uint8_t *flash,
                         uint64_t flash_len, uint32_t offset) {
    Loaded got;
    load_heads(MemorySource(up, up_len), MemorySource(flash, flash_len), offset, nullptr,
               &got.heads, &got.res);
    return got;
}

}  // namespace dkmgt::records
