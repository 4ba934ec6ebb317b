// Partition records: dumps, lookups, release, hex conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// The entry must be zeroed beforehand: a name shorter than the field gets no terminator of its
// own, and one that fills the field has none at all. md5_hex must decode to at least as many bytes
// as e->md5 holds, since memcpy reads that many.
void set_entry(ptn_entry *e, const char *name, uint32_t base, uint32_t size, const char *md5_hex) {
    std::memcpy(e->name, name, std::min<size_t>(std::strlen(name), sizeof e->name));
    e->base = base;
    e->size = size;
    const Bytes md5 = from_hex(md5_hex);
    std::memcpy(e->md5, md5.data(), sizeof e->md5);
}

// Leaves the last byte of the name field unwritten, so in a zeroed entry the name stays
// terminated, unlike in the overload above.
void set_entry(ptn_index_entry *e, const char *name, uint32_t base, uint32_t size) {
    std::strncpy(e->name, name, sizeof e->name - 1);
    e->base = base;
    e->size = size;
}

ptn_table sample_table() {
    ptn_table t = {};
    t.ptn_num = 4;
    set_entry(&t.ptns[0], "qvHead", 0x20000, 1536, "00000000000000000000000000000000");
    set_entry(&t.ptns[1], "kernel", 0x30000, 0x180000, "000102030405060708090a0b0c0d0e0f");
    set_entry(&t.ptns[2], "rootfs", 0x1B0000, 0xE50000, "d41d8cd98f00b204e9800998ecf8427e");
    // A name that fills its whole field, followed by nonzero bytes: the dump
    // must stop at the field's end.
    set_entry(&t.ptns[3], "ABCDEFGHIJKL", 0x41, 7, "ffffffffffffffffffffffffffffffff");
    return t;
}

}  // namespace

TEST(PtnDump, TableMatchesExpectedText) {
    const ptn_table t = sample_table();
    EXPECT_EQ(strip_trace(capture_stdout([&] { dkmgt_ptn_dump(&t); })),
              read_text(data_path("ptn_dump.txt")));
}

TEST(PtnDump, EmptyTablePrintsHeadAndClosingLinesOnly) {
    const ptn_table t = {};
    EXPECT_EQ(strip_trace(capture_stdout([&] { dkmgt_ptn_dump(&t); })),
              read_text(data_path("ptn_dump_empty.txt")));
}

TEST(PtnDump, IndexMatchesExpectedText) {
    ptn_index idx = {};
    idx.ptn_num = 3;
    set_entry(&idx.ptns[0], "qvHead", 1024, 1536);
    set_entry(&idx.ptns[1], "kernel", 2560, 100);
    set_entry(&idx.ptns[2], "rootfs", 2660, 7);
    EXPECT_EQ(strip_trace(capture_stdout([&] { dkmgt_ptn_index_dump(&idx); })),
              read_text(data_path("ptn_index_dump.txt")));
}

TEST(PtnLookup, FirstExactMatchOrNone) {
    ptn_table t = {};
    t.ptn_num = 4;
    set_entry(&t.ptns[0], "bootloader", 0, 0x20000, "00000000000000000000000000000000");
    set_entry(&t.ptns[1], "kernel", 0x30000, 0x1000, "00000000000000000000000000000000");
    set_entry(&t.ptns[2], "rootfs", 0x31000, 0x1000, "00000000000000000000000000000000");
    set_entry(&t.ptns[3], "kernel", 0x40000, 0x1000, "00000000000000000000000000000000");
    // With ptn_num 4 the slots 0 to 3 count; this name sits in slot 4 and must not be found.
    set_entry(&t.ptns[4], "art", 0x50000, 0x1000,
              "00000000000000000000000000000000");  // unused slot

    EXPECT_EQ(dkmgt_ptn_get_ptn_index(&t, "bootloader"), 0);
    EXPECT_EQ(dkmgt_ptn_get_ptn_index(&t, "kernel"), 1);  // the lower of two
    EXPECT_EQ(dkmgt_ptn_get_ptn_index(&t, "rootfs"), 2);
    // These differ from the stored names by case, by being a prefix, by a longer tail or by lying
    // past ptn_num, so a loose comparison would show up here.
    for (const char *absent : {"Kernel", "root", "rootfs_data", "", "art"}) {
        EXPECT_EQ(dkmgt_ptn_get_ptn_index(&t, absent), -1) << absent;
    }
    const ptn_table empty = {};
    EXPECT_EQ(dkmgt_ptn_get_ptn_index(&empty, "kernel"), -1);
}

TEST(PtnLookup, CheckInFirmware) {
    ptn_index idx = {};
    idx.ptn_num = 2;
    set_entry(&idx.ptns[0], "qvHead", 1024, 1536);
    set_entry(&idx.ptns[1], "kernel", 2560, 100);
    set_entry(&idx.ptns[2], "rootfs", 2660, 7);  // beyond ptn_num

    // The answer is 1 or 0, not a slot number: qvHead is in slot 0 and still gives 1.
    EXPECT_EQ(dkmgt_ptn_check_in_firmware(&idx, "qvHead"), 1);
    EXPECT_EQ(dkmgt_ptn_check_in_firmware(&idx, "kernel"), 1);
    for (const char *absent : {"rootfs", "qvhead", "kern", "kernel2"}) {
        EXPECT_EQ(dkmgt_ptn_check_in_firmware(&idx, absent), 0) << absent;
    }
    const ptn_index empty = {};
    EXPECT_EQ(dkmgt_ptn_check_in_firmware(&empty, "qvHead"), 0);
}

