// A flash image through the flash table reader and the local identity.
// Input: the offset of the "qvHead" partition (32 bits), then the image.
#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"

namespace L = dkmgt::layout;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const uint32_t offset = in.u32();
    // The image on a heap block of its own size, so any read past it is caught.
    const dkmgt_fuzz::Bytes image = in.rest();

    ptn_table *table = dkmgt::read_flash_ptn_table(image.data(), image.size(), offset);
    if (table != nullptr) {
        FUZZ_CHECK(table->ptn_num <= L::kMaxPtns);
        FUZZ_CHECK(uint64_t{offset} + L::kQvHeadBytes <= image.size());
        dkmgt_ptn_dump(table);
        dkmgt_ptn_destroy(table);
    }
    return 0;
}
