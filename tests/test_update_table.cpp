// The table step: partitions whose base changed and that the upgrade image
// does not carry are copied from one snapshot of the file to their new places;
// a plan that would fail or corrupt is refused before anything is written.
#include <gtest/gtest.h>

#include <cstring>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "update_test_records.h"

using namespace dkmgt_test;
using namespace update_test;

namespace {

// Checks a partition-moving step on a 64 KiB file by comparing its return value, its printed text
// and the bytes it leaves behind. SetUp writes the same random content before a test body starts,
// run() calls the step and hands back its output without trace lines, and after_moves() works out
// the expected file from that untouched content. The tests go from plans that copy nothing,
// through real moves, to refusals and a write that fails halfway. Expected texts hold literal
// offsets and sizes, so a change to a table in a test must be carried into its messages as well.
constexpr uint32_t kFlashSize = 0x10000;

class TableStepTest : public testing::Test {
protected:
    // Must stay declared ahead of flash: members are initialised in declaration order, and the
    // initialiser of flash calls dir.file().
    TempDir dir;
    std::string flash = dir.file("flash.bin");
    // Random rather than uniform bytes, so a copy taken from a wrong offset shows up in the
    // comparison. Tests never change this member; it is both the start state and the source for
    // after_moves().
    Bytes original = random_bytes(kFlashSize, 7);

    void SetUp() override { write_file(flash, original); }

    // An empty path selects the fixture's own file; the tests pass another path to point the step
    // at a file that does not exist. The result travels out of the capturing lambda by reference,
    // while the text goes to out, replacing what an earlier call left there.
    int32_t run(const ptn_table &old_table, const ptn_table &new_table, const ptn_index &index,
                std::string *out, const std::string &path = "") {
        int32_t result = 0;
        const std::string &p = path.empty() ? flash : path;
        *out = strip_trace(capture_stdout([&] {
            result = dkmgt_firmware_update_ptn_table(p.c_str(), &old_table, &new_table, &index);
        }));
        return result;
    }

