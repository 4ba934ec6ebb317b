// The format's builders: the builds of src/build run on the list lengths the
// host set in fwIdFLNum and fwIdBLNum, and these print their steps and
// refusals under the format's names at the lines the format gives them.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"

#define DKMGT_UNIT "dkmgt_firmware.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_json.h"
#include "dkmgt_trace.h"
#include "legacy/build_lines.h"

namespace dkmgt {
namespace {

namespace L = layout;
namespace N = build_lines;

// The null-pointer stop at the line the format gives it.
#define DKMGT_ASSERT_AT(line, ptr)                                                      \
    do {                                                                                \
        if ((ptr) == nullptr)                                                           \
            ::dkmgt::assert_fail("((void *)0) != " #ptr, DKMGT_UNIT, (line), __func__); \
    } while (0)

constexpr char kFlashCopy[] = "dkmgt_firmware_copy_ptn_to_buf";
constexpr char kUpgradeCopy[] = "dkmgt_firmware_copy_ptn";

// A refusal of the check: its line under the building call, and its reason.
// The line is traced, not recorded as the call's message, as it always was.
void say_refusal(const BuildRefusal &r, const char *caller) {
    DKMGT_TRACE_AT(N::refusal_line(r.fault), caller, "%s", r.message);
    reason_set(r.reason);
}

void say_step(const dkmgt_model &model, const StepLine &s) {
    const dkmgt_model_ptn &ptn = model.ptns[s.ptn];
    switch (s.step) {
        case Step::flash_copied:
            DKMGT_TRACE_AT(N::kFlashCopied, kFlashCopy, DKMGT_MSG_PTN_FILE_WRITE_CONTENT, ptn.name,
                           static_cast<const void *>(s.dest),
                           static_cast<const void *>(ptn.content), int(ptn.content_size));
            return;
        case Step::not_for_flash:
            DKMGT_TRACE_AT(N::kNotForFlash, kFlashCopy, DKMGT_MSG_BUILD_NOT_FOR_FLASH, ptn.name);
            return;
        case Step::no_flash_content:
            DKMGT_TRACE_AT(N::kNoFlashContent, kFlashCopy, DKMGT_MSG_BUILD_NO_FILE, ptn.name);
            return;
        case Step::not_carried:
            DKMGT_TRACE_AT(N::kNotCarried, kUpgradeCopy, DKMGT_MSG_PTN_NO_NEED_WRITE, ptn.name);
            return;
        case Step::no_carried_content:
            DKMGT_TRACE_AT(N::kNoCarriedContent, kUpgradeCopy, DKMGT_MSG_BUILD_NOT_FOR_UPGRADE,
                           ptn.name);
            return;
        case Step::appended:
            DKMGT_TRACE_AT(N::kAppended, kUpgradeCopy, DKMGT_MSG_BUILD_APPEND_PTN, ptn.name,
                           s.offset, int(ptn.content_size), ptn.content_size);
            return;
        case Step::bad_buffer:
            DKMGT_TRACE_AT(N::kUpgradeBadBuffer, kUpgradeCopy, DKMGT_MSG_BUILD_BUF_PTN,
                           static_cast<const void *>(s.dest), static_cast<const void *>(&ptn));
            return;
    }
}

// The build's lines in the order they ran, then its result: 0 with the image
// handed out, or -1 with nulls.
int32_t finish(const dkmgt_model &model, const BuildResult &r, const char *caller,
               int no_memory_line, int copy_line, uint8_t **buf_ptr, uint32_t *buf_size_ptr) {
    for (uint32_t i = 0; i < r.step_count; ++i) say_step(model, r.steps[i]);
    if (r.failure.fault != ModelFault::none) {
        say_refusal(r.failure, caller);
        return -1;
    }
    if (r.failure) {
        const int line = r.failure.reason == DKMGT_REASON_NO_MEMORY ? no_memory_line : copy_line;
        DKMGT_FAULT_AT(line, caller, kNoReason, 0, "%s", r.failure.message);
        reason_set(r.failure.reason);
        return -1;
    }
    *buf_ptr = r.image;
    *buf_size_ptr = r.size;
    return 0;
}

}  // namespace
}  // namespace dkmgt

using namespace dkmgt;

extern "C" {

DKMGT_API int32_t dkmgt_firmware_build_flash_binary(const dkmgt_model *model,
                                                    const dkmgt_id_config *id_config,
                                                    uint8_t **buf_ptr, uint32_t *buf_size_ptr) {
    DKMGT_ASSERT_AT(N::kFlashAssert, model);
    DKMGT_ASSERT_AT(N::kFlashAssert + 1, buf_ptr);
    DKMGT_ASSERT_AT(N::kFlashAssert + 2, buf_size_ptr);
    reason_clear();
    *buf_ptr = nullptr;
    *buf_size_ptr = 0;
    BuildResult r;
    build_flash(*model, id_config, fwIdFLNum, fwIdBLNum, &r);
    return finish(*model, r, __func__, N::kFlashNoMemory, N::kFlashCopyRefused, buf_ptr,
                  buf_size_ptr);
}

DKMGT_API int32_t dkmgt_firmware_build_upgrade_binary(const dkmgt_model *model,
                                                      const dkmgt_id_config *id_config,
                                                      uint8_t **buf_ptr, const uint8_t *flash_buf,
                                                      uint32_t *buf_size_ptr) {
    DKMGT_ASSERT_AT(N::kUpgradeAssert, model);
    DKMGT_ASSERT_AT(N::kUpgradeAssert + 1, buf_ptr);
    DKMGT_ASSERT_AT(N::kUpgradeAssert + 2, buf_size_ptr);
    reason_clear();
    *buf_ptr = nullptr;
    *buf_size_ptr = 0;
    BuildResult r;
    build_upgrade(*model, id_config, flash_buf, fwIdFLNum, fwIdBLNum, &r);
    return finish(*model, r, __func__, N::kUpgradeNoMemory, N::kUpgradeCopyRefused, buf_ptr,
                  buf_size_ptr);
}

// The one-call build reads the list lengths the host set, as the 1.0
// builders do.
DKMGT_API int32_t dkmgt_firmware_build_images(const dkmgt_model *model,
                                              const dkmgt_id_config *id_config,
                                              const char *const *content_files, uint8_t **flash_ptr,
                                              uint8_t **up_ptr, uint32_t *up_size_ptr) {
    DKMGT_ASSERT_AT(N::kImagesAssert, model);
    DKMGT_ASSERT_AT(N::kImagesAssert + 1, flash_ptr);
    DKMGT_ASSERT_AT(N::kImagesAssert + 2, up_ptr);
    DKMGT_ASSERT_AT(N::kImagesAssert + 3, up_size_ptr);
    reason_clear();
    *flash_ptr = *up_ptr = nullptr;
    *up_size_ptr = 0;
    BuildRefusal refused;
    const int32_t rc = build_images(model, id_config, content_files, fwIdFLNum, fwIdBLNum,
                                    flash_ptr, up_ptr, up_size_ptr, &refused);
    if (refused) say_refusal(refused, __func__);
    return rc;
}

DKMGT_API cJSON *dkmgt_firmware_up_ptn_table_build_json(const up_ptn_table *ptn_table) {
    if (ptn_table == nullptr) assert_fail("ptn_table", DKMGT_UNIT, N::kJsonAssert, __func__);
    reason_clear();
    // The record holds 16 entries; a larger count would read past it.
    if (ptn_table->ptn_num > L::kMaxPtns) {
        DKMGT_FAULT_AT(N::kJsonTooManyPtns, __func__, kNoReason, 0, DKMGT_MSG_INVALID_PTN_NUM_MOST,
                       ptn_table->ptn_num, L::kMaxPtns);
        reason_set(DKMGT_REASON_BUILD_TOO_MANY_PARTITIONS);
        return nullptr;
    }
    JsonPtr root(cJSON_CreateObject());
    if (!root) {
        DKMGT_FAULT_AT(N::kJsonNoRoot, __func__, kNoReason, 0, DKMGT_MSG_JSON_OBJECT);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return nullptr;
    }
    JsonPtr array(cJSON_CreateArray());
    if (!array) {
        DKMGT_FAULT_AT(N::kJsonNoArray, __func__, kNoReason, 0, DKMGT_MSG_JSON_OBJECT);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return nullptr;
    }
    for (uint32_t i = 0; i < ptn_table->ptn_num; ++i) {
        const ptn_index_entry &entry = ptn_table->ptns[i];
        JsonPtr json_ptn(cJSON_CreateObject());
        if (!json_ptn) {
            DKMGT_FAULT_AT(N::kJsonNoEntry, __func__, kNoReason, 0,
                           DKMGT_MSG_FAILED_CREATE_JSON_PTN);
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
            DKMGT_FAULT_AT(N::kJsonNoMember, __func__, kNoReason, 0, DKMGT_MSG_JSON_OBJECT);
            reason_set(DKMGT_REASON_NO_MEMORY);
            return nullptr;
        }
        json_ptn.release();  // now owned by the array
    }
    if (!cJSON_AddItemToObject(root.get(), "up-ptn-table", array.get())) {
        DKMGT_FAULT_AT(N::kJsonNotAdded, __func__, kNoReason, 0, DKMGT_MSG_JSON_OBJECT);
        reason_set(DKMGT_REASON_NO_MEMORY);
        return nullptr;
    }
    array.release();
    return root.release();
}

}  // extern "C"
