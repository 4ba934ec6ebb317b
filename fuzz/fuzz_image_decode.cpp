// An image through the library's inspection call, as `dkmgt inspect`,
// `verify` and `sign` use it on files from anywhere: decoded, its digests
// recomputed, and (for an upgrade image) its qv head located.
//
// Input: a mode (8 bits: bit 0 read as a flash image whatever it starts
// with; bit 1 the flash image's "qvHead" offset is given, else searched for),
// the offset (32 bits), then the image.
//
// Properties: the call answers 0 or -1; the counts it fills stay within what
// their records hold where they say so; it locates the new firmware's qv head
// where the library's update rule does.
#include <cstring>
#include <memory>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "fuzz_support.h"

namespace {

// A carried partition's digest covers its data and then 0xFF up to the
// partition's size in the new table, which a head may make 4 GiB: correct,
// and only slow, so such images (and big inputs) are inspected without
// digests.
constexpr uint64_t kDigestLimit = 1u << 20;

// The bytes the carried digests would cover. The call takes equal digests
// (the same data, fill and head view) once, however many index entries name
// them, so each such piece of work counts once.
bool fill_is_small(const dkmgt_inspection &in) {
    if (in.kind != DKMGT_IMAGE_UPGRADE || !in.upgrade.has_firmware) return true;
    const dkmgt_qv_heads &fw = in.upgrade.firmware;
    struct Work {
        uint32_t base, size, fill;
        bool heads;
    };
    Work seen[sizeof in.upgrade.index / sizeof in.upgrade.index[0]];
    uint32_t seen_num = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < in.upgrade.index_shown; ++i) {
        const dkmgt_index_view &x = in.upgrade.index[i];
        uint32_t k = 0;
        while (k < fw.ptn_shown && std::strcmp(fw.ptns[k].name, x.name) != 0) ++k;
        if (k == fw.ptn_shown) continue;
        const Work w{x.base, x.size, fw.ptns[k].size,
                     std::strcmp(x.name, "qvHead") == 0 && x.size == DKMGT_QV_HEADS_SIZE};
        bool done = false;
        for (uint32_t j = 0; j < seen_num && !done; ++j)
            done = seen[j].base == w.base && seen[j].size == w.size && seen[j].fill == w.fill &&
                   seen[j].heads == w.heads;
        if (done) continue;
        seen[seen_num++] = w;
        total += w.fill;
    }
    return total <= kDigestLimit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const uint32_t offset = in.u32();
    const dkmgt_fuzz::Bytes image = in.rest();
    uint32_t flags = 0;
    if (mode & 1) flags |= DKMGT_INSPECT_FLASH;
    if (mode & 2) flags |= DKMGT_INSPECT_OFFSET;
    auto out = std::make_unique<dkmgt_inspection>();
    int32_t r = dkmgt_image_inspect_buffer(image.data(), image.size(), flags, offset, out.get());
    FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0) return 0;
    if (image.size() <= kDigestLimit && fill_is_small(*out)) {
        r = dkmgt_image_inspect_buffer(image.data(), image.size(), flags | DKMGT_INSPECT_DIGESTS,
                                       offset, out.get());
        FUZZ_CHECK(r == 0);  // the digests change nothing of what decodes
    }
    FUZZ_CHECK(out->digest_num <= sizeof out->digests / sizeof out->digests[0]);
    FUZZ_CHECK(out->note_num <= sizeof out->notes / sizeof out->notes[0]);
    if (out->kind == DKMGT_IMAGE_UPGRADE) {
        const dkmgt_upgrade_heads &up = out->upgrade;
        uint32_t qv = 0;
        if (dkmgt::find_upgrade_qv_head(image.data(), image.size(), &qv) && up.qv_entry >= 0 &&
            uint32_t(up.qv_entry) < up.index_shown)
            FUZZ_CHECK(up.index[up.qv_entry].base == qv);
    } else {
        FUZZ_CHECK(out->flash.offset + DKMGT_QV_HEADS_SIZE <= image.size());
    }
    return 0;
}
