// Image building: the flash image and the upgrade image of a firmware model,
// and the JSON form of an upgrade image's partition index.
#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_json.h"
#include "dkmgt_trace.h"

// The list lengths fwIdFLNum and fwIdBLNum, set by the host, live with the
// format's other globals (src/legacy/globals.cpp) and are read here as the
// builders' inputs.
// (These lines keep the numbering of the traced lines
// below.)

using namespace dkmgt;
namespace L = dkmgt::layout;

namespace {

// The flash build's copy step: one partition's content at its base.
int32_t dkmgt_firmware_copy_ptn_to_buf(uint8_t *buf, const dkmgt_model_ptn *ptn) {
    if (!buf || !ptn) {
        DKMGT_TRACE(DKMGT_MSG_BUILD_BUF_PTN, static_cast<void *>(buf),
                    static_cast<const void *>(ptn));
        return -1;
    }
    if (!ptn->to_flash) {
        DKMGT_TRACE(DKMGT_MSG_BUILD_NOT_FOR_FLASH, ptn->name);
        return 0;
    }
    if (!ptn->content) {
        DKMGT_TRACE(DKMGT_MSG_BUILD_NO_FILE, ptn->name);
        return 0;
    }
    std::memcpy(buf, ptn->content, ptn->content_size);
    DKMGT_TRACE(DKMGT_MSG_PTN_FILE_WRITE_CONTENT, ptn->name, static_cast<void *>(buf),
                static_cast<const void *>(ptn->content), int(ptn->content_size));

    return 0;
}

// The upgrade build's copy step: one partition's content at the cursor, which
// lies at offset in the image. Returns the bytes written, or -1.
int64_t dkmgt_firmware_copy_ptn(uint8_t *cursor, uint32_t buf_size, const dkmgt_model_ptn *ptn,
                                uint32_t offset) {
    if (!cursor || !ptn || int32_t(buf_size) < 1) {
        DKMGT_TRACE(DKMGT_MSG_BUILD_BUF_PTN, static_cast<void *>(cursor),
                    static_cast<const void *>(ptn));
        return -1;
    }
    if (!ptn->to_upgrade) {
        DKMGT_TRACE(DKMGT_MSG_PTN_NO_NEED_WRITE, ptn->name);
        return 0;
    }
    if (!ptn->content) {
        DKMGT_TRACE(DKMGT_MSG_BUILD_NOT_FOR_UPGRADE, ptn->name);
        return 0;
    }
    std::memcpy(cursor, ptn->content, ptn->content_size);
    DKMGT_TRACE(DKMGT_MSG_BUILD_APPEND_PTN, ptn->name, offset, int(ptn->content_size),
                ptn->content_size);
    return ptn->content_size;
}

void store_result(uint8_t **buf_ptr, uint32_t *buf_size_ptr, uint8_t *buf, uint32_t size) {
    *buf_ptr = buf;
    *buf_size_ptr = size;
}

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_firmware_build_flash_binary(const dkmgt_model *model,
                                                    const dkmgt_id_config *id_config,
                                                    uint8_t **buf_ptr, uint32_t *buf_size_ptr) {
    DKMGT_ASSERT_NOT_NULL(model);
    DKMGT_ASSERT_NOT_NULL(buf_ptr);
    DKMGT_ASSERT_NOT_NULL(buf_size_ptr);
    reason_clear();
    store_result(buf_ptr, buf_size_ptr, nullptr, 0);
    // One reading of the shared counter for the check and the head.
    const uint32_t bl_num = fwIdBLNum;
    if (check_build_input(model, id_config, nullptr, BuildKind::flash, fwIdFLNum, bl_num,
                          __func__) != ModelFault::none)
        return -1;

    const uint32_t flash_size = model->flash_size;
    HeapBytes image(alloc_image(flash_size));
    if (!image) {
        DKMGT_FAULT(DKMGT_MSG_BUILD_ALLOC, int(flash_size));
        reason_set(DKMGT_REASON_NO_MEMORY);
        return -1;
    }
    // Every byte is written once: the fill goes only where no content will.
    fill_outside_contents(image.get(), *model, nullptr);
    for (uint32_t i = 0; i < model->ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model->ptns[i];
        if (is_qvhead(ptn)) continue;
        if (dkmgt_firmware_copy_ptn_to_buf(image.get() + ptn.base, &ptn) != 0) {
            DKMGT_FAULT(DKMGT_MSG_BUILD_WRITE_PTN, ptn.name);
            reason_set(DKMGT_REASON_BUILD_COPY_REFUSED);
            return -1;
        }
    }
    write_qv_heads(image.get(), *model, *id_config, qvhead_base(*model), bl_num);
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
    reason_clear();
    store_result(buf_ptr, buf_size_ptr, nullptr, 0);
    const uint32_t fl_num = fwIdFLNum;
    if (check_build_input(model, id_config, flash_buf, BuildKind::upgrade, fl_num, fwIdBLNum,
                          __func__) != ModelFault::none)
        return -1;

    const uint32_t flash_size = model->flash_size;
    HeapBytes buffer(alloc_image(flash_size));
    if (!buffer) {
        DKMGT_FAULT(DKMGT_MSG_BUILD_ALLOC, int(flash_size));
        reason_set(DKMGT_REASON_NO_MEMORY);
        return -1;
    }
    uint8_t *image = buffer.get();
    const uint32_t total_size = write_upgrade_heads(image, *model, *id_config, fl_num);
    // The buffer is the flash size; what lies past the image is 0xFF.
    std::memset(image + total_size, 0xFF, flash_size - total_size);

    // The check made every carried content fit and gave every carried
    // partition without content the size 0, so the data land at their bases
    // and cover [1024, total_size) without a gap.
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
            DKMGT_FAULT(DKMGT_MSG_BUILD_WRITE_PTN, ptn.name);
            reason_set(DKMGT_REASON_BUILD_COPY_REFUSED);
            return -1;
        }
        cursor += uint32_t(written);
    }
    store_result(buf_ptr, buf_size_ptr, buffer.release(), total_size);
    return 0;
}

