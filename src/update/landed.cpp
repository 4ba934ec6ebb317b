// Whether an upgrade landed: the flash compared, in bounded chunks, with what
// the upgrade image makes the upgrade write. The ranges come from the plan of
// the same image on a device that already has its table (so nothing moves):
// every carried partition's content at its new base, and the new heads as the
// transaction writes them, with the device's factory digests carried in.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dkmgt_bytes.h"
#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "judge/accept_internal.h"
#include "judge/verdict_internal.h"
#include "update/txn_internal.h"
#include "update/update_internal.h"

#define DKMGT_UNIT "update/landed.cpp"
#include "dkmgt_trace.h"

namespace dkmgt::landed {
namespace {

namespace L = layout;
namespace U = update;
namespace V = verdict;

constexpr const char *kName = "dkmgt_upgrade_landed";
constexpr size_t kChunk = txn::kChunk;
constexpr uint32_t kRangeRoom = sizeof(dkmgt_landed::ranges) / sizeof(dkmgt_landed_range);
constexpr uint32_t kOtherRoom = sizeof(dkmgt_landed::others) / sizeof(dkmgt_landed_other);

// What one comparison holds: the inputs, the new heads as written, two chunks.
struct Compare {
    int flash_fd = -1, up_fd = -1;
    V::PlanInputs in;
    uint32_t heads_at = 0;  // of the new heads in the upgrade image
    uint8_t heads[L::kQvHeadBytes] = {};
    HeapBytes want, have;
};

int32_t refuse(dkmgt_landed *out, const Refusal &r) {
    out->reason = refusal_record(r);
    r.copy_message(out->message, sizeof out->message);
    return -1;
}

// The bytes extent e writes at e.to + k .. + n: the image's, with the new
// heads laid over them.
bool intended(const Compare &c, const U::Extent &e, uint64_t k, size_t n, uint8_t *dst) {
    const uint64_t at = uint64_t(e.from) + k;
    if (!pread_full(c.up_fd, dst, n, at)) return false;
    const uint64_t h0 = c.heads_at, h1 = h0 + L::kQvHeadBytes;
    const uint64_t lo = std::max(at, h0), hi = std::min(at + n, h1);
    if (lo < hi) std::memcpy(dst + (lo - at), c.heads + (lo - h0), size_t(hi - lo));
    return true;
}

// Compares one extent; false when a file cannot be read.
bool compare_extent(Compare &c, const U::Extent &e, dkmgt_landed_range *r) {
    std::snprintf(r->name, sizeof r->name, "%s", e.name);
    r->heads = e.heads;
    r->image_base = e.from;
    r->flash_base = e.to;
    r->bytes = e.len;
    r->equal = 1;
    for (uint64_t k = 0; k < e.len;) {
        const size_t n = size_t(std::min<uint64_t>(e.len - k, kChunk));
        if (!intended(c, e, k, n, c.want.get()) ||
            !pread_full(c.flash_fd, c.have.get(), n, e.to + k))
            return false;
        if (std::memcmp(c.want.get(), c.have.get(), n) != 0) {
            size_t d = 0;
            while (c.want[d] == c.have[d]) ++d;
            r->equal = 0;
            r->first_difference = e.to + k + d;
            return true;
        }
        k += n;
    }
    return true;
}

// The partitions of the new table that no compared range writes: reported.
void others(const Compare &c, const U::Extent *ext, uint32_t num, dkmgt_landed *out) {
    const ptn_table &t = c.in.new_table;
    for (uint32_t i = 0; i < t.ptn_num && i < L::kMaxPtns; ++i) {
        bool written = false;
        for (uint32_t e = 0; e < num && !written; ++e)
            written = std::strncmp(ext[e].name, t.ptns[i].name, L::kNameSize) == 0;
        if (written || out->other_num >= kOtherRoom) continue;
        dkmgt_landed_other &o = out->others[out->other_num++];
        std::memcpy(o.name, t.ptns[i].name, L::kNameSize);
        o.name[L::kNameSize] = '\0';
        o.base = t.ptns[i].base;
        o.size = t.ptns[i].size;
    }
}

// The plan's extents, compared in write order.
int32_t compare(Compare &c, const char *flash_path, dkmgt_landed *out) {
    U::Plan plan;
    // The device as the upgrade leaves it: its table is the new one.
    if (!U::make_plan(U::whole_update(c.in.new_table, c.in.new_table, c.in.index, c.in.up_len,
                                      c.in.flash_len, flash_path),
                      &plan)) {
        U::print_refusal(kName, plan);
        return refuse(out, refusal(U::refusal_reason(plan.refusal), "%s", plan.message));
    }
    if (!find_upgrade_qv_head(c.in.up_heads, L::kUpgradeDataOffset, &c.heads_at))
        return refuse(out,
                      refusal(DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE, DKMGT_MSG_LANDED_NO_QVHEAD));
    std::memcpy(c.heads, c.in.new_heads, sizeof c.heads);
    U::carry_factory_digests(c.in.flash_heads, c.heads);
    U::Extent ext[U::kMaxExtents];
    const uint32_t num = U::plan_extents(plan, ext);
    for (uint32_t i = 0; i < num && i < kRangeRoom; ++i) {
        dkmgt_landed_range &r = out->ranges[out->range_num++];
        if (!compare_extent(c, ext[i], &r)) {
            DKMGT_FAULT_AS(kName, DKMGT_MSG_FAILED_READ_PTN_FLASH, ext[i].name);

            return refuse(
                out, refusal(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_CANNOT_READ_FLASH_OR_UPGRADE));
        }
        out->compared_bytes += r.equal ? r.bytes : r.first_difference - r.flash_base;
        if (!r.equal && out->reason == DKMGT_OK) {
            out->reason = DKMGT_REASON_NOT_LANDED;
            std::snprintf(out->message, sizeof out->message,
                          DKMGT_MSG_PTN_DIFFERS_FROM_UPGRADE_IMAGE, r.name,
                          static_cast<unsigned long long>(r.first_difference));
        }
    }
    others(c, ext, num, out);
    out->landed = out->reason == DKMGT_OK;
    if (out->landed) return 1;
    DKMGT_TRACE_AS(kName, DKMGT_MSG_LINE, out->message);
    reason_set(DKMGT_REASON_NOT_LANDED);
    return 0;
}

}  // namespace
}  // namespace dkmgt::landed

