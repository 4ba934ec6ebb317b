// Image building: the flash image and the upgrade image of a firmware model,
// and the JSON form of an upgrade image's partition index.
#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "firmware/dkmgt_firmware_build_internal.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_json.h"
#include "dkmgt_trace.h"

extern "C" {
// Lengths of the forward and backward lists, set by the host.
uint32_t fwIdFLNum = 0;
uint32_t fwIdBLNum = 0;
}

namespace dkmgt {

namespace {

namespace L = layout;

constexpr uint32_t kModelCapacity = 16;  // dkmgt_model::ptns
constexpr uint32_t kHwidCapacity = 4;    // dkmgt_id_config::hwids
constexpr uint32_t kFwidCapacity = 51;   // dkmgt_id_config::fwids
constexpr uint32_t kModelNameSize = 16;  // dkmgt_model_ptn::name

const char kQvHeadName[] = "qvHead";

// Slot of the qv head that holds a partition of this name, or -1.
int slot_of(const char *name) {
    static const char *const kSlotNames[] = {"factoryBoot", "factoryInfo", "art",    "rootfs_data",
                                             "bootloader",  "qvHead",      "kernel", "rootfs"};
    for (int slot = 0; slot < int(sizeof kSlotNames / sizeof kSlotNames[0]); ++slot)
        if (std::strcmp(name, kSlotNames[slot]) == 0) return slot;
    return -1;
}

bool is_qvhead(const dkmgt_model_ptn &ptn) {
    return std::strcmp(ptn.name, kQvHeadName) == 0;
}

// Base and size of the last partition per slot, as the qv head records them.
struct Slots {
    uint32_t base[L::qv::kSlotCount] = {};
    uint32_t size[L::qv::kSlotCount] = {};
    bool present[L::qv::kSlotCount] = {};
};

Slots slots_of(const dkmgt_model &model) {
    Slots slots;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const int slot = slot_of(model.ptns[i].name);
        if (slot < 0) continue;
        slots.base[slot] = model.ptns[i].base;
        slots.size[slot] = model.ptns[i].size;
        slots.present[slot] = true;
    }
    return slots;
}

// Copies a model name into a zeroed 12-byte head field (names were checked to
// hold at most 11 characters).
void put_name(uint8_t *field, const char *name) {
    std::memcpy(field, name, strnlen(name, L::kNameSize - 1));
}

void digest_into(uint8_t *dest, const uint8_t *image, uint32_t offset, uint32_t length) {
    uint8_t digest[L::kDigestSize];
    md5_digest(image + offset, length, digest);
    std::memcpy(dest, digest, sizeof digest);
}

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};
using ImageBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace

