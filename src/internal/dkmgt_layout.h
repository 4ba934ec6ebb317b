// Byte layout of the four image heads: every offset that any unit reads or
// writes is named here, and only here.
#pragma once

#include <cstdint>

namespace dkmgt::layout {

constexpr uint32_t kHeadVersion = 256;
constexpr uint32_t kMagicOffset = 4;  // in every head
constexpr uint32_t kMagicSize = 20;
constexpr uint32_t kNameSize = 12;    // partition names in heads
constexpr uint32_t kDigestSize = 16;  // MD5 digests, HwIDs, FwIDs
constexpr uint32_t kMaxPtns = 16;     // capacity of ptn_table and ptn_index

// ---- qv head: 512 bytes at the start of the "qvHead" partition ----
namespace qv {
constexpr uint32_t kSize = 512;
constexpr uint32_t kHeadVersion = 0;
constexpr uint32_t kMagic = 4;
constexpr uint32_t kModelParam0 = 24;
constexpr uint32_t kModelParam1 = 28;
constexpr uint32_t kVendorId = 32;  // 16-bit
constexpr uint32_t kZoneCode = 34;  // 16-bit
constexpr uint32_t kSlotNum = 36;
constexpr uint32_t kSlots = 40;  // 9 pairs of base, size
constexpr uint32_t kSlotCount = 9;
constexpr uint32_t kSlotStride = 8;
constexpr uint32_t kFactoryInfoMd5 = 112;
constexpr uint32_t kHeadMd5Spare = 128;
constexpr uint32_t kBootloaderMd5 = 144;
constexpr uint32_t kFirmwareMd5 = 160;
constexpr uint32_t kFwid = 176;
constexpr uint32_t kFwDescription = 192;  // 12 bytes
constexpr uint32_t kFwDescriptionSize = 12;
constexpr uint32_t kBlNum = 204;
constexpr uint32_t kBlFwids = 208;  // 19 entries of 16 bytes
constexpr uint32_t kBlCapacity = 19;

// Slot numbers, by partition name.
enum Slot : uint32_t {
    kSlotFactoryBoot = 0,
    kSlotFactoryInfo = 1,
    kSlotArt = 2,
    kSlotRootfsData = 3,
    kSlotBootloader = 4,
    kSlotQvHead = 5,
    kSlotKernel = 6,
    kSlotRootfs = 7,
    kSlotUnused = 8,
};
constexpr uint32_t slot_base(uint32_t slot) {
    return kSlots + slot * kSlotStride;
}
constexpr uint32_t slot_size(uint32_t slot) {
    return kSlots + slot * kSlotStride + 4;
}
// The two words after the rootfs pair (slot 8), copied into the local identity.
constexpr uint32_t kHeadWord0 = 104;
constexpr uint32_t kHeadWord1 = 108;
}  // namespace qv

// ---- custom qv head: 1024 bytes directly after the qv head ----
namespace cq {
constexpr uint32_t kOffset = 512;  // from the start of the "qvHead" partition
constexpr uint32_t kSize = 1024;
constexpr uint32_t kHeadVersion = 0;
constexpr uint32_t kMagic = 4;
constexpr uint32_t kSwVersion = 24;  // 52 bytes
constexpr uint32_t kSwVersionSize = 52;
constexpr uint32_t kPtnNum = 76;
constexpr uint32_t kPtns = 80;  // custom_ptn_entry, 40 bytes each
constexpr uint32_t kPtnStride = 40;
constexpr uint32_t kPtnCapacity = 23;
// Fields of one custom_ptn_entry.
constexpr uint32_t kEntryAttr = 0;
constexpr uint32_t kEntryName = 4;
constexpr uint32_t kEntryBase = 16;
constexpr uint32_t kEntrySize = 20;
constexpr uint32_t kEntryMd5 = 24;
constexpr uint32_t entry(uint32_t i) {
    return kPtns + i * kPtnStride;
}
}  // namespace cq

// The 1536 head bytes of a "qvHead" partition: qv head and custom qv head.
constexpr uint32_t kQvHeadBytes = qv::kSize + cq::kSize;

// ---- upgrade head: 512 bytes at the start of an upgrade image ----
namespace up {
constexpr uint32_t kSize = 512;
constexpr uint32_t kHeadVersion = 0;
constexpr uint32_t kMagic = 4;
constexpr uint32_t kHeadSize = 24;  // 16-bit
constexpr uint32_t kVendorId = 26;  // 16-bit
constexpr uint32_t kZoneCode = 28;  // 16-bit
constexpr uint32_t kReserved = 30;  // 16-bit
constexpr uint32_t kSignature = 32;
constexpr uint32_t kSignatureSize = 128;
constexpr uint32_t kHwidNum = 160;  // 16-bit
constexpr uint32_t kFlNum = 162;    // 16-bit
constexpr uint32_t kFlBitmap = 164;
constexpr uint32_t kFlBitmapSize = 12;
constexpr uint32_t kFlBitmapBits = 96;
constexpr uint32_t kHwids = 176;        // hwid_num entries, then the FL
constexpr uint32_t kListCapacity = 21;  // HwIDs and FL entries together
}  // namespace up

// ---- custom upgrade head: 512 bytes at offset 512 of an upgrade image ----
// Offsets from the start of the upgrade image.
namespace cu {
constexpr uint32_t kOffset = 512;
constexpr uint32_t kSize = 512;
constexpr uint32_t kHeadVersion = 512;
constexpr uint32_t kMagic = 516;
constexpr uint32_t kTotalSize = 536;
constexpr uint32_t kHeadSize = 540;  // 16-bit
constexpr uint32_t kIndexNum = 542;  // 16-bit
constexpr uint32_t kIndex = 544;     // ptn_index_entry, 20 bytes each
constexpr uint32_t kIndexStride = 20;
constexpr uint32_t kIndexCapacity = 24;
constexpr uint32_t kEntryName = 0;
constexpr uint32_t kEntryBase = 12;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t entry(uint32_t i) {
    return kIndex + i * kIndexStride;
}
}  // namespace cu

// Where the data area of an upgrade image starts.
constexpr uint32_t kUpgradeDataOffset = 1024;

}  // namespace dkmgt::layout