TEST(PtnLookup, NameFillingTheWholeFieldIsReadWithinIt) {
    ptn_table t = {};
    t.ptn_num = 1;
    // The base 0x41 is the code of 'A'. A lookup that ran on from the full name field into a
    // little-endian base right behind it would see ABCDEFGHIJKLA, so that longer name must not
    // match while the 12 letters must.
    set_entry(&t.ptns[0], "ABCDEFGHIJKL", 0x41, 1, "00000000000000000000000000000000");
    EXPECT_EQ(dkmgt_ptn_get_ptn_index(&t, "ABCDEFGHIJKL"), 0);
    EXPECT_EQ(dkmgt_ptn_get_ptn_index(&t, "ABCDEFGHIJKLA"), -1);
}

TEST(PtnLookup, CountAboveCapacityWalksOnlyTheSixteenEntries) {
    // A host-filled record may claim more than it holds; on the heap, so a
    // walk past its end would be caught by the address sanitizer.
    auto *t = static_cast<ptn_table *>(std::calloc(1, sizeof(ptn_table)));
    auto *idx = static_cast<ptn_index *>(std::calloc(1, sizeof(ptn_index)));
    ASSERT_TRUE(t && idx);
    // Claims 1000 entries where the arrays hold 16. The names are zeroed by calloc, so "kernel"
    // matches nowhere and the walk runs to its limit instead of stopping early.
    t->ptn_num = idx->ptn_num = 1000;
    EXPECT_EQ(dkmgt_ptn_get_ptn_index(t, "kernel"), -1);
    EXPECT_EQ(dkmgt_ptn_check_in_firmware(idx, "kernel"), 0);
    // The destroy functions take over the heap records, so the test frees neither itself.
    dkmgt_ptn_destroy(t);
    dkmgt_ptn_index_destroy(idx);
}

// Each call runs in a child process whose stderr is matched against the pattern. The pattern names
// the source file, the function and the asserted parameter, so renaming one of them breaks the
// test; the source line is free to move.
TEST(PtnDestroyDeathTest, NullStopsWithTheExpressionText) {
    EXPECT_DEATH(dkmgt_ptn_destroy(nullptr),
                 "dkmgt_ptn\\.cpp:[0-9]+: dkmgt_ptn_destroy: Assertion `ptn_table' failed");
    EXPECT_DEATH(dkmgt_ptn_index_destroy(nullptr),
                 "dkmgt_ptn\\.cpp:[0-9]+: dkmgt_ptn_index_destroy: Assertion `ptn_index' failed");
}

TEST(HexText, StrToHexFollowsStrtoul) {
    struct Case {
        const char *text;
        const char *bytes;  // expected output, as hex
    };
    // Text is taken two characters at a time, each pair giving one byte: "abc" is read as "ab" and
    // then "c", which makes 0xab and 0x0c.
    const Case cases[] = {
        {"0a1B", "0a1b"}, {"", ""},
        {"abc", "ab0c"},  // the lone last digit is a byte of its own
        {"zz", "00"},     // no digit: 0
        {"7z", "07"},     // stops at the first non-digit
        {"-1", "ff"},     // strtoul negates: low 8 bits of ULONG_MAX
        {" 5", "05"},     // leading blank skipped
        {"+f", "0f"},     {"00112233445566778899AaBbCcDdEeFf", "00112233445566778899aabbccddeeff"},
    };
    for (const Case &c : cases) {
        uint8_t out[20];
        // The 0xEE fill marks where the output ends: the byte right after the expected ones must
        // keep it. The longest case writes 16 of the 20 bytes, which leaves room for that check,
        // and the empty text must leave even out[0] alone.
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(dkmgt_str_to_hex(out, c.text), 1) << c.text;
        const Bytes want = from_hex(c.bytes);
        EXPECT_EQ(to_hex(out, want.size()), c.bytes) << c.text;
        EXPECT_EQ(out[want.size()], 0xEE) << c.text << ": wrote past its pairs";
    }
}

TEST(HexText, HexToStrAppendsUpperCaseDigits) {
    struct Case {
        const char *before;
        const char *bytes;
        int32_t count;
        const char *after;
    };
    // count is a number of bytes, each giving two digits, so 1 turns 00ab into "00". Zero and
    // negative counts append nothing and still answer 1.
    const Case cases[] = {
        {"", "00ab", 2, "00AB"},
        {"x", "00ab", 2, "x00AB"},
        {"", "0123456789abcdef", 8, "0123456789ABCDEF"},
        {"", "00ab", 1, "00"},
        {"keep", "00ab", 0, "keep"},
        {"keep", "00ab", -3, "keep"},
    };
    for (const Case &c : cases) {
        // The function is given no size for out, so the caller must provide room for the old text,
        // two digits per byte and the terminator. out must already hold a terminated string,
        // because the digits go after it.
        char out[40] = {};
        std::strcpy(out, c.before);
        const Bytes in = from_hex(c.bytes);
        ASSERT_EQ(dkmgt_hex_to_str(in.data(), c.count, out), 1) << c.after;
        EXPECT_STREQ(out, c.after);
    }
}

TEST(HexText, NullPointersAnswerZeroAndChangeNothing) {
    uint8_t bytes[2] = {0x12, 0x34};
    char text[8] = "ab";
    // Null on either side answers 0, which sets it apart from the 1 that an empty text or a zero
    // count gives.
    EXPECT_EQ(dkmgt_str_to_hex(nullptr, "12"), 0);
    EXPECT_EQ(dkmgt_str_to_hex(bytes, nullptr), 0);
    EXPECT_EQ(dkmgt_hex_to_str(nullptr, 2, text), 0);
    EXPECT_EQ(dkmgt_hex_to_str(bytes, 2, nullptr), 0);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_STREQ(text, "ab");
}
