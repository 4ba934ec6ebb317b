// Table readers on small images built here from the head layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "dkmgt_test_support.h"
#include "image/tables_internal.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;
using dkmgt::store_be16;
using dkmgt::store_be32;

namespace {

// The library hands its records out as raw pointers, so each goes back through the destroy call of
// its own kind. TablePtr and IndexPtr do this also when a failed ASSERT leaves a test early.
struct TableDeleter {
    void operator()(ptn_table *t) const { dkmgt_ptn_destroy(t); }
};
struct IndexDeleter {
    void operator()(ptn_index *i) const { dkmgt_ptn_index_destroy(i); }
};
using TablePtr = std::unique_ptr<ptn_table, TableDeleter>;
using IndexPtr = std::unique_ptr<ptn_index, IndexDeleter>;

// One partition as a test states it. md5_fill is a single byte repeated over the whole digest, so
// expect_table can rebuild all 16 bytes from it.
struct Ptn {
    std::string name;
    uint32_t base, size, attr;
    uint8_t md5_fill;
};

struct IndexEntry {
    std::string name;
    uint32_t base, size;
};

// Copies at most kNameSize bytes and writes no terminator, so the field must hold zeros beforehand
// or an old name of no greater length. A shorter name put over a longer one would keep the old
// tail.
void put_name(uint8_t *field, const std::string &name) {
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), L::kNameSize));
}

// A custom qv head at `at`; ptn_num may claim more entries than are written.
void put_custom_qv_head(Bytes &img, size_t at, const std::vector<Ptn> &ptns, int ptn_num = -1) {
    uint8_t *cq = img.data() + at;
    // Clearing the whole head first matters in a flash image, whose fill is 0xFF: without it,
    // unwritten entries and the rest of each name field would hold that fill.
    std::memset(cq, 0, L::cq::kSize);
    store_be32(cq + L::cq::kHeadVersion, L::kHeadVersion);
    std::memcpy(cq + L::cq::kMagic, customHeaderMagicNumber, L::kMagicSize);
    // A negative ptn_num stands for the true count. Any other value is stored as it is, so {kPtns,
    // 17} gives a head that claims 17 entries and has five written.
    store_be32(cq + L::cq::kPtnNum, ptn_num < 0 ? uint32_t(ptns.size()) : uint32_t(ptn_num));
    for (size_t i = 0; i < ptns.size(); ++i) {
        uint8_t *e = cq + L::cq::entry(uint32_t(i));
        store_be32(e + L::cq::kEntryAttr, ptns[i].attr);
        put_name(e + L::cq::kEntryName, ptns[i].name);
        store_be32(e + L::cq::kEntryBase, ptns[i].base);
        store_be32(e + L::cq::kEntrySize, ptns[i].size);
        std::memset(e + L::cq::kEntryMd5, ptns[i].md5_fill, L::kDigestSize);
    }
}

// A flash image of len bytes (0xFF) whose "qvHead" partition is at offset.
// The qv head's marker is damaged: the readers never look at it.
Bytes flash_image(uint32_t offset, size_t len, const std::vector<Ptn> &ptns, int ptn_num = -1) {
    // Nothing below checks bounds: offset plus both heads must fit in len.
    Bytes img(len, 0xFF);
    std::memset(img.data() + offset, 0, L::qv::kSize);
    std::memcpy(img.data() + offset + L::qv::kMagic, qvHeaderMagicNumber, L::kMagicSize);
    // One flipped bit is enough to make the marker wrong. Every flash image built here has it, so
    // a reader that began to check this marker would fail all the flash tests that expect a
    // record.
    img[offset + L::qv::kMagic] ^= 0x01;
    put_custom_qv_head(img, offset + L::cq::kOffset, ptns, ptn_num);
    return img;
}