ModelFault check_build_input(const dkmgt_model *model, const dkmgt_id_config *id_config,
                             const uint8_t *flash_buf, BuildKind kind, uint32_t fl_num,
                             uint32_t bl_num, const char *caller) {
#define REFUSE(fault, ...)                   \
    do {                                     \
        DKMGT_TRACE_AS(caller, __VA_ARGS__); \
        return ModelFault::fault;            \
    } while (0)

    if (!id_config) REFUSE(no_id_config, "Refused id config: none given.\n");
    if (kind == BuildKind::flash && !id_config->fw_info)
        REFUSE(no_firmware_info,
               "Refused id config: no firmware info record for the version text.\n");
    if (kind == BuildKind::upgrade && !flash_buf)
        REFUSE(no_flash_image, "Refused model: no flash image to take the 'qvHead' bytes from.\n");

    // ---- the partitions ----
    if (model->ptn_num > kModelCapacity)
        REFUSE(too_many_ptns, "Refused model: %u partitions, at most %u.\n", model->ptn_num,
               kModelCapacity);
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (strnlen(ptn.name, kModelNameSize) >= L::kNameSize)
            REFUSE(name_too_long,
                   "Refused model: ptn[%u] name '%.*s' has 12 characters or more (at most 11).\n",
                   i, int(kModelNameSize), ptn.name);
    }
    // From here on every name is NUL-terminated.
    int qvhead = -1;
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        if (!is_qvhead(model->ptns[i])) continue;
        if (qvhead >= 0)
            REFUSE(several_qvheads,
                   "Refused model: several 'qvHead' partitions (ptn[%d] and ptn[%u]).\n", qvhead,
                   i);
        qvhead = int(i);
    }
    if (qvhead < 0) REFUSE(no_qvhead, "Refused model: no 'qvHead' partition.\n");
    if (model->ptns[qvhead].size < L::kQvHeadBytes)
        REFUSE(qvhead_too_small, "Refused model: 'qvHead' size %u is below its %u head bytes.\n",
               model->ptns[qvhead].size, L::kQvHeadBytes);
    const Slots slots = slots_of(*model);
    if (!slots.present[L::qv::kSlotBootloader])
        REFUSE(no_bootloader, "Refused model: no 'bootloader' partition.\n");
    if (!slots.present[L::qv::kSlotKernel])
        REFUSE(no_kernel, "Refused model: no 'kernel' partition.\n");
    if (!slots.present[L::qv::kSlotRootfs])
        REFUSE(no_rootfs, "Refused model: no 'rootfs' partition.\n");
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (!range_inside(ptn.base, ptn.size, model->flash_size))
            REFUSE(ptn_past_flash,
                   "Refused model: partition '%s' (base 0x%08x size 0x%08x) reaches past the flash "
                   "size 0x%08x.\n",
                   ptn.name, ptn.base, ptn.size, model->flash_size);
        // The builders write the "qvHead" bytes themselves; its content is never used.
        if (!is_qvhead(ptn) && ptn.content_size > ptn.size)
            REFUSE(
                content_too_large,
                "Refused model: partition '%s' content of %u bytes is larger than its size %u.\n",
                ptn.name, ptn.content_size, ptn.size);
    }
    const uint64_t rootfs_end =
        uint64_t(slots.base[L::qv::kSlotRootfs]) + slots.size[L::qv::kSlotRootfs];
    for (const char *name : {"bootloader", "kernel"}) {
        const uint32_t base = slots.base[slot_of(name)];
        if (base > rootfs_end)
            REFUSE(base_above_rootfs_end,
                   "Refused model: partition '%s' base 0x%08x is above the end of 'rootfs' "
                   "(0x%08" PRIx64 ").\n",
                   name, base, rootfs_end);
    }

    // ---- the identity lists ----
    if (id_config->fwid_num > kFwidCapacity)
        REFUSE(too_many_fwids, "Refused id config: fwid_num %u is above %u.\n", id_config->fwid_num,
               kFwidCapacity);
    if (id_config->hwid_num > kHwidCapacity)
        REFUSE(too_many_hwids, "Refused id config: hwid_num %u is above %u.\n", id_config->hwid_num,
               kHwidCapacity);
    uint32_t flagged_fl = 0, flagged_bl = 0;
    for (uint32_t i = 0; i < id_config->fwid_num; ++i) {
        flagged_fl += id_config->fwids[i].in_fl ? 1 : 0;
        flagged_bl += id_config->fwids[i].in_bl ? 1 : 0;
    }
    if (bl_num != flagged_bl)
        REFUSE(bl_count_mismatch,
               "Refused id config: fwIdBLNum %u differs from the %u entries flagged in_bl.\n",
               bl_num, flagged_bl);
    if (fl_num != flagged_fl)
        REFUSE(fl_count_mismatch,
               "Refused id config: fwIdFLNum %u differs from the %u entries flagged in_fl.\n",
               fl_num, flagged_fl);
    if (bl_num > L::qv::kBlCapacity)
        REFUSE(bl_over_capacity, "Refused id config: %u BL entries, at most %u.\n", bl_num,
               L::qv::kBlCapacity);
    if (id_config->hwid_num + fl_num > L::up::kListCapacity)
        REFUSE(lists_over_capacity,
               "Refused id config: %u HwIDs and %u FL entries, at most %u together.\n",
               id_config->hwid_num, fl_num, L::up::kListCapacity);

    if (kind == BuildKind::flash) return ModelFault::none;

    // ---- what the upgrade image carries ----
    if (!model->ptns[qvhead].to_upgrade)
        REFUSE(qvhead_not_carried, "Refused model: partition 'qvHead' has no to_upgrade flag.\n");
    uint64_t total_size = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (!ptn.to_upgrade) continue;
        if (is_qvhead(ptn)) {
            total_size += L::kQvHeadBytes;
            continue;
        }
        // The index reserves content_size bytes that nothing would fill.
        if (!ptn.content && ptn.content_size != 0)
            REFUSE(carried_size_without_content,
                   "Refused model: partition '%s' is carried without content but with content_size "
                   "%u.\n",
                   ptn.name, ptn.content_size);
        total_size += ptn.content_size;
    }
    if (total_size > model->flash_size)
        REFUSE(carried_data_too_large,
               "Refused model: the upgrade image of %" PRIu64
               " bytes does not fit the flash size %u.\n",
               total_size, model->flash_size);
    return ModelFault::none;
