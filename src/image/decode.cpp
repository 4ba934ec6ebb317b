// Inspection of flash and upgrade images for hosts (the dkmgt tool first):
// every head decoded as it stands, damaged or not, and every stored digest
// recomputed under the rule that made it; the signing step's digest and its
// store. Files are read with pread in bounded pieces, never whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dkmgt_bytes.h"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/decode_internal.h"
#include "image/heads.h"
#include "image/pass_internal.h"

namespace dkmgt::inspect {
namespace {

namespace L = layout;

constexpr size_t kChunk = size_t(1) << 20;
constexpr uint64_t kSearchStep = DKMGT_QV_HEAD_SEARCH_STEP;  // where the tools look for a qv head
constexpr uint32_t kQv = L::qv::kSize;
constexpr uint32_t kHeads = L::kQvHeadBytes;
const char *const kSlotNames[L::qv::kSlotCount] = {"factoryBoot", "factoryInfo", "art",
                                                   "rootfs_data", "bootloader",  "qvHead",
                                                   "kernel",      "rootfs",      ""};

using View = uint8_t[kHeads];

// Printable text of a fixed-width field: bytes outside printable ASCII as \xNN.
void escaped(const char *field, size_t width, char *out, size_t room) {
    size_t o = 0;
    for (size_t i = 0; i < width && field[i] != 0 && o + 5 < room; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F)
            out[o++] = char(c);
        else
            o += size_t(std::snprintf(out + o, room - o, "\\x%02X", c));
    }
    out[o] = '\0';
}

void copy_field(char *out, const void *in, size_t width) {
    std::memcpy(out, in, width);
    out[width] = '\0';
}

void add_v(dkmgt_finding *list, uint32_t *num, uint32_t room, int32_t reason, const char *fmt,
           va_list ap) {
    if (*num >= room) return;
    dkmgt_finding &f = list[(*num)++];
    f.reason = reason;
    std::vsnprintf(f.message, sizeof f.message, fmt, ap);
}

// Findings carry their reason in front of the format's arguments.
#define FIND(list, num, room, reason, ...) find_one(list, num, room, reason, __VA_ARGS__)
__attribute__((format(printf, 5, 6))) void find_one(dkmgt_finding *list, uint32_t *num,
                                                    uint32_t room, int32_t reason, const char *fmt,
                                                    ...) {
    va_list ap;
    va_start(ap, fmt);
    add_v(list, num, room, reason, fmt, ap);
    va_end(ap);
}

void decode_qv(const heads::QvHead &q, dkmgt_qv_heads *h) {
    h->qv_magic = q.has_magic();
    h->head_version = q.head_version();
    h->model_param_0 = q.model_param(0);
    h->model_param_1 = q.model_param(1);
    h->vendor_id = q.vendor_id();
    h->zone_code = q.zone_code();
    h->slot_num = q.slot_num();
    h->slot_count = L::qv::kSlotCount;
    for (uint32_t i = 0; i < L::qv::kSlotCount; ++i) {
        h->slot_base[i] = q.slot_base(i);
        h->slot_size[i] = q.slot_size(i);
        std::snprintf(h->slot_name[i], sizeof h->slot_name[i], "%s", kSlotNames[i]);
    }
    std::memcpy(h->factory_info_md5, q.field(L::qv::kFactoryInfoMd5), 16);
    std::memcpy(h->head_md5_spare, q.field(L::qv::kHeadMd5Spare), 16);
    std::memcpy(h->bootloader_md5, q.field(L::qv::kBootloaderMd5), 16);
    std::memcpy(h->firmware_md5, q.field(L::qv::kFirmwareMd5), 16);
    std::memcpy(h->fwid, q.fwid(), 16);
    copy_field(h->fw_description, q.field(L::qv::kFwDescription), L::qv::kFwDescriptionSize);
    h->bl_num = q.bl_num();
    if (h->bl_num > L::qv::kBlCapacity)
        FIND(h->problems, &h->problem_num, 2, DKMGT_REASON_BL_TOO_LONG, DKMGT_MSG_QV_HEAD_BL_COUNT,
             h->bl_num, L::qv::kBlCapacity);
    h->bl_shown = std::min(h->bl_num, L::qv::kBlCapacity);
    for (uint32_t i = 0; i < h->bl_shown; ++i) std::memcpy(h->bl[i], q.bl_fwid(i), 16);
}

void decode_cq(const heads::CustomQvHead &cq, dkmgt_qv_heads *h) {
    h->cq_magic = cq.has_magic();
    h->cq_head_version = cq.head_version();
    copy_field(h->sw_version, cq.sw_version(), L::cq::kSwVersionSize);
    h->ptn_num = cq.ptn_num();
    if (h->ptn_num > L::kMaxPtns)
        FIND(h->problems, &h->problem_num, 2, DKMGT_REASON_TABLE_TOO_LONG,
             DKMGT_MSG_CUSTOM_QV_HEAD_LISTS_PARTITIONS, h->ptn_num, L::kMaxPtns);
    h->ptn_shown = std::min(h->ptn_num, L::cq::kPtnCapacity);
    for (uint32_t i = 0; i < h->ptn_shown; ++i) {
        const heads::CqEntry e = cq.entry(i);
        dkmgt_head_ptn &t = h->ptns[i];
        t.attr = e.attr();
        copy_field(t.name, e.name(), L::kNameSize);
        t.base = e.base();
        t.size = e.size();
        std::memcpy(t.md5, e.md5(), 16);
    }
}

// p holds the 1536 head bytes.
void decode_heads(const uint8_t *p, uint64_t offset, dkmgt_qv_heads *h) {
    *h = dkmgt_qv_heads{};
    h->offset = offset;
    h->cq_offset = offset + L::cq::kOffset;
    const heads::QvHeads both = heads::QvHeads::of(p);
    decode_qv(both.qv(), h);
    decode_cq(both.custom(), h);
}

}  // namespace

