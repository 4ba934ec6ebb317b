// Typed, bounds-checked views of the four image heads. A view is made only
// where the head's extent lies inside the image it was given (64-bit sums),
// so its field readers never look outside; whether the head is really there
// is its marker, asked through has_magic(). Every reader of a head goes
// through these: no other unit compares a marker or checks a head's extent.
//
// Each caller keeps its own messages and their order: a view answers what is
// wrong, the caller says it.
#pragma once

#include <cstdint>
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"

namespace dkmgt::heads {

namespace L = dkmgt::layout;

inline bool magic_matches(const uint8_t *head, const uint8_t *magic) {
    return std::memcmp(head + L::kMagicOffset, magic, L::kMagicSize) == 0;
}

// A head at some place of an image; empty (false) when it is not inside.
class View {
public:
    explicit operator bool() const { return inside_; }
    // The head's first byte; null for an empty view.
    const uint8_t *data() const { return inside_ ? p_ : nullptr; }

protected:
    View() = default;
    explicit View(const uint8_t *p) : p_(p), inside_(true) {}
    uint16_t u16(uint32_t at) const { return load_be16(p_ + at); }
    uint32_t u32(uint32_t at) const { return load_be32(p_ + at); }
    const uint8_t *p_ = nullptr;
    bool inside_ = false;
};

// One entry of a custom qv head's partition list.
struct CqEntry {
    const uint8_t *p;
    const char *name() const { return reinterpret_cast<const char *>(p + L::cq::kEntryName); }
    uint32_t attr() const { return load_be32(p + L::cq::kEntryAttr); }
    uint32_t base() const { return load_be32(p + L::cq::kEntryBase); }
    uint32_t size() const { return load_be32(p + L::cq::kEntrySize); }
    const uint8_t *md5() const { return p + L::cq::kEntryMd5; }
};

// The qv head, 512 bytes at the start of a "qvHead" partition.
class QvHead : public View {
public:
    QvHead() = default;
    // The first `extent` bytes of the head at offset (all 512 unless a caller
    // reads only its identity, kIdentityExtent).
    static QvHead at(const uint8_t *image, uint64_t len, uint64_t offset,
                     uint32_t extent = L::qv::kSize) {
        return fit(len, offset, extent) ? QvHead(image + offset) : QvHead();
    }
    // Over a buffer known to hold the head.
    static QvHead of(const uint8_t *head) { return QvHead(head); }
    // Whether the first extent bytes of the head at offset lie inside an
    // image (a file) of len bytes, before they are read.
    static bool fit(uint64_t len, uint64_t offset, uint32_t extent = L::qv::kSize) {
        return range_inside(offset, extent, len);
    }
    // The fields up to the FwID, what an image's identity needs.
    static constexpr uint32_t kIdentityExtent = L::qv::kFwid + L::kDigestSize;

    bool has_magic() const { return magic_matches(p_, qvHeaderMagicNumber); }
    uint32_t head_version() const { return u32(L::qv::kHeadVersion); }
    uint32_t model_param(uint32_t i) const {
        return u32(i == 0 ? L::qv::kModelParam0 : L::qv::kModelParam1);
    }
    uint16_t vendor_id() const { return u16(L::qv::kVendorId); }
    uint16_t zone_code() const { return u16(L::qv::kZoneCode); }
    uint32_t slot_num() const { return u32(L::qv::kSlotNum); }
    uint32_t slot_base(uint32_t slot) const { return u32(L::qv::slot_base(slot)); }
    uint32_t slot_size(uint32_t slot) const { return u32(L::qv::slot_size(slot)); }
    uint32_t head_word(uint32_t i) const {
        return u32(i == 0 ? L::qv::kHeadWord0 : L::qv::kHeadWord1);
    }
    const uint8_t *field(uint32_t offset) const { return p_ + offset; }  // digests, text
    const uint8_t *fwid() const { return p_ + L::qv::kFwid; }
    uint32_t bl_num() const { return u32(L::qv::kBlNum); }
    const uint8_t *bl_fwid(uint32_t i) const { return p_ + L::qv::kBlFwids + i * L::kDigestSize; }

private:
    explicit QvHead(const uint8_t *p) : View(p) {}
};

// The custom qv head, 1024 bytes directly after the qv head.
class CustomQvHead : public View {
public:
    CustomQvHead() = default;
    static CustomQvHead at(const uint8_t *image, uint64_t len, uint64_t offset) {
        return range_inside(offset, L::cq::kSize, len) ? CustomQvHead(image + offset)
                                                       : CustomQvHead();
    }
    static CustomQvHead of(const uint8_t *head) { return CustomQvHead(head); }

    bool has_magic() const { return magic_matches(p_, customHeaderMagicNumber); }
    uint32_t head_version() const { return u32(L::cq::kHeadVersion); }
    const uint8_t *sw_version() const { return p_ + L::cq::kSwVersion; }
    uint32_t ptn_num() const { return u32(L::cq::kPtnNum); }
    // Entry i of the list; any i below the head's capacity lies inside it.
    CqEntry entry(uint32_t i) const { return CqEntry{p_ + L::cq::entry(i)}; }

private:
    explicit CustomQvHead(const uint8_t *p) : View(p) {}
};

// The 1536 head bytes of a "qvHead" partition: both heads, checked as one
// extent (the readers take or refuse them together).
class QvHeads : public View {
public:
    QvHeads() = default;
    static QvHeads at(const uint8_t *image, uint64_t len, uint64_t offset) {
        return fit(len, offset) ? QvHeads(image + offset) : QvHeads();
    }
    static QvHeads of(const uint8_t *heads) { return QvHeads(heads); }
    // Whether the heads at offset would lie inside an image (a file) of len
    // bytes, before they are read.
    static bool fit(uint64_t len, uint64_t offset) {
        return range_inside(offset, L::kQvHeadBytes, len);
    }