#undef REFUSE
}

}  // namespace dkmgt

using namespace dkmgt;
namespace L = dkmgt::layout;

namespace {

// The flash build's copy step: one partition's content at its base.
int32_t dkmgt_firmware_copy_ptn_to_buf(uint8_t *buf, const dkmgt_model_ptn *ptn) {
    if (!buf || !ptn) {
        DKMGT_TRACE("buf = %p, ptn = %p\n", static_cast<void *>(buf),
                    static_cast<const void *>(ptn));
        return -1;
    }
    if (!ptn->to_flash) {
        DKMGT_TRACE("PTN[%s] no need to write flash.bin.\n", ptn->name);
        return 0;
    }
    if (!ptn->content) {
        DKMGT_TRACE("PTN[%s]'s file not exist, do nothing.\n", ptn->name);
        return 0;
    }
    std::memcpy(buf, ptn->content, ptn->content_size);
    DKMGT_TRACE("PTN[%s]'s file %p write content buf %p size %d\n", ptn->name,
                static_cast<void *>(buf), static_cast<const void *>(ptn->content),
                int(ptn->content_size));
    return 0;
}

// The upgrade build's copy step: one partition's content at the cursor, which
// lies at offset in the image. Returns the bytes written, or -1.
int64_t dkmgt_firmware_copy_ptn(uint8_t *cursor, uint32_t buf_size, const dkmgt_model_ptn *ptn,
                                uint32_t offset) {
    if (!cursor || !ptn || int32_t(buf_size) < 1) {
        DKMGT_TRACE("buf = %p, ptn = %p\n", static_cast<void *>(cursor),
                    static_cast<const void *>(ptn));
        return -1;
    }
    if (!ptn->to_upgrade) {
        DKMGT_TRACE("PTN[%s] no need to write up.bin.\n", ptn->name);
        return 0;
    }
    if (!ptn->content) {
        DKMGT_TRACE("PTN[%s] file not exist, no need to write up.bin.\n", ptn->name);
        return 0;
    }
    std::memcpy(cursor, ptn->content, ptn->content_size);
    DKMGT_TRACE("append ptn '%s' base 0x%08x size %d (0x%08x)\n", ptn->name, offset,
                int(ptn->content_size), ptn->content_size);
    return ptn->content_size;
}

void store_result(uint8_t **buf_ptr, uint32_t *buf_size_ptr, uint8_t *buf, uint32_t size) {
    *buf_ptr = buf;
    *buf_size_ptr = size;
}

// Heads of the "qvHead" partition at qv. Every digest is taken over the image
// as it stands at that moment, so the order of the writes fixes what a digest
// sees of the half-written heads.
void write_qv_heads(uint8_t *image, const dkmgt_model &model, const dkmgt_id_config &ids,
                    uint32_t qv_base, uint32_t bl_num) {
    uint8_t *qv = image + qv_base;
    std::memset(qv, 0, L::qv::kSize);
    store_be32(qv + L::qv::kHeadVersion, L::kHeadVersion);
    std::memcpy(qv + L::qv::kMagic, qvHeaderMagicNumber, L::kMagicSize);
    store_be32(qv + L::qv::kModelParam0, model.model_param_0);
    store_be32(qv + L::qv::kModelParam1, model.model_param_1);
    store_be16(qv + L::qv::kVendorId, model.vendor_id);
    store_be16(qv + L::qv::kZoneCode, model.zone_code);
    store_be32(qv + L::qv::kSlotNum, L::qv::kSlotCount);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const int slot = slot_of(model.ptns[i].name);
        if (slot < 0) continue;
        store_be32(qv + L::qv::slot_base(slot), model.ptns[i].base);
        store_be32(qv + L::qv::slot_size(slot), model.ptns[i].size);
    }