bool flash_digest_range(const dkmgt_qv_heads &h, uint32_t i, uint64_t *first, uint64_t *len) {
    // 32-bit, as the build computes them.
    const uint32_t rootfs_end = h.slot_base[L::qv::kSlotRootfs] + h.slot_size[L::qv::kSlotRootfs];
    const uint32_t kernel = h.slot_base[L::qv::kSlotKernel];
    const uint32_t boot = h.slot_base[L::qv::kSlotBootloader];
    switch (i) {
        case 0:
            *first = h.slot_base[L::qv::kSlotFactoryInfo];
            *len = h.slot_size[L::qv::kSlotFactoryInfo];
            return true;
        case 1:
            *first = boot;
            *len = h.slot_size[L::qv::kSlotBootloader];
            return true;
        case 2:
            *first = kernel;
            *len = uint32_t(rootfs_end - kernel);
            return true;
        case 3:
            *first = boot;
            *len = uint32_t(rootfs_end - boot);
            return true;
        default:
            if (i - 4 >= h.ptn_shown) return false;
            *first = h.ptns[i - 4].base;
            *len = h.ptns[i - 4].size;
            return true;
    }
}

namespace {

// A file, or an image in memory.
struct Source {
    int fd;
    uint64_t len;
    HeapBytes chunk;
    const uint8_t *mem = nullptr;
    bool read(void *dst, size_t n, uint64_t at) const {
        if (mem == nullptr) return pread_full(fd, dst, n, at);
        if (!range_inside(at, n, len)) return false;
        std::memcpy(dst, mem + at, n);
        return true;
    }
};

// The heads with [from, to) of the qv head zeroed and the custom qv head still
// erased: what the qv head's digests saw during the build.
void qv_stage_view(const uint8_t *heads, uint32_t from, uint32_t to, View v) {
    std::memcpy(v, heads, kHeads);
    std::memset(v + from, 0, to - from);
    std::memset(v + kQv, 0xFF, kHeads - kQv);
}

// What partition entry i's digest saw: its own digest still zero, later entries zero.
void entry_stage_view(const uint8_t *heads, uint32_t i, uint32_t ptn_num, View v) {
    std::memcpy(v, heads, kHeads);
    const uint32_t entry = L::cq::kOffset + L::cq::entry(i);
    std::memset(v + entry + L::cq::kEntryMd5, 0, L::kDigestSize);
    const uint32_t later = entry + L::cq::kPtnStride;
    const uint32_t end = L::cq::kOffset + L::cq::entry(std::min(ptn_num, L::cq::kPtnCapacity));
    if (later < end) std::memset(v + later, 0, end - later);
}

dkmgt_digest_check *next_digest(dkmgt_inspection *out, const char *what) {
    if (out->digest_num >= sizeof out->digests / sizeof out->digests[0]) return nullptr;
    dkmgt_digest_check *c = &out->digests[out->digest_num++];
    std::snprintf(c->what, sizeof c->what, "%s", what);
    return c;
}

bool read_source(void *ctx, uint8_t *dst, size_t n, uint64_t at) {
    return static_cast<const Source *>(ctx)->read(dst, n, at);
}

// Every digest of the heads in one shared pass over the file.
void flash_digests(Source &s, const uint8_t *heads, dkmgt_inspection *out) {
    const dkmgt_qv_heads &h = out->flash;
    static const char *const kQvDigests[] = {"factory_info_md5", "bootloader_md5", "firmware_md5",
                                             "fwid"};
    static const uint32_t kFields[] = {L::qv::kFactoryInfoMd5, L::qv::kBootloaderMd5,
                                       L::qv::kFirmwareMd5, L::qv::kFwid};
    const uint8_t *const stored[] = {h.factory_info_md5, h.bootloader_md5, h.firmware_md5, h.fwid};
    constexpr uint32_t kMax = sizeof out->digests / sizeof out->digests[0];
    const uint32_t num = std::min(4 + h.ptn_shown, kMax);
    std::unique_ptr<View[]> views(new (std::nothrow) View[num]);
    pass::Md5Range ranges[kMax] = {};
    for (uint32_t d = 0; d < num && views; ++d) {
        // The fwid alone was taken with the rest of the qv head filled in.
        if (d < 4)
            qv_stage_view(heads, kFields[d], d == 3 ? kFields[d] + L::kDigestSize : kQv, views[d]);
        else
            entry_stage_view(heads, d - 4, h.ptn_num, views[d]);
        pass::Md5Range &r = ranges[d];
        r = pass::Md5Range{};
        (void)flash_digest_range(h, d, &r.first, &r.len);
        r.view_at = h.offset;
        r.view = views[d];
        r.view_len = kHeads;
    }
    const bool taken = views && pass::md5_ranges(read_source, &s, s.len, ranges, num);
    for (uint32_t d = 0; d < num; ++d) {
        char what[64], name[52];
        if (d >= 4) {
            escaped(h.ptns[d - 4].name, L::kNameSize, name, sizeof name);
            std::snprintf(what, sizeof what, DKMGT_MSG_PARTITION, name);
        }
        dkmgt_digest_check *c = next_digest(out, d < 4 ? kQvDigests[d] : what);
        std::memcpy(c->stored, d < 4 ? stored[d] : h.ptns[d - 4].md5, 16);
        c->computed = taken && ranges[d].computed;
        std::memcpy(c->actual, ranges[d].digest, 16);
        if (!taken)
            std::snprintf(c->note, sizeof c->note, DKMGT_MSG_NO_MEMORY_DIGESTING);
        else if (!c->computed)
            std::snprintf(c->note, sizeof c->note, DKMGT_MSG_RANGE_OUTSIDE_FILE,
                          uint32_t(ranges[d].first), uint32_t(ranges[d].len));
    }
}

// The table digest of a carried partition, taken as the flash build saw it:
// the content, then 0xFF to the partition's end.
bool carried_digest(Source &s, const dkmgt_index_view &x, const dkmgt_head_ptn &e,
                    const uint8_t *heads_view, uint8_t out[16]) {
    md5_ctx m;
    md5_init(&m);
    if (heads_view != nullptr) {
        md5_update(&m, heads_view, kHeads);
    } else {
        for (uint64_t k = 0; k < x.size;) {
            const size_t n = size_t(std::min<uint64_t>(x.size - k, kChunk));
            if (!s.read(s.chunk.get(), n, x.base + k)) return false;
            md5_update(&m, s.chunk.get(), uint32_t(n));
            k += n;
        }
    }
    std::memset(s.chunk.get(), 0xFF, kChunk);
    for (uint64_t k = x.size; k < e.size;) {
        const size_t n = size_t(std::min<uint64_t>(e.size - k, kChunk));
        md5_update(&m, s.chunk.get(), uint32_t(n));
        k += n;
    }
    md5_final(out, &m);
    return true;
}

// The carried digests taken so far in one call. An index may name one
// partition many times, and each such entry's digest may cover up to 4 GiB
// of fill: equal work (the same data, fill and head view) is done once.
class CarriedMemo {
public:
    struct Key {
        uint32_t base, size, fill_to;
        uint32_t view;  // the entry whose head view was taken; kNoView for plain data
        bool operator==(const Key &) const = default;
    };
    static constexpr uint32_t kNoView = UINT32_MAX;

