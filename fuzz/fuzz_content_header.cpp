// A partition content behind its 16-byte content header: the reader must
// find exactly the contents that lie inside the buffer it was given.
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    const auto buf_size = static_cast<uint32_t>(size);
    uint32_t offset = 0xFFFFFFFF, length = 0xFFFFFFFF;
    const int32_t found = dkmgt_ptn_header_get_content_pos(data, buf_size, &offset, &length);

    const bool valid = size >= 16 && dkmgt::load_be32(data) == 0xAA55D98Fu &&
                       dkmgt::load_be32(data + 4) == 0x04E955AAu &&
                       uint64_t{dkmgt::load_be32(data + 8)} + 16 <= size;
    FUZZ_CHECK(found == (valid ? 1 : 0));
    if (found == 1) {
        FUZZ_CHECK(offset == 16 && length == dkmgt::load_be32(data + 8));
    } else {
        FUZZ_CHECK(offset == 0xFFFFFFFF && length == 0xFFFFFFFF);
    }
    if (size >= 16) dkmgt_ptn_header_dump(data);

    // A header written in front of a content is found again by the reader.
    const int32_t content_size = static_cast<int32_t>(size) - 16;
    std::vector<uint8_t> out(size);
    const int32_t added = dkmgt_ptn_header_add(out.data(), buf_size, nullptr, content_size);
    FUZZ_CHECK(added == (size >= 16 ? 16 : -1));
    if (added == 16) {
        FUZZ_CHECK(dkmgt_ptn_header_get_content_pos(out.data(), buf_size, &offset, &length) == 1);
        FUZZ_CHECK(offset == 16 && length == static_cast<uint32_t>(content_size));
    }
    return 0;
}