    // The ranges come from the slots just written.
    auto slot_base = [qv](uint32_t slot) { return load_be32(qv + L::qv::slot_base(slot)); };
    auto slot_size = [qv](uint32_t slot) { return load_be32(qv + L::qv::slot_size(slot)); };
    const uint32_t rootfs_end = slot_base(L::qv::kSlotRootfs) + slot_size(L::qv::kSlotRootfs);
    digest_into(qv + L::qv::kFactoryInfoMd5, image, slot_base(L::qv::kSlotFactoryInfo),
                slot_size(L::qv::kSlotFactoryInfo));
    digest_into(qv + L::qv::kBootloaderMd5, image, slot_base(L::qv::kSlotBootloader),
                slot_size(L::qv::kSlotBootloader));
    const uint32_t kernel_base = slot_base(L::qv::kSlotKernel);
    digest_into(qv + L::qv::kFirmwareMd5, image, kernel_base, rootfs_end - kernel_base);
    std::memcpy(qv + L::qv::kFwDescription, ids.fw_description, L::qv::kFwDescriptionSize);
    store_be32(qv + L::qv::kBlNum, bl_num);
    uint8_t *bl_entry = qv + L::qv::kBlFwids;
    for (uint32_t i = 0; i < ids.fwid_num; ++i) {
        if (!ids.fwids[i].in_bl) continue;
        std::memcpy(bl_entry, ids.fwids[i].fwid, L::kDigestSize);
        bl_entry += L::kDigestSize;
    }
    const uint32_t bootloader_base = slot_base(L::qv::kSlotBootloader);
    digest_into(qv + L::qv::kFwid, image, bootloader_base, rootfs_end - bootloader_base);

