// dkmgt inspect: the tool's own reading of an image's heads, with every
// stored digest recomputed from the bytes.
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "image.h"
#include "json.h"

namespace tool {

namespace {

Json id_list(const std::vector<Id> &ids) {
    Json a = Json::array();
    for (const Id &id : ids) a.push(hex(id));
    return a;
}

Json slots_json(const QvHeads &h) {
    Json a = Json::array();
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        Json s = Json::object();
        s.set("slot", int(i)).set("partition", kSlotNames[i]);
        s.set_hex("base", h.slot_base[i]).set_hex("size", h.slot_size[i]);
        a.push(std::move(s));
    }
    return a;
}

Json digest_json(const std::vector<DigestCheck> &checks) {
    Json a = Json::array();
    for (const DigestCheck &c : checks) {
        Json d = Json::object();
        d.set("what", c.what).set_id("stored", c.stored);
        if (c.computed)
            d.set_id("actual", c.actual);
        else
            d.set_null("actual");
        d.set("status", c.computed ? (c.matches() ? "matches" : "differs") : "not checked");
        if (!c.note.empty()) d.set("note", c.note);
        a.push(std::move(d));
    }
    return a;
}

Json heads_json(const QvHeads &h, const std::vector<DigestCheck> *digests) {
    Json j = Json::object();
    j.set_hex("offset", uint32_t(h.offset))
        .set("qv_magic", h.qv_magic)
        .set("custom_qv_magic", h.cq_magic);
    j.set("head_version", h.head_version).set_hex("model_param_0", h.model_param_0);
    j.set_hex("model_param_1", h.model_param_1)
        .set("vendor_id", h.vendor_id)
        .set("zone_code", h.zone_code);
    j.set("slot_num", h.slot_num).set("slots", slots_json(h));
    j.set_id("factory_info_md5", h.factory_info_md5).set_id("bootloader_md5", h.bootloader_md5);
    j.set_id("firmware_md5", h.firmware_md5).set_id("fwid", h.fwid);
    j.set("fw_description", h.fw_description).set("bl_num", h.bl_num).set("bl", id_list(h.bl));
    j.set("sw_version", h.sw_version).set("ptn_num", h.ptn_num);
    Json ptns = Json::array();
    for (const TableEntry &e : h.ptns) {
        Json p = Json::object();
        p.set("name", e.name)
            .set_hex("base", e.base)
            .set_hex("size", e.size)
            .set_hex("attr", e.attr);
        p.set_id("md5", e.md5);
        ptns.push(std::move(p));
    }
    j.set("partitions", std::move(ptns));
    if (digests) j.set("digests", digest_json(*digests));
    Json problems = Json::array();
    for (const Problem &p : h.problems) problems.push(p.message);
    j.set("problems", std::move(problems));
    return j;
}

void print_digests(const std::vector<DigestCheck> &checks) {
    size_t differ = 0, unchecked = 0;
    for (const DigestCheck &c : checks) {
        const char *status = c.computed ? (c.matches() ? "matches" : "DIFFERS") : "not checked";
        std::printf("    %-24s %s  %s%s%s\n", c.what.c_str(), hex(c.stored).c_str(), status,
                    c.note.empty() ? "" : ": ", c.note.c_str());
        if (!c.computed)
            ++unchecked;
        else if (!c.matches())
            ++differ;
    }
    if (differ == 0 && unchecked == 0)
        std::printf("    all %zu stored digests match the bytes\n", checks.size());
    else
        std::printf("    %zu of %zu stored digests differ from the bytes, %zu not checked\n",
                    differ, checks.size(), unchecked);
}

void print_heads(const QvHeads &h, const std::vector<DigestCheck> *digests) {
    std::printf("  qv head at %s%s\n", hex32(uint32_t(h.offset)).c_str(),
                h.qv_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    vendor_id %u, zone_code %u, head_version %u, model params %s %s\n",
                h.vendor_id, h.zone_code, h.head_version, hex32(h.model_param_0).c_str(),
                hex32(h.model_param_1).c_str());
    std::printf("    description      \"%s\"\n", h.fw_description.c_str());
    std::printf("    FwID             %s\n", hex(h.fwid).c_str());
    std::printf("    factory_info_md5 %s\n", hex(h.factory_info_md5).c_str());
    std::printf("    bootloader_md5   %s\n", hex(h.bootloader_md5).c_str());
    std::printf("    firmware_md5     %s\n", hex(h.firmware_md5).c_str());
    std::printf("    BL               %u entr%s\n", h.bl_num, h.bl_num == 1 ? "y" : "ies");
    for (size_t i = 0; i < h.bl.size(); ++i)
        std::printf("      %zu. %s\n", i + 1, hex(h.bl[i]).c_str());
    std::printf("    slots           ");
    for (uint32_t i = 0; i + 1 < kSlotCount; ++i)
        if (h.slot_size[i] != 0 || h.slot_base[i] != 0)
            std::printf(" %s@%s", kSlotNames[i], hex32(h.slot_base[i]).c_str());
    std::printf("\n");
    std::printf("  custom qv head at %s%s\n", hex32(uint32_t(h.offset + 512)).c_str(),
                h.cq_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    sw_version       %s\n", h.sw_version.c_str());
    std::printf("    partitions       %u\n", h.ptn_num);
    std::printf("      %-12s %-10s %-10s %-10s %s\n", "name", "base", "size", "attr", "md5");
    for (const TableEntry &e : h.ptns)
        std::printf("      %-12s %-10s %-10s %-10s %s\n", e.name.c_str(), hex32(e.base).c_str(),
                    hex32(e.size).c_str(), hex32(e.attr).c_str(), hex(e.md5).c_str());
    if (digests) {
        std::printf("  digests, recomputed from the bytes\n");
        print_digests(*digests);
    }
    for (const Problem &p : h.problems) std::printf("  problem: %s\n", p.message.c_str());
}

int inspect_upgrade(const InspectArgs &a, const Bytes &bytes) {
    UpgradeImage u = decode_upgrade(bytes, a.file);
    std::vector<DigestCheck> carried = verify_carried_digests(bytes, u);
    if (a.json) {
        Json j = Json::object();
        j.set("file", a.file).set("kind", "upgrade").set("length", uint64_t(u.length));
        j.set("upgrade_magic", u.up_magic).set("custom_upgrade_magic", u.cu_magic);
        j.set("head_version", u.head_version).set("head_size", u.head_size);
        j.set("vendor_id", u.vendor_id).set("zone_code", u.zone_code);
        j.set("signed", !u.signature_zero)
            .set("signature", hex(u.signature.data(), u.signature.size()));
        j.set("hwid_num", u.hwid_num).set("hwids", id_list(u.hwids));
        j.set("fl_num", u.fl_num).set("fl_bitmap", hex(u.fl_bitmap.data(), u.fl_bitmap.size()));
        Json fl = Json::array();
        for (size_t i = 0; i < u.fl.size(); ++i) {
            Json e = Json::object();
            e.set_id("fwid", u.fl[i]).set("enabled", bool(u.fl_enabled[i]));
            fl.push(std::move(e));
        }
        j.set("fl", std::move(fl));
        j.set("total_size", u.total_size).set("index_num", u.index_num);
        Json index = Json::array();
        for (const IndexEntry &x : u.index) {
            Json e = Json::object();
            e.set("name", x.name).set_hex("base", x.base).set_hex("size", x.size);
            index.push(std::move(e));
        }
        j.set("index", std::move(index));
        if (u.firmware)
            j.set("firmware", heads_json(*u.firmware, nullptr));
        else
            j.set_null("firmware");
        j.set("digests", digest_json(carried));
        Json problems = Json::array();
        for (const Problem &p : u.problems) {
            Json e = Json::object();
            e.set("code", p.code).set("message", p.message);
            problems.push(std::move(e));
        }
        j.set("problems", std::move(problems));
        Json notes = Json::array();
        for (const Problem &p : u.notes) {
            Json e = Json::object();
            e.set("code", p.code).set("message", p.message);
            notes.push(std::move(e));
        }
        j.set("notes", std::move(notes));
        j.print();
        return kExitOk;
    }
    std::printf("%s: upgrade image, %llu bytes (total_size %u)\n", a.file.c_str(),
                static_cast<unsigned long long>(u.length), u.total_size);
    std::printf("  upgrade head%s\n", u.up_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    vendor_id %u, zone_code %u, head_size %u\n", u.vendor_id, u.zone_code,
                u.head_size);
    std::printf("    signature        %s\n", u.signature_zero
                                                 ? "none (128 zero bytes: sign it with dkmgt sign)"
                                                 : "present (dkmgt check verifies it)");
    std::printf("    HwIDs            %u\n", u.hwid_num);
    for (size_t i = 0; i < u.hwids.size(); ++i)
        std::printf("      %zu. %s\n", i + 1, hex(u.hwids[i]).c_str());
    std::printf("    FL               %u entr%s\n", u.fl_num, u.fl_num == 1 ? "y" : "ies");
    for (size_t i = 0; i < u.fl.size(); ++i)
        std::printf("      %zu. %s%s\n", i + 1, hex(u.fl[i]).c_str(),
                    u.fl_enabled[i] ? "" : "  (bit clear: not counted)");
    std::printf("  custom upgrade head%s\n", u.cu_magic ? "" : "  (MAGIC WRONG)");
    std::printf("    index            %u entr%s\n", u.index_num, u.index_num == 1 ? "y" : "ies");
    std::printf("      %-12s %-10s %s\n", "name", "base", "size");
    for (const IndexEntry &x : u.index)
        std::printf("      %-12s %-10s %s (%u)\n", x.name.c_str(), hex32(x.base).c_str(),
                    hex32(x.size).c_str(), x.size);
    if (u.firmware) {
        std::printf("new firmware (the heads carried as \"qvHead\")\n");
        print_heads(*u.firmware, nullptr);
        std::printf(
            "  carried partitions against their table digests (content, then 0xFF to the end)\n");
        print_digests(carried);
    }
    for (const Problem &p : u.problems)
        std::printf("problem (%s): %s\n", p.code.c_str(), p.message.c_str());
    for (const Problem &p : u.notes)
        std::printf("note (%s): %s\n", p.code.c_str(), p.message.c_str());
    return kExitOk;
}

int inspect_flash(const InspectArgs &a, const Bytes &bytes) {
    uint64_t at = locate_qv_head(bytes, a.offset, a.file);
    QvHeads h = decode_qv_heads(bytes.data() + at, at);
    std::vector<DigestCheck> digests = verify_flash_digests(bytes, h);
    if (a.json) {
        Json j = Json::object();
        j.set("file", a.file).set("kind", "flash").set("length", uint64_t(bytes.size()));
        j.set("found_by_search", !a.offset.has_value());
        j.set("heads", heads_json(h, &digests));
        j.print();
        return kExitOk;
    }
    std::printf("%s: flash image, %zu bytes (%s), qv head at %s%s\n", a.file.c_str(), bytes.size(),
                human_size(bytes.size()).c_str(), hex32(uint32_t(at)).c_str(),
                a.offset ? "" : " (found by its magic)");
    print_heads(h, &digests);
    return kExitOk;
}

}  // namespace

int run_inspect(const InspectArgs &a) {
    Bytes bytes = read_file(a.file);
    if (!a.offset && is_upgrade_image(bytes)) return inspect_upgrade(a, bytes);
    return inspect_flash(a, bytes);
}

}  // namespace tool
