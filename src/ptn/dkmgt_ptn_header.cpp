// The 16-byte content header that may stand in front of a partition content:
// two magic words, the content length and a checksum word, all big-endian.
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"

#define DKMGT_UNIT "dkmgt_ptn_header.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

// The four big-endian words at offsets 0, 4, 8 and 12 fill these 16 bytes exactly, so both
// functions that check buf_size against this value may then touch every word.
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kMagic0Offset = 0;
constexpr uint32_t kMagic1Offset = 4;
constexpr uint32_t kLengthOffset = 8;
constexpr uint32_t kChecksumOffset = 12;
constexpr uint32_t kMagic0 = 0xAA55D98F;
constexpr uint32_t kMagic1 = 0x04E955AA;

}  // namespace
}  // namespace dkmgt

extern "C" {

// Writes the header in place at the start of buf and returns 16, or -1 with buf untouched.
// buf_size has to cover the header only; content_size is recorded, not compared with it.
DKMGT_API int32_t dkmgt_ptn_header_add(uint8_t *buf, uint32_t buf_size, const void *unused,
                                       int32_t content_size) {
    DKMGT_API_CALL();
    (void)unused;
    if (buf == nullptr || buf_size < dkmgt::kHeaderSize) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_HEADER_BUF,
                   static_cast<void *>(buf), int(buf_size));
        return -1;
    }
    // Checked before the cast below, which would turn -1 into a stored length of 0xFFFFFFFF.
    if (content_size < 0) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_CONTENT_SIZE, content_size);
        return -1;
    }
    dkmgt::store_be32(buf + dkmgt::kMagic0Offset, dkmgt::kMagic0);
    dkmgt::store_be32(buf + dkmgt::kMagic1Offset, dkmgt::kMagic1);
    dkmgt::store_be32(buf + dkmgt::kLengthOffset, uint32_t(content_size));
    dkmgt::store_be32(buf + dkmgt::kChecksumOffset, 0);
    return int32_t(dkmgt::kHeaderSize);
}

// Returns 1 on success and 0 on failure, unlike the 16 and -1 of the add function. The two outputs
// are written only after every check has passed.
DKMGT_API int32_t dkmgt_ptn_header_get_content_pos(const uint8_t *buf, uint32_t buf_size,
                                                   uint32_t *content_offset,
                                                   uint32_t *content_length) {
    DKMGT_API_CALL();
    if (buf == nullptr || buf_size < dkmgt::kHeaderSize || content_offset == nullptr ||
        content_length == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_HEADER_BUF,
                   static_cast<const void *>(buf), int(buf_size));
        return 0;
    }
    // Dumping ahead of the magic check puts the words of a rejected header in the output too. It
    // must stay behind the size check, because the dump reads 16 bytes without knowing the
    // buffer's size.
    dkmgt_ptn_header_dump(buf);
    if (dkmgt::load_be32(buf + dkmgt::kMagic0Offset) != dkmgt::kMagic0 ||
        dkmgt::load_be32(buf + dkmgt::kMagic1Offset) != dkmgt::kMagic1) {
        DKMGT_FAIL(DKMGT_REASON_BAD_CONTENT_HEADER, DKMGT_MSG_HEADER_MAGIC);
        return 0;
    }
    const uint32_t length = dkmgt::load_be32(buf + dkmgt::kLengthOffset);
    // The stored length counts the content alone: in a 64-byte buffer at most 48 bytes fit behind
    // the header.
    if (!dkmgt::range_inside(dkmgt::kHeaderSize, length, buf_size)) {
        DKMGT_FAIL(DKMGT_REASON_BAD_CONTENT_HEADER, DKMGT_MSG_HEADER_CONTENT_SIZE, length,
                   dkmgt::kHeaderSize, buf_size);
        return 0;
    }
    *content_offset = dkmgt::kHeaderSize;
    *content_length = length;
    return 1;
}

DKMGT_API void dkmgt_ptn_header_dump(const void *header) {
    DKMGT_API_CALL();
    if (header == nullptr) return;
    const auto *h = static_cast<const uint8_t *>(header);
    const uint32_t length = dkmgt::load_be32(h + dkmgt::kLengthOffset);
    DKMGT_DUMP(DKMGT_MSG_MAGIC_0_0X, dkmgt::load_be32(h + dkmgt::kMagic0Offset));
    DKMGT_DUMP(DKMGT_MSG_MAGIC_1_0X, dkmgt::load_be32(h + dkmgt::kMagic1Offset));
    DKMGT_DUMP(DKMGT_MSG_LENGTH_0X, length, int32_t(length));
    DKMGT_DUMP(DKMGT_MSG_CHECKSUM_0X, dkmgt::load_be32(h + dkmgt::kChecksumOffset));
}

}  // extern "C"
