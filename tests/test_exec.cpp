// The executor of a write schedule: steps in the order given, each in pieces
// of the I/O's size, the caller's lines at the right points, and a stop that
// says which step, how far and why, with nothing done after it. Then the
// format's I/O against a real file: moves copy from one snapshot taken before
// the first write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "update/exec.h"

using namespace dkmgt_test;
namespace E = dkmgt::exec;

namespace {

// An I/O over two buffers (the old flash and the image) into a third, that
// logs every call and fails where it is told to.
class MemoryIo final : public E::Io {
public:
    Bytes old_flash, image, flash;
    size_t piece_size = 4;
    std::string log;
    // Fail at the given call ("prepare 1", "fetch 0@4", "put 2@0", "finish").
    std::string fail_at;

    bool prepare(const E::Step &s, E::Result *res) override {
        return call(format("prepare %u", s.pos), res);
    }
    size_t piece(const E::Step &) const override { return piece_size; }
    const uint8_t *fetch(const E::Step &s, uint64_t k, size_t n, E::Result *res) override {
        if (!call(format("fetch %u@%llu+%zu", s.pos, (unsigned long long)k, n), res))
            return nullptr;
        const Bytes &from = s.kind == E::Step::move ? old_flash : image;
        std::memcpy(buf_, from.data() + s.from + k, n);
        return buf_;
    }
    bool put(const E::Step &s, uint64_t k, const uint8_t *p, size_t n, E::Result *res) override {
        if (!call(format("put %u@%llu+%zu", s.pos, (unsigned long long)k, n), res)) return false;
        std::memcpy(flash.data() + s.to + k, p, n);
        return true;
    }
    bool finish(E::Result *res) override { return call("finish", res); }

private:
    uint8_t buf_[64] = {};
    bool call(const std::string &what, E::Result *res) {
        log += what + "\n";
        if (fail_at.empty() || what.rfind(fail_at, 0) != 0) return true;
        res->reason = DKMGT_REASON_WRITE_FAILED;
        res->code = 7;
        return false;
    }
};

class LogWatch final : public E::Watch {
public:
    std::string *log;
    explicit LogWatch(std::string *to) : log(to) {}
    void started(const E::Step &s) override { *log += format("started %u\n", s.pos); }
    void finished(const E::Step &s) override { *log += format("finished %u\n", s.pos); }
};

E::Step step(E::Step::Kind kind, uint32_t pos, uint64_t from, uint64_t to, uint64_t len) {
    E::Step s;
    s.kind = kind;
    s.pos = pos;
    s.from = from;
    s.to = to;
    s.len = len;
    s.name = "p";
    return s;
}

// A keep, a move of 10 bytes in pieces of 4, an empty write and a write of 3.
const E::Step kSchedule[] = {
    step(E::Step::keep, 0, 0, 0, 0),
    step(E::Step::move, 1, 0, 20, 10),
    step(E::Step::write, 2, 0, 40, 0),
    step(E::Step::write, 3, 5, 50, 3),
};

MemoryIo memory_io() {
    MemoryIo io;
    io.old_flash = random_bytes(64, 1);
    io.image = random_bytes(64, 2);
    io.flash = Bytes(64, 0xEE);
    return io;
}

TEST(Exec, CarriesOutEveryStepInOrderInPieces) {
    MemoryIo io = memory_io();
    LogWatch watch(&io.log);
    const E::Result res = E::run(kSchedule, 4, io, &watch);
    ASSERT_TRUE(res.ok());
    // A keep is told and never prepared; an empty write is prepared and told
    // but has no bytes to fetch.
    EXPECT_EQ(io.log,
              "started 0\n"
              "prepare 1\nstarted 1\n"
              "fetch 1@0+4\nput 1@0+4\nfetch 1@4+4\nput 1@4+4\nfetch 1@8+2\nput 1@8+2\n"
              "finished 1\n"
              "prepare 2\nstarted 2\nfinished 2\n"
              "prepare 3\nstarted 3\nfetch 3@0+3\nput 3@0+3\nfinished 3\n"
              "finish\n");
    Bytes expected(64, 0xEE);
    std::memcpy(expected.data() + 20, io.old_flash.data(), 10);
    std::memcpy(expected.data() + 50, io.image.data() + 5, 3);
    EXPECT_EQ(io.flash, expected);
}

TEST(Exec, StopsWhereTheIoFailsAndDoesNothingAfter) {
    struct Case {
        const char *fail_at;
        E::Stop stop;
        uint32_t step;
        uint64_t done;
        const char *log_tail;  // the log ends with it: the failing call, no later one
        size_t bytes_written;  // the move's 10, then the write's 3
    };
    const Case cases[] = {
        {"prepare 1", E::Stop::prepare, 1, 0, "started 0\nprepare 1\n", 0},
        {"fetch 1@4", E::Stop::fetch, 1, 4, "put 1@0+4\nfetch 1@4+4\n", 4},
        {"put 1@8", E::Stop::put, 1, 8, "fetch 1@8+2\nput 1@8+2\n", 8},
        {"put 3@0", E::Stop::put, 3, 0, "fetch 3@0+3\nput 3@0+3\n", 10},
        {"finish", E::Stop::finish, 4, 0, "finished 3\nfinish\n", 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_at);
        MemoryIo io = memory_io();
        io.fail_at = c.fail_at;
        LogWatch watch(&io.log);
        const E::Result res = E::run(kSchedule, 4, io, &watch);
        EXPECT_EQ(res.stop, c.stop);
        EXPECT_EQ(res.step, c.step);
        EXPECT_EQ(res.done, c.done);
        EXPECT_EQ(res.reason, DKMGT_REASON_WRITE_FAILED);
        EXPECT_EQ(res.code, 7);
        const std::string tail = c.log_tail;
        ASSERT_GE(io.log.size(), tail.size());
        EXPECT_EQ(io.log.substr(io.log.size() - tail.size()), tail);
        // The bytes put before the stop, and no other: the move's first, then the write's.
        Bytes expected(64, 0xEE);
        const size_t moved = c.bytes_written < 10 ? c.bytes_written : 10;
        std::memcpy(expected.data() + 20, io.old_flash.data(), moved);
        std::memcpy(expected.data() + 50, io.image.data() + 5, c.bytes_written - moved);
        EXPECT_EQ(io.flash, expected);
    }
}

// ---- the format's I/O on a file ----

class FileIoTest : public testing::Test {
protected:
    TempDir dir;
    std::string flash = dir.file("flash.bin");
    Bytes original = random_bytes(0x4000, 3);
    Bytes image = random_bytes(0x1000, 4);
    void SetUp() override { write_file(flash, original); }

