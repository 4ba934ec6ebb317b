// The trace sink: every text fragment reaches the host's handler with its
// kind, the default handler prints it on standard output, and a dropping
// handler silences the library.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// Keeps each fragment with its kind in arrival order, so one run can be split by kind afterwards.
// The text is copied into a std::string, so it outlives the handler call.
struct Seen {
    std::vector<std::pair<int32_t, std::string>> fragments;
    std::string of_kind(int32_t kind) const {
        // Joining ignores where the fragments were cut. A kind that never arrived gives "", which
        // the tests read as "none".
        std::string all;
        for (const auto &[k, text] : fragments)
            if (k == kind) all += text;
        return all;
    }
};

// ctx must be the Seen that was registered together with this handler.
void collect(void *ctx, int32_t kind, const char *text) {
    static_cast<Seen *>(ctx)->fragments.emplace_back(kind, text);
}

void drop_traces(void *ctx, int32_t kind, const char *text) {
    if (kind != DKMGT_TEXT_TRACE) collect(ctx, kind, text);
}

// Restores the default handler however a test ends.
struct HandlerScope {
    // ctx is kept as a raw pointer, so the tests declare their Seen before the scope and it
    // outlives the registration.
    HandlerScope(dkmgt_trace_fn fn, void *ctx) { dkmgt_set_trace_handler(fn, ctx); }
    ~HandlerScope() { dkmgt_set_trace_handler(nullptr, nullptr); }
};

}  // namespace

TEST(TraceSink, DumpsArriveAsDumpFragmentsWithTheDefaultText) {
    const ptn_table t = {};
    // Taken before a handler is installed, so this is the default output to compare with.
    const std::string printed = capture_stdout([&] { dkmgt_ptn_dump(&t); });
    Seen seen;
    std::string on_stdout;
    {
        HandlerScope scope(collect, &seen);
        on_stdout = capture_stdout([&] { dkmgt_ptn_dump(&t); });
    }
    EXPECT_EQ(on_stdout, "");
    EXPECT_EQ(seen.of_kind(DKMGT_TEXT_DUMP), printed);
    EXPECT_EQ(seen.of_kind(DKMGT_TEXT_TRACE), "");
    EXPECT_GT(seen.fragments.size(), 1u);  // fragments, not one buffered blob
}

TEST(TraceSink, TraceLinesArriveAsTraceFragmentsAndCanBeDropped) {
    // An image of zeros has no upgrade head: a refusal with a trace line.
    const Bytes zeros(4096, 0);
    auto refuse = [&] { EXPECT_EQ(dkmgt_firmware_get_ptn_table(zeros.data()), nullptr); };
    Seen seen;
    {
        HandlerScope scope(collect, &seen);
        refuse();
    }
    const std::string traced = seen.of_kind(DKMGT_TEXT_TRACE);
    EXPECT_NE(traced.find("[TRACE]"), std::string::npos);
    // The scope has ended, so this second refusal goes through the default handler and must print
    // the same text.
    EXPECT_EQ(capture_stdout(refuse), traced);

    Seen kept;
    std::string on_stdout;
    {
        HandlerScope scope(drop_traces, &kept);
        on_stdout = capture_stdout(refuse);
    }
    EXPECT_EQ(on_stdout, "");
    EXPECT_TRUE(kept.fragments.empty());
}

TEST(TraceSink, LongFragmentsArriveWhole) {
    TempDir dir;
    // The "/" separates the two runs of x, so a match for 3000 in a row can come only from the
    // long last name, uncut.
    const std::string deep = dir.file(std::string(200, 'x') + "/" + std::string(3000, 'x'));
    Seen seen;
    {
        HandlerScope scope(collect, &seen);
        const int32_t made = dkmgt_file_mkdirs(deep.c_str());
        (void)made;
    }
    EXPECT_NE(seen.of_kind(DKMGT_TEXT_TRACE).find(std::string(3000, 'x')), std::string::npos);
}

TEST(ReasonNames, KnownAndUnknownNumbers) {
    // The unknown numbers cover a negative one, a small positive one and a large one.
    const std::pair<int32_t, const char *> cases[] = {
        {DKMGT_OK, "ok"},
        {DKMGT_REASON_BAD_SIGNATURE, "bad-signature"},
        {DKMGT_REASON_SAME_FWID, "same-fwid"},
        {DKMGT_REASON_HWID_NOT_LISTED, "hwid-not-listed"},
        {DKMGT_REASON_FLASH_BUSY, "flash-busy"},
        {-1, "unknown"},
        {1, "unknown"},
        {99999, "unknown"},
    };
    for (const auto &[reason, name] : cases)
        EXPECT_STREQ(dkmgt_reason_name(reason), name) << reason;
}
