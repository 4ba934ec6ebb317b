#include "image.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"
#include "dkmgt.h"

namespace tool {

const char *const kSlotNames[kSlotCount] = {"factoryBoot", "factoryInfo", "art",
                                            "rootfs_data", "bootloader",  "qvHead",
                                            "kernel",      "rootfs",      ""};

namespace {

// qv head fields.
constexpr size_t kQvVendor = 32, kQvZone = 34, kQvSlotNum = 36, kQvSlots = 40;
constexpr size_t kQvFactoryInfoMd5 = 112, kQvSpare = 128, kQvBootloaderMd5 = 144;
constexpr size_t kQvFirmwareMd5 = 160, kQvFwid = 176, kQvDescription = 192, kQvBlNum = 204;
constexpr size_t kQvBl = 208;
// custom qv head fields, from its own start.
constexpr size_t kCqSwVersion = 24, kCqSwVersionSize = 52, kCqPtnNum = 76, kCqPtns = 80;
constexpr size_t kCqEntry = 40, kCqEntryMd5 = 24;
// upgrade heads, from the image start.
constexpr size_t kUpHeadSize = 24, kUpVendor = 26, kUpZone = 28, kUpReserved = 30;
constexpr size_t kUpHwidNum = 160, kUpFlNum = 162, kUpBitmap = 164, kUpLists = 176;
constexpr size_t kCuMagic = 516, kCuTotal = 536, kCuHeadSize = 540, kCuIndexNum = 542;
constexpr size_t kCuIndex = 544, kCuEntry = 20;

bool magic_at(const uint8_t *p, const uint8_t magic[20]) {
    return std::memcmp(p + 4, magic, 20) == 0;
}

Id id_at(const uint8_t *p) {
    Id id;
    std::memcpy(id.data(), p, id.size());
    return id;
}

bool inside(uint64_t first, uint64_t len, uint64_t total) {
    return first <= total && len <= total - first;
}

// MD5 of bytes [first, first + len) of an image, where the 1536 bytes at
// view_at are seen as `view`: how the heads stood when the digest was taken.
bool digest_with_view(const Bytes &img, uint64_t first, uint64_t len, uint64_t view_at,
                      const uint8_t *view, Id *out) {
    if (!inside(first, len, img.size())) return false;
    Md5 m;
    uint64_t end = first + len;
    uint64_t view_end = view_at + kHeadBytes;
    uint64_t pos = first;
    while (pos < end) {
        if (pos >= view_at && pos < view_end) {
            uint64_t n = std::min(end, view_end) - pos;
            m.update(view + (pos - view_at), size_t(n));
            pos += n;
        } else {
            uint64_t stop = (pos < view_at) ? std::min(end, view_at) : end;
            m.update(img.data() + pos, size_t(stop - pos));
            pos = stop;
        }
    }
    *out = m.final();
    return true;
}

using View = std::array<uint8_t, kHeadBytes>;

// The head bytes with [from, to) of the qv head zeroed and the custom qv head
// still erased: what the qv head digests saw during the build.
View qv_stage_view(const uint8_t *heads, size_t from, size_t to) {
    View v;
    std::memcpy(v.data(), heads, kHeadBytes);
    std::fill(v.begin() + from, v.begin() + to, 0);
    std::fill(v.begin() + kQvHeadSize, v.end(), 0xFF);
    return v;
}

// What partition entry i's digest saw: its own md5 still zero, later entries zero.
View entry_stage_view(const uint8_t *heads, uint32_t i, uint32_t ptn_num) {
    View v;
    std::memcpy(v.data(), heads, kHeadBytes);
    size_t entry = kQvHeadSize + kCqPtns + size_t(i) * kCqEntry;
    std::fill_n(v.begin() + entry + kCqEntryMd5, 16, 0);
    size_t later = entry + kCqEntry;
    size_t end = kQvHeadSize + kCqPtns + size_t(std::min(ptn_num, kCustomQvRoom)) * kCqEntry;
    if (later < end) std::fill(v.begin() + later, v.begin() + end, 0);
    return v;
}

}  // namespace

uint16_t be16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int QvHeads::slot_of(const std::string &name) {
    for (uint32_t i = 0; i + 1 < kSlotCount; ++i)
        if (name == kSlotNames[i]) return int(i);
    return -1;
}

const TableEntry *QvHeads::entry(const std::string &name) const {
    for (const TableEntry &e : ptns)
        if (e.name == name) return &e;
    return nullptr;
}

QvHeads decode_qv_heads(const uint8_t *p, uint64_t offset) {
    QvHeads h;
    h.offset = offset;
    h.qv_magic = magic_at(p, qvHeaderMagicNumber);
    h.head_version = be32(p);
    h.model_param_0 = be32(p + 24);
    h.model_param_1 = be32(p + 28);
    h.vendor_id = be16(p + kQvVendor);
    h.zone_code = be16(p + kQvZone);
    h.slot_num = be32(p + kQvSlotNum);
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        h.slot_base[i] = be32(p + kQvSlots + 8 * i);
        h.slot_size[i] = be32(p + kQvSlots + 8 * i + 4);
    }
    h.factory_info_md5 = id_at(p + kQvFactoryInfoMd5);
    h.head_md5_spare = id_at(p + kQvSpare);
    h.bootloader_md5 = id_at(p + kQvBootloaderMd5);
    h.firmware_md5 = id_at(p + kQvFirmwareMd5);
    h.fwid = id_at(p + kQvFwid);
    h.fw_description = field_text(p + kQvDescription, 12);
    h.bl_num = be32(p + kQvBlNum);
    if (h.bl_num > kBlRoom)
        h.problems.push_back({"bl-too-long", "the qv head's BL count " + std::to_string(h.bl_num) +
                                                 " is more than its room of 19 entries"});
    for (uint32_t i = 0; i < std::min(h.bl_num, kBlRoom); ++i)
        h.bl.push_back(id_at(p + kQvBl + 16 * i));

