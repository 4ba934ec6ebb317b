// The qv head and the custom qv head of a flash image, and the schedule of
// their digests.
//
// Each digest covers the image as it stands at its moment, and the heads'
// own 1536 bytes are the only bytes that change between the moments. So a
// digest whose range misses them can be taken at any time: all of those share
// one pass over the image, streams side by side, and a range that two digests
// name is digested once. A digest whose range covers the heads takes the bytes
// before them in that pass too; then, in the order of the moments, it takes
// the heads as they stood at its moment (rendered apart from the image) and
// the bytes after them, in a pass of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "build/build_internal.h"
#include "crypto/dkmgt_md5_internal.h"
#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"

namespace dkmgt {

namespace {

namespace L = layout;

// The moments, in the order the format fixes: the four qv head digests, then
// one per partition list entry.
enum : uint32_t { kFactoryInfo, kBootloader, kFirmware, kFwid, kFirstEntry };
constexpr uint32_t kMaxJobs = kFirstEntry + L::kMaxPtns;

struct Job {
    uint32_t begin, end;  // the range, in the image
    uint8_t digest[L::kDigestSize];
};

struct Heads {
    const dkmgt_model &model;
    const dkmgt_id_config &ids;
    uint32_t bl_num;
    const uint8_t *image;  // the heads' bytes in it stay as the copies left them
    uint32_t qv_base;
    Job jobs[kMaxJobs];
    uint32_t job_num;
};

void put_name(uint8_t *field, const char *name) {
    std::memcpy(field, name, strnlen(name, L::kNameSize - 1));
}

// The qv head as it stands at moment m.
void render_qv(const Heads &h, uint32_t m, uint8_t *qv) {
    const dkmgt_model &model = h.model;
    std::memset(qv, 0, L::qv::kSize);
    store_be32(qv + L::qv::kHeadVersion, L::kHeadVersion);
    std::memcpy(qv + L::qv::kMagic, qvHeaderMagicNumber, L::kMagicSize);
    store_be32(qv + L::qv::kModelParam0, model.model_param_0);
    store_be32(qv + L::qv::kModelParam1, model.model_param_1);
    store_be16(qv + L::qv::kVendorId, model.vendor_id);
    store_be16(qv + L::qv::kZoneCode, model.zone_code);
    store_be32(qv + L::qv::kSlotNum, L::qv::kSlotCount);
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const int slot = slot_of(model.ptns[i].name);
        if (slot < 0) continue;
        store_be32(qv + L::qv::slot_base(slot), model.ptns[i].base);
        store_be32(qv + L::qv::slot_size(slot), model.ptns[i].size);
    }
    if (m > kFactoryInfo)
        std::memcpy(qv + L::qv::kFactoryInfoMd5, h.jobs[kFactoryInfo].digest, L::kDigestSize);
    if (m > kBootloader)
        std::memcpy(qv + L::qv::kBootloaderMd5, h.jobs[kBootloader].digest, L::kDigestSize);
    if (m > kFirmware) {
        std::memcpy(qv + L::qv::kFirmwareMd5, h.jobs[kFirmware].digest, L::kDigestSize);
        std::memcpy(qv + L::qv::kFwDescription, h.ids.fw_description, L::qv::kFwDescriptionSize);
        store_be32(qv + L::qv::kBlNum, h.bl_num);
        uint8_t *bl_entry = qv + L::qv::kBlFwids;
        for (uint32_t i = 0; i < h.ids.fwid_num; ++i) {
            if (!h.ids.fwids[i].in_bl) continue;
            std::memcpy(bl_entry, h.ids.fwids[i].fwid, L::kDigestSize);
            bl_entry += L::kDigestSize;
        }
    }
    if (m > kFwid) std::memcpy(qv + L::qv::kFwid, h.jobs[kFwid].digest, L::kDigestSize);
}

// The custom qv head as it stands at moment m: the copies' bytes until the
// list is begun, then the entries before m's complete and m's own without
// its digest.
void render_cq(const Heads &h, uint32_t m, uint8_t *cq) {
    if (m <= kFwid) {
        std::memcpy(cq, h.image + h.qv_base + L::cq::kOffset, L::cq::kSize);
        return;
    }
    std::memset(cq, 0, L::cq::kSize);
    store_be32(cq + L::cq::kHeadVersion, L::kHeadVersion);
    std::memcpy(cq + L::cq::kMagic, customHeaderMagicNumber, L::kMagicSize);
    const dkmgt_ptn_firmware_info &v = *h.ids.fw_info;
    char sw_version[L::cq::kSwVersionSize];
    std::snprintf(sw_version, sizeof sw_version, "%u.%u.%u Build %u Rel.%05u",
                  v.software_version[0], v.software_version[1], v.software_version[2],
                  v.build_timestamp[0], v.build_timestamp[1]);
    std::memcpy(cq + L::cq::kSwVersion, sw_version, std::strlen(sw_version));
    store_be32(cq + L::cq::kPtnNum, h.model.ptn_num);
    const uint32_t last = std::min(m - kFirstEntry, h.model.ptn_num - 1);
    for (uint32_t i = 0; i <= last && i < h.model.ptn_num; ++i) {
        const dkmgt_model_ptn &ptn = h.model.ptns[i];
        uint8_t *entry = cq + L::cq::entry(i);
        store_be32(entry + L::cq::kEntryAttr, ptn.attr);
        put_name(entry + L::cq::kEntryName, ptn.name);
        store_be32(entry + L::cq::kEntryBase, ptn.base);
        store_be32(entry + L::cq::kEntrySize, ptn.size);
        if (kFirstEntry + i < m)
            std::memcpy(entry + L::cq::kEntryMd5, h.jobs[kFirstEntry + i].digest, L::kDigestSize);
    }
}

void list_jobs(Heads &h) {
    const dkmgt_model &model = h.model;
    uint32_t base[L::qv::kSlotCount] = {}, size[L::qv::kSlotCount] = {};
    for (uint32_t i = 0; i < model.ptn_num; ++i) {
        const int slot = slot_of(model.ptns[i].name);
        if (slot < 0) continue;
        base[slot] = model.ptns[i].base;
        size[slot] = model.ptns[i].size;
    }
    auto range = [](uint32_t b, uint32_t s) { return Job{b, b + s, {}}; };
    const uint32_t rootfs_end = base[L::qv::kSlotRootfs] + size[L::qv::kSlotRootfs];
    h.jobs[kFactoryInfo] = range(base[L::qv::kSlotFactoryInfo], size[L::qv::kSlotFactoryInfo]);
    h.jobs[kBootloader] = range(base[L::qv::kSlotBootloader], size[L::qv::kSlotBootloader]);
    h.jobs[kFirmware] = Job{base[L::qv::kSlotKernel], rootfs_end, {}};
    h.jobs[kFwid] = Job{base[L::qv::kSlotBootloader], rootfs_end, {}};
    for (uint32_t i = 0; i < model.ptn_num; ++i)
        h.jobs[kFirstEntry + i] = range(model.ptns[i].base, model.ptns[i].size);
    h.job_num = kFirstEntry + model.ptn_num;
}

// One stream of the shared pass: the bytes [begin, end) into ctx.
struct Piece {
    uint32_t begin, end;
    md5_ctx *ctx;
};

// Feeds every piece its bytes in one pass from low to high addresses; between
// two boundaries every stream that covers the bytes reads them side by side.
void shared_pass(const uint8_t *image, const Piece *pieces, uint32_t n) {
    uint32_t cuts[2 * kMaxJobs];
    uint32_t cut_num = 0;
    for (uint32_t i = 0; i < n; ++i) {
        cuts[cut_num++] = pieces[i].begin;
        cuts[cut_num++] = pieces[i].end;
    }
    std::sort(cuts, cuts + cut_num);
    for (uint32_t k = 0; k + 1 < cut_num; ++k) {
        const uint32_t begin = cuts[k], end = cuts[k + 1];
        if (begin == end) continue;
        md5_ctx *active[kMaxJobs];
        size_t active_num = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (pieces[i].begin <= begin && pieces[i].end >= end)
                active[active_num++] = pieces[i].ctx;
        md5_update_lanes(active, active_num, image + begin, end - begin);
    }
}

void take_digests(Heads &h) {
    const uint32_t heads_begin = h.qv_base, heads_end = h.qv_base + L::kQvHeadBytes;
    auto covers_heads = [&](const Job &j) { return j.begin < heads_end && j.end > heads_begin; };
    md5_ctx ctxs[kMaxJobs];
    int same_as[kMaxJobs];  // an earlier job of the same range that misses the heads, or -1
    Piece pieces[kMaxJobs];
    uint32_t piece_num = 0;
    for (uint32_t j = 0; j < h.job_num; ++j) {
        const Job &job = h.jobs[j];
        same_as[j] = -1;
        if (!covers_heads(job))
            for (uint32_t k = 0; k < j && same_as[j] < 0; ++k)
                if (!covers_heads(h.jobs[k]) && h.jobs[k].begin == job.begin &&
                    h.jobs[k].end == job.end)
                    same_as[j] = int(k);
        if (same_as[j] >= 0) continue;
        md5_init(&ctxs[j]);
        const uint32_t end = covers_heads(job) ? heads_begin : job.end;
        if (job.begin < end) pieces[piece_num++] = Piece{job.begin, end, &ctxs[j]};
    }
    shared_pass(h.image, pieces, piece_num);
    for (uint32_t j = 0; j < h.job_num; ++j)
        if (same_as[j] < 0 && !covers_heads(h.jobs[j])) md5_final(h.jobs[j].digest, &ctxs[j]);
    for (uint32_t j = 0; j < h.job_num; ++j)
        if (same_as[j] >= 0) std::memcpy(h.jobs[j].digest, h.jobs[same_as[j]].digest, 16);

    // The digests over the heads, in the order of their moments.
    for (uint32_t j = 0; j < h.job_num; ++j) {
        Job &job = h.jobs[j];
        if (!covers_heads(job)) continue;
        uint8_t seen[L::kQvHeadBytes];
        render_qv(h, j, seen);
        render_cq(h, j, seen + L::cq::kOffset);
        const uint32_t from = std::max(job.begin, heads_begin), to = std::min(job.end, heads_end);
        md5_update(&ctxs[j], seen + (from - heads_begin), to - from);
        if (job.end > heads_end) {
            md5_ctx *one = &ctxs[j];
            md5_update_lanes(&one, 1, h.image + heads_end, job.end - heads_end);
        }
        md5_final(job.digest, &ctxs[j]);
    }
}

}  // namespace

void write_qv_heads(uint8_t *image, const dkmgt_model &model, const dkmgt_id_config &ids,
                    uint32_t qv_base, uint32_t bl_num) {
    Heads h{model, ids, bl_num, image, qv_base, {}, 0};
    list_jobs(h);
    take_digests(h);
    uint8_t *qv = image + qv_base;
    render_qv(h, h.job_num, qv);
    render_cq(h, h.job_num, qv + L::cq::kOffset);
}

}  // namespace dkmgt
