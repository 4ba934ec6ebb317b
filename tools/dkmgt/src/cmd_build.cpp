// dkmgt build: a model in, flash.bin, up.bin and up-ptn-table.json out.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "build_input.h"
#include "build_output.h"
#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "files.h"
#include "image.h"
#include "json.h"
#include "model.h"
#include "trace.h"

namespace tool {

namespace {

// The library hands its images over as raw pointers that are released with free(), not delete. A
// null pointer is never passed here, because unique_ptr skips its deleter for one.
struct FreeBytes {
    void operator()(uint8_t *p) const { std::free(p); }
};
using LibraryBuffer = std::unique_ptr<uint8_t, FreeBytes>;

// Further entries start on a new line with 14 spaces, the width of "  HwIDs       " and the other
// labels in print_lists, so that they line up under the first.
std::string ids_line(const std::vector<std::pair<Id, std::string>> &ids) {
    if (ids.empty()) return "none";
    std::string s;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) s += "\n              ";
        s += std::to_string(i + 1) + ". " + hex(ids[i].first);
        if (!ids[i].second.empty()) s += "  " + ids[i].second;
    }
    return s;
}

}  // namespace

namespace {

// up-ptn-table.json, from the library's own index reader and JSON builder.
std::string index_document(const std::string &model_path, const uint8_t *up) {
    // The index belongs to this function until dkmgt_ptn_index_destroy below, so what is needed
    // from it is copied into table first.
    ptn_index *index = library_call([&] { return dkmgt_firmware_get_ptn_index_table(up); });
    if (index == nullptr) fail(model_path + ": cannot read the built image's index");
    up_ptn_table table;
    // Zeroed so that fields not set below reach the JSON builder as zero.
    std::memset(&table, 0, sizeof table);
    table.ptn_num = index->ptn_num;
    // Copies the full fixed-size array and not just ptn_num entries, so index->ptns must be at
    // least as large as table.ptns.
    std::memcpy(table.ptns, index->ptns, sizeof table.ptns);
    dkmgt_ptn_index_destroy(index);
    cJSON *doc = library_call([&] { return dkmgt_firmware_up_ptn_table_build_json(&table); });
    if (doc == nullptr) fail(model_path + ": cannot build up-ptn-table.json");
    // The printed text is an allocation of its own, so the document can be deleted at once. The
    // text is freed after it has been copied into a string.
    char *doc_text = cJSON_Print(doc);
    cJSON_Delete(doc);
    if (doc_text == nullptr) fail(model_path + ": cannot print up-ptn-table.json");
    std::string json_text = std::string(doc_text) + "\n";
    std::free(doc_text);
    return json_text;
}

void print_lists(const Model &m) {
    std::vector<std::pair<Id, std::string>> hw, fl, bl;
    for (uint32_t i = 0; i < m.ids().hwid_num; ++i) {
        Id id;
        std::memcpy(id.data(), m.ids().hwids[i], 16);
        hw.push_back({id, ""});
    }
    for (uint32_t i = 0; i < m.ids().fwid_num; ++i) {
        const fwid_entry &e = m.ids().fwids[i];
        Id id;
        std::memcpy(id.data(), e.fwid, 16);
        std::string label = field_text(reinterpret_cast<const uint8_t *>(e.name), sizeof e.name);
        if (e.in_fl) fl.push_back({id, label});
        if (e.in_bl) bl.push_back({id, label});
    }
    std::printf("\n  HwIDs       %s\n", ids_line(hw).c_str());
    std::printf("  FL          %s\n", ids_line(fl).c_str());
    std::printf("  BL          %s\n", ids_line(bl).c_str());
}

void print_partitions(const Model &m) {
    std::printf("  %-12s %-10s %-10s %-10s %-5s %-7s %s\n", "partition", "base", "size", "content",
                "flash", "upgrade", "content from");
    for (uint32_t i = 0; i < m.model().ptn_num; ++i) {
        const dkmgt_model_ptn &p = m.model().ptns[i];
        bool is_qv = int(i) == m.view.qv_head;
        std::printf("  %-12s %-10s %-10s %-10s %-5s %-7s %s\n", p.name, hex32(p.base).c_str(),
                    hex32(p.size).c_str(), is_qv ? "heads" : std::to_string(p.content_size).c_str(),
                    p.to_flash || is_qv ? "yes" : "-", p.to_upgrade ? "yes" : "-",
                    is_qv ? "written by the builder" : m.view.content_from[i]);
    }
}

// The other commands look for the qv head at every 64 KiB step of a flash
// file; a "qvHead" elsewhere is found only with --offset.
void warn_layout(const Model &m) {
    constexpr uint32_t kSearchStep = DKMGT_QV_HEAD_SEARCH_STEP;
    const uint32_t base = m.model().ptns[m.view.qv_head].base;
    if (base % kSearchStep == 0) return;
    std::fprintf(stderr,
                 "dkmgt: warning: \"qvHead\" starts at %s, not on a 64 KiB boundary where the "
                 "other commands look for it: give them --offset %s for this flash\n",
                 hex32(base).c_str(), hex32(base).c_str());
}

void print_json(const BuildArgs &a, const std::string &label, const Model &m, const QvHeads &heads,
                const OutputSet &out) {
    Json j = Json::object();
    j.set("model", label).set("out", a.out_dir).set("sw_version", heads.sw_version);
    j.set("vendor_id", uint32_t(m.model().vendor_id))
        .set("zone_code", uint32_t(m.model().zone_code));
    j.set("fw_description", heads.fw_description).set("fwid", hex(heads.fwid));
    Json outputs = Json::array();
    for (const auto &[name, f] : out.files()) {
        Json e = Json::object();
        e.set("name", name).set("path", out.path_of(name)).set("size", f.size);
        e.set("sha256", f.sha256);
        outputs.push(std::move(e));
    }
    j.set("outputs", std::move(outputs));
    j.print();
}

}  // namespace