    // The row taken under key, or null.
    const dkmgt_digest_check *find(const Key &key) const {
        for (uint32_t i = 0; i < num_; ++i)
            if (rows_[i].key == key) return rows_[i].row;
        return nullptr;
    }
    void add(const Key &key, const dkmgt_digest_check *row) {
        if (num_ < L::cu::kIndexCapacity) rows_[num_++] = Row{key, row};
    }

private:
    struct Row {
        Key key;
        const dkmgt_digest_check *row;
    };
    Row rows_[L::cu::kIndexCapacity];
    uint32_t num_ = 0;
};

void carried_digests(Source &s, dkmgt_inspection *out) {
    const dkmgt_upgrade_heads &u = out->upgrade;
    const dkmgt_qv_heads &fw = u.firmware;
    CarriedMemo memo;
    for (uint32_t i = 0; i < u.index_shown; ++i) {
        const dkmgt_index_view &x = u.index[i];
        char what[64], name[52];
        escaped(x.name, L::kNameSize, name, sizeof name);
        std::snprintf(what, sizeof what, DKMGT_MSG_PARTITION, name);
        dkmgt_digest_check *c = next_digest(out, what);
        if (c == nullptr) return;
        uint32_t pos = 0;
        while (pos < fw.ptn_shown && std::strcmp(fw.ptns[pos].name, x.name) != 0) ++pos;
        if (pos == fw.ptn_shown) {
            std::snprintf(c->note, sizeof c->note, DKMGT_MSG_NEW_PARTITION_TABLE);
            continue;
        }
        const dkmgt_head_ptn &e = fw.ptns[pos];
        std::memcpy(c->stored, e.md5, 16);
        if (!range_inside(x.base, x.size, s.len) || x.size > e.size) {
            std::snprintf(c->note, sizeof c->note, DKMGT_MSG_DATA_DO_FIT_IMAGE_OR);
            continue;
        }
        const bool heads = std::strcmp(x.name, "qvHead") == 0 && x.size == kHeads;
        const CarriedMemo::Key key{x.base, x.size, e.size, heads ? pos : CarriedMemo::kNoView};
        if (const dkmgt_digest_check *seen = memo.find(key)) {
            c->computed = seen->computed;
            std::memcpy(c->actual, seen->actual, 16);
            continue;
        }
        View v, own;
        if (heads) {
            if (!s.read(own, kHeads, x.base)) continue;
            entry_stage_view(own, pos, fw.ptn_num, v);
        }
        c->computed = carried_digest(s, x, e, heads ? v : nullptr, c->actual);
        memo.add(key, c);
    }
}

}  // namespace
}  // namespace dkmgt::inspect