    uint8_t *cq = qv + L::cq::kOffset;
    std::memset(cq, 0, L::cq::kSize);
    store_be32(cq + L::cq::kHeadVersion, L::kHeadVersion);
    std::memcpy(cq + L::cq::kMagic, customHeaderMagicNumber, L::kMagicSize);
    const dkmgt_ptn_firmware_info &v = *ids.fw_info;
    char sw_version[L::cq::kSwVersionSize];
    std::snprintf(sw_version, sizeof sw_version, "%u.%u.%u Build %u Rel.%05u",
                  v.software_version[0], v.software_version[1], v.software_version[2],
                  v.build_timestamp[0], v.build_timestamp[1]);
    std::memcpy(cq + L::cq::kSwVersion, sw_version, std::strlen(sw_version));
    store_be32(cq + L::cq::kPtnNum, model.ptn_num);
    // Each entry is complete, digest included, before the next one is written.
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        uint8_t *entry = cq + L::cq::entry(i);
        store_be32(entry + L::cq::kEntryAttr, ptn.attr);
        put_name(entry + L::cq::kEntryName, ptn.name);
        store_be32(entry + L::cq::kEntryBase, ptn.base);
        store_be32(entry + L::cq::kEntrySize, ptn.size);
        digest_into(entry + L::cq::kEntryMd5, image, ptn.base, ptn.size);
    }
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmware_build_flash_binary(const dkmgt_model *model,
                                                    const dkmgt_id_config *id_config,
                                                    uint8_t **buf_ptr, uint32_t *buf_size_ptr) {
    DKMGT_ASSERT_NOT_NULL(model);
    DKMGT_ASSERT_NOT_NULL(buf_ptr);
    DKMGT_ASSERT_NOT_NULL(buf_size_ptr);
    store_result(buf_ptr, buf_size_ptr, nullptr, 0);
    // One reading of the shared counter for the check and the head.
    const uint32_t bl_num = fwIdBLNum;
    if (check_build_input(model, id_config, nullptr, BuildKind::flash, fwIdFLNum, bl_num,
                          __func__) != ModelFault::none)
        return -1;

    const uint32_t flash_size = model->flash_size;
    ImageBuffer image(static_cast<uint8_t *>(std::malloc(flash_size)));
    if (!image) {
        DKMGT_TRACE("Failed to alloc %d bytes.\n", int(flash_size));
        return -1;
    }
    std::memset(image.get(), 0xFF, flash_size);

    uint32_t qv_base = 0;
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (is_qvhead(ptn)) {
            qv_base = ptn.base;
            continue;
        }
        if (dkmgt_firmware_copy_ptn_to_buf(image.get() + ptn.base, &ptn) != 0) {
            DKMGT_TRACE("Failed to write ptn[%s] into flash buffer.\n", ptn.name);
            return -1;
        }
    }
    write_qv_heads(image.get(), *model, *id_config, qv_base, bl_num);
    store_result(buf_ptr, buf_size_ptr, image.release(), flash_size);
    return 0;
}

DKMGT_API int32_t dkmgt_firmware_build_upgrade_binary(const dkmgt_model *model,
                                                      const dkmgt_id_config *id_config,
                                                      uint8_t **buf_ptr, const uint8_t *flash_buf,
                                                      uint32_t *buf_size_ptr) {
    DKMGT_ASSERT_NOT_NULL(model);
    DKMGT_ASSERT_NOT_NULL(buf_ptr);
    DKMGT_ASSERT_NOT_NULL(buf_size_ptr);
    store_result(buf_ptr, buf_size_ptr, nullptr, 0);
    const uint32_t fl_num = fwIdFLNum;
    if (check_build_input(model, id_config, flash_buf, BuildKind::upgrade, fl_num, fwIdBLNum,
                          __func__) != ModelFault::none)
        return -1;

    const uint32_t flash_size = model->flash_size;
    ImageBuffer buffer(static_cast<uint8_t *>(std::malloc(flash_size)));
    if (!buffer) {
        DKMGT_TRACE("Failed to alloc %d bytes.\n", int(flash_size));
        return -1;
    }
    uint8_t *image = buffer.get();
    std::memset(image, 0xFF, flash_size);
    std::memset(image, 0, L::up::kSize);

    store_be32(image + L::up::kHeadVersion, L::kHeadVersion);
    std::memcpy(image + L::up::kMagic, upgradeHeaderMagicNumber, L::kMagicSize);
    store_be16(image + L::up::kHeadSize, L::up::kSize);
    store_be16(image + L::up::kVendorId, model->vendor_id);
    store_be16(image + L::up::kZoneCode, model->zone_code);
    store_be16(image + L::up::kHwidNum, uint16_t(id_config->hwid_num));
    store_be16(image + L::up::kFlNum, uint16_t(fl_num));
    // The first fl_num bits, most significant bit of the first byte first.
    for (uint32_t bit = 0; bit < fl_num; ++bit)
        image[L::up::kFlBitmap + bit / 8] |= uint8_t(0x80u >> (bit % 8));
    uint8_t *list_entry = image + L::up::kHwids;
    for (uint32_t i = 0; i < id_config->hwid_num; ++i, list_entry += L::kDigestSize)
        std::memcpy(list_entry, id_config->hwids[i], L::kDigestSize);
    for (uint32_t i = 0; i < id_config->fwid_num; ++i) {
        if (!id_config->fwids[i].in_fl) continue;
        std::memcpy(list_entry, id_config->fwids[i].fwid, L::kDigestSize);
        list_entry += L::kDigestSize;
    }

    std::memset(image + L::cu::kOffset, 0, L::cu::kSize);
    store_be32(image + L::cu::kHeadVersion, L::kHeadVersion);
    std::memcpy(image + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize);
    store_be16(image + L::cu::kHeadSize, L::cu::kSize);
    uint32_t index_num = 0;
    uint32_t next_base = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (!ptn.to_upgrade) continue;
        const uint32_t size = is_qvhead(ptn) ? L::kQvHeadBytes : ptn.content_size;
        uint8_t *entry = image + L::cu::entry(index_num++);
        put_name(entry + L::cu::kEntryName, ptn.name);
        store_be32(entry + L::cu::kEntryBase, next_base);
        store_be32(entry + L::cu::kEntrySize, size);
        next_base += size;
    }
    const uint32_t total_size = next_base;
    store_be16(image + L::cu::kIndexNum, uint16_t(index_num));
    store_be32(image + L::cu::kTotalSize, total_size);

    // The check made every carried content fit and gave every carried
    // partition without content the size 0, so the data land at their bases.
    uint32_t cursor = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (is_qvhead(ptn)) {
            std::memcpy(image + cursor, flash_buf + ptn.base, L::kQvHeadBytes);
            cursor += L::kQvHeadBytes;
            continue;
        }
        const int64_t written = dkmgt_firmware_copy_ptn(image + cursor, flash_size, &ptn, cursor);
        if (written < 0) {
            DKMGT_TRACE("Failed to write ptn[%s] into flash buffer.\n", ptn.name);
            return -1;
        }
        cursor += uint32_t(written);
    }
    store_result(buf_ptr, buf_size_ptr, buffer.release(), total_size);
    return 0;
}

