// The check both image builders run before they allocate or write anything:
// every rule of the model and the id config that the heads depend on, one
// section per part of the input.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_catalog.h"
#include "dkmgt_layout.h"

namespace dkmgt {

namespace {

namespace L = layout;

// The capacities (kModelCapacity, kHwidCapacity, kFwidCapacity, the name
// and list rooms) come from the builders' internal header, which the model
// loader reads too: a rule checked in both places has one source, and the
// loader's own wording of it stays beside the member path it names.

// One section's view of the input.
struct Input {
    const dkmgt_model &model;
    const dkmgt_id_config *ids;
    const uint8_t *flash_buf;
    BuildKind kind;
    uint32_t fl_num, bl_num;
    const char *const *content_files;
};

__attribute__((format(printf, 4, 5))) BuildRefusal refusal(ModelFault fault, Where where,
                                                           int32_t ptn, const char *fmt, ...) {
    BuildRefusal r;
    r.fault = fault;
    r.reason = int32_t(fault);
    r.where = where;
    r.ptn = ptn;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r.message, sizeof r.message, fmt, ap);
    va_end(ap);
    return r;
}

// The first broken rule of a section, as its refusal.
#define REFUSE(fault, where, ptn, ...) \
    return refusal(ModelFault::fault, Where::where, ptn, __VA_ARGS__)

BuildRefusal check_records(const Input &in) {
    if (!in.ids) REFUSE(no_id_config, input, -1, DKMGT_MSG_REFUSED_ID_CONFIG_NONE);
    if (in.kind != BuildKind::upgrade && !in.ids->fw_info)
        REFUSE(no_firmware_info, input, -1, DKMGT_MSG_REFUSED_ID_CONFIG_NO_FW_INFO);

    if (in.kind == BuildKind::upgrade && !in.flash_buf)
        REFUSE(no_flash_image, input, -1, DKMGT_MSG_REFUSED_MODEL_NO_FLASH);
    return {};
}

// The partition count and names; from here on every name is NUL-terminated
// and exactly one is "qvHead".
BuildRefusal check_names(const Input &in) {
    const dkmgt_model &model = in.model;
    if (model.ptn_num > kModelCapacity)
        REFUSE(too_many_ptns, model, -1, DKMGT_MSG_REFUSED_MODEL_PARTITIONS_MOST, model.ptn_num,
               kModelCapacity);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (strnlen(ptn.name, kModelNameSize) > kNameMaxLength)
            REFUSE(name_too_long, partition, int32_t(i),
                   "Refused model: ptn[%u] name '%.*s' has 12 characters or more (at most 11).\n",
                   i, int(kModelNameSize), ptn.name);
    }
    int qvhead = -1;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        if (!is_qvhead(model.ptns[i])) continue;
        if (qvhead >= 0)
            REFUSE(several_qvheads, partition, int32_t(i),
                   "Refused model: several 'qvHead' partitions (ptn[%d] and ptn[%u]).\n", qvhead,
                   i);
        qvhead = int(i);
    }
    if (qvhead < 0) REFUSE(no_qvhead, model, -1, DKMGT_MSG_REFUSED_MODEL_NO_QVHEAD);
    if (model.ptns[qvhead].size < kQvHeadBytes)
        REFUSE(qvhead_too_small, partition, qvhead, DKMGT_MSG_REFUSED_MODEL_QVHEAD_SIZE,
               model.ptns[qvhead].size, kQvHeadBytes);
    return {};
}

// Last base and size per slot, as the qv head will record them.
void slot_ranges(const dkmgt_model &model, uint32_t base[], uint32_t size[], int32_t at[]) {
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const int slot = slot_of(model.ptns[i].name);
        if (slot < 0) continue;
        base[slot] = model.ptns[i].base;
        size[slot] = model.ptns[i].size;
        at[slot] = int32_t(i);
    }
}