namespace dkmgt::inspect {
namespace {

void decode_lists(const heads::UpgradeHead &up, dkmgt_inspection *out) {
    dkmgt_upgrade_heads &u = out->upgrade;
    u.hwid_num = up.hwid_num();
    u.fl_num = up.fl_num();
    std::memcpy(u.fl_bitmap, up.fl_bitmap(), L::up::kFlBitmapSize);
    const uint32_t listed = uint32_t(u.hwid_num) + u.fl_num;
    if (listed > L::up::kListCapacity) {
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_LISTS_TOO_LONG,
             DKMGT_MSG_HWID_LIST_FL_HOLD_ENTRIES, listed, L::up::kListCapacity);
        return;
    }
    u.lists_shown = 1;
    for (uint32_t i = 0; i < u.hwid_num; ++i) std::memcpy(u.hwids[i], up.hwid(i), 16);
    for (uint32_t i = 0; i < u.fl_num; ++i) {
        std::memcpy(u.fl[i], up.fl_fwid(i), 16);
        u.fl_enabled[i] = i < L::up::kFlBitmapBits && up.fl_enabled(i);
    }
}

void decode_index(const heads::CustomUpgradeHead &cu, dkmgt_inspection *out) {
    dkmgt_upgrade_heads &u = out->upgrade;
    u.cu_head_version = cu.head_version();
    u.total_size = cu.total_size();
    u.cu_head_size = cu.head_size();
    u.index_num = cu.index_num();
    if (u.index_num > L::kMaxPtns)
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_INDEX_TOO_LONG,
             DKMGT_MSG_INDEX_LISTS_PARTITIONS_MORE_THAN, u.index_num, L::kMaxPtns);
    u.qv_entry = -1;
    u.index_shown = std::min<uint32_t>(u.index_num, L::cu::kIndexCapacity);
    uint64_t expect = L::kUpgradeDataOffset;
    bool packed = true;
    for (uint32_t i = 0; i < u.index_shown; ++i) {
        dkmgt_index_view &x = u.index[i];
        copy_field(x.name, cu.entry_name(i), L::kNameSize);
        x.base = cu.entry_base(i);
        x.size = cu.entry_size(i);
        if (!range_inside(x.base, x.size, out->length)) {
            char name[52];
            escaped(x.name, L::kNameSize, name, sizeof name);
            FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_INDEX_OUTSIDE_IMAGE,
                 DKMGT_MSG_INDEX_ENTRY_PAST_IMAGE, name, x.base, x.size,
                 static_cast<unsigned long long>(out->length));
        }
        if (std::strcmp(x.name, "qvHead") == 0) u.qv_entry = int32_t(i);
        if (x.base != expect) packed = false;
        expect += x.size;
    }
    if (u.total_size != out->length)
        FIND(out->notes, &out->note_num, 4, DKMGT_REASON_TOTAL_SIZE_DIFFERS,
             DKMGT_MSG_TOTAL_SIZE_DIFFERS_FROM_FILE, u.total_size,
             static_cast<unsigned long long>(out->length));
    if (!packed)
        FIND(out->notes, &out->note_num, 4, DKMGT_REASON_INDEX_NOT_PACKED,
             DKMGT_MSG_INDEX_ENTRIES_DO_FOLLOW_EACH, L::kUpgradeDataOffset);
}