    // The file as it must be after the given moves: each destination holds
    // the bytes that stood at its source before the step began.
    Bytes after_moves(const std::vector<std::pair<Ptn, uint32_t>> &moves) const {
        Bytes expected = original;
        // Reads from original, never from expected, so the order of the pairs does not matter as
        // long as destinations are disjoint. The length is the old size: a partition that grows
        // from 0x2000 to 0x3000 has its last 0x1000 bytes expected unchanged.
        for (const auto &[from, to] : moves)
            std::memcpy(expected.data() + to, original.data() + from.base, from.size);
        return expected;
    }
};

// The kernel grows from 0x4000 to 0x6000 and is also listed in the index, yet its line reports
// only the unchanged base. So an equal base settles the case before size or index matter, and a
// name absent from the old table has no source to copy.
TEST_F(TableStepTest, SameBasesTouchNothing) {
    const ptn_table old_table = make_table({{"boot", 0, 0x1000}, {"kernel", 0x2000, 0x4000}});
    const ptn_table new_table =
        make_table({{"boot", 0, 0x1000}, {"kernel", 0x2000, 0x6000}, {"extra", 0x9000, 0x1000}});
    const ptn_index index = make_index({{"kernel", 1024, 0x100}});
    const std::string expected =
        "ptn[boot] base do not change.\n"
        "ptn[kernel] base do not change.\n"
        "ptn[extra] is new ptn.\n";
    std::string out;
    EXPECT_EQ(run(old_table, new_table, index, &out), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read_file(flash), original);
    // Without a move the file is neither read nor written: it need not exist.
    EXPECT_EQ(run(old_table, new_table, index, &out, dir.file("missing")), 0);
    EXPECT_EQ(out, expected);
}

// The base changes from 0x2000 to 0x8000, which would be a move if the index did not name the
// kernel. The file must stay as it was, since this step leaves such a partition alone even at its
// new place.
TEST_F(TableStepTest, CarriedPartitionIsLeftToTheContentStep) {
    const ptn_table old_table = make_table({{"kernel", 0x2000, 0x4000}});
    const ptn_table new_table = make_table({{"kernel", 0x8000, 0x4000}});
    const ptn_index index = make_index({{"kernel", 1024, 0x100}});
    std::string out;
    EXPECT_EQ(run(old_table, new_table, index, &out), 0);
    EXPECT_EQ(out, "ptn[kernel] is in firmware, do not move\n");
    EXPECT_EQ(read_file(flash), original);
}

// Each destination is the other's source. Copying straight within the file would put a's bytes at
// 0x6000 first and then copy those same bytes back to 0x2000 as b, losing b's content. Only a
// source read before the first write gives the expected result.
TEST_F(TableStepTest, TwoPartitionsTradePlaces) {
    const Ptn a{"a", 0x2000, 0x3000}, b{"b", 0x6000, 0x3000};
    const ptn_table old_table = make_table({a, b});
    const ptn_table new_table = make_table({{"a", 0x6000, 0x3000}, {"b", 0x2000, 0x3000}});
    const ptn_index index = make_index({});
    std::string out;
    EXPECT_EQ(run(old_table, new_table, index, &out), 0);
    // Output is interleaved: a move's line is followed by the lines of its own write before the
    // next move is announced.
    EXPECT_EQ(out, "ptn[a] moved from {0x00002000:0x00003000} to {0x00006000:0x00003000}.\n" +
                       block_write_lines(flash, 0x3000, 0x6000) +
                       "ptn[b] moved from {0x00006000:0x00003000} to {0x00002000:0x00003000}.\n" +
                       block_write_lines(flash, 0x3000, 0x2000));
    EXPECT_EQ(read_file(flash), after_moves({{a, 0x6000}, {b, 0x2000}}));
}

TEST_F(TableStepTest, MovesCopyFromTheSnapshotInTableOrder) {
    // a moves onto b's old place before b moves; c grows and moves to the
    // very end of the file; d keeps its base.
    const Ptn a{"a", 0x1000, 0x2000}, b{"b", 0x4000, 0x2000}, c{"c", 0x7000, 0x1000};
    const ptn_table old_table = make_table({a, b, c, {"d", 0xA000, 0x100}});
    // Here b gets a larger extent, but only its old 0x2000 bytes are copied, so 0xD000 to 0xDFFF
    // keep what was there. The move of c ends at 0xF000 + 0x1000 = 0x10000, exactly the file size,
    // which the bounds check must still accept.
    const ptn_table new_table = make_table({{"a", 0x4000, 0x2000},
                                            {"b", 0xB000, 0x3000},
                                            {"d", 0xA000, 0x100},
                                            {"c", 0xF000, 0x1000}});
    std::string out;
    // The index is not empty but names none of these partitions, so its entries must be matched by
    // name and not hold back the moves.
    EXPECT_EQ(run(old_table, new_table, make_index({{"other", 1024, 16}}), &out), 0);
    EXPECT_EQ(read_file(flash), after_moves({{a, 0x4000}, {b, 0xB000}, {c, 0xF000}}));
    EXPECT_NE(out.find("ptn[d] base do not change.\n"), std::string::npos);
}

// The changed base still earns the "moved" line, but no write lines follow it, because there are
// zero bytes to copy.
TEST_F(TableStepTest, PartitionOfSizeZeroMovesNothing) {
    const ptn_table old_table = make_table({{"empty", 0x3000, 0}});
    const ptn_table new_table = make_table({{"empty", 0x5000, 0}});
    const std::string expected =
        "ptn[empty] moved from {0x00003000:0x00000000} to {0x00005000:0x00000000}.\n";
    std::string out;
    EXPECT_EQ(run(old_table, new_table, make_index({}), &out), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read_file(flash), original);
    // Nothing to copy, so no snapshot either.
    EXPECT_EQ(run(old_table, new_table, make_index({}), &out, dir.file("missing")), 0);
    EXPECT_EQ(out, expected);
}

// The old table still has an entry, yet nothing is printed: the step reports on the entries of the
// new table, so a partition that disappears goes unmentioned.
TEST_F(TableStepTest, EmptyNewTableIsDoneAtOnce) {
    std::string out;
    EXPECT_EQ(run(make_table({{"a", 0, 16}}), make_table({}), make_index({}), &out), 0);
    EXPECT_EQ(out, "");
}

// One row of the refusal table. The three lists are passed to make_table() and make_index(), and
// message is the complete expected output, not just a part of it.
struct Refused {
    const char *what;
    std::vector<Ptn> old_ptns, new_ptns, index;
    std::string message;
};

TEST_F(TableStepTest, RefusedPlansLeaveTheFileByteIdentical) {
    const std::string r = "Update refused, flash file unchanged: ";
    // The rows break different rules. Bounds: 0xF000 + 0x2000 = 0x11000 and 0xE000 + 0x4000 =
    // 0x12000 both pass 0x10000. Overlap between new places goes by the new sizes: a would copy
    // only 0x1000 bytes, ending at 0x9000 where b starts, but its new extent reaches 0xB000 and so
    // collides. Against partitions that stay, config at 0x2800 cuts into data, which ends at
    // 0x3000.
    const std::vector<Refused> cases = {
        {"old extent passes the end of the file",
         {{"rootfs", 0xF000, 0x2000}},
         {{"rootfs", 0x8000, 0x2000}},
         {},
         r + "ptn[rootfs] old place {0x0000f000:0x00002000} is outside the flash file of "
             "0x00010000 bytes\n"},
        {"old size larger than new size",
         {{"kernel", 0x2000, 0x4000}},
         {{"kernel", 0x8000, 0x2000}},
         {},
         r + "ptn[kernel] of 0x00004000 bytes does not fit its new place "
             "{0x00008000:0x00002000}\n"},
        {"destination passes the end of the file",
         {{"kernel", 0x2000, 0x4000}},
         {{"kernel", 0xE000, 0x4000}},
         {},
         r + "ptn[kernel] write of 0x00004000 bytes at 0x0000e000 passes the end of the flash "
             "file of 0x00010000 bytes\n"},
        {"two moves overlap",
         {{"a", 0x1000, 0x1000}, {"b", 0x2000, 0x1000}},
         {{"a", 0x8000, 0x3000}, {"b", 0x9000, 0x2000}},
         {},
         r + "PTN[a] {0x00008000:0x00003000} overlaps PTN[b] {0x00009000:0x00002000} in the new "
             "partition table\n"},
        {"a move lands inside a carried partition",
         {{"kernel", 0x1000, 0x1000}, {"rootfs", 0x2000, 0x1000}},
         {{"kernel", 0x8000, 0x4000}, {"rootfs", 0x9000, 0x1000}},
         {{"kernel", 1024, 0x100}},
         r + "PTN[rootfs] {0x00009000:0x00001000} overlaps PTN[kernel] {0x00008000:0x00004000} "
             "in the new partition table\n"},
        {"a move onto the device's factory data that stays",
         {{"factoryInfo", 0x1000, 0x1000}, {"config", 0x6000, 0x1000}},
         {{"factoryInfo", 0x1000, 0x1000}, {"config", 0x1800, 0x1000}},
         {},
         r + "PTN[config] {0x00001800:0x00001000} would overwrite PTN[factoryInfo] "
             "{0x00001000:0x00001000}, which stays in place\n"},
        {"a move nested in factory data is refused too",
         {{"art", 0x1000, 0x4000}, {"config", 0x6000, 0x1000}},
         {{"art", 0x1000, 0x4000}, {"config", 0x2000, 0x1000}},
         {},
         r + "PTN[config] {0x00002000:0x00001000} would overwrite PTN[art] "
             "{0x00001000:0x00004000}, which stays in place\n"},
        {"a move covering a partition that stays",
         {{"cfg", 0xA000, 0x1000}, {"all", 0x9000, 0x3000}},
         {{"cfg", 0xA000, 0x1000}, {"all", 0x8000, 0x4000}},
         {},
         r + "PTN[all] {0x00008000:0x00004000} would overwrite PTN[cfg] "
             "{0x0000a000:0x00001000}, which stays in place\n"},
        {"a move cutting into part of a partition that stays",
         {{"data", 0x1000, 0x2000}, {"config", 0x6000, 0x1000}},
         {{"data", 0x1000, 0x2000}, {"config", 0x2800, 0x1000}},
         {},
         r + "PTN[config] {0x00002800:0x00001000} would overwrite PTN[data] "
             "{0x00001000:0x00002000}, which stays in place\n"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(run(make_table(c.old_ptns), make_table(c.new_ptns), make_index(c.index), &out),
                  -1);
        // Equality with the whole output also proves that no "moved from" line came out first, so
        // the plan is judged before any move is announced.
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(read_file(flash), original);
    }
}

// A container partition that stays may hold partitions the update writes,
// and new content may hold a partition that stays.
TEST_F(TableStepTest, NestedPartitionsStayPossible) {
    // The kernel moves from 0x3000 to 0x4000 inside firmware, which spans 0x2000 to 0x9FFF and
    // keeps its base. The art row above has the same shape and is refused, so nesting is allowed
    // or not depending on the partition that contains the move.
    const std::vector<Ptn> old_ptns = {
        {"firmware", 0x2000, 0x8000}, {"kernel", 0x3000, 0x1000}, {"cfg", 0xA000, 0x1000}};
    const std::vector<Ptn> new_ptns = {
        {"firmware", 0x2000, 0x8000}, {"kernel", 0x4000, 0x1000}, {"cfg", 0xA000, 0x1000}};
    std::string out;
    EXPECT_EQ(run(make_table(old_ptns), make_table(new_ptns), make_index({}), &out), 0) << out;
    // The same tables as the refused row where a move covers cfg. The difference is the index: it
    // now carries "all", so this step makes no move and the plan is accepted.
    const std::vector<Ptn> around = {{"cfg", 0xA000, 0x1000}, {"all", 0x9000, 0x3000}};
    const std::vector<Ptn> around_new = {{"cfg", 0xA000, 0x1000}, {"all", 0x8000, 0x4000}};
    EXPECT_EQ(
        run(make_table(around), make_table(around_new), make_index({{"all", 1024, 0x4000}}), &out),
        0)
        << out;
}

TEST_F(TableStepTest, RecordsThatCannotBeWalkedAreRefused) {
    const ptn_table old_table = make_table({{"a", 0x1000, 0x1000}});
    ptn_table too_long = make_table({{"a", 0x2000, 0x1000}});
    // One more than the 16 entries the message allows. The count has to be judged before the
    // entries are walked, or the walk would run past them.
    too_long.ptn_num = 17;
    ptn_index unterminated = make_index({});
    // Makes entry 0 count, as make_index({}) alone gives no entry to look at. Its name is then
    // filled to the last byte, leaving no terminator for a string comparison to stop at.
    unterminated.ptn_num = 1;
    std::memset(unterminated.ptns[0].name, 'x', sizeof unterminated.ptns[0].name);
    std::string out;
    EXPECT_EQ(run(old_table, too_long, make_index({}), &out), -1);
    EXPECT_EQ(out,
              "Update refused, flash file unchanged: the new partition table has 17 entries, "
              "at most 16\n");
    EXPECT_EQ(run(old_table, make_table({{"a", 0x2000, 0x1000}}), unterminated, &out), -1);
    EXPECT_EQ(out,
              "Update refused, flash file unchanged: entry 0 of the partition index has an "
              "unterminated name\n");
    EXPECT_EQ(read_file(flash), original);
}

TEST_F(TableStepTest, MissingFlashFileIsRefusedAtTheFirstMove) {
    const std::string missing = dir.file("missing");
    std::string out;
    EXPECT_EQ(
        run(make_table({{"b", 0x10, 0x10}, {"a", 0x1000, 0x1000}}),
            make_table({{"b", 0x10, 0x10}, {"a", 0x2000, 0x1000}}), make_index({}), &out, missing),
        -1);
    // Although b keeps its base, its "base do not change" line is absent, so the file size is
    // asked for before any partition is reported. SameBasesTouchNothing shows the counterpart:
    // without a move, a missing file is no error.
    EXPECT_EQ(out, "Failed to get flash size, path='" + missing + "'\n");
    EXPECT_FALSE(file_exists(missing));
}

TEST_F(TableStepTest, WriteErrorMidwayKeepsTheEarlierMoves) {
    const Ptn a{"a", 0x1000, 0x1000}, b{"b", 0x2000, 0x1000};
    const ptn_table old_table = make_table({a, b});
    const ptn_table new_table = make_table({{"a", 0x8000, 0x1000}, {"b", 0xE000, 0x1000}});
    std::string out;
    {
        // The limit lies between the two destinations: a ends at 0x9000 and fits, b starts at
        // 0xE000 and cannot be written. The inner scope keeps the limit to the step itself.
        FileSizeLimit limit(0xA000);
        EXPECT_EQ(run(old_table, new_table, make_index({}), &out), -1);
    }
    EXPECT_EQ(out, "ptn[a] moved from {0x00001000:0x00001000} to {0x00008000:0x00001000}.\n" +
                       block_write_lines(flash, 0x1000, 0x8000) +
                       "ptn[b] moved from {0x00002000:0x00001000} to {0x0000e000:0x00001000}.\n"
                       "open no O_SYNC\n" +
                       flash +
                       " write 0x00001000(4096) bytes at offset 0x0000e000 : start ...\n\n"
                       "ERROR write(4096) return -1."
                       "PTN[b] move to {0x0000e000:0x00001000} failed.\n");
    // Only a is in the list: a failed later write does not roll back an earlier move, and nothing
    // of b arrives.
    EXPECT_EQ(read_file(flash), after_moves({{a, 0x8000}}));
}

}  // namespace