// An upgrade image of len bytes with both heads; index_num may claim more
// entries than are written.
Bytes upgrade_image(size_t len, const std::vector<IndexEntry> &index, int index_num = -1) {
    Bytes img(len, 0);
    // Only the first head depends on this length test. The custom head and its index are written
    // in any case, so len must hold them even when it is short.
    if (len >= L::kUpgradeDataOffset) {
        store_be32(img.data() + L::up::kHeadVersion, L::kHeadVersion);
        std::memcpy(img.data() + L::up::kMagic, upgradeHeaderMagicNumber, L::kMagicSize);
    }
    store_be32(img.data() + L::cu::kHeadVersion, L::kHeadVersion);
    std::memcpy(img.data() + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize);
    // The count field has 16 bits, so 65535 is the largest count a test can claim here.
    store_be16(img.data() + L::cu::kIndexNum,
               uint16_t(index_num < 0 ? int(index.size()) : index_num));
    for (size_t i = 0; i < index.size(); ++i) {
        uint8_t *e = img.data() + L::cu::entry(uint32_t(i));
        put_name(e + L::cu::kEntryName, index[i].name);
        store_be32(e + L::cu::kEntryBase, index[i].base);
        store_be32(e + L::cu::kEntrySize, index[i].size);
    }
    return img;
}

// The first n bytes in a block of exactly that size, so the address
// sanitizer sees any read past them.
Bytes cut(const Bytes &img, size_t n) {
    // n must not exceed img.size(), since the end iterator is formed without a check.
    return Bytes(img.begin(), img.begin() + n);
}

// Selects both the library call made by run() and the function name that expect_refusal looks for
// in the trace.
enum class Reader { kUpgradeTable, kUpgradeIndex, kFlashTable };

const char *reader_name(Reader r) {
    switch (r) {
        case Reader::kUpgradeTable:
            return "dkmgt_firmware_get_ptn_table";
        case Reader::kUpgradeIndex:
            return "dkmgt_firmware_get_ptn_index_table";
        case Reader::kFlashTable:
            return "dkmgt_flash_get_ptn_table";
    }
    return "";
}

// ptn_num stays 0 when no record came back, but an empty index gives 0 as well; only record tells
// the two apart.
struct Outcome {
    bool record;         // a record came back
    uint32_t ptn_num;    // of that record
    std::string output;  // what was printed, raw
};

// The checked form with len, or the exported form when len is 0.
Outcome run(Reader r, const Bytes &img, uint64_t len, uint32_t offset = 0) {
    Outcome o{false, 0, {}};
    // The whole call runs inside the capture, and the smart pointers destroy the record before the
    // lambda returns. Only the plain values copied into the outcome outlive it.
    o.output = capture_stdout([&] {
        const uint8_t *p = img.data();
        if (r == Reader::kUpgradeIndex) {
            // A len of 0 selects the exported form, which takes no length, so the checked form
            // cannot be tried with a length of 0 through this helper.
            IndexPtr idx(len ? dkmgt::read_upgrade_ptn_index(p, len)
                             : dkmgt_firmware_get_ptn_index_table(p));
            o.record = idx != nullptr;
            if (idx) o.ptn_num = idx->ptn_num;
            return;
        }
        TablePtr t;
        if (r == Reader::kUpgradeTable) {
            t.reset(len ? dkmgt::read_upgrade_ptn_table(p, len) : dkmgt_firmware_get_ptn_table(p));
        } else {
            // Only the flash reader uses offset. The upgrade readers find the qv head through the
            // index, so callers may pass an offset for them without effect.
            t.reset(len ? dkmgt::read_flash_ptn_table(p, len, offset)
                        : dkmgt_flash_get_ptn_table(p, offset));
        }
        o.record = t != nullptr;
        if (t) o.ptn_num = t->ptn_num;
    });
    return o;
}

// A refusal: no record, one line under the reader's name with this tail.
void expect_refusal(const Outcome &o, Reader r, const std::string &tail, const std::string &what) {
    EXPECT_FALSE(o.record) << what;
    // Equality, not a search: a second message after the expected one would fail here, and the
    // one-element list below likewise demands exactly one trace line.
    EXPECT_EQ(strip_trace(o.output), tail) << what;
    EXPECT_EQ(trace_functions(o.output), std::vector<std::string>{reader_name(r)}) << what;
}