// The new firmware's heads, carried as the last "qvHead" entry.
void decode_firmware(Source &s, dkmgt_inspection *out) {
    dkmgt_upgrade_heads &u = out->upgrade;
    if (u.qv_entry < 0) {
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE,
             DKMGT_MSG_INDEX_HAS_NO_QVHEAD_ENTRY);
        return;
    }
    const dkmgt_index_view &q = u.index[u.qv_entry];
    uint8_t heads[kHeads];
    if (!range_inside(q.base, kHeads, s.len) || !s.read(heads, kHeads, q.base)) {
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE,
             DKMGT_MSG_QVHEAD_ENTRY_PAST_IMAGE, kHeads, q.base);
        return;
    }
    decode_heads(heads, q.base, &u.firmware);
    u.has_firmware = 1;
    if (!u.firmware.qv_magic)
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE,
             DKMGT_MSG_NO_QV_HEAD_MAGIC_QVHEAD);
    if (!u.firmware.cq_magic)
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE,
             DKMGT_MSG_NO_CUSTOM_QV_HEAD_MAGIC);
    for (uint32_t i = 0; i < u.firmware.problem_num; ++i)
        FIND(out->problems, &out->problem_num, 48, u.firmware.problems[i].reason, "%s",
             u.firmware.problems[i].message);
}