    const uint8_t *cq = p + kQvHeadSize;
    h.cq_magic = magic_at(cq, customHeaderMagicNumber);
    h.cq_head_version = be32(cq);
    h.sw_version = field_text(cq + kCqSwVersion, kCqSwVersionSize);
    h.ptn_num = be32(cq + kCqPtnNum);
    if (h.ptn_num > kMaxTableEntries)
        h.problems.push_back({"table-too-long", "the custom qv head lists " +
                                                    std::to_string(h.ptn_num) +
                                                    " partitions, more than the 16 a table holds"});
    for (uint32_t i = 0; i < std::min(h.ptn_num, kCustomQvRoom); ++i) {
        const uint8_t *e = cq + kCqPtns + kCqEntry * i;
        TableEntry t;
        t.attr = be32(e);
        t.name = field_text(e + 4, 12);
        t.base = be32(e + 16);
        t.size = be32(e + 20);
        t.md5 = id_at(e + kCqEntryMd5);
        h.ptns.push_back(t);
    }
    return h;
}

bool is_upgrade_image(const Bytes &bytes) {
    return bytes.size() >= kQvHeadSize && magic_at(bytes.data(), upgradeHeaderMagicNumber);
}

UpgradeImage decode_upgrade(const Bytes &bytes, const std::string &path) {
    if (bytes.size() < kUpgradeHeadsSize)
        fail(path + ": " + std::to_string(bytes.size()) +
             " bytes, shorter than the 1024 bytes of an upgrade image's heads");
    const uint8_t *p = bytes.data();
    UpgradeImage u;
    u.length = bytes.size();
    u.up_magic = magic_at(p, upgradeHeaderMagicNumber);
    u.cu_magic = magic_at(p + 512, customUpgradeHeaderMagicNumber);
    u.head_version = be32(p);
    u.head_size = be16(p + kUpHeadSize);
    u.vendor_id = be16(p + kUpVendor);
    u.zone_code = be16(p + kUpZone);
    u.reserved = be16(p + kUpReserved);
    std::memcpy(u.signature.data(), p + kSignatureOffset, kSignatureSize);
    u.signature_zero =
        std::all_of(u.signature.begin(), u.signature.end(), [](uint8_t b) { return b == 0; });
    u.hwid_num = be16(p + kUpHwidNum);
    u.fl_num = be16(p + kUpFlNum);
    std::memcpy(u.fl_bitmap.data(), p + kUpBitmap, 12);
    if (!u.up_magic) u.problems.push_back({"no-upgrade-head", "no upgrade head magic at offset 4"});
    if (!u.cu_magic)
        u.problems.push_back(
            {"no-custom-upgrade-head", "no custom upgrade head magic at offset 516"});

    uint32_t listed = uint32_t(u.hwid_num) + u.fl_num;
    if (listed > kListRoom) {
        u.problems.push_back({"lists-too-long", "the HwID list and the FL hold " +
                                                    std::to_string(listed) +
                                                    " entries, more than the head's room of 21"});
    } else {
        for (uint32_t i = 0; i < u.hwid_num; ++i) u.hwids.push_back(id_at(p + kUpLists + 16 * i));
        for (uint32_t i = 0; i < u.fl_num; ++i) {
            u.fl.push_back(id_at(p + kUpLists + 16 * (u.hwid_num + i)));
            u.fl_enabled.push_back(i < 96 && (u.fl_bitmap[i / 8] >> (7 - i % 8)) & 1);
        }
    }

    u.cu_head_version = be32(p + 512);
    u.total_size = be32(p + kCuTotal);
    u.cu_head_size = be16(p + kCuHeadSize);
    u.index_num = be16(p + kCuIndexNum);
    if (u.index_num > kMaxTableEntries)
        u.problems.push_back(
            {"index-too-long", "the index lists " + std::to_string(u.index_num) +
                                   " partitions, more than the 16 an index holds"});
    for (uint32_t i = 0; i < std::min<uint32_t>(u.index_num, kIndexRoom); ++i) {
        const uint8_t *e = p + kCuIndex + kCuEntry * i;
        IndexEntry x;
        x.name = field_text(e, 12);
        x.base = be32(e + 12);
        x.size = be32(e + 16);
        if (!inside(x.base, x.size, u.length))
            u.problems.push_back({"index-outside-image",
                                  "index entry " + x.name + " {" + hex32(x.base) + ":" +
                                      hex32(x.size) + "} reaches past the end of the image (" +
                                      std::to_string(u.length) + " bytes)"});
        if (x.name == "qvHead") u.qv_entry = int(i);
        u.index.push_back(x);
    }
    if (u.total_size != u.length)
        u.notes.push_back({"total-size-differs", "total_size " + std::to_string(u.total_size) +
                                                     " differs from the file's " +
                                                     std::to_string(u.length) + " bytes"});
    uint64_t expect = kUpgradeHeadsSize;
    bool packed = true;
    for (const IndexEntry &x : u.index) {
        if (x.base != expect) packed = false;
        expect += x.size;
    }
    if (!packed)
        u.notes.push_back(
            {"index-not-packed", "the index entries do not follow each other from 1024"});

    if (u.qv_entry < 0) {
        u.problems.push_back({"no-qv-head-in-firmware", "the index has no \"qvHead\" entry"});
    } else {
        const IndexEntry &q = u.index[size_t(u.qv_entry)];
        if (!inside(q.base, kHeadBytes, u.length)) {
            u.problems.push_back(
                {"no-qv-head-in-firmware", "the \"qvHead\" entry's 1536 head bytes at " +
                                               hex32(q.base) + " reach past the end of the image"});
        } else {
            u.firmware = decode_qv_heads(p + q.base, q.base);
            if (!u.firmware->qv_magic)
                u.problems.push_back(
                    {"no-qv-head-in-firmware", "no qv head magic at the \"qvHead\" entry"});
            if (!u.firmware->cq_magic)
                u.problems.push_back({"no-custom-qv-head-in-firmware",
                                      "no custom qv head magic at the \"qvHead\" entry"});
            for (const Problem &pr : u.firmware->problems) u.problems.push_back(pr);
        }
    }
    return u;
}

