// dkmgt inspect: an image's heads as the library decodes them, with every
// stored digest recomputed from the bytes.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "dkmgt.h"
#include "image.h"
#include "json.h"
#include "output.h"
#include "strong.h"

namespace tool {

namespace {

std::string text(const char *field) {
    return field_text(reinterpret_cast<const uint8_t *>(field), std::strlen(field));
}

Json id_list(const uint8_t (*ids)[16], uint32_t n) {
    Json a = Json::array();
    for (uint32_t i = 0; i < n; ++i) a.push(hex(ids[i], 16));
    return a;
}

bool matches(const dkmgt_digest_check &c) {
    return c.computed && std::memcmp(c.stored, c.actual, 16) == 0;
}

Json slots_json(const dkmgt_qv_heads &h) {
    Json a = Json::array();
    for (uint32_t i = 0; i < h.slot_count; ++i) {
        Json s = Json::object();
        s.set("slot", int(i)).set("partition", h.slot_name[i]);
        s.set_with_hex("base", h.slot_base[i]).set_with_hex("size", h.slot_size[i]);
        a.push(std::move(s));
    }
    return a;
}

Json digest_json(const dkmgt_inspection &in) {
    Json a = Json::array();
    for (uint32_t i = 0; i < in.digest_num; ++i) {
        const dkmgt_digest_check &c = in.digests[i];
        Json d = Json::object();
        d.set("what", std::string(c.what)).set("stored", hex(c.stored, 16));
        if (c.computed)
            d.set("actual", hex(c.actual, 16));
        else
            d.set_null("actual");
        d.set("status", c.computed ? (matches(c) ? "matches" : "differs") : "not-checked");
        if (c.note[0] != '\0') d.set("note", std::string(c.note));
        a.push(std::move(d));
    }
    return a;
}

Json partitions_json(const dkmgt_qv_heads &h) {
    Json ptns = Json::array();
    for (uint32_t i = 0; i < h.ptn_shown; ++i) {
        const dkmgt_head_ptn &e = h.ptns[i];
        Json p = Json::object();
        p.set("name", text(e.name)).set_with_hex("base", e.base).set_with_hex("size", e.size);
        p.set_with_hex("attr", e.attr).set("md5", hex(e.md5, 16));
        ptns.push(std::move(p));
    }
    return ptns;
}

Json findings_json(const dkmgt_finding *list, uint32_t n) {
    Json a = Json::array();
    for (uint32_t i = 0; i < n; ++i) {
        Json e = Json::object();
        e.set("code", dkmgt_reason_name(list[i].reason))
            .set("message", std::string(list[i].message));
        a.push(std::move(e));
    }
    return a;
}

Json heads_json(const dkmgt_qv_heads &h, const dkmgt_inspection *digests) {
    Json j = Json::object();
    j.set_with_hex("offset", h.offset)
        .set("qv_magic", bool(h.qv_magic))
        .set("custom_qv_magic", bool(h.cq_magic));
    j.set("head_version", h.head_version).set_with_hex("model_param_0", h.model_param_0);
    j.set_with_hex("model_param_1", h.model_param_1)
        .set("vendor_id", h.vendor_id)
        .set("zone_code", h.zone_code);
    j.set("slot_num", h.slot_num).set("slots", slots_json(h));
    j.set("factory_info_md5", hex(h.factory_info_md5, 16));
    j.set("bootloader_md5", hex(h.bootloader_md5, 16));
    j.set("firmware_md5", hex(h.firmware_md5, 16)).set("fwid", hex(h.fwid, 16));
    j.set("fw_description", text(h.fw_description)).set("bl_num", h.bl_num);
    j.set("bl", id_list(h.bl, h.bl_shown));
    j.set("sw_version", text(h.sw_version)).set("ptn_num", h.ptn_num);
    j.set("partitions", partitions_json(h));
    if (digests) j.set("digests", digest_json(*digests));
    // As the upgrade image's problems: a code and a message each.
    j.set("problems", findings_json(h.problems, h.problem_num));
    return j;
}

void print_digests(const dkmgt_inspection &in) {
    size_t differ = 0, unchecked = 0;
    for (uint32_t i = 0; i < in.digest_num; ++i) {
        const dkmgt_digest_check &c = in.digests[i];
        const char *status = c.computed ? (matches(c) ? "matches" : "DIFFERS") : "not checked";
        std::printf("    %-24s %s  %s%s%s\n", c.what, hex(c.stored, 16).c_str(), status,
                    c.note[0] == '\0' ? "" : ": ", c.note);
        if (!c.computed)
            ++unchecked;
        else if (!matches(c))
            ++differ;
    }
    if (differ == 0 && unchecked == 0)
        std::printf("    all %u stored digests match the bytes\n", in.digest_num);
    else
        std::printf("    %zu of %u stored digests differ from the bytes, %zu not checked\n", differ,
                    in.digest_num, unchecked);
}

void print_qv_head(const dkmgt_qv_heads &h) {
    std::printf("  qv head at %s%s\n", hex32(uint32_t(h.offset)).c_str(),
                h.qv_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    vendor_id %u, zone_code %u, head_version %u, model params %s %s\n",
                h.vendor_id, h.zone_code, h.head_version, hex32(h.model_param_0).c_str(),
                hex32(h.model_param_1).c_str());
    std::printf("    description      \"%s\"\n", text(h.fw_description).c_str());
    std::printf("    FwID             %s\n", hex(h.fwid, 16).c_str());
    std::printf("    factory_info_md5 %s\n", hex(h.factory_info_md5, 16).c_str());
    std::printf("    bootloader_md5   %s\n", hex(h.bootloader_md5, 16).c_str());
    std::printf("    firmware_md5     %s\n", hex(h.firmware_md5, 16).c_str());
    std::printf("    BL               %u entr%s\n", h.bl_num, h.bl_num == 1 ? "y" : "ies");
    for (uint32_t i = 0; i < h.bl_shown; ++i)
        std::printf("      %u. %s\n", i + 1, hex(h.bl[i], 16).c_str());
    std::printf("    slots           ");
    for (uint32_t i = 0; i < h.slot_count; ++i)
        if (h.slot_name[i][0] != '\0' && (h.slot_size[i] != 0 || h.slot_base[i] != 0))
            std::printf(" %s@%s", h.slot_name[i], hex32(h.slot_base[i]).c_str());
    std::printf("\n");
}

void print_heads(const dkmgt_qv_heads &h, const dkmgt_inspection *digests) {
    print_qv_head(h);
    std::printf("  custom qv head at %s%s\n", hex32(uint32_t(h.cq_offset)).c_str(),
                h.cq_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    sw_version       %s\n", text(h.sw_version).c_str());
    std::printf("    partitions       %u\n", h.ptn_num);
    std::printf("      %-12s %-10s %-10s %-10s %s\n", "name", "base", "size", "attr", "md5");
    for (uint32_t i = 0; i < h.ptn_shown; ++i) {
        const dkmgt_head_ptn &e = h.ptns[i];
        std::printf("      %-12s %-10s %-10s %-10s %s\n", text(e.name).c_str(),
                    hex32(e.base).c_str(), hex32(e.size).c_str(), hex32(e.attr).c_str(),
                    hex(e.md5, 16).c_str());
    }
    if (digests) {
        std::printf("  digests, recomputed from the bytes\n");
        print_digests(*digests);
    }
    for (uint32_t i = 0; i < h.problem_num; ++i)
        std::printf("  problem: %s\n", h.problems[i].message);
}

// The .sig of the image: --sig, else beside its name; one read from standard
// input has none unless --sig names it.
std::string beside_sig(const InspectArgs &a) {
    if (!a.sig.empty()) return a.sig;
    return is_stdio(a.file) ? std::string() : a.file + ".sig";
}

Json lists_json(const dkmgt_upgrade_heads &u, Json *j) {
    const uint32_t hw = u.lists_shown ? u.hwid_num : 0, fl_n = u.lists_shown ? u.fl_num : 0;
    j->set("hwid_num", u.hwid_num).set("hwids", id_list(u.hwids, hw));
    j->set("fl_num", u.fl_num).set("fl_bitmap", hex(u.fl_bitmap, sizeof u.fl_bitmap));
    Json fl = Json::array();
    for (uint32_t i = 0; i < fl_n; ++i) {
        Json e = Json::object();
        e.set("fwid", hex(u.fl[i], 16)).set("enabled", bool(u.fl_enabled[i]));
        fl.push(std::move(e));
    }
    return fl;
}

void upgrade_json(const InspectArgs &a, const dkmgt_inspection &in) {
    const dkmgt_upgrade_heads &u = in.upgrade;
    Json j = Json::object();
    j.set("file", a.file).set("kind", "upgrade").set("length", uint64_t(in.length));
    j.set("upgrade_magic", bool(u.up_magic)).set("custom_upgrade_magic", bool(u.cu_magic));
    j.set("head_version", u.head_version).set("head_size", u.head_size);
    j.set("vendor_id", u.vendor_id).set("zone_code", u.zone_code);
    j.set("signed", bool(u.is_signed)).set("signature", hex(u.signature, sizeof u.signature));
    Json fl = lists_json(u, &j);
    j.set("fl", std::move(fl));
    j.set("total_size", u.total_size).set("index_num", u.index_num);
    Json index = Json::array();
    for (uint32_t i = 0; i < u.index_shown; ++i) {
        Json e = Json::object();
        e.set("name", text(u.index[i].name)).set_with_hex("base", u.index[i].base);
        e.set_with_hex("size", u.index[i].size);
        index.push(std::move(e));
    }
    j.set("index", std::move(index));
    if (u.has_firmware)
        j.set("firmware", heads_json(u.firmware, nullptr));
    else
        j.set_null("firmware");
    j.set("digests", digest_json(in));
    j.set("problems", findings_json(in.problems, in.problem_num));
    j.set("notes", findings_json(in.notes, in.note_num));
    set_sig_file_json(&j, beside_sig(a));
    j.print();
}

void print_upgrade_head(const InspectArgs &a, const dkmgt_inspection &in) {
    const dkmgt_upgrade_heads &u = in.upgrade;
    std::printf("%s: upgrade image, %llu bytes (total_size %u)\n", a.file.c_str(),
                static_cast<unsigned long long>(in.length), u.total_size);
    std::printf("  upgrade head%s\n", u.up_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    vendor_id %u, zone_code %u, head_size %u\n", u.vendor_id, u.zone_code,
                u.head_size);
    std::printf("    signature        %s\n", !u.is_signed
                                                 ? "none (128 zero bytes: sign it with dkmgt sign)"
                                                 : "present (dkmgt check verifies it)");
    print_sig_file(beside_sig(a));
    std::printf("    HwIDs            %u\n", u.hwid_num);
    for (uint32_t i = 0; u.lists_shown && i < u.hwid_num; ++i)
        std::printf("      %u. %s\n", i + 1, hex(u.hwids[i], 16).c_str());
    std::printf("    FL               %u entr%s\n", u.fl_num, u.fl_num == 1 ? "y" : "ies");
    for (uint32_t i = 0; u.lists_shown && i < u.fl_num; ++i)
        std::printf("      %u. %s%s\n", i + 1, hex(u.fl[i], 16).c_str(),
                    u.fl_enabled[i] ? "" : "  (bit clear: not counted)");
}

void print_upgrade(const InspectArgs &a, const dkmgt_inspection &in) {
    const dkmgt_upgrade_heads &u = in.upgrade;
    print_upgrade_head(a, in);
    std::printf("  custom upgrade head%s\n", u.cu_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    index            %u entr%s\n", u.index_num, u.index_num == 1 ? "y" : "ies");
    std::printf("      %-12s %-10s %s\n", "name", "base", "size");
    for (uint32_t i = 0; i < u.index_shown; ++i)
        std::printf("      %-12s %-10s %s (%u)\n", text(u.index[i].name).c_str(),
                    hex32(u.index[i].base).c_str(), hex32(u.index[i].size).c_str(),
                    u.index[i].size);
    if (u.has_firmware) {
        std::printf("new firmware (the heads carried as \"qvHead\")\n");
        print_heads(u.firmware, nullptr);
        std::printf(
            "  carried partitions against their table digests (content, then 0xFF to the end)\n");
        print_digests(in);
    }
    for (uint32_t i = 0; i < in.problem_num; ++i)
        std::printf("problem (%s): %s\n", dkmgt_reason_name(in.problems[i].reason),
                    in.problems[i].message);
    for (uint32_t i = 0; i < in.note_num; ++i)
        std::printf("note (%s): %s\n", dkmgt_reason_name(in.notes[i].reason), in.notes[i].message);
}

void print_flash(const InspectArgs &a, const dkmgt_inspection &in) {
    if (a.json) {
        Json j = Json::object();
        j.set("file", a.file).set("kind", "flash").set("length", uint64_t(in.length));
        j.set("found_by_search", bool(in.found_by_search));
        j.set("heads", heads_json(in.flash, &in));
        j.print();
        return;
    }
    std::printf("%s: flash image, %llu bytes (%s), qv head at %s%s\n", a.file.c_str(),
                static_cast<unsigned long long>(in.length), human_size(in.length).c_str(),
                hex32(uint32_t(in.flash.offset)).c_str(),
                in.found_by_search ? " (found by its magic)" : "");
    print_heads(in.flash, &in);
}

int show(const InspectArgs &a, const dkmgt_inspection &in) {
    if (in.kind != DKMGT_IMAGE_UPGRADE)
        print_flash(a, in);
    else if (a.json)
        upgrade_json(a, in);
    else
        print_upgrade(a, in);
    return kExitOk;
}

}  // namespace

int run_inspect(const InspectArgs &a) {
    // Standard input or a FIFO is a copy no other dkmgt can hold or have begun to upgrade.
    if (read_once(a.file)) {
        auto in = inspect_file(image_path(a.file), -1, DKMGT_INSPECT_DIGESTS, a.offset);
        return show(a, *in);
    }
    Flash file(a.file, false, a.wait, a.journal, a.offset);
    auto in = inspect_file(a.file, file.fd(), DKMGT_INSPECT_DIGESTS, a.offset);
    if (in->kind != DKMGT_IMAGE_UPGRADE) file.refuse_if_interrupted();
    return show(a, *in);
}

}  // namespace tool