using namespace dkmgt;
namespace LD = dkmgt::landed;

extern "C" {

DKMGT_API int32_t dkmgt_upgrade_landed(const dkmgt_upgrade_params *params, dkmgt_landed *out) {
    DKMGT_API_CALL();
    if (params == nullptr || out == nullptr || params->up_path == nullptr ||
        (params->flash_fd < 0 && params->flash_path == nullptr))
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    std::memset(out, 0, sizeof *out);
    if (txn::refuse_interrupted(LD::kName, params->flash_path, params->flash_fd,
                                params->journal_path, params->offset, out->message,
                                sizeof out->message)) {
        out->reason = reason_get();
        return -1;
    }
    dkmgt::Opened flash(params->flash_fd, params->flash_path);
    dkmgt::Opened up(-1, params->up_path);
    if (flash.fd() < 0 || up.fd() < 0)
        return LD::refuse(out, refusal(DKMGT_REASON_UNREADABLE_FILE, "%s",
                                       flash.fd() < 0 ? DKMGT_MSG_LANDED_CANNOT_OPEN_FLASH
                                                      : DKMGT_MSG_LANDED_CANNOT_OPEN_IMAGE));
    std::unique_ptr<LD::Compare> c(new (std::nothrow) LD::Compare);
    if (!c) return LD::refuse(out, refusal(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_LANDED_NO_MEMORY));
    c->flash_fd = flash.fd();
    c->up_fd = up.fd();
    c->want.reset(static_cast<uint8_t *>(std::malloc(LD::kChunk)));
    c->have.reset(static_cast<uint8_t *>(std::malloc(LD::kChunk)));
    if (!c->want || !c->have)
        return LD::refuse(out, refusal(DKMGT_REASON_NO_MEMORY, DKMGT_MSG_LANDED_NO_MEMORY));
    // The line that refuses the inputs, for out->message.
    dkmgt_verdict lines{};
    accept::set_verdict(&lines);
    const bool loaded = verdict::load_plan_inputs(flash.fd(), params->offset, up.fd(), &c->in);
    accept::set_verdict(nullptr);
    if (!loaded) return LD::refuse(out, refusal(DKMGT_OK, "%s", lines.message));
    return LD::compare(*c, params->flash_path ? params->flash_path : "", out);
}

}  // extern "C"