// The partitions lie end to end: the first kernel starts at 0x30000 with size 0x180000, so the
// second starts at 0x1B0000, and 0x10 further on the last one starts at 0x1B0010. The differing
// attributes and digest bytes show up a field read from the wrong entry.
const std::vector<Ptn> kPtns = {
    {"bootloader", 0x0, 0x20000, 0x1, 0x11},
    {"qvHead", 0x20000, 0x10000, 0x0, 0x22},
    {"kernel", 0x30000, 0x180000, 0xA5A5A5A5, 0x33},
    {"kernel", 0x1B0000, 0x10, 0x2, 0x44},  // duplicates come out as they stand
    {"ABCDEFGHIJK", 0x1B0010, 0x1, 0xFFFFFFFF, 0xFF},
};

void expect_table(const ptn_table &t, const std::vector<Ptn> &want) {
    // The count must match before the loop indexes by it. A failed ASSERT leaves only this helper;
    // the calling test goes on.
    ASSERT_EQ(t.ptn_num, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const ptn_entry &e = t.ptns[i];
        // One byte more than is copied, so the name ends in a zero even when all 12 bytes of the
        // field are used.
        char name[13] = {};
        std::memcpy(name, e.name, 12);
        EXPECT_EQ(name, want[i].name) << i;
        EXPECT_EQ(e.base, want[i].base) << i;
        EXPECT_EQ(e.size, want[i].size) << i;
        EXPECT_EQ(e.attr, want[i].attr) << i;
        EXPECT_EQ(to_hex(e.md5, 16), to_hex(Bytes(16, want[i].md5_fill))) << i;
    }
    // A record has room for 16 entries, and those past the count must be zero rather than left
    // over. With the five of kPtns, entries 5 to 15 are compared.
    const ptn_entry zero = {};
    for (size_t i = want.size(); i < 16; ++i) {
        EXPECT_EQ(std::memcmp(&t.ptns[i], &zero, sizeof zero), 0) << "entry " << i << " not zero";
    }
}

}  // namespace

TEST(FlashTable, CopiesEveryEntryInHeadOrderDespiteDamagedQvMarker) {
    // The head is placed at 4096 and not at 0, so a reader that ignored its offset argument would
    // land in the 0xFF fill.
    const Bytes img = flash_image(4096, 4096 + 2048, kPtns);
    TablePtr t(dkmgt_flash_get_ptn_table(img.data(), 4096));
    ASSERT_TRUE(t);
    expect_table(*t, kPtns);

    TablePtr checked(dkmgt::read_flash_ptn_table(img.data(), img.size(), 4096));
    ASSERT_TRUE(checked);
    // The exported and the checked form must agree on the whole record byte for byte, unused
    // entries included.
    EXPECT_EQ(std::memcmp(t.get(), checked.get(), sizeof(ptn_table)), 0);
}

TEST(FlashTable, EmptyListAndDamagedCustomMarker) {
    const Bytes empty = flash_image(0, L::kQvHeadBytes, {});
    TablePtr t(dkmgt_flash_get_ptn_table(empty.data(), 0));
    ASSERT_TRUE(t);
    expect_table(*t, {});

    Bytes damaged = flash_image(0, L::kQvHeadBytes, kPtns);
    // Damages the twentieth byte of the marker, which a comparison of only its first bytes would
    // miss.
    damaged[L::cq::kOffset + L::cq::kMagic + 19] ^= 0x80;
    expect_refusal(run(Reader::kFlashTable, damaged, 0), Reader::kFlashTable,
                   "can't find CUSTOM QV HEAD\n", "damaged marker");
}

TEST(UpgradeTable, LaterQvHeadEntryWins) {
    Bytes img = upgrade_image(
        6536, {{"qvHead", 2000, 1536}, {"kernel", 3536, 100}, {"qvHead", 5000, 1536}});
    // Both qvHead entries lead to a complete custom qv head, so taking the first would also
    // succeed, but with one partition instead of five. The image ends where the later one does:
    // 5000 + 1536 = 6536.
    put_custom_qv_head(img, 2000 + L::cq::kOffset, {kPtns[0]});
    put_custom_qv_head(img, 5000 + L::cq::kOffset, kPtns);
    TablePtr t(dkmgt_firmware_get_ptn_table(img.data()));
    ASSERT_TRUE(t);
    expect_table(*t, kPtns);

    uint32_t qv_offset = 0;
    ASSERT_TRUE(dkmgt::find_upgrade_qv_head(img.data(), img.size(), &qv_offset));
    // The search gives the base stored in the index entry; the distance from there to the custom
    // qv head is not yet added.
    EXPECT_EQ(qv_offset, 5000u);
}

