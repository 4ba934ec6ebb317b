#include "model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "build_input.h"
#include "common.h"
#include "files.h"
#include "image.h"
#include "trace.h"

namespace tool {

namespace {

void put_message(char *message, uint32_t room, const std::string &text) {
    const size_t n = std::min<size_t>(text.size(), room - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

// The size of a content file, which the build reads itself; the tool refuses
// special files with its own words, as for every input it names.
int32_t content_file_size(void *, const char *path, uint64_t *size, char *message, uint32_t room) {
    try {
        refuse_special_input(path, InputUse::content);
        struct stat st;
        if (stat(path, &st) != 0) fail(shown(path, 256) + ": " + std::strerror(errno));
        if (st.st_size >= (off_t(1) << 31))
            fail(shown(path, 256) + ": 2 GiB or larger; image files must be smaller");
        *size = uint64_t(st.st_size);
        return 0;
    } catch (const Error &err) {
        put_message(message, room, err.what());
        return -1;
    }
}

// The FwID in the heads of a flash file, read as the other commands read one.
int32_t flash_file_fwid(void *, const char *path, int32_t offset_given, uint32_t offset,
                        uint8_t fwid[16], char *message, uint32_t room) {
    try {
        Bytes flash = read_input_whole(path, InputUse::flash);
        QvHeads heads = read_flash_heads(
            flash, offset_given ? std::optional<uint32_t>(offset) : std::nullopt, path);
        std::memcpy(fwid, heads.fwid.data(), 16);
        return 0;
    } catch (const Error &err) {
        put_message(message, room, err.what());
        return -1;
    }
}

}  // namespace

std::unique_ptr<Model> load_model(const std::string &path) {
    Bytes raw = read_input_whole(path, InputUse::model);
    const std::string label = input_label(path);
    // Contents of a model from standard input are named from the current folder.
    const std::string folder = path == "-" ? "." : folder_of(path);
    dkmgt_model_load_params params;
    dkmgt_model_load_params_init(&params);
    params.text = reinterpret_cast<const char *>(raw.data());
    params.text_len = raw.size();
    params.folder = folder.c_str();
    params.content_size = content_file_size;
    params.flash_fwid = flash_file_fwid;
    auto refusal = std::make_unique<dkmgt_model_refusal>();
    dkmgt_model_refusal_init(refusal.get());
    auto m = std::make_unique<Model>();
    m->path = path;
    m->loaded.reset(library_call([&] { return dkmgt_model_load(&params, refusal.get()); }));
    if (!m->loaded) {
        if (dkmgt_last_reason() != DKMGT_REASON_MODEL_REFUSED)
            fail(label + ": cannot read the model (" + dkmgt_reason_name(dkmgt_last_reason()) +
                 ")");
        std::string at = label;
        if (refusal->line != 0)
            at += ":" + std::to_string(refusal->line) + ":" + std::to_string(refusal->column);
        fail(at + ": " + (refusal->where[0] ? std::string(refusal->where) + ": " : "") +
             refusal->message);
    }
    dkmgt_model_view_init(&m->view);
    if (dkmgt_model_view_get(m->loaded.get(), &m->view) != 0)
        fail(label + ": cannot read the model");
    return m;
}

}  // namespace tool