DKMGT_API cJSON *dkmgt_firmware_up_ptn_table_build_json(const up_ptn_table *ptn_table) {
    DKMGT_ASSERT(ptn_table != nullptr, "ptn_table");
    reason_clear();
    // The record holds 16 entries; a larger count would read past it.
    if (ptn_table->ptn_num > L::kMaxPtns) {
        DKMGT_FAULT(DKMGT_MSG_INVALID_PTN_NUM_MOST, ptn_table->ptn_num, L::kMaxPtns);
        reason_set(DKMGT_REASON_BUILD_TOO_MANY_PARTITIONS);
        return nullptr;
    }
    JsonPtr root(cJSON_CreateObject());
    if (!root) {
        DKMGT_FAULT(DKMGT_MSG_JSON_OBJECT);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return nullptr;
    }
    JsonPtr array(cJSON_CreateArray());
    if (!array) {
        DKMGT_FAULT(DKMGT_MSG_JSON_OBJECT);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return nullptr;
    }
    for (uint32_t i = 0; i < ptn_table->ptn_num; ++i) {
        const ptn_index_entry &entry = ptn_table->ptns[i];
        JsonPtr json_ptn(cJSON_CreateObject());
        if (!json_ptn) {
            DKMGT_FAULT(DKMGT_MSG_FAILED_CREATE_JSON_PTN);
            reason_set(DKMGT_REASON_NO_MEMORY);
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
            DKMGT_FAULT(DKMGT_MSG_JSON_OBJECT);
            reason_set(DKMGT_REASON_NO_MEMORY);
            return nullptr;
        }
        json_ptn.release();  // now owned by the array
    }
    if (!cJSON_AddItemToObject(root.get(), "up-ptn-table", array.get())) {
        DKMGT_FAULT(DKMGT_MSG_JSON_OBJECT);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return nullptr;
    }
    array.release();
    return root.release();
}

}  // extern "C"
