// A flash image through the flash table reader and the local identity.
// Input: the offset of the "qvHead" partition (32 bits), then the image.
//
// Properties: a table or an identity comes only from heads inside the image;
// the identity holds the heads' values; a refused image leaves g_local_info
// as it was, unless only the factory data failed (then the heads are in and
// the HwID and BL are the old ones).
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"

namespace L = dkmgt::layout;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    dkmgt_fuzz::Input in(data, size);
    const uint32_t offset = in.u32();
    // The image on a heap block of its own size, so any read past it is caught.
    const dkmgt_fuzz::Bytes image = in.rest();
    const bool heads_inside = uint64_t{offset} + L::kQvHeadBytes <= image.size();

    ptn_table *table = dkmgt::read_flash_ptn_table(image.data(), image.size(), offset);
    if (table != nullptr) {
        FUZZ_CHECK(heads_inside && table->ptn_num <= L::kMaxPtns);
        dkmgt_ptn_dump(table);
        dkmgt_ptn_destroy(table);
    }

    // The identity starts from a known record each time.
    std::memset(&g_local_info, 0xA5, sizeof g_local_info);
    local_info before;
    std::memcpy(&before, &g_local_info, sizeof before);
    const int32_t r = localInfoInit(image.data(), static_cast<int32_t>(image.size()), offset);
    FUZZ_CHECK(r == 0 || r == -1);
    if (!heads_inside) {
        FUZZ_CHECK(r == -1 && std::memcmp(&before, &g_local_info, sizeof before) == 0);
        return 0;
    }
    const uint8_t *qv = image.data() + offset;
    const uint8_t *cq = qv + L::cq::kOffset;
    const bool heads_taken = std::memcmp(&before, &g_local_info, sizeof before) != 0;
    if (r == 0 || heads_taken) {
        FUZZ_CHECK(g_local_info.vendor_id == dkmgt::load_be16(qv + L::qv::kVendorId));
        FUZZ_CHECK(g_local_info.zone_code == dkmgt::load_be16(qv + L::qv::kZoneCode));
        FUZZ_CHECK(std::memcmp(g_local_info.fwid, qv + L::qv::kFwid, L::kDigestSize) == 0);
        FUZZ_CHECK(g_local_info.ptn_num == dkmgt::load_be32(cq + L::cq::kPtnNum));
        FUZZ_CHECK(g_local_info.ptn_num <= L::kMaxPtns);
    }
    if (r == 0) {
        FUZZ_CHECK(g_local_info.bl_num >= 0 && g_local_info.bl_num <= 19);
        FUZZ_CHECK(static_cast<uint32_t>(g_local_info.bl_num) ==
                   dkmgt::load_be32(qv + L::qv::kBlNum));
        FUZZ_CHECK(std::memcmp(g_local_info.bl_fwids, qv + L::qv::kBlFwids,
                               L::kDigestSize * g_local_info.bl_num) == 0);
    } else if (heads_taken) {
        FUZZ_CHECK(std::memcmp(g_local_info.hwid, before.hwid, sizeof before.hwid) == 0);
        FUZZ_CHECK(g_local_info.bl_num == before.bl_num);
    }
    return 0;
}
