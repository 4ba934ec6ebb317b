// Messages as data: a failing call leaves its reason, the message its trace
// line shows and the errno behind it, with the life of dkmgt_last_reason().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_reason.h"
#include "dkmgt_test_support.h"
#include "dkmgt_text.h"
#include "model_fixture.h"
#include "verdict_fixture.h"

using namespace dkmgt_test;

namespace {

constexpr uint32_t kQvHead = verdict_test::kQvHead;

// The message part of the last trace line printed, as a reader of the lines
// would take it.
std::string last_trace_message(const std::string &printed) {
    std::string last;
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        if (end == std::string::npos) end = printed.size();
        const std::string line = printed.substr(start, end - start);
        const size_t bar = line.find("() | ");
        if (line.find(": [TRACE]") != std::string::npos && bar != std::string::npos)
            last = line.substr(bar + 5);
        start = end + 1;
    }
    while (!last.empty() && (last.back() == ' ' || last.back() == '\r')) last.pop_back();
    return last;
}

struct Failing {
    const char *what;
    // Makes the failing call in dir; returns what the message must be.
    std::function<std::string(const TempDir &dir)> call;
    const char *reason;
    int err;
};

class Messages : public testing::Test {
protected:
    static void SetUpTestSuite() { release = new verdict_test::NextRelease; }
    static void TearDownTestSuite() {
        delete release;
        release = nullptr;
    }
    void SetUp() override {
        write_file(dir.file("flash.bin"), release->flash);
        write_file(dir.file("up.bin"), release->up);
    }
    static verdict_test::NextRelease *release;
    TempDir dir;
};
verdict_test::NextRelease *Messages::release = nullptr;

int read_ptn(const TempDir &dir, const char *name, const std::string &out) {
    const int fd = ::open(dir.file("flash.bin").c_str(), O_RDONLY);
    const int r = dkmgt_flash_ptn_read(fd, 0, kQvHead, name, out.c_str());
    ::close(fd);
    return r;
}

std::vector<Failing> failing_calls() {
    return {
        {"judge refuses an image no vendor key signed",
         [](const TempDir &d) {
             EXPECT_EQ(
                 0, checkFirmware2(d.file("up.bin").c_str(), d.file("flash.bin").c_str(), kQvHead));
             return std::string("RSA Check failed");
         },
         "unsigned", 0},
        {"ptn read of a missing partition",
         [](const TempDir &d) {
             EXPECT_EQ(-1, read_ptn(d, "nosuch", d.file("out.bin")));
             return std::string("ptn 'nosuch' not found.");
         },
         "partition-not-found", 0},
        {"ptn read into a folder that does not exist",
         [](const TempDir &d) {
             const std::string out = d.file("missing/out.bin");
             EXPECT_EQ(-1, dkmgt_firmware_flash_file_read_ptn(d.file("flash.bin").c_str(), kQvHead,
                                                              "kernel", out.c_str()));
             return "failed to write PTN[kernel] content to file[" + out + "].";
         },
         "unwritable-file", ENOENT},
        {"ptn read onto a folder",
         [](const TempDir &d) {
             EXPECT_EQ(-1, read_ptn(d, "kernel", d.path()));
             return "failed to write PTN[kernel] content to file[" + d.path() + "].";
         },
         "unwritable-file", EISDIR},
        {"build with a content file that is not there",
         [](const TempDir &d) {
             FirmwareFixture f;
             f.apply_counters();
             std::vector<const char *> files(f.model.ptn_num, nullptr);
             const std::string missing = d.file("kernel.bin");
             files[f.index_of("kernel")] = missing.c_str();
             uint8_t *flash = nullptr, *up = nullptr;
             uint32_t up_len = 0;
             EXPECT_EQ(-1, dkmgt_firmware_build_images(&f.model, &f.ids, files.data(), &flash, &up,
                                                       &up_len));
             return "Failed to open ptn[kernel]'s file '" + missing +
                    "': " + std::strerror(ENOENT) + ".";
         },
         "unreadable-file", ENOENT},
    };
}

TEST_F(Messages, FailingCallsLeaveReasonMessageAndErrno) {
    for (const Failing &c : failing_calls()) {
        std::string want;
        const std::string printed = capture_stdout([&] { want = c.call(dir); });
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), c.reason) << c.what;
        EXPECT_EQ(dkmgt_last_message(), want) << c.what;
        EXPECT_EQ(dkmgt_last_errno(), c.err) << c.what;
        // The text is the one the trace line shows.
        EXPECT_EQ(last_trace_message(printed), want) << c.what;
    }
}