    QvHead qv() const { return inside_ ? QvHead::of(p_) : QvHead(); }
    CustomQvHead custom() const {
        return inside_ ? CustomQvHead::of(p_ + L::cq::kOffset) : CustomQvHead();
    }

private:
    explicit QvHeads(const uint8_t *p) : View(p) {}
};

// The upgrade head, 512 bytes at the start of an upgrade image. Its lists
// (HwIDs, then the FL) have counts of their own: hwids_inside() and
// fl_inside() bound them against the image.
class UpgradeHead : public View {
public:
    UpgradeHead() = default;
    // The first `extent` bytes of the head (all 512 unless a caller reads
    // only the fields before its lists, or only its marker).
    static UpgradeHead at(const uint8_t *image, uint64_t len, uint32_t extent = L::up::kSize) {
        return extent <= len ? UpgradeHead(image, len) : UpgradeHead();
    }
    // Over the first bytes of an image of len bytes that a caller has already
    // found to hold the head.
    static UpgradeHead of(const uint8_t *image, uint64_t len) { return UpgradeHead(image, len); }
    static constexpr uint32_t kMagicExtent = L::up::kMagic + L::kMagicSize;
    static constexpr uint32_t kFieldsExtent = L::up::kHwids;
    static constexpr uint32_t kSignatureExtent = L::up::kSignature + L::up::kSignatureSize;

    bool has_magic() const { return magic_matches(p_, upgradeHeaderMagicNumber); }
    uint32_t head_version() const { return u32(L::up::kHeadVersion); }
    uint16_t head_size() const { return u16(L::up::kHeadSize); }
    uint16_t vendor_id() const { return u16(L::up::kVendorId); }
    uint16_t zone_code() const { return u16(L::up::kZoneCode); }
    uint16_t reserved() const { return u16(L::up::kReserved); }
    const uint8_t *signature() const { return p_ + L::up::kSignature; }
    uint16_t hwid_num() const { return u16(L::up::kHwidNum); }
    uint16_t fl_num() const { return u16(L::up::kFlNum); }
    const uint8_t *fl_bitmap() const { return p_ + L::up::kFlBitmap; }
    bool fl_enabled(uint32_t i) const { return (p_[L::up::kFlBitmap + i / 8] >> (7 - i % 8)) & 1; }
    // Where the FL starts: right after the HwID list.
    uint64_t fl_offset() const { return L::up::kHwids + uint64_t(hwid_num()) * L::kDigestSize; }
    bool hwids_inside() const {
        return range_inside(L::up::kHwids, uint64_t(hwid_num()) * L::kDigestSize, len_);
    }
    bool fl_inside() const {
        return range_inside(fl_offset(), uint64_t(fl_num()) * L::kDigestSize, len_);
    }
    const uint8_t *hwid(uint32_t i) const { return p_ + L::up::kHwids + i * L::kDigestSize; }
    const uint8_t *fl_fwid(uint32_t i) const {
        return p_ + fl_offset() + uint64_t(i) * L::kDigestSize;
    }

private:
    UpgradeHead(const uint8_t *p, uint64_t len) : View(p), len_(len) {}
    uint64_t len_ = 0;
};

// The custom upgrade head at offset 512 of an upgrade image: the view covers
// its fields up to the index; the index has a count of its own, bounded by
// index_inside(). Offsets, as the layout's, count from the image's start.
class CustomUpgradeHead : public View {
public:
    CustomUpgradeHead() = default;
    // The fields up to the index (the first 544 bytes of the image), or the
    // whole head (extent kSize).
    static CustomUpgradeHead at(const uint8_t *image, uint64_t len,
                                uint32_t extent = kFieldsExtent) {
        return extent <= len ? CustomUpgradeHead(image, len) : CustomUpgradeHead();
    }
    static constexpr uint32_t kFieldsExtent = L::cu::kIndex;
    static constexpr uint32_t kSize = L::cu::kOffset + L::cu::kSize;  // both heads

    bool has_magic() const {
        return magic_matches(p_ + L::cu::kOffset, customUpgradeHeaderMagicNumber);
    }
    uint32_t head_version() const { return u32(L::cu::kHeadVersion); }
    uint32_t total_size() const { return u32(L::cu::kTotalSize); }
    uint16_t head_size() const { return u16(L::cu::kHeadSize); }
    uint16_t index_num() const { return u16(L::cu::kIndexNum); }
    bool index_inside() const {
        return range_inside(L::cu::kIndex, uint64_t(index_num()) * L::cu::kIndexStride, len_);
    }
    const char *entry_name(uint32_t i) const {
        return reinterpret_cast<const char *>(p_ + L::cu::entry(i) + L::cu::kEntryName);
    }
    uint32_t entry_base(uint32_t i) const { return u32(L::cu::entry(i) + L::cu::kEntryBase); }
    uint32_t entry_size(uint32_t i) const { return u32(L::cu::entry(i) + L::cu::kEntrySize); }

private:
    CustomUpgradeHead(const uint8_t *p, uint64_t len) : View(p), len_(len) {}
    uint64_t len_ = 0;
};

}  // namespace dkmgt::heads
