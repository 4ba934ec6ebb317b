// A firmware model (JSON text) through the model loader, with content and
// flash files that exist only as the hooks below describe them.
//
// Properties: a model comes out, or a refusal with a message (a place in the
// text only with both line and column); a model that comes out passes every
// rule the builders' check holds, and its records agree with its view.
#include <cstring>
#include <string>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "fuzz_support.h"

namespace {

// A file whose name holds 'x' is missing; any other has a size made of its name.
int32_t content_size(void *, const char *path, uint64_t *size, char *message, uint32_t room) {
    if (std::strchr(path, 'x') != nullptr) {
        std::snprintf(message, room, "%s: missing", path);
        return -1;
    }
    *size = (std::strlen(path) * 977u) % 70000u;
    return 0;
}

int32_t flash_fwid(void *, const char *path, int32_t offset_given, uint32_t offset,
                   uint8_t fwid[16], char *message, uint32_t room) {
    if (std::strchr(path, 'x') != nullptr) {
        std::snprintf(message, room, "%s: no heads", path);
        return -1;
    }
    for (int i = 0; i < 16; ++i)
        fwid[i] = uint8_t(std::strlen(path) + i + (offset_given ? offset : 0));
    return 0;
}

bool terminated(const char *text, size_t room) {
    return std::memchr(text, 0, room) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x40000) return 0;
    dkmgt_model_load_params params;
    dkmgt_model_load_params_init(&params);
    params.text = reinterpret_cast<const char *>(data);
    params.text_len = size;
    params.folder = "models";
    params.content_size = content_size;
    params.flash_fwid = flash_fwid;
    dkmgt_model_refusal refusal;
    dkmgt_model_refusal_init(&refusal);
    dkmgt_loaded_model *loaded = dkmgt_model_load(&params, &refusal);
    if (loaded == nullptr) {
        FUZZ_CHECK(dkmgt_last_reason() == DKMGT_REASON_MODEL_REFUSED);
        FUZZ_CHECK(terminated(refusal.where, sizeof refusal.where));
        FUZZ_CHECK(terminated(refusal.message, sizeof refusal.message));
        FUZZ_CHECK(refusal.message[0] != '\0');
        FUZZ_CHECK((refusal.line == 0) == (refusal.column == 0));
        return 0;
    }
    dkmgt_model_view view;
    dkmgt_model_view_init(&view);
    FUZZ_CHECK(dkmgt_model_view_get(loaded, &view) == 0);
    const dkmgt_model &model = *view.model;
    FUZZ_CHECK(view.ids->fw_info == view.info);
    FUZZ_CHECK(view.qv_head >= 0 && uint32_t(view.qv_head) < model.ptn_num);
    FUZZ_CHECK(std::strcmp(model.ptns[view.qv_head].name, "qvHead") == 0);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        FUZZ_CHECK(view.content_from[i] != nullptr);
        // A content is a file or bytes of the loaded model, never both.
        FUZZ_CHECK(!(view.content_paths[i] != nullptr && model.ptns[i].content != nullptr));
    }
    for (uint32_t i = 0; i < view.ids->fwid_num; ++i) FUZZ_CHECK(view.fwid_from[i] != nullptr);
    FUZZ_CHECK(!dkmgt::check_build_input(&model, view.ids, nullptr, dkmgt::BuildKind::both,
                                         view.fl_num, view.bl_num, view.content_paths));
    dkmgt_model_loaded_free(loaded);
    return 0;
}