TEST_F(Messages, ASuccessAfterAFailureClearsThem) {
    const std::string out = dir.file("kernel.bin");
    capture_stdout([&] { EXPECT_EQ(-1, read_ptn(dir, "kernel", dir.path())); });
    ASSERT_EQ(dkmgt_last_errno(), EISDIR);
    capture_stdout([&] { EXPECT_EQ(0, read_ptn(dir, "kernel", out)); });
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_OK);
    EXPECT_STREQ(dkmgt_last_message(), "");
    EXPECT_EQ(dkmgt_last_errno(), 0);
    // The same for a 1.0 entry point.
    capture_stdout([&] {
        EXPECT_EQ(-1, dkmgt_firmware_flash_file_read_ptn(dir.file("flash.bin").c_str(), kQvHead,
                                                         "nosuch", out.c_str()));
    });
    ASSERT_STRNE(dkmgt_last_message(), "");
    capture_stdout([&] {
        EXPECT_EQ(0, dkmgt_firmware_flash_file_read_ptn(dir.file("flash.bin").c_str(), kQvHead,
                                                        "kernel", out.c_str()));
    });
    EXPECT_STREQ(dkmgt_last_message(), "");
    EXPECT_EQ(dkmgt_last_errno(), 0);
}

// Exported calls nested in another: the outer call's own failure is what the
// host reads, whatever a nested call reports after it; a nested failure
// before it is replaced by the outer call's line, its errno kept.
TEST(MessageLife, NestedCallsDoNotHideTheOuterMessage) {
    {
        const dkmgt::ApiCall outer;
        dkmgt::failure_set(DKMGT_REASON_MOVE_FAILED, "outer line\n");
        {
            const dkmgt::ApiCall nested;
            dkmgt::failure_set(DKMGT_REASON_UNREADABLE_FILE, "nested line", EIO);
        }
    }
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_MOVE_FAILED);
    EXPECT_STREQ(dkmgt_last_message(), "outer line");
    EXPECT_EQ(dkmgt_last_errno(), 0);
    {
        const dkmgt::ApiCall outer;
        {
            const dkmgt::ApiCall nested;
            dkmgt::failure_set(DKMGT_REASON_UNWRITABLE_FILE, "nested line", ENOSPC);
        }
        dkmgt::failure_set(DKMGT_REASON_WRITE_FAILED, "outer line");
    }
    EXPECT_STREQ(dkmgt_last_message(), "outer line");
    EXPECT_EQ(dkmgt_last_errno(), ENOSPC);
    // A nested failure the outer call recovered from leaves nothing behind.
    {
        const dkmgt::ApiCall outer;
        {
            const dkmgt::ApiCall nested;
            dkmgt::failure_set(DKMGT_REASON_UNWRITABLE_FILE, "nested line", ENOSPC);
        }
    }
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_OK);
    EXPECT_STREQ(dkmgt_last_message(), "");
    EXPECT_EQ(dkmgt_last_errno(), 0);
}

// A refusal value the core gave is recorded as the line forms record theirs:
// its reason unless it sets none (the caller's then stays), its message and
// errno; the trace line shows its message under the caller's unit, line and
// function, and a caller's record takes the message cut as snprintf cuts.
TEST(MessageLife, ARefusalValueIsRecordedAndPrintedAsItsLine) {
    struct Case {
        int32_t set_before;  // a reason the call set earlier (DKMGT_OK: none)
        int32_t reason;      // the refusal's
        int32_t want;
    };
    const Case cases[] = {
        {DKMGT_OK, DKMGT_REASON_NO_UPGRADE_HEAD, DKMGT_REASON_NO_UPGRADE_HEAD},
        {DKMGT_REASON_MOVE_FAILED, DKMGT_REASON_NO_UPGRADE_HEAD, DKMGT_REASON_MOVE_FAILED},
        {DKMGT_REASON_MOVE_FAILED, DKMGT_OK, DKMGT_REASON_MOVE_FAILED},
    };
    for (const Case &c : cases) {
        std::string printed;
        const dkmgt::TraceSink sink{
            [](void *ctx, int32_t, const char *text) { *static_cast<std::string *>(ctx) += text; },
            &printed};
        const dkmgt::TraceSinkScope scope(&sink);
        const dkmgt::ApiCall call;
        if (c.set_before != DKMGT_OK) dkmgt::reason_set(c.set_before);
        dkmgt::Refusal r = dkmgt::refusal_at(2, c.reason, "can't find %s HEAD\n", "UPGRADE");
        r.err = EIO;
        EXPECT_EQ(r.where, 2);
        dkmgt::fail_line(r, "unit.cpp", 42, "judge");
        EXPECT_EQ(printed, "unit.cpp:42: [TRACE]judge() | can't find UPGRADE HEAD\n");
        EXPECT_EQ(dkmgt_last_reason(), c.want);
        EXPECT_STREQ(dkmgt_last_message(), "can't find UPGRADE HEAD");
        EXPECT_EQ(dkmgt_last_errno(), EIO);
        EXPECT_EQ(dkmgt::refusal_record(r), c.want);
    }
    const dkmgt::Refusal r = dkmgt::refusal(DKMGT_OK, "%s", "abcdef");
    for (size_t room : {size_t(1), size_t(4), size_t(7), size_t(64)}) {
        char want[64], got[64];
        std::memset(got, 'x', sizeof got);
        std::snprintf(want, room, "%s", "abcdef");
        r.copy_message(got, room);
        EXPECT_STREQ(got, want) << room;
    }
}

}  // namespace