TEST(UpgradeTable, RefusalsWithoutATableToRead) {
    Bytes damaged = upgrade_image(4096, {{"qvHead", 1024, 1536}});
    put_custom_qv_head(damaged, 1024 + L::cq::kOffset, kPtns);
    // The rest of this image is complete, so the refusal can only come from the marker. The next
    // image tests the name match: "qvhead" differs from "qvHead" in case alone and must not count.
    damaged[L::cu::kMagic] = 0;
    // The custom upgrade head carries the custom qv head's marker, yet is
    // never taken for one.
    const Bytes no_entry = upgrade_image(4096, {{"kernel", 1024, 100}, {"qvhead", 1124, 1536}});
    const Bytes empty = upgrade_image(4096, {});
    const Bytes unmarked = upgrade_image(4096, {{"qvHead", 1024, 1536}});
    struct Case {
        const char *what;
        // The cases hold references, so the images must be named objects that outlive the table.
        const Bytes &img;
        const char *tail;
    };
    const Case cases[] = {
        {"damaged custom upgrade marker", damaged, "can't find CUSTOM UPGRADE HEAD\n"},
        {"no qvHead entry", no_entry, "can't find CUSTOM QV HEAD\n"},
        {"empty index", empty, "can't find CUSTOM QV HEAD\n"},
        {"qvHead data without a custom qv head", unmarked, "can't find CUSTOM QV HEAD\n"},
    };
    for (const Case &c : cases) {
        expect_refusal(run(Reader::kUpgradeTable, c.img, 0), Reader::kUpgradeTable, c.tail, c.what);
        expect_refusal(run(Reader::kUpgradeTable, c.img, c.img.size()), Reader::kUpgradeTable,
                       c.tail, c.what);
    }
    // The 7 shows whether a failed search writes to its output: it must still be there after both
    // calls.
    uint32_t qv_offset = 7;
    EXPECT_FALSE(dkmgt::find_upgrade_qv_head(no_entry.data(), no_entry.size(), &qv_offset));
    EXPECT_FALSE(dkmgt::find_upgrade_qv_head(empty.data(), empty.size(), &qv_offset));
    EXPECT_EQ(qv_offset, 7u);
}

TEST(UpgradeIndex, CopiesEntriesAndRefusesDamagedMarker) {
    const std::vector<IndexEntry> entries = {{"qvHead", 1024, 1536},
                                             {"kernel", 2560, 100},
                                             {"ABCDEFGHIJK", 2660, 7},
                                             {"qvHead", 2667, 0}};
    // The last entry starts at 2667, exactly the image's end, with size 0. The partitions' data
    // are left as zeros, because the index reader copies the entries without needing what they
    // point to.
    Bytes img = upgrade_image(2667, entries);
    IndexPtr idx(dkmgt_firmware_get_ptn_index_table(img.data()));
    ASSERT_TRUE(idx);
    ASSERT_EQ(idx->ptn_num, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(std::string(idx->ptns[i].name), entries[i].name) << i;
        EXPECT_EQ(idx->ptns[i].base, entries[i].base) << i;
        EXPECT_EQ(idx->ptns[i].size, entries[i].size) << i;
    }
    const ptn_index_entry zero = {};
    EXPECT_EQ(std::memcmp(&idx->ptns[entries.size()], &zero, sizeof zero), 0);

    // An empty index is a valid answer here, with a record and no output, whereas the table reader
    // refuses the same index because it finds no qvHead entry.
    const Outcome empty = run(Reader::kUpgradeIndex, upgrade_image(1024, {}), 0);
    EXPECT_TRUE(empty.record);
    EXPECT_EQ(empty.ptn_num, 0u);
    EXPECT_EQ(empty.output, "");

    img[L::cu::kMagic + 10] ^= 0xFF;
    expect_refusal(run(Reader::kUpgradeIndex, img, 0), Reader::kUpgradeIndex,
                   "can't find CUSTOM UPGRADE HEAD\n", "damaged marker");
}