    E::Result run(const std::vector<E::Step> &steps, int64_t planned_size,
                  const uint8_t *snapshot = nullptr) {
        E::FileIo io(flash.c_str(), planned_size, snapshot, image.data());
        E::Result res;
        capture_stdout([&] { res = E::run(steps.data(), uint32_t(steps.size()), io); });
        return res;
    }
};

// Two partitions that trade places: the second move reads what the first
// overwrote, so it must copy from the snapshot, not from the file.
TEST_F(FileIoTest, MovesCopyFromOneSnapshotTakenBeforeTheFirstWrite) {
    const E::Result res = run({step(E::Step::move, 0, 0x1000, 0x2000, 0x800),
                               step(E::Step::move, 1, 0x2000, 0x1000, 0x800),
                               step(E::Step::write, 2, 0x100, 0x3000, 0x200)},
                              int64_t(original.size()));
    ASSERT_TRUE(res.ok());
    Bytes expected = original;
    std::memcpy(expected.data() + 0x2000, original.data() + 0x1000, 0x800);
    std::memcpy(expected.data() + 0x1000, original.data() + 0x2000, 0x800);
    std::memcpy(expected.data() + 0x3000, image.data() + 0x100, 0x200);
    EXPECT_EQ(read_file(flash), expected);
}

TEST_F(FileIoTest, RefusesAFileThatIsNotThePlannedOneBeforeWriting) {
    const E::Result res =
        run({step(E::Step::move, 0, 0x1000, 0x2000, 0x800)}, int64_t(original.size()) + 1);
    EXPECT_EQ(res.stop, E::Stop::prepare);
    EXPECT_EQ(res.code, E::FileIo::snapshot_changed);
    EXPECT_EQ(res.value, int64_t(original.size()));
    EXPECT_EQ(res.reason, DKMGT_REASON_FILE_CHANGED);
    EXPECT_EQ(read_file(flash), original);
}

TEST_F(FileIoTest, AFailedWriteNamesItsStepAndTheReasonOfItsKind) {
    // Both reach past the end of the file, which the block writes refuse.
    const struct {
        E::Step::Kind kind;
        int32_t reason;
    } cases[] = {{E::Step::move, DKMGT_REASON_MOVE_FAILED},
                 {E::Step::write, DKMGT_REASON_WRITE_FAILED}};
    for (const auto &c : cases) {
        const E::Result res = run({step(E::Step::write, 0, 0, 0, 0x10),
                                   step(c.kind, 1, 0, uint64_t(original.size()) - 0x10, 0x20)},
                                  int64_t(original.size()));
        EXPECT_EQ(res.stop, E::Stop::put);
        EXPECT_EQ(res.step, 1u);
        EXPECT_EQ(res.code, E::FileIo::write_failed);
        EXPECT_EQ(res.reason, c.reason);
    }
}

// ---- schedules ----

TEST(Exec, ExtentScheduleKeepsTheOrderAndTheHeadsApart) {
    dkmgt::update::Extent extents[3] = {};
    extents[0] = {dkmgt::update::Extent::old_flash, false, 1, 2, 3, "a"};
    extents[1] = {dkmgt::update::Extent::image, true, 4, 5, 6, "qvHead"};
    extents[2] = {dkmgt::update::Extent::image, false, 7, 8, 9, "c"};
    E::Step out[dkmgt::update::kMaxExtents];
    ASSERT_EQ(E::extent_schedule(extents, 3, false, out), 2u);
    EXPECT_EQ(out[0].kind, E::Step::move);
    EXPECT_EQ(out[0].pos, 0u);
    EXPECT_EQ(out[1].kind, E::Step::write);
    EXPECT_EQ(out[1].pos, 2u);
    EXPECT_EQ(out[1].from, 7u);
    EXPECT_EQ(out[1].to, 8u);
    EXPECT_EQ(out[1].len, 9u);
    ASSERT_EQ(E::extent_schedule(extents, 3, true, out), 1u);
    EXPECT_EQ(out[0].pos, 1u);
    EXPECT_TRUE(out[0].heads);
}

}  // namespace