int32_t refuse(dkmgt_inspection *out, int32_t reason, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int32_t refuse(dkmgt_inspection *out, int32_t reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const Refusal r = refusal_v(-1, reason, fmt, ap);
    va_end(ap);
    r.copy_message(out->message, sizeof out->message);
    refusal_record(r);
    return -1;
}

int32_t inspect_upgrade(Source &s, bool digests, dkmgt_inspection *out) {
    out->kind = DKMGT_IMAGE_UPGRADE;
    if (s.len < L::kUpgradeDataOffset)
        return refuse(out, DKMGT_REASON_UPGRADE_TOO_SHORT, DKMGT_MSG_IMAGE_SHORTER_THAN_HEADS,
                      static_cast<unsigned long long>(s.len), L::kUpgradeDataOffset);
    uint8_t p[L::kUpgradeDataOffset];
    if (!s.read(p, sizeof p, 0))
        return refuse(out, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_IMAGE_CANNOT_BE_READ);
    const heads::UpgradeHead up = heads::UpgradeHead::of(p, sizeof p);
    const heads::CustomUpgradeHead cu =
        heads::CustomUpgradeHead::at(p, sizeof p, heads::CustomUpgradeHead::kSize);
    dkmgt_upgrade_heads &u = out->upgrade;
    u.up_magic = up.has_magic();
    u.cu_magic = cu.has_magic();
    u.head_version = up.head_version();
    u.head_size = up.head_size();
    u.vendor_id = up.vendor_id();
    u.zone_code = up.zone_code();
    u.reserved = up.reserved();
    std::memcpy(u.signature, up.signature(), L::up::kSignatureSize);
    u.is_signed = std::any_of(u.signature, u.signature + L::up::kSignatureSize,
                              [](uint8_t b) { return b != 0; });
    if (!u.up_magic)
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_NO_UPGRADE_HEAD,
             DKMGT_MSG_NO_UPGRADE_HEAD_MAGIC_OFFSET, L::up::kMagic);
    if (!u.cu_magic)
        FIND(out->problems, &out->problem_num, 48, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD,
             DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD_MAGIC, L::cu::kMagic);
    decode_lists(up, out);
    decode_index(cu, out);
    decode_firmware(s, out);
    if (digests && u.has_firmware) carried_digests(s, out);
    return 0;
}

bool starts_as_upgrade(const Source &s) {
    uint8_t head[heads::UpgradeHead::kMagicExtent];
    return s.len >= kQv && s.read(head, sizeof head, 0) &&
           heads::UpgradeHead::at(head, sizeof head, sizeof head).has_magic();
}

// The qv head of a flash image: at the given offset, or the first 64 KiB step
// that carries its marker.
constexpr uint64_t k32BitEnd = uint64_t(1) << 32;

