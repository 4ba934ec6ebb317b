// The step-by-step builds: the flash image of a model, and the upgrade image
// from a flash image. They print nothing; the copy steps and any failure come
// back in the result for the caller to print.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"

namespace dkmgt {

namespace L = layout;

namespace {

void add_step(BuildResult *out, Step step, uint32_t ptn, uint32_t offset = 0,
              const uint8_t *dest = nullptr) {
    out->steps[out->step_count++] = StepLine{step, ptn, offset, dest};
}

void fail(BuildResult *out, int32_t reason, int32_t ptn) {
    out->failure.reason = reason;
    out->failure.where = ptn >= 0 ? Where::partition : Where::model;
    out->failure.ptn = ptn;
}

void no_memory(BuildResult *out, uint32_t flash_size) {
    fail(out, DKMGT_REASON_NO_MEMORY, -1);
    std::snprintf(out->failure.message, sizeof out->failure.message, DKMGT_MSG_BUILD_ALLOC,
                  int(flash_size));
}

void copy_refused(BuildResult *out, const dkmgt_model_ptn &ptn, uint32_t i) {
    fail(out, DKMGT_REASON_BUILD_COPY_REFUSED, int32_t(i));
    std::snprintf(out->failure.message, sizeof out->failure.message, DKMGT_MSG_BUILD_WRITE_PTN,
                  ptn.name);
}

}  // namespace

void build_flash(const dkmgt_model &model, const dkmgt_id_config *ids, uint32_t fl_num,
                 uint32_t bl_num, BuildResult *out) {
    out->failure = check_build_input(&model, ids, nullptr, BuildKind::flash, fl_num, bl_num);
    if (out->failure) return;
    const uint32_t flash_size = model.flash_size;
    HeapBytes image(alloc_image(flash_size));
    if (!image) return no_memory(out, flash_size);
    // Every byte is written once: the fill goes only where no content will.
    fill_outside_contents(image.get(), model, nullptr);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (is_qvhead(ptn)) continue;
        uint8_t *dest = image.get() + ptn.base;
        if (!ptn.to_flash) {
            add_step(out, Step::not_for_flash, i);
        } else if (!ptn.content) {
            add_step(out, Step::no_flash_content, i);
        } else {
            std::memcpy(dest, ptn.content, ptn.content_size);
            add_step(out, Step::flash_copied, i, 0, dest);
        }
    }
    write_qv_heads(image.get(), model, *ids, qvhead_base(model), bl_num);
    out->image = image.release();
    out->size = flash_size;
}

void build_upgrade(const dkmgt_model &model, const dkmgt_id_config *ids, const uint8_t *flash_buf,
                   uint32_t fl_num, uint32_t bl_num, BuildResult *out) {
    out->failure = check_build_input(&model, ids, flash_buf, BuildKind::upgrade, fl_num, bl_num);
    if (out->failure) return;
    const uint32_t flash_size = model.flash_size;
    HeapBytes buffer(alloc_image(flash_size));
    if (!buffer) return no_memory(out, flash_size);
    uint8_t *image = buffer.get();
    const uint32_t total_size = write_upgrade_heads(image, model, *ids, fl_num);
    // The buffer is the flash size; what lies past the image is 0xFF.
    std::memset(image + total_size, 0xFF, flash_size - total_size);

    // The check made every carried content fit and gave every carried
    // partition without content the size 0, so the data land at their bases
    // and cover [1024, total_size) without a gap.
    uint32_t cursor = L::kUpgradeDataOffset;
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = model.ptns[i];
        if (is_qvhead(ptn)) {
            std::memcpy(image + cursor, flash_buf + ptn.base, L::kQvHeadBytes);
            cursor += L::kQvHeadBytes;
            continue;
        }
        // The copy step takes the buffer's length as a signed 32-bit count.
        if (int32_t(flash_size) < 1) {
            add_step(out, Step::bad_buffer, i, cursor, image + cursor);
            return copy_refused(out, ptn, i);
        }
        if (!ptn.to_upgrade) {
            add_step(out, Step::not_carried, i, cursor);
        } else if (!ptn.content) {
            add_step(out, Step::no_carried_content, i, cursor);
        } else {
            std::memcpy(image + cursor, ptn.content, ptn.content_size);
            add_step(out, Step::appended, i, cursor, image + cursor);
            cursor += ptn.content_size;
        }
    }
    out->image = buffer.release();
    out->size = total_size;
}

}  // namespace dkmgt
