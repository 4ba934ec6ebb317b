/*
 * Checks the option list code from raw bytes to a fi_option_list and back. In bytes, an option is
 * a big-endian 2-byte type, a big-endian 2-byte length and the value, and type 0xFFFF ends the
 * list; in memory a list holds up to 16 entries of at most 511 value bytes. List tests start from
 * a zeroed heap list, change it through the calls under test and compare it entry by entry.
 * Messages go to stdout, so a call runs inside capture_stdout where its text matters. The closing
 * round trip feeds what fi_save wrote to fi_build.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// An entry a test expects to find. The value is a std::string so that zero bytes inside it count,
// as the length decides where a value ends.
struct Opt {
    uint16_t type;
    std::string value;
};

// Hex digits; blanks only separate the fields for the reader.
Bytes hex(std::string h) {
    std::erase(h, ' ');
    return from_hex(h);
}

// The left operand is taken by value, so the append works on a copy and a chain of pieces leaves
// its operands as they were.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The ASSERT on the count returns from this helper only, which keeps the loop inside the filled
// entries; the calling test carries on after it.
void expect_options(const fi_option_list &list, const std::vector<Opt> &expected) {
    ASSERT_EQ(list.option_num, int32_t(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const fi_option &o = list.options[i];
        EXPECT_EQ(o.type, expected[i].type) << "option " << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.value), o.length), expected[i].value)
            << "option " << i;
        // The NUL lies outside the counted length. For the longest value, 511 bytes, this reads
        // value[511].
        EXPECT_EQ(o.value[o.length], 0) << "option " << i << " has no NUL after its value";
    }
}

// A list on the heap with nothing around it, so a walk past its end is seen
// by the address sanitizer.
std::unique_ptr<fi_option_list> empty_list() {
    auto list = std::make_unique<fi_option_list>();
    std::memset(list.get(), 0, sizeof *list);
    return list;
}

// One input for fi_build with the entries and the trace it must give. A cut list still returns 0,
// so these two fields are what tells a cut list from a complete one.
struct BuildCase {
    std::string name;
    Bytes content;  // exactly the bytes handed in, nothing behind them
    std::vector<Opt> expected;
    std::string trace;  // fi_build's output, trace prefixes removed
};

std::vector<BuildCase> build_cases() {
    // An option counts only if more than 4 bytes are left: 0004 0000 is dropped at length 4 and
    // taken at length 5. Leading fill goes in 2-byte steps, so 00 0004 0001 78 is read from offset
    // 2 as type 0x0400 = 1024 and length 0x0178 = 376, and 2 + 4 + 376 is past 8. Fill after an
    // option may be odd: the option ending at offset 5 is followed by three zeros, and the next
    // one is found at offset 8.
    std::vector<BuildCase> cases = {
        {"erased flash", hex("ffff 0004 0001 61"), {}, ""},
        {"zeros only", hex("0000 0000 0000 0000"), {}, ""},
        {"zeros only, odd length", hex("0000 00"), {}, ""},
        {"two leading zeros", hex("0000 0004 0003 616263 ffff"), {{4, "abc"}}, "type 4 len 3\n"},
        // Leading fill is skipped in 2-byte words: the option one byte in is
        // read from the wrong position and found to run past the end.
        {"one leading zero byte",
         hex("00 0004 0001 78 ffff"),
         {},
         "option type 1024 len 376 at offset 2 runs past the end (8 bytes), it and the rest "
         "cut.\n"},
        {"three zeros between options",
         hex("0001 0001 61 000000 0004 0001 62 ffff"),
         {{1, "a"}, {4, "b"}},
         "type 1 len 1\ntype 4 len 1\n"},
        {"0xFFFF ends the list",
         hex("0001 0001 61 ffff 0004 0001 62"),
         {{1, "a"}},
         "type 1 len 1\n"},
        {"no end marker",
         hex("0001 0001 61 0002 0001 62"),
         {{1, "a"}, {2, "b"}},
         "type 1 len 1\ntype 2 len 1\n"},
        {"one zero after the last option", hex("0001 0001 61 00"), {{1, "a"}}, "type 1 len 1\n"},
        {"length 3", hex("0004 00"), {}, ""},
        {"length 4: a header that ends at the end", hex("0004 0000"), {}, ""},
        {"length 5: one more byte and the option counts",
         hex("0004 0000 41"),
         {{4, ""}},
         "type 4 len 0\n"},
        {"value runs past the end",
         hex("0004 0010 6162"),
         {},
         "option type 4 len 16 at offset 0 runs past the end (6 bytes), it and the rest cut.\n"},
        {"second value runs past the end",
         hex("0001 0001 61 0002 0005 6263"),
         {{1, "a"}},
         "type 1 len 1\noption type 2 len 5 at offset 5 runs past the end (11 bytes), it and "
         "the rest cut.\n"},
        {"value of 511 bytes",
         hex("0007 01ff") + Bytes(511, 'v') + hex("ffff"),
         {{7, std::string(511, 'v')}},
         "type 7 len 511\n"},
        {"value of 512 bytes",
         hex("0007 0200") + Bytes(512, 'v') + hex("ffff"),
         {},
         "option type 7 len 512 at offset 0 longer than 511 bytes, it and the rest cut.\n"},
    };
    // Built in a loop because it needs one option more than the list holds. Each takes 4 + 1
    // bytes, so the seventeenth starts at 16 * 5 = 80, the offset named in the trace.
    BuildCase seventeen{"17 options", {}, {}, ""};
    for (int i = 0; i < 17; ++i) {
        seventeen.content = seventeen.content + hex("0005 0001") + Bytes{uint8_t('a' + i)};
        // The last round adds its bytes to the content but nothing to the expected entries, as
        // that option must be cut.
        if (i < 16) {
            seventeen.expected.push_back({5, std::string(1, char('a' + i))});
            seventeen.trace += "type 5 len 1\n";
        }
    }
    seventeen.content = seventeen.content + hex("ffff");
    seventeen.trace += "list full at 16 options, option at offset 80 and after cut.\n";
    cases.push_back(seventeen);
    return cases;
}

}  // namespace

TEST(FiBuild, ParsesTheTableOfContents) {
    for (const BuildCase &c : build_cases()) {
        SCOPED_TRACE(c.name);
        auto list = empty_list();
        std::memset(list.get(), 0xA5, sizeof *list);  // fi_build clears it first
        int32_t result = -1;
        const std::string out = capture_stdout(
            [&] { result = fi_build(list.get(), c.content.data(), int32_t(c.content.size())); });
        EXPECT_EQ(result, 0);
        expect_options(*list, c.expected);
        EXPECT_EQ(strip_trace(out), c.trace);
        // The list was filled with 0xA5 beforehand, so a zero length here proves that the clearing
        // reached the unused entries too.
        for (int32_t i = list->option_num; i < 16; ++i) EXPECT_EQ(list->options[i].length, 0);
    }
}

TEST(FiBuild, RefusesShortOrMissingInputAndLeavesTheListAlone) {
    // Two bytes are refused with -1, while the 3-byte rows of the table above return 0 with an
    // empty list.
    const Bytes two = hex("0004");
    for (const auto &cut :
         {std::pair<const uint8_t *, int32_t>{two.data(), 2}, {nullptr, 16}, {two.data(), -1}}) {
        // Named references: clang 14 cannot capture structured bindings in a lambda.
        const uint8_t *const &buf = cut.first;
        const int32_t &len = cut.second;
        auto list = empty_list();
        // A count of 3 is the marker: had the list been cleared before the input was checked, it
        // would read 0 afterwards.
        list->option_num = 3;
        int32_t result = 0;
        const std::string out = capture_stdout([&] { result = fi_build(list.get(), buf, len); });
        EXPECT_EQ(result, -1);
        // The C library decides how %p looks, a null pointer included, so the expected text is
        // formatted from the same pointer instead of being spelled out.
        EXPECT_EQ(strip_trace(out), format("Invalid input(buf=0x%p,len=%d).\n", buf, len));
        EXPECT_EQ(list->option_num, 3);
    }
}

// Both walk calls return a pointer into the caller's buffer, or null when no further option is
// there. The length passed to fi_option_get_next counts from the option given, not from the start
// of the buffer, so it has to shrink as the walk moves on.
TEST(FiWalk, FindsOptionsAtTheirFirstByteAndNeverPastTheEnd) {
    const Bytes content = hex("0000 0001 0001 61 000000 0004 0001 62 ffff");
    const uint8_t *first = fi_option_get_first(content.data(), int32_t(content.size()));
    ASSERT_EQ(first, content.data() + 2);
    // The first option fills offsets 2 to 6 and the zeros 7 to 9, so the second starts at 10. Of
    // the 17 bytes, 15 are left when counted from the first option.
    const uint8_t *second = fi_option_get_next(first, int32_t(content.size() - 2));
    ASSERT_EQ(second, content.data() + 10);
    EXPECT_EQ(fi_option_get_next(second, int32_t(content.size() - 10)), nullptr);  // 0xFFFF
    EXPECT_EQ(fi_option_get_next(content.data() + 15, 2), nullptr);  // the end marker itself

    EXPECT_EQ(fi_option_get_first(nullptr, 8), nullptr);
    EXPECT_EQ(fi_option_get_first(content.data(), 0), nullptr);
    // Exact-size buffers: a word that would straddle the end is never read.
    const Bytes odd_zeros = hex("0000 00");
    EXPECT_EQ(fi_option_get_first(odd_zeros.data(), 3), nullptr);
    const Bytes header_only = hex("0004 00");
    EXPECT_EQ(fi_option_get_next(header_only.data(), 3), nullptr);
    // The option itself ends after 4 bytes and leaves a single byte, too little for another type
    // word.
    const Bytes one_after = hex("0004 0000 41");
    EXPECT_EQ(fi_option_get_next(one_after.data(), 5), nullptr);
}

// The rows sit just outside the limits: 65535 is the end marker 0xFFFF and so no usable type, 512
// is one more than the longest value, and 16 entries leave no free slot. A bad count gives the
// same message as a bad option.
TEST(FiAdd, RefusesInvalidOptionsAndAFullList) {
    // As long as the largest length in the table, so that row differs from a valid call by its
    // length alone.
    const uint8_t value[512] = {'x'};
    const struct {
        const char *name;
        int32_t count;  // entries already in the list
        uint32_t type, length;
        const void *value;
    } cases[] = {
        {"type 65535", 0, 65535, 1, value},
        {"length 512", 0, 4, 512, value},
        {"null value with a length", 0, 4, 3, nullptr},
        {"full list", 16, 4, 1, value},
        {"corrupt count", -1, 4, 1, value},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto list = empty_list();
        list->option_num = c.count;
        const fi_option_list before = *list;
        int32_t result = 0;
        const std::string out = capture_stdout(
            [&] { result = fi_option_add_string(list.get(), c.type, c.length, c.value); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(strip_trace(out),
                  format("Invalid opt(type=%u,length=%u, value=%p)\n", c.type, c.length, c.value));
        // Comparing the whole structure also catches a partial write, such as a type stored in a
        // free entry before the length was checked.
        EXPECT_EQ(std::memcmp(&before, list.get(), sizeof before), 0);
    }
}

TEST(FiAdd, AppendsInOrderIncludingEmptyAndRepeatedTypes) {
    auto list = empty_list();
    // Leftover bytes in the first entry make the empty value prove something: its NUL has to be
    // written to value[0], not merely found there.
    std::memset(list->options[0].value, 'z', sizeof list->options[0].value);
    EXPECT_EQ(fi_option_add_string(list.get(), 4, 0, nullptr), 0);
    EXPECT_EQ(fi_option_add_string(list.get(), 4, 3, "abc"), 0);
    // The value starts with a zero byte, so it survives only if the given length is used and not
    // the string length.
    EXPECT_EQ(fi_option_add_string(list.get(), 0, 2, "\0q"), 0);
    const std::string longest(511, 'L');
    // The highest type and the longest value that are still accepted.
    EXPECT_EQ(fi_option_add_string(list.get(), 65534, 511, longest.data()), 0);
    expect_options(*list, {{4, ""}, {4, "abc"}, {0, std::string("\0q", 2)}, {65534, longest}});
}

// Type 4 is stored twice, and the second entry has to keep "other" through every change. A refused
// change must leave the list as it was.
TEST(FiModify, ReplacesTheFirstEntryOfTheType) {
    auto list = empty_list();
    ASSERT_EQ(fi_option_add_string(list.get(), 1, 1, "a"), 0);
    ASSERT_EQ(fi_option_add_string(list.get(), 4, 6, "longer"), 0);
    ASSERT_EQ(fi_option_add_string(list.get(), 4, 5, "other"), 0);
    // The new value is shorter than "longer", so a fresh NUL is needed at value[2] to hide the old
    // tail.
    EXPECT_EQ(fi_option_modify_string(list.get(), 4, 2, "hi"), 0);
    expect_options(*list, {{1, "a"}, {4, "hi"}, {4, "other"}});
    EXPECT_EQ(fi_option_modify_string(list.get(), 4, 0, ""), 0);
    expect_options(*list, {{1, "a"}, {4, ""}, {4, "other"}});

    std::string out =
        capture_stdout([&] { EXPECT_EQ(fi_option_modify_string(list.get(), 9, 1, "x"), -1); });
    EXPECT_EQ(out, "");  // a missing type fails silently
    const uint8_t big[600] = {};
    // Length 0 with a null value is refused here, although fi_option_add_string takes that same
    // pair as an empty value.
    for (const auto &cut :
         {std::pair<uint32_t, const void *>{512, big}, {600, big}, {0, nullptr}, {3, nullptr}}) {
        const uint32_t &length = cut.first;
        const void *const &value = cut.second;
        out = capture_stdout(
            [&] { EXPECT_EQ(fi_option_modify_string(list.get(), 4, length, value), -1); });
        EXPECT_EQ(strip_trace(out),
                  format("Invalid opt(type=%u,length=%u, value=%p)\n", 4u, length, value));
    }
    expect_options(*list, {{1, "a"}, {4, ""}, {4, "other"}});
}

// The length works both ways: on entry it is the size of the buffer, on success it becomes the
// length of the value without the NUL. On the failures tested here it keeps what the caller put
// in.
TEST(FiGet, CopiesTheValueWhenThereIsRoomForItsNul) {
    auto list = empty_list();
    ASSERT_EQ(fi_option_add_string(list.get(), 4, 3, "abc"), 0);
    char value[8];
    std::memset(value, 'z', sizeof value);

    // Three bytes would hold "abc" but not its NUL, so the call fails and the buffer keeps its
    // 'z'. Four is the smallest size that works.
    uint32_t length = 3;
    std::string out =
        capture_stdout([&] { EXPECT_EQ(fi_option_get(list.get(), 4, &length, value), -1); });
    EXPECT_EQ(strip_trace(out), "value buffer size too small(3/3).\n");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(value[0], 'z');

    length = 4;
    EXPECT_EQ(fi_option_get(list.get(), 4, &length, value), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(value, "abc");

    length = 100;
    EXPECT_EQ(fi_option_get(list.get(), 4, &length, nullptr), 0);  // length only
    EXPECT_EQ(length, 3u);

    // A type that is not in the list fails without a message, whereas the null length pointer
    // below is reported.
    length = 100;
    out = capture_stdout([&] { EXPECT_EQ(fi_option_get(list.get(), 5, &length, value), -1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(length, 100u);

    out = capture_stdout([&] { EXPECT_EQ(fi_option_get(list.get(), 4, nullptr, value), -1); });
    EXPECT_EQ(strip_trace(out), format("Invalid params(length=%p,value=%p).\n",
                                       static_cast<void *>(nullptr), static_cast<void *>(value)));
}

// A count the host scribbled over must not lead any call past the 16 entries.
TEST(FiList, CorruptCountNeverLeadsPastTheList) {
    for (int32_t count : {-5, 17, 1000, INT_MAX}) {
        SCOPED_TRACE(count);
        auto list = empty_list();
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(fi_option_add_string(list.get(), 100 + i, 1, "v"), 0);
        list->option_num = count;
        // A negative count is treated as an empty list and one above 16 as a full list, so the
        // entries can be found only for the positive counts.
        const bool any = count > 0;
        uint32_t length = 16;
        char value[16];
        // The types run from 100 to 115, so 115 sits in the last entry and is found only if all 16
        // are searched. Type 999 forces a search to run to its end.
        EXPECT_EQ(fi_option_get(list.get(), 115, &length, value), any ? 0 : -1);
        EXPECT_EQ(fi_option_get(list.get(), 999, &length, value), -1);
        EXPECT_EQ(fi_option_modify_string(list.get(), 115, 1, "w"), any ? 0 : -1);
        EXPECT_EQ(fi_option_modify_string(list.get(), 999, 1, "w"), -1);
        EXPECT_EQ(fi_option_add_string(list.get(), 1, 1, "x"), -1);
        // The most fi_save can write: 16 options of 4 + 511 bytes and the 2-byte end marker, 8242
        // in all.
        Bytes saved(16 * (4 + 511) + 2);
        int32_t n = 0;
        capture_stdout([&] {
            fi_dump_print(list.get());
            n = fi_save(list.get(), saved.data());
        });
        // Each entry holds one value byte, so a full list takes 16 * 5 + 2 = 82 bytes; an empty
        // one is just the end marker.
        EXPECT_EQ(n, any ? 16 * 5 + 2 : 2);
    }
}

// The output is compared unstripped with a stored text. The values cover 32 characters, a short
// one, an empty one and one with a zero byte in the middle.
TEST(FiDump, PrintsOneLinePerEntry) {
    auto list = empty_list();
    ASSERT_EQ(fi_option_add_string(list.get(), 4, 32, "0123456789ABCDEF0123456789ABCDEF"), 0);
    ASSERT_EQ(fi_option_add_string(list.get(), 1, 5, "hello"), 0);
    ASSERT_EQ(fi_option_add_string(list.get(), 65534, 0, nullptr), 0);
    ASSERT_EQ(fi_option_add_string(list.get(), 0, 5, "ab\0cd"), 0);
    const std::string expected = read_text(data_path("fi_dump.txt"));
    EXPECT_EQ(capture_stdout([&] { fi_dump_print(list.get()); }), expected);
    Bytes out(4 * (4 + 511) + 2);
    // fi_save prints the same lines while it writes.
    EXPECT_EQ(capture_stdout([&] { (void)fi_save(list.get(), out.data()); }), expected);
    EXPECT_EQ(capture_stdout([] { fi_dump_print(nullptr); }), "");
}

TEST(FiSave, WritesBigEndianOptionsAndTheEndMarker) {
    auto list = empty_list();
    // The 0xEE fill shows where writing stopped: the byte after the returned count must still be
    // ee.
    Bytes out(8242, 0xEE);
    int32_t n = 0;
    capture_stdout([&] { n = fi_save(list.get(), out.data()); });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(to_hex(out.data(), 3), "ffffee");

    // The two bytes of 0x0104 differ, so a swapped order would show up as 0401. The sizes add up
    // to 6 + 4 + 2 = 12.
    ASSERT_EQ(fi_option_add_string(list.get(), 0x0104, 2, "hi"), 0);
    ASSERT_EQ(fi_option_add_string(list.get(), 2, 0, nullptr), 0);
    capture_stdout([&] { n = fi_save(list.get(), out.data()); });
    EXPECT_EQ(n, 12);
    EXPECT_EQ(to_hex(out.data(), 13), std::string("010400026869") + "00020000" + "ffff" + "ee");
}

TEST(FiSave, BuildGivesBackWhatSaveWrote) {
    auto list = empty_list();
    const Bytes values = random_bytes(16 * 511, 5);
    std::vector<Opt> expected;
    for (int i = 0; i < 16; ++i) {
        // Lengths 0 to 511, values with zero bytes inside, types on both sides of 256.
        const uint32_t length = i == 15 ? 511 : uint32_t(i * 37 % 300);
        // Odd i gives 2 to 16 and even i gives 0x1000 to 0x100e, so no type is 0, which fi_build
        // would skip as fill, or 0xFFFF, which would end the list.
        const uint16_t type = uint16_t(i % 2 ? 1 + i : 0x1000 + i);
        const uint8_t *value = values.data() + i * 511;
        ASSERT_EQ(fi_option_add_string(list.get(), type, length, value), 0);
        expected.push_back({type, std::string(reinterpret_cast<const char *>(value), length)});
    }
    Bytes saved(8242);
    int32_t n = 0;
    capture_stdout([&] { n = fi_save(list.get(), saved.data()); });
    // Starts at 2 for the end marker; each option then adds its 4 header bytes and its value.
    size_t want = 2;
    for (const Opt &o : expected) want += 4 + o.value.size();
    ASSERT_EQ(n, int32_t(want));
    saved.resize(size_t(n));

    auto parsed = empty_list();
    capture_stdout([&] { EXPECT_EQ(fi_build(parsed.get(), saved.data(), n), 0); });
    expect_options(*parsed, expected);
}