// The library builds both images in one call, reading the content files
// straight into them; the tool writes the library's buffers as they are.
int run_build(const BuildArgs &a) {
    std::unique_ptr<Model> m = load_model(a.model);
    const std::string label = input_label(a.model);
    fwIdFLNum = m->view.fl_num;
    fwIdBLNum = m->view.bl_num;

    uint8_t *flash_raw = nullptr, *up_raw = nullptr;
    uint32_t up_len = 0;
    int32_t r = library_call([&] {
        return dkmgt_firmware_build_images(m->view.model, m->view.ids, m->view.content_paths,
                                           &flash_raw, &up_raw, &up_len);
    });
    LibraryBuffer flash(flash_raw), up(up_raw);
    const uint32_t flash_len = m->model().flash_size;
    if (r != 0 || !flash || !up || up_len < kUpgradeHeadsSize || up_len > flash_len)
        fail(label + ": the build failed: " + shown(dkmgt_last_message(), 512));
    const dkmgt_model_ptn &qv = m->model().ptns[m->view.qv_head];
    QvHeads heads = decode_qv_heads(flash.get() + qv.base, qv.base);
    const std::string json_text = index_document(label, up.get());

    OutputSet out(a.out_dir);
    out.add("flash.bin", flash.get(), flash_len);
    out.add("up.bin", up.get(), up_len);
    out.add("up-ptn-table.json", json_text.data(), json_text.size());
    out.commit(hex(heads.fwid));
    if (a.json) {
        print_json(a, label, *m, heads, out);
        warn_layout(*m);
        return kExitOk;
    }
    const std::string flash_path = shown(out.path_of("flash.bin"), 256);
    const std::string up_path = shown(out.path_of("up.bin"), 256);
    const std::string json_path = shown(out.path_of("up-ptn-table.json"), 256);

    std::printf("built %s: %s, vendor %u, zone %u, \"%s\"\n", label.c_str(),
                heads.sw_version.c_str(), m->model().vendor_id, m->model().zone_code,
                heads.fw_description.c_str());
    std::printf("  FwID        %s\n", hex(heads.fwid).c_str());
    std::printf("  flash.bin   %u bytes (%s)  %s\n", flash_len, human_size(flash_len).c_str(),
                flash_path.c_str());
    std::printf("  up.bin      %u bytes  %s  (unsigned: dkmgt sign --key KEY %s)\n", up_len,
                up_path.c_str(), up_path.c_str());
    std::printf("  up-ptn-table.json  %s\n\n", json_path.c_str());
    print_partitions(*m);
    print_lists(*m);
    warn_layout(*m);
    return kExitOk;
}

}  // namespace tool