int32_t locate(Source &s, uint32_t flags, uint32_t offset, uint64_t *at, dkmgt_inspection *out) {
    if (flags & DKMGT_INSPECT_OFFSET) {
        if (!range_inside(offset, kHeads, s.len))
            return refuse(out, DKMGT_REASON_NO_QV_HEAD_IN_FLASH, DKMGT_MSG_QV_HEAD_PAST_FILE,
                          offset, static_cast<unsigned long long>(s.len));
        if (!range_inside(offset, kHeads, k32BitEnd))
            return refuse(out, DKMGT_REASON_OFFSET_PAST_32_BITS, DKMGT_MSG_QV_HEAD_PAST_4_GIB,
                          offset);
        *at = offset;
        return 0;
    }
    out->found_by_search = 1;
    uint8_t head[L::kMagicOffset + L::kMagicSize];
    // The heads' own offsets have 32 bits: a flash of more than 4 GiB is
    // searched in its first 4 GiB.
    const uint64_t room = std::min<uint64_t>(s.len, k32BitEnd);
    for (uint64_t pos = 0; range_inside(pos, kHeads, room); pos += kSearchStep) {
        if (!s.read(head, sizeof head, pos))
            return refuse(out, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_IMAGE_CANNOT_BE_READ);
        if (heads::QvHead::at(head, sizeof head, 0, sizeof head).has_magic()) {
            *at = pos;
            return 0;
        }
    }
    if (starts_as_upgrade(s))
        return refuse(out, DKMGT_REASON_NOT_A_FLASH_IMAGE, DKMGT_MSG_UPGRADE_IMAGE_NOT_FLASH);
    if (s.len > k32BitEnd)
        return refuse(out, DKMGT_REASON_NO_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_QV_HEAD_IN_4_GIB);
    return refuse(out, DKMGT_REASON_NO_QV_HEAD_IN_FLASH, DKMGT_MSG_NO_QV_HEAD_IN_FILE);
}

int32_t inspect_flash(Source &s, uint32_t flags, uint32_t offset, dkmgt_inspection *out) {
    out->kind = DKMGT_IMAGE_FLASH;
    uint64_t at = 0;
    if (locate(s, flags, offset, &at, out) != 0) return -1;
    uint8_t heads[kHeads];
    if (!s.read(heads, kHeads, at))
        return refuse(out, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_IMAGE_CANNOT_BE_READ);
    decode_heads(heads, at, &out->flash);
    if (flags & DKMGT_INSPECT_DIGESTS) flash_digests(s, heads, out);
    return 0;
}

// An open file for the length of a call (a descriptor the caller gave stays open).
struct Opened {
    int fd = -1;
    bool own = false;
    Opened(const char *path, int given, int mode) {
        if (given >= 0) {
            fd = given;
        } else if (path != nullptr) {
            fd = ::open(path, mode | O_CLOEXEC);
            own = fd >= 0;
        }
    }
    ~Opened() {
        if (own) ::close(fd);
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
};

// The whole upgrade image's first bytes, checked as the signing step needs them.
bool signable(int fd, int64_t len, uint8_t first[L::kUpgradeDataOffset]) {
    if (len < int64_t(L::kUpgradeDataOffset))
        return fail_silently(DKMGT_REASON_UPGRADE_TOO_SHORT), false;
    if (!pread_full(fd, first, L::kUpgradeDataOffset, 0))
        return fail_silently(DKMGT_REASON_UNREADABLE_FILE), false;
    const auto cu = heads::CustomUpgradeHead::at(first, L::kUpgradeDataOffset);
    if (!heads::UpgradeHead::of(first, L::kUpgradeDataOffset).has_magic())
        return fail_silently(DKMGT_REASON_NO_UPGRADE_HEAD), false;
    if (!cu.has_magic()) return fail_silently(DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD), false;
    if (int64_t(cu.total_size()) != len)
        return fail_silently(DKMGT_REASON_TOTAL_SIZE_DIFFERS), false;
    return true;
}

}  // namespace
}  // namespace dkmgt::inspect

using namespace dkmgt;
namespace I = dkmgt::inspect;
namespace L = dkmgt::layout;

