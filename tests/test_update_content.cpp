// The content step: every index entry is written from the upgrade image in
// memory to its partition's new base; an index that would fail or corrupt is
// refused before anything is written.
#include <gtest/gtest.h>

#include <cstring>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "update_test_records.h"

using namespace dkmgt_test;
using namespace update_test;

namespace {

// 64 KiB, so the last valid offset is 0xFFFF; the cases about the end of the file are built around
// this bound.
constexpr uint32_t kFlashSize = 0x10000;

// Each test gets a new file holding random bytes. The image uses another seed, so a missing or
// misplaced write shows up when the whole file is compared. dir is declared before flash because
// flash's initializer uses it.
class ContentStepTest : public testing::Test {
protected:
    TempDir dir;
    std::string flash = dir.file("flash.bin");
    Bytes original = random_bytes(kFlashSize, 11);
    Bytes up = random_bytes(0x3000, 12);

    void SetUp() override { write_file(flash, original); }

    // Runs the step on the fixture's file unless a path is given, and leaves the step's messages
    // without trace lines in out. The step receives no length for the image, so index entries in
    // these tests must lie inside the 0x3000 bytes of up.
    int32_t run(const ptn_table &new_table, const ptn_index &index, std::string *out,
                const std::string &path = "") {
        const Bytes up_before = up;
        int32_t result = 0;
        const std::string &p = path.empty() ? flash : path;
        *out = strip_trace(capture_stdout([&] {
            result = dkmgt_firmware_update_ptn_content(p.c_str(), &new_table, &index, up.data());
        }));
        EXPECT_EQ(up, up_before) << "the upgrade image is only read";
        return result;
    }