DKMGT_API cJSON *dkmgt_firmware_up_ptn_table_build_json(const up_ptn_table *ptn_table) {
    DKMGT_ASSERT(ptn_table != nullptr, "ptn_table");
    // The record holds 16 entries; a larger count would read past it.
    if (ptn_table->ptn_num > L::kMaxPtns) {
        DKMGT_TRACE("Invalid ptn_num %u, at most %u.\n", ptn_table->ptn_num, L::kMaxPtns);
        return nullptr;
    }
    JsonPtr root(cJSON_CreateObject());
    if (!root) {
        DKMGT_TRACE("Failed create json obj.\n");
        return nullptr;
    }
    JsonPtr array(cJSON_CreateArray());
    if (!array) {
        DKMGT_TRACE("Failed create json obj.\n");
        return nullptr;
    }
    for (uint32_t i = 0; i < ptn_table->ptn_num; ++i) {
        const ptn_index_entry &entry = ptn_table->ptns[i];
        JsonPtr json_ptn(cJSON_CreateObject());
        if (!json_ptn) {
            DKMGT_TRACE("Failed create json_ptn.\n");
            return nullptr;
        }
        // The 12-byte name field need not hold a NUL.
        char name[L::kNameSize + 1] = {};
        std::memcpy(name, entry.name, strnlen(entry.name, L::kNameSize));
        char base[128], size[128];
        std::snprintf(base, sizeof base, "0x%08X", entry.base);
        std::snprintf(size, sizeof size, "0x%08X", entry.size);
        // A member that cannot be created fails the whole call, like the others.
        if (!add_string_member(json_ptn.get(), "name", name) ||
            !add_string_member(json_ptn.get(), "base", base) ||
            !add_string_member(json_ptn.get(), "size", size) ||
            !cJSON_AddItemToArray(array.get(), json_ptn.get())) {
            DKMGT_TRACE("Failed create json obj.\n");
            return nullptr;
        }
        json_ptn.release();  // now owned by the array
    }
    if (!cJSON_AddItemToObject(root.get(), "up-ptn-table", array.get())) {
        DKMGT_TRACE("Failed create json obj.\n");
        return nullptr;
    }
    array.release();
    return root.release();
}

}  // extern "C"