extern "C" {

DKMGT_API int32_t dkmgt_image_inspect(const char *path, int32_t fd, uint32_t flags, uint32_t offset,
                                      dkmgt_inspection *out) {
    DKMGT_API_CALL();
    if (out == nullptr || (fd < 0 && path == nullptr))
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    *out = dkmgt_inspection{};
    I::Opened file(path, fd, O_RDONLY);
    const int64_t len = file.fd >= 0 ? fd_size(file.fd) : -1;
    if (len < 0)
        return I::refuse(out, DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_IMAGE_CANNOT_BE_READ);
    out->length = uint64_t(len);
    I::Source s{file.fd, uint64_t(len), HeapBytes(static_cast<uint8_t *>(std::malloc(I::kChunk)))};
    if (!s.chunk) return I::refuse(out, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_IMAGE_NO_MEMORY);
    if (!(flags & (DKMGT_INSPECT_FLASH | DKMGT_INSPECT_OFFSET)) && I::starts_as_upgrade(s))
        return I::inspect_upgrade(s, (flags & DKMGT_INSPECT_DIGESTS) != 0, out);
    return I::inspect_flash(s, flags, offset, out);
}

DKMGT_API int32_t dkmgt_image_inspect_buffer(const uint8_t *buf, uint64_t len, uint32_t flags,
                                             uint32_t offset, dkmgt_inspection *out) {
    DKMGT_API_CALL();
    if (out == nullptr || (buf == nullptr && len > 0))
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    *out = dkmgt_inspection{};
    out->length = len;
    I::Source s{-1, len, HeapBytes(static_cast<uint8_t *>(std::malloc(I::kChunk))), buf};
    if (!s.chunk) return I::refuse(out, DKMGT_REASON_NO_MEMORY, DKMGT_MSG_IMAGE_NO_MEMORY);
    if (!(flags & (DKMGT_INSPECT_FLASH | DKMGT_INSPECT_OFFSET)) && I::starts_as_upgrade(s))
        return I::inspect_upgrade(s, (flags & DKMGT_INSPECT_DIGESTS) != 0, out);
    return I::inspect_flash(s, flags, offset, out);
}

DKMGT_API int32_t dkmgt_upgrade_sign_digest(const char *path, uint8_t digest[16]) {
    DKMGT_API_CALL();
    if (path == nullptr || digest == nullptr) return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    I::Opened file(path, -1, O_RDONLY);
    if (file.fd < 0) return fail_silently(DKMGT_REASON_UNREADABLE_FILE);
    const int64_t len = fd_size(file.fd);
    uint8_t first[L::kUpgradeDataOffset];
    if (!I::signable(file.fd, len, first)) return -1;
    HeapBytes chunk(static_cast<uint8_t *>(std::malloc(I::kChunk)));
    if (!chunk) return fail_silently(DKMGT_REASON_NO_MEMORY);
    md5_ctx m;
    md5_init(&m);
    for (uint64_t at = 0; at < uint64_t(len);) {
        const size_t n = size_t(std::min<uint64_t>(uint64_t(len) - at, I::kChunk));
        if (!pread_full(file.fd, chunk.get(), n, at))
            return fail_silently(DKMGT_REASON_UNREADABLE_FILE);
        if (at == 0) std::memset(chunk.get() + L::up::kSignature, 0, L::up::kSignatureSize);
        md5_update(&m, chunk.get(), uint32_t(n));
        at += n;
    }
    md5_final(digest, &m);
    return 0;
}

DKMGT_API int32_t dkmgt_upgrade_signature_store(const char *path, const uint8_t signature[128]) {
    DKMGT_API_CALL();
    if (path == nullptr || signature == nullptr)
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    I::Opened file(path, -1, O_RDWR);
    if (file.fd < 0) return fail_silently(DKMGT_REASON_UNWRITABLE_FILE);
    uint8_t first[L::kUpgradeDataOffset];
    if (!I::signable(file.fd, fd_size(file.fd), first)) return -1;
    // The image keeps the signature least significant byte first.
    uint8_t stored[L::up::kSignatureSize];
    std::reverse_copy(signature, signature + L::up::kSignatureSize, stored);
    if (!pwrite_full(file.fd, stored, sizeof stored, L::up::kSignature) || ::fsync(file.fd) != 0)
        return fail_silently(DKMGT_REASON_WRITE_FAILED);
    return 0;
}

}  // extern "C"