TEST(Counts, SixteenIsTheMostARecordHolds) {
    std::vector<IndexEntry> index(17, {"kernel", 1024, 0});
    std::vector<Ptn> ptns(17, {"kernel", 0, 0, 0, 0});
    // 16 is the last count that fits and 17 the first that does not; 65535 fills the index's
    // 16-bit field.
    for (int count : {16, 17, 24, 65535}) {
        SCOPED_TRACE(count);
        const bool fits = count <= 16;
        Bytes up = upgrade_image(4096, index, count);
        // 16-entry case: the last entry names the qv head at 2048.
        put_name(up.data() + L::cu::entry(15) + L::cu::kEntryName, "qvHead");
        store_be32(up.data() + L::cu::entry(15) + L::cu::kEntryBase, 2048);
        put_custom_qv_head(up, 2048 + L::cq::kOffset, {kPtns[0]});
        const std::string index_tail =
            "index_num " + std::to_string(count) + " of CUSTOM UPGRADE HEAD exceeds 16\n";
        for (uint64_t len : {uint64_t{0}, uint64_t{up.size()}}) {
            const Outcome idx = run(Reader::kUpgradeIndex, up, len);
            const Outcome table = run(Reader::kUpgradeTable, up, len);
            if (fits) {
                // The two counts differ because they come from different heads: the index lists 16
                // partitions, while the custom qv head at 2048, reached through the sixteenth
                // entry, holds one.
                EXPECT_EQ(idx.ptn_num, 16u);
                EXPECT_EQ(table.ptn_num, 1u);
            } else {
                expect_refusal(idx, Reader::kUpgradeIndex, index_tail, "index");
                expect_refusal(table, Reader::kUpgradeTable, index_tail, "table");
            }
        }
        uint32_t qv_offset = 0;
        // The search has to refuse an overlong index too, even though a qvHead entry stands among
        // the first 16.
        EXPECT_EQ(dkmgt::find_upgrade_qv_head(up.data(), up.size(), &qv_offset), fits);

        // The same count in a custom qv head, of a flash image and of an upgrade image.
        const std::string ptn_tail =
            "ptn_num " + std::to_string(count) + " of CUSTOM QV HEAD exceeds 16\n";
        const Bytes flash = flash_image(0, L::kQvHeadBytes, ptns, count);
        Bytes up2 = upgrade_image(4096, {{"qvHead", 1024, 1536}});
        put_custom_qv_head(up2, 1024 + L::cq::kOffset, ptns, count);
        for (uint64_t len : {uint64_t{0}, uint64_t{flash.size()}}) {
            const Outcome f = run(Reader::kFlashTable, flash, len);
            // Here len only chooses between the two forms. Its value is the flash image's size, so
            // the upgrade image must be given its own.
            const Outcome u = run(Reader::kUpgradeTable, up2, len ? up2.size() : 0);
            if (fits) {
                EXPECT_EQ(f.ptn_num, 16u);
                EXPECT_EQ(u.ptn_num, 16u);
            } else {
                expect_refusal(f, Reader::kFlashTable, ptn_tail, "flash");
                expect_refusal(u, Reader::kUpgradeTable, ptn_tail, "upgrade");
            }
        }
    }
}

