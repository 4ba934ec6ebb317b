// An image through the dkmgt tool's own head reader, as `dkmgt inspect`,
// `check` and `upgrade` use it on files from anywhere: decoded, its digests
// recomputed, and (for an upgrade image) its qv head located.
//
// Input: a mode (8 bits: bit 0 upgrade image, else flash image; bit 1 the
// flash image's "qvHead" offset is searched for, else given), the offset
// (32 bits), then the image.
//
// Properties: the reader refuses with its Error or answers; it locates the
// new firmware's qv head where the library's rule does.
#include <cstring>
#include <optional>

#include "dkmgt_internal.h"
#include "fuzz_support.h"
#include "image.h"

namespace {

// A carried partition's digest covers its data and then 0xFF up to the
// partition's size in the new table, which a head may make 4 GiB: correct,
// and only slow, so such images skip the digests here.
bool fill_is_small(const tool::UpgradeImage &up) {
    if (!up.firmware) return true;
    for (const tool::TableEntry &e : up.firmware->ptns)
        if (e.size > (1u << 20)) return false;
    return true;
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
    const tool::Bytes image = in.rest();
    try {
        if (mode & 1) {
            const tool::UpgradeImage up = tool::decode_upgrade(image, "up.bin");
            if (fill_is_small(up)) (void)tool::verify_carried_digests(image, up);
            uint32_t qv = 0;
            if (dkmgt::find_upgrade_qv_head(image.data(), image.size(), &qv)) {
                FUZZ_CHECK(up.qv_entry >= 0 && up.index[up.qv_entry].base == qv);
            }
        } else {
            const std::optional<uint32_t> at =
                (mode & 2) ? std::nullopt : std::optional<uint32_t>(offset);
            const tool::QvHeads heads = tool::read_flash_heads(image, at, "flash.bin");
            FUZZ_CHECK(heads.offset + tool::kHeadBytes <= image.size());
            (void)tool::verify_flash_digests(image, heads);
        }
    } catch (const tool::Error &) {
        // A refusal, as the tool reports it.
    }
    return 0;
}
