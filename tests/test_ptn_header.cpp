/*
 * Checks the 16-byte header placed before partition content: two magic words, a length and a
 * checksum, each a big-endian 32-bit word. The writing side is compared byte for byte, while the
 * reading side gets buffers made by with_header and is judged by its result, the returned position
 * and the printed text. A read with valid arguments prints four dump lines before its verdict,
 * which after_dump cuts off. Buffers and outputs start with marker values, so that a refused call
 * can be shown to have changed nothing.
 */
#include <gtest/gtest.h>

#include <cstdarg>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// Stored big-endian, these are the bytes aa55d98f 04e955aa that open the expected headers below.
constexpr uint32_t kMagic0 = 0xAA55D98F, kMagic1 = 0x04E955AA;

// size bytes that start with the four header words, big-endian.
Bytes with_header(uint32_t magic0, uint32_t magic1, uint32_t length, uint32_t checksum,
                  size_t size) {
    // The filler is nonzero, so content bytes cannot pass for zeroed header words.
    Bytes buf(size, 0x5C);
    const uint32_t words[4] = {magic0, magic1, length, checksum};
    // A word is written just when its 4 bytes fit: with size 15, word 3 is left out because 4 * 3
    // + 3 = 15 is not below 15. The shifts 24, 16, 8, 0 put the highest byte first.
    for (size_t w = 0; w < 4 && 4 * w + 3 < size; ++w)
        for (size_t b = 0; b < 4; ++b) buf[4 * w + b] = uint8_t(words[w] >> (24 - 8 * b));
    return buf;
}

// What follows the four dump lines that every call past the argument check prints.
std::string after_dump(const std::string &out) {
    // Moves at to the start of the next line four times. With fewer than four newlines a marker
    // text comes back, which equals no expected message, so a missing dump cannot pass for an
    // empty one.
    size_t at = 0;
    for (int line = 0; line < 4 && at != std::string::npos; ++line) {
        at = out.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? "<fewer than four dump lines>" : out.substr(at);
}

}  // namespace