TEST(Lengths, EveryHeadMustLieInsideTheBytesGiven) {
    // Three index entries end at 604; the qv head's data at 1024 end at 2560.
    Bytes up =
        upgrade_image(2560, {{"kernel", 2560, 0}, {"qvHead", 1024, 1536}, {"rootfs", 2560, 0}});
    put_custom_qv_head(up, 1024 + L::cq::kOffset, kPtns);
    const Bytes flash = flash_image(4096, 4096 + L::kQvHeadBytes, kPtns);
    // The first length that holds all three entries. One byte less must be refused, although the
    // qvHead entry is the second and lies wholly inside.
    const uint64_t index_end = L::cu::kIndex + 3 * L::cu::kIndexStride;
    struct Case {
        Reader reader;
        const Bytes &img;
        uint64_t len;
        const char *tail;  // null: the record comes back
    };
    // The cases stand in pairs around each limit. The index reader succeeds at 604 bytes though
    // the partitions lie beyond; the table reader also needs the custom qv head, so it fails at
    // 2559 and succeeds at 2560.
    const Case cases[] = {
        {Reader::kUpgradeIndex, up, L::cu::kIndex - 1, "CUSTOM UPGRADE HEAD outside the image\n"},
        {Reader::kUpgradeTable, up, L::cu::kIndex - 1, "CUSTOM UPGRADE HEAD outside the image\n"},
        {Reader::kUpgradeIndex, up, index_end - 1, "partition index outside the image\n"},
        {Reader::kUpgradeTable, up, index_end - 1, "partition index outside the image\n"},
        {Reader::kUpgradeIndex, up, index_end, nullptr},
        {Reader::kUpgradeTable, up, up.size() - 1, "CUSTOM QV HEAD outside the image\n"},
        {Reader::kUpgradeTable, up, up.size(), nullptr},
        {Reader::kFlashTable, flash, flash.size() - 1, "CUSTOM QV HEAD outside the image\n"},
        {Reader::kFlashTable, flash, flash.size(), nullptr},
    };
    for (const Case &c : cases) {
        const std::string what =
            std::string(reader_name(c.reader)) + " on " + std::to_string(c.len);
        // The block is cut to the very length passed on, so a reader that trusts the length too
        // far reads past the allocation. The 4096 matters only to the flash cases.
        const Outcome o = run(c.reader, cut(c.img, c.len), c.len, 4096);
        if (c.tail) {
            expect_refusal(o, c.reader, c.tail, what);
        } else {
            EXPECT_TRUE(o.record) << what;
            EXPECT_EQ(o.output, "") << what;
        }
    }
    uint32_t qv_offset = 0;
    EXPECT_FALSE(
        dkmgt::find_upgrade_qv_head(cut(up, index_end - 1).data(), index_end - 1, &qv_offset));
    // This succeeds with 604 bytes although the offset found is 1024: the search vouches for the
    // index only, and a caller must still check that the qv head lies inside the image.
    EXPECT_TRUE(dkmgt::find_upgrade_qv_head(cut(up, index_end).data(), index_end, &qv_offset));
    EXPECT_EQ(qv_offset, 1024u);
}

TEST(Lengths, WrappingHeadPositionIsRefusedNotReadAtTheWrappedPlace) {
    // A complete custom qv head at offset 0: a position whose base + 512
    // wraps 32 bits would land on it.
    const uint32_t near_top = 0xFFFFFE00;
    // Worked through: 0xFFFFFE00 + 512 is 0x100000000, which is 0 in 32 bits. A reader adding in
    // 32 bits would find a good head there and return one partition instead of refusing.
    Bytes up(L::kQvHeadBytes, 0);
    put_custom_qv_head(up, 0, {kPtns[0]});  // its entries end before offset 512
    const Bytes heads = upgrade_image(L::kQvHeadBytes, {{"qvHead", near_top, 1536}});
    // Only the custom upgrade head and its index are copied. Copying from the start would
    // overwrite the custom qv head just placed at offset 0, and the wrapped read would have
    // nothing to find.
    std::copy(heads.begin() + L::cu::kOffset, heads.begin() + L::kUpgradeDataOffset,
              up.begin() + L::cu::kOffset);
    Bytes flash_at_zero(L::kQvHeadBytes, 0xFF);
    put_custom_qv_head(flash_at_zero, 0, {kPtns[0]});
    // The exported form, which knows no image length, must refuse this position as well.
    for (uint64_t len : {uint64_t{0}, uint64_t{L::kQvHeadBytes}}) {
        SCOPED_TRACE(len);
        expect_refusal(run(Reader::kUpgradeTable, up, len), Reader::kUpgradeTable,
                       "CUSTOM QV HEAD outside the image\n", "upgrade");
        expect_refusal(run(Reader::kFlashTable, flash_at_zero, len, near_top), Reader::kFlashTable,
                       "CUSTOM QV HEAD outside the image\n", "flash");
    }
}