    // table_pos is the position in the new table, not in the index: rootfs can be the first index
    // entry and still print 2.
    static std::string entry_lines(const std::string &name, int table_pos) {
        return "PTN[" + name + "]\nflash_ptn_index:" + std::to_string(table_pos) + "\n";
    }
};

TEST_F(ContentStepTest, WritesEveryEntryAtItsNewBase) {
    const ptn_table new_table = make_table(
        {{"qvHead", 0x1000, 0x800}, {"kernel", 0x2000, 0x1000}, {"rootfs", 0x4000, 0x4000}});
    // rootfs brings 100 bytes for a partition of 4096: the rest stays.
    const ptn_index index = make_index({{"rootfs", 0x400, 100}, {"kernel", 0x464, 0x1000}});
    std::string out;
    EXPECT_EQ(run(new_table, index, &out), 0);
    // The output follows the order of the index, not of the table: rootfs comes first although it
    // is last in the table.
    EXPECT_EQ(out, entry_lines("rootfs", 2) + block_write_lines(flash, 100, 0x4000) +
                       "PTN[rootfs] updated content, flash_base=0x00004000, flash_size=0x00004000, "
                       "content_size=0x00000064(100).\n" +
                       entry_lines("kernel", 1) + block_write_lines(flash, 0x1000, 0x2000) +
                       "PTN[kernel] updated content, flash_base=0x00002000, flash_size=0x00001000, "
                       "content_size=0x00001000(4096).\n");
    Bytes expected = original;
    std::memcpy(expected.data() + 0x4000, up.data() + 0x400, 100);
    std::memcpy(expected.data() + 0x2000, up.data() + 0x464, 0x1000);
    EXPECT_EQ(read_file(flash), expected);
}

TEST_F(ContentStepTest, EntryOfSizeZeroCountsAsWritten) {
    const ptn_table new_table = make_table({{"art", 0x3000, 0x1000}, {"kernel", 0x5000, 0x100}});
    // Both entries start at 0x400, since an entry of size 0 takes up no bytes in the image.
    const ptn_index index = make_index({{"art", 0x400, 0}, {"kernel", 0x400, 0x10}});
    std::string out;
    EXPECT_EQ(run(new_table, index, &out), 0);
    // The text before kernel holds no block write lines: with size 0 the entry is reported as
    // updated without a write to the file.
    EXPECT_EQ(out.substr(0, out.find("PTN[kernel]\n")),
              entry_lines("art", 0) +
                  "PTN[art] updated content, flash_base=0x00003000, flash_size=0x00001000, "
                  "content_size=0x00000000(0).\n");
    Bytes expected = original;
    std::memcpy(expected.data() + 0x5000, up.data() + 0x400, 0x10);
    EXPECT_EQ(read_file(flash), expected);
}

TEST_F(ContentStepTest, EmptyIndexWritesNothing) {
    std::string out;
    EXPECT_EQ(run(make_table({{"kernel", 0, 16}}), make_index({}), &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(flash), original);
}

TEST_F(ContentStepTest, RepeatedEntryWritesItsPartitionAgain) {
    // Two "qvHead" entries: both go to the one partition, the later last.
    const ptn_table new_table = make_table({{"qvHead", 0x1000, 0x800}});
    // The contents lie back to back, 0x400 + 0x600 = 0xA00, and differ, so the file tells which
    // was written last. Naming one partition twice must not count as an overlap.
    const ptn_index index = make_index({{"qvHead", 0x400, 0x600}, {"qvHead", 0xA00, 0x600}});
    std::string out;
    EXPECT_EQ(run(new_table, index, &out), 0);
    Bytes expected = original;
    // Both contents have the same length, so nothing of the first remains. The last 0x200 bytes of
    // the 0x800 partition keep their original content.
    std::memcpy(expected.data() + 0x1000, up.data() + 0xA00, 0x600);
    EXPECT_EQ(read_file(flash), expected);
}

// message is the complete expected output, so a refused index must not print progress lines for
// its good entries either.
struct Refused {
    const char *what;
    std::vector<Ptn> new_ptns, index;
    std::string message;
};

TEST_F(ContentStepTest, RefusedIndexesLeaveTheFileByteIdentical) {
    const std::string r = "Update refused, flash file unchanged: ";
    // The limits are missed by one byte: 0x101 bytes go into a partition of 0x100, and 0xFF80 +
    // 0x81 = 0x10001 in a file of 0x10000. In the overlap case the written bytes, 0x1000 to 0x100F
    // and 0x1800 to 0x180F, do not touch; the whole partitions are compared, and 0x1800 lies
    // inside 0x1000 to 0x1FFF.
    const std::vector<Refused> cases = {
        // Two entries could be written before the third fails: none is.
        {"third entry missing from the new table",
         {{"a", 0x1000, 0x100}, {"b", 0x2000, 0x100}},
         {{"a", 0x400, 0x10}, {"b", 0x410, 0x10}, {"c", 0x420, 0x10}},
         "PTN[c] not found at device's disk.\n"},
        {"content larger than its partition",
         {{"a", 0x1000, 0x100}, {"b", 0x2000, 0x100}},
         {{"a", 0x400, 0x10}, {"b", 0x410, 0x101}},
         r + "PTN[b] content of 0x00000101 bytes is larger than its partition "
             "{0x00002000:0x00000100}\n"},
        {"write passes the end of the file",
         {{"a", 0x1000, 0x100}, {"b", 0xFF80, 0x100}},
         {{"a", 0x400, 0x10}, {"b", 0x410, 0x81}},
         r + "PTN[b] write of 0x00000081 bytes at 0x0000ff80 passes the end of the flash file of "
             "0x00010000 bytes\n"},
        {"written partitions overlap",
         {{"a", 0x1000, 0x1000}, {"b", 0x1800, 0x100}},
         {{"a", 0x400, 0x10}, {"b", 0x410, 0x10}},
         r + "PTN[a] {0x00001000:0x00001000} overlaps PTN[b] {0x00001800:0x00000100} in the new "
             "partition table\n"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(run(make_table(c.new_ptns), make_index(c.index), &out), -1);
        EXPECT_EQ(out, c.message);
        // The file is not rewritten between cases, so each refusal also has to leave it intact for
        // the next one.
        EXPECT_EQ(read_file(flash), original);
    }
}

TEST_F(ContentStepTest, MissingFlashFileIsRefused) {
    const std::string missing = dir.file("missing");
    std::string out;
    EXPECT_EQ(run(make_table({{"a", 0, 16}}), make_index({{"a", 0x400, 16}}), &out, missing), -1);
    EXPECT_EQ(out, "Failed to get flash size, path='" + missing + "'\n");
    // The refused call must not create the file as a side effect of opening it.
    EXPECT_FALSE(file_exists(missing));
}

TEST_F(ContentStepTest, WriteErrorMidwayKeepsTheEarlierEntries) {
    const ptn_table new_table = make_table({{"a", 0x1000, 0x1000}, {"b", 0xC000, 0x1000}});
    const ptn_index index = make_index({{"a", 0x400, 0x1000}, {"b", 0x1400, 0x1000}});
    std::string out;
    {
        // The file is 0x10000 bytes long, so the checks made beforehand pass and the error comes
        // from the write itself. Entry a ends at 0x2000, below the limit; entry b starts at
        // 0xC000, above it.
        FileSizeLimit limit(0x8000);
        EXPECT_EQ(run(new_table, index, &out), -1);
    }
    EXPECT_EQ(out.substr(out.find("PTN[b]\n")),
              entry_lines("b", 1) + "open no O_SYNC\n" + flash +
                  " write 0x00001000(4096) bytes at offset 0x0000c000 : start ...\n\n"
                  "ERROR write(4096) return -1."
                  "PTN[b] update content failed, pos={0x00001400:0x00001000}.\n");
    // Nothing is rolled back: a's new content stays, and b's partition still holds the original
    // bytes.
    Bytes expected = original;
    std::memcpy(expected.data() + 0x1000, up.data() + 0x400, 0x1000);
    EXPECT_EQ(read_file(flash), expected);
}

}  // namespace