uint64_t locate_qv_head(const Bytes &flash, std::optional<uint32_t> offset,
                        const std::string &path) {
    if (offset) {
        if (!inside(*offset, kHeadBytes, flash.size()))
            fail(path + ": the qv head at offset " + hex32(*offset) +
                 " would reach past the end of the file (" + std::to_string(flash.size()) +
                 " bytes)");
        return *offset;
    }
    for (uint64_t at = 0; inside(at, kHeadBytes, flash.size()); at += kQvSearchStep)
        if (magic_at(flash.data() + at, qvHeaderMagicNumber)) return at;
    if (is_upgrade_image(flash)) fail(path + ": an upgrade image, not a flash image");
    fail(path + ": no qv head at any 64 KiB step of the file; give its offset with --offset");
}

QvHeads read_flash_heads(const Bytes &flash, std::optional<uint32_t> offset,
                         const std::string &path) {
    uint64_t at = locate_qv_head(flash, offset, path);
    QvHeads h = decode_qv_heads(flash.data() + at, at);
    if (!h.qv_magic) fail(path + ": no qv head magic at offset " + hex32(uint32_t(at)));
    if (!h.cq_magic)
        fail(path + ": no custom qv head magic at offset " + hex32(uint32_t(at + 512)));
    if (!h.problems.empty()) fail(path + ": " + h.problems.front().message);
    return h;
}