TEST(Lines, EachRefusalAtTheFormatsLineWithTheCoresReason) {
    namespace T = dkmgt::tables;
    // Its qvHead entry is good but the data at 1024 are zeros, so this image also serves as the
    // case with no custom qv marker. The others are variations that each fail at one step.
    const Bytes up = upgrade_image(4096, {{"qvHead", 1024, 1536}});
    Bytes no_marker = up;
    no_marker[L::cu::kMagic] ^= 1;
    const Bytes long_index = upgrade_image(4096, {{"qvHead", 1024, 1536}}, 17);
    const Bytes no_entry = upgrade_image(4096, {{"kernel", 1024, 1536}});
    Bytes long_table = up;
    put_custom_qv_head(long_table, 1024 + L::cq::kOffset, kPtns, 17);
    Bytes good = up;
    put_custom_qv_head(good, 1024 + L::cq::kOffset, kPtns);
    struct Case {
        const char *what;
        Reader reader;
        const Bytes &img;
        uint64_t len;
        int line;  // the format's
        T::Fault fault;
        int32_t reason;
    };
    // The line numbers are compared with the printed trace, so they are part of the expected
    // output. They also separate cases that share a reason: a missing qvHead entry gives 165 and a
    // missing marker 101, both with the same firmware reason.
    const Case cases[] = {
        {"head outside", Reader::kUpgradeIndex, up, L::cu::kIndex - 1, 61,
         T::Fault::upgrade_head_outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE},
        {"no custom upgrade marker", Reader::kUpgradeTable, no_marker, 4096, 64,
         T::Fault::no_upgrade_marker, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD},
        {"index of 17", Reader::kUpgradeIndex, long_index, 4096, 68, T::Fault::index_too_long,
         DKMGT_REASON_TOO_MANY_ENTRIES},
        {"index outside", Reader::kUpgradeTable, up, L::cu::kIndex + 1, 72, T::Fault::index_outside,
         DKMGT_REASON_HEAD_OUTSIDE_IMAGE},
        {"no qvHead entry", Reader::kUpgradeTable, no_entry, 4096, 165, T::Fault::no_qv_entry,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE},
        {"custom qv head outside", Reader::kUpgradeTable, good, 2559, 97, T::Fault::table_outside,
         DKMGT_REASON_HEAD_OUTSIDE_IMAGE},
        {"no custom qv marker", Reader::kUpgradeTable, up, 4096, 101, T::Fault::no_table_marker,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE},
        {"table of 17", Reader::kUpgradeTable, long_table, 4096, 106, T::Fault::table_too_long,
         DKMGT_REASON_TOO_MANY_ENTRIES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes img = cut(c.img, c.len);
        Outcome o;
        {
            // The reason as a call of the library leaves it.
            const dkmgt::ApiCall call;
            o = run(c.reader, img, c.len);
        }
        EXPECT_FALSE(o.record);
        // rfind with position 0 can match only at the start, so this checks that the output begins
        // with the given line.
        EXPECT_EQ(o.output.rfind("dkmgt_firmware.cpp:" + std::to_string(c.line) + ": [TRACE]", 0),
                  0u)
            << o.output;
        EXPECT_EQ(dkmgt_last_reason(), c.reason);

        // The core gives the same fault and reason, and prints nothing.
        T::Result got;
        // The core functions fill records supplied by the caller, so these are plain locals with
        // nothing to destroy.
        ptn_table table;
        ptn_index index;
        const std::string out = capture_stdout([&] {
            // The exported and checked readers print, but the core only returns the fault and
            // reason. Comparing both against the same case keeps the two layers in step.
            got = c.reader == Reader::kUpgradeIndex
                      ? T::read_index(img.data(), c.len, &index)
                      : T::read_upgrade_table(img.data(), c.len, &table);
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(got.fault, c.fault);
        EXPECT_EQ(got.reason, c.reason);
    }
    // The flash's table: a missing marker is the flash's.
    Bytes flash = flash_image(0, L::kQvHeadBytes, kPtns);
    flash[L::cq::kOffset + L::cq::kMagic] ^= 1;
    Outcome o;
    {
        const dkmgt::ApiCall call;
        o = run(Reader::kFlashTable, flash, flash.size());
    }
    // The same line, 101, as for an upgrade image without this marker; only the reason tells which
    // kind of image lacked it.
    EXPECT_EQ(o.output.rfind("dkmgt_firmware.cpp:101: [TRACE]", 0), 0u) << o.output;
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH);
}