TEST(PtnHeaderAdd, WritesTheHeaderOrRefuses) {
    const struct {
        const char *name;
        bool null_buf;
        uint32_t buf_size;
        int32_t content_size;
        // The header size when the call succeeds, otherwise -1.
        int32_t result;
        const char *header_hex;  // the 16 bytes written, when the call succeeds
        const char *message;     // %p stands for the buffer
    } cases[] = {
        {"empty content", false, 16, 0, 16, "aa55d98f04e955aa0000000000000000", ""},
        // The buffer size is not compared with the content size.
        {"content larger than the buffer", false, 16, 0x01020304, 16,
         "aa55d98f04e955aa0102030400000000", ""},
        {"buffer of 15 bytes", false, 15, 0, -1, "", "Invlaid buf(0x%p) or bufsize(15)\n"},
        {"null buffer", true, 64, 0, -1, "", "Invlaid buf(0x%p) or bufsize(64)\n"},
        {"negative content size", false, 16, -1, -1, "", "Invlaid contenct_size(-1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf(c.buf_size, 0xEE);
        uint8_t *p = c.null_buf ? nullptr : buf.data();
        int32_t result = 0;
        // The content is a short text while content_size goes up to 0x01020304, so a call that
        // read that many bytes would run far past its end. Both expected headers hold a checksum
        // of 0.
        const std::string out = capture_stdout(
            [&] { result = dkmgt_ptn_header_add(p, c.buf_size, "not read", c.content_size); });
        EXPECT_EQ(result, c.result);
        // The message itself is the format string; those without %p leave the extra argument
        // unused.
        EXPECT_EQ(strip_trace(out), format(c.message, static_cast<void *>(p)));
        if (c.result == 16) {
            EXPECT_EQ(to_hex(buf.data(), 16), c.header_hex);
        } else if (!c.null_buf) {
            EXPECT_EQ(buf, Bytes(c.buf_size, 0xEE));  // nothing written
        }
    }
}

TEST(PtnHeaderGetContentPos, AcceptsOnlyAHeaderWhoseContentFits) {
    // Content fits when length + 16 is at most the buffer size: 100 needs 116 bytes and 115 is
    // refused. The two huge lengths guard that check against 32-bit wrapping, since a sum of 15 or
    // 0 would pass as fitting in 64.
    const struct {
        const char *name;
        Bytes buf;
        int32_t result;
        uint32_t length;      // when accepted
        const char *message;  // after the dump lines
    } cases[] = {
        {"content fills the buffer", with_header(kMagic0, kMagic1, 100, 0, 116), 1, 100, ""},
        {"content one byte too long", with_header(kMagic0, kMagic1, 100, 0, 115), 0, 0,
         "content[100]+header[16] > bufsize[115]\n"},
        {"empty content", with_header(kMagic0, kMagic1, 0, 0, 16), 1, 0, ""},
        {"checksum not checked", with_header(kMagic0, kMagic1, 8, 0xDEADBEEF, 24), 1, 8, ""},
        // length + 16 wraps to 15 and to 0 in 32 bits.
        {"length 0xFFFFFFFF", with_header(kMagic0, kMagic1, 0xFFFFFFFF, 0, 64), 0, 0,
         "content[4294967295]+header[16] > bufsize[64]\n"},
        {"length 0xFFFFFFF0", with_header(kMagic0, kMagic1, 0xFFFFFFF0, 0, 64), 0, 0,
         "content[4294967280]+header[16] > bufsize[64]\n"},
        {"magic_0 wrong", with_header(kMagic0 ^ 1, kMagic1, 0, 0, 64), 0, 0, "Magic unmatch.\n"},
        {"magic_1 wrong", with_header(kMagic0, kMagic1 ^ 0x100, 0, 0, 64), 0, 0,
         "Magic unmatch.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 77 is neither the content offset 16 nor a length used in the table, so finding it
        // afterwards shows that the output was not written.
        uint32_t offset = 77, length = 77;
        int32_t result = -1;
        const std::string out = capture_stdout([&] {
            result = dkmgt_ptn_header_get_content_pos(c.buf.data(), uint32_t(c.buf.size()), &offset,
                                                      &length);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(after_dump(strip_trace(out)), c.message);
        EXPECT_EQ(offset, c.result ? 16u : 77u);
        EXPECT_EQ(length, c.result ? c.length : 77u);
    }
}

TEST(PtnHeaderGetContentPos, RefusesBadArgumentsBeforeDumping) {
    const Bytes buf = with_header(kMagic0, kMagic1, 0, 0, 16);
    uint32_t offset = 77, length = 77;
    const struct {
        const uint8_t *buf;
        uint32_t size;
        uint32_t *offset, *length;
    } cases[] = {
        {buf.data(), 15, &offset, &length},
        {nullptr, 16, &offset, &length},
        {buf.data(), 16, nullptr, &length},
        {buf.data(), 16, &offset, nullptr},
    };
    for (const auto &c : cases) {
        int32_t result = -1;
        const std::string out = capture_stdout(
            [&] { result = dkmgt_ptn_header_get_content_pos(c.buf, c.size, c.offset, c.length); });
        EXPECT_EQ(result, 0);
        // Compared without after_dump, so dump lines printed before the argument check would fail
        // the test.
        EXPECT_EQ(strip_trace(out), format("Invlaid buf(0x%p) or bufsize(%d)\n",
                                           static_cast<const void *>(c.buf), int(c.size)));
    }
    // The cases share these two variables and none may write them, so one check after the loop
    // covers the four calls.
    EXPECT_EQ(offset, 77u);
    EXPECT_EQ(length, 77u);
}

TEST(PtnHeaderDump, PrintsTheFourWordsBeforeTheMagicVerdict) {
    // A second magic word one too high makes the call answer 0, yet the words must still be
    // printed.
    const Bytes buf = with_header(kMagic0, kMagic1 + 1, 0xFFFFFFFF, 1, 32);
    uint32_t offset = 0, length = 0;
    const std::string out = capture_stdout(
        [&] { EXPECT_EQ(dkmgt_ptn_header_get_content_pos(buf.data(), 32, &offset, &length), 0); });
    EXPECT_EQ(strip_trace(out), read_text(data_path("ptn_header_magic_unmatch.txt")));
    // The output is not stripped here, so a null header must not even print a trace prefix.
    EXPECT_EQ(capture_stdout([] { dkmgt_ptn_header_dump(nullptr); }), "");
}