BuildRefusal check_layout(const Input &in) {
    const dkmgt_model &model = in.model;
    uint32_t base[L::qv::kSlotCount] = {}, size[L::qv::kSlotCount] = {};
    int32_t at[L::qv::kSlotCount];
    std::fill(at, at + L::qv::kSlotCount, -1);
    slot_ranges(model, base, size, at);
    if (at[L::qv::kSlotBootloader] < 0)
        REFUSE(no_bootloader, model, -1, DKMGT_MSG_REFUSED_MODEL_NO_BOOTLOADER);
    if (at[L::qv::kSlotKernel] < 0) REFUSE(no_kernel, model, -1, DKMGT_MSG_REFUSED_MODEL_NO_KERNEL);
    if (at[L::qv::kSlotRootfs] < 0) REFUSE(no_rootfs, model, -1, DKMGT_MSG_REFUSED_MODEL_NO_ROOTFS);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (!range_inside(ptn.base, ptn.size, model.flash_size))
            REFUSE(ptn_past_flash, partition, int32_t(i),
                   "Refused model: partition '%s' (base 0x%08x size 0x%08x) reaches past the flash "
                   "size 0x%08x.\n",
                   ptn.name, ptn.base, ptn.size, model.flash_size);
        // The builders write the "qvHead" bytes themselves; its content is never used.
        if (!is_qvhead(ptn) && ptn.content_size > ptn.size)
            REFUSE(
                content_too_large, partition, int32_t(i),
                "Refused model: partition '%s' content of %u bytes is larger than its size %u.\n",
                ptn.name, ptn.content_size, ptn.size);
    }
    const uint64_t rootfs_end = uint64_t(base[L::qv::kSlotRootfs]) + size[L::qv::kSlotRootfs];
    for (const char *name : {"bootloader", "kernel"}) {
        const int slot = slot_of(name);
        const uint32_t b = base[slot];
        if (b > rootfs_end)
            REFUSE(base_above_rootfs_end, partition, at[slot],
                   "Refused model: partition '%s' base 0x%08x is above the end of 'rootfs' "
                   "(0x%08" PRIx64 ").\n",
                   name, b, rootfs_end);
    }
    return {};
}

BuildRefusal check_lists(const Input &in) {
    const dkmgt_id_config &ids = *in.ids;
    if (ids.fwid_num > kFwidCapacity)
        REFUSE(too_many_fwids, id_config, -1, DKMGT_MSG_REFUSED_ID_CONFIG_FWID, ids.fwid_num,
               kFwidCapacity);

    if (ids.hwid_num > kHwidCapacity)
        REFUSE(too_many_hwids, id_config, -1, DKMGT_MSG_REFUSED_ID_CONFIG_HWID, ids.hwid_num,
               kHwidCapacity);

    uint32_t flagged_fl = 0, flagged_bl = 0;
    for (uint32_t i = 0; i < ids.fwid_num; ++i) {
        flagged_fl += ids.fwids[i].in_fl ? 1 : 0;
        flagged_bl += ids.fwids[i].in_bl ? 1 : 0;
    }
    if (in.bl_num != flagged_bl)
        REFUSE(bl_count_mismatch, id_config, -1,
               "Refused id config: fwIdBLNum %u differs from the %u entries flagged in_bl.\n",
               in.bl_num, flagged_bl);
    if (in.fl_num != flagged_fl)
        REFUSE(fl_count_mismatch, id_config, -1,
               "Refused id config: fwIdFLNum %u differs from the %u entries flagged in_fl.\n",
               in.fl_num, flagged_fl);
    if (in.bl_num > kBlCapacity)
        REFUSE(bl_over_capacity, id_config, -1, DKMGT_MSG_REFUSED_ID_CONFIG_BL, in.bl_num,
               kBlCapacity);

    if (ids.hwid_num + in.fl_num > kListCapacity)
        REFUSE(lists_over_capacity, id_config, -1, DKMGT_MSG_REFUSED_ID_CONFIG_LISTS, ids.hwid_num,
               in.fl_num, kListCapacity);

    return {};
}

// What the upgrade image carries.
BuildRefusal check_carried(const Input &in) {
    const dkmgt_model &model = in.model;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (is_qvhead(ptn) && !ptn.to_upgrade)
            REFUSE(qvhead_not_carried, partition, int32_t(i),
                   "Refused model: partition 'qvHead' has no to_upgrade flag.\n");
    }
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        // The index reserves content_size bytes that nothing would fill.
        if (ptn.to_upgrade && !is_qvhead(ptn) && !has_content(model, i, in.content_files) &&
            ptn.content_size != 0)
            REFUSE(carried_size_without_content, partition, int32_t(i),
                   "Refused model: partition '%s' is carried without content but with content_size "
                   "%u.\n",
                   ptn.name, ptn.content_size);
    }
    const uint64_t total_size = upgrade_total_size(model);
    if (total_size > model.flash_size)
        REFUSE(carried_data_too_large, model, -1,
               "Refused model: the upgrade image of %" PRIu64
               " bytes does not fit the flash size %u.\n",
               total_size, model.flash_size);
    return {};
}

#undef REFUSE

}  // namespace

BuildRefusal check_build_input(const dkmgt_model *model, const dkmgt_id_config *id_config,
                               const uint8_t *flash_buf, BuildKind kind, uint32_t fl_num,
                               uint32_t bl_num, const char *const *content_files) {
    const Input in{*model, id_config, flash_buf, kind, fl_num, bl_num, content_files};
    BuildRefusal r = check_records(in);
    if (!r) r = check_names(in);
    if (!r) r = check_layout(in);
    if (!r) r = check_lists(in);
    if (!r && kind != BuildKind::flash) r = check_carried(in);
    return r;
}

}  // namespace dkmgt