std::vector<DigestCheck> verify_flash_digests(const Bytes &flash, const QvHeads &h) {
    std::vector<DigestCheck> out;
    const uint8_t *heads = flash.data() + h.offset;
    auto slot = [&](uint32_t i) {
        return std::pair<uint64_t, uint64_t>(h.slot_base[i], h.slot_size[i]);
    };
    auto add = [&](const std::string &what, const Id &stored, uint64_t first, uint64_t len,
                   const View &v) {
        DigestCheck c;
        c.what = what;
        c.stored = stored;
        c.computed = digest_with_view(flash, first, len, h.offset, v.data(), &c.actual);
        if (!c.computed)
            c.note = "its range {" + hex32(uint32_t(first)) + ":" + hex32(uint32_t(len)) +
                     "} is not inside the file";
        out.push_back(c);
    };
    // The qv head digests, in the order the build takes them.
    auto [fi_base, fi_size] = slot(1);
    add("factory_info_md5", h.factory_info_md5, fi_base, fi_size,
        qv_stage_view(heads, kQvFactoryInfoMd5, kQvHeadSize));
    auto [bl_base, bl_size] = slot(4);
    add("bootloader_md5", h.bootloader_md5, bl_base, bl_size,
        qv_stage_view(heads, kQvBootloaderMd5, kQvHeadSize));
    uint32_t rootfs_end = h.slot_base[7] + h.slot_size[7];  // 32-bit, as the build computes it
    {
        View v = qv_stage_view(heads, kQvFirmwareMd5, kQvHeadSize);
        add("firmware_md5", h.firmware_md5, h.slot_base[6], uint32_t(rootfs_end - h.slot_base[6]),
            v);
    }
    {
        View v = qv_stage_view(heads, kQvFwid, kQvFwid + 16);
        add("fwid", h.fwid, h.slot_base[4], uint32_t(rootfs_end - h.slot_base[4]), v);
    }
    for (uint32_t i = 0; i < h.ptns.size(); ++i) {
        const TableEntry &e = h.ptns[i];
        add("partition " + e.name, e.md5, e.base, e.size, entry_stage_view(heads, i, h.ptn_num));
    }
    return out;
}

std::vector<DigestCheck> verify_carried_digests(const Bytes &up, const UpgradeImage &u) {
    std::vector<DigestCheck> out;
    if (!u.firmware) return out;
    const QvHeads &fw = *u.firmware;
    for (const IndexEntry &x : u.index) {
        DigestCheck c;
        c.what = "partition " + x.name;
        int pos = -1;
        for (size_t i = 0; i < fw.ptns.size(); ++i)
            if (fw.ptns[i].name == x.name) {
                pos = int(i);
                break;
            }
        if (pos < 0) {
            c.note = "not in the new partition table";
            out.push_back(c);
            continue;
        }
        const TableEntry &e = fw.ptns[size_t(pos)];
        c.stored = e.md5;
        if (!inside(x.base, x.size, up.size()) || x.size > e.size) {
            c.note = "its data do not fit the image or the partition";
            out.push_back(c);
            continue;
        }
        Md5 m;
        if (x.name == "qvHead" && x.size == kHeadBytes) {
            View v = entry_stage_view(up.data() + x.base, uint32_t(pos), fw.ptn_num);
            m.update(v.data(), v.size());
        } else {
            m.update(up.data() + x.base, x.size);
        }
        m.update_fill(0xFF, e.size - x.size);
        c.actual = m.final();
        c.computed = true;
        out.push_back(c);
    }
    return out;
}

}  // namespace tool
