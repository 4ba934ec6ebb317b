// Pieces both image builders and the one-call build share: names, sizes,
// image buffers, the fill, and the upgrade heads.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"

namespace dkmgt {

namespace L = layout;

bool is_qvhead(const dkmgt_model_ptn &ptn) {
    return std::strcmp(ptn.name, "qvHead") == 0;
}

int slot_of(const char *name) {
    static const char *const kSlotNames[] = {"factoryBoot", "factoryInfo", "art",    "rootfs_data",
                                             "bootloader",  "qvHead",      "kernel", "rootfs"};
    for (int slot = 0; slot < int(sizeof kSlotNames / sizeof kSlotNames[0]); ++slot)
        if (std::strcmp(name, kSlotNames[slot]) == 0) return slot;
    return -1;
}

uint32_t qvhead_base(const dkmgt_model &model) {
    uint32_t base = 0;
    for (uint32_t i = 0; i < model.ptn_num; ++i)
        if (is_qvhead(model.ptns[i])) base = model.ptns[i].base;
    return base;
}

uint64_t upgrade_total_size(const dkmgt_model &model) {
    uint64_t total = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (ptn.to_upgrade) total += is_qvhead(ptn) ? L::kQvHeadBytes : ptn.content_size;
    }
    return total;
}

uint8_t *alloc_image(size_t size) {
    // Faulting in 4 KiB pages one at a time costs more than filling them.
    constexpr size_t kHugePage = size_t(2) << 20;
    if (size < kHugePage) return static_cast<uint8_t *>(std::malloc(size ? size : 1));
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0) return nullptr;
    (void)madvise(p, size, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(p);
}

bool has_content(const dkmgt_model &model, uint32_t i, const char *const *content_files) {
    return model.ptns[i].content || (content_files && content_files[i]);
}

void fill_outside_contents(uint8_t *image, const dkmgt_model &model,
                           const char *const *content_files) {
    struct Span {
        uint32_t begin, end;
    };
    Span spans[L::kMaxPtns];
    uint32_t n = 0;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (is_qvhead(ptn) || !ptn.to_flash || !has_content(model, i, content_files)) continue;
        spans[n++] = Span{ptn.base, ptn.base + ptn.content_size};
    }
    std::sort(spans, spans + n, [](const Span &a, const Span &b) { return a.begin < b.begin; });
    uint32_t at = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (spans[k].begin > at) std::memset(image + at, 0xFF, spans[k].begin - at);
        at = std::max(at, spans[k].end);
    }
    if (model.flash_size > at) std::memset(image + at, 0xFF, model.flash_size - at);
}

uint32_t write_upgrade_heads(uint8_t *image, const dkmgt_model &model, const dkmgt_id_config &ids,
                             uint32_t fl_num) {
    std::memset(image, 0, L::kUpgradeDataOffset);
    store_be32(image + L::up::kHeadVersion, L::kHeadVersion);
    std::memcpy(image + L::up::kMagic, upgradeHeaderMagicNumber, L::kMagicSize);
    store_be16(image + L::up::kHeadSize, L::up::kSize);
    store_be16(image + L::up::kVendorId, model.vendor_id);
    store_be16(image + L::up::kZoneCode, model.zone_code);
    store_be16(image + L::up::kHwidNum, uint16_t(ids.hwid_num));
    store_be16(image + L::up::kFlNum, uint16_t(fl_num));
    // The first fl_num bits, most significant bit of the first byte first.
    for (uint32_t bit = 0; bit < fl_num; ++bit)
        image[L::up::kFlBitmap + bit / 8] |= uint8_t(0x80u >> (bit % 8));
    uint8_t *list_entry = image + L::up::kHwids;
    for (uint32_t i = 0; i < ids.hwid_num; ++i, list_entry += L::kDigestSize)
        std::memcpy(list_entry, ids.hwids[i], L::kDigestSize);
    for (uint32_t i = 0; i < ids.fwid_num; ++i) {
        if (!ids.fwids[i].in_fl) continue;
        std::memcpy(list_entry, ids.fwids[i].fwid, L::kDigestSize);
        list_entry += L::kDigestSize;
    }

    store_be32(image + L::cu::kHeadVersion, L::kHeadVersion);
    std::memcpy(image + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize);
    store_be16(image + L::cu::kHeadSize, L::cu::kSize);
    uint32_t index_num = 0;
    uint32_t next_base = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (!ptn.to_upgrade) continue;
        const uint32_t size = is_qvhead(ptn) ? L::kQvHeadBytes : ptn.content_size;
        uint8_t *entry = image + L::cu::entry(index_num++);
        std::memcpy(entry + L::cu::kEntryName, ptn.name, strnlen(ptn.name, L::kNameSize - 1));
        store_be32(entry + L::cu::kEntryBase, next_base);
        store_be32(entry + L::cu::kEntrySize, size);
        next_base += size;
    }
    store_be16(image + L::cu::kIndexNum, uint16_t(index_num));
    store_be32(image + L::cu::kTotalSize, next_base);
    return next_base;
}

}  // namespace dkmgt
