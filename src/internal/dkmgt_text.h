// The library's text output: one formatted fragment per call, routed to the
// host's trace handler (dkmgt_set_trace_handler).
#pragma once

#include <cstdint>

namespace dkmgt {

// kind is DKMGT_TEXT_TRACE or DKMGT_TEXT_DUMP.
__attribute__((format(printf, 2, 3))) void text_out(int32_t kind, const char *fmt, ...);

// While one lives, this thread's text is dropped: for work done ahead of its
// turn, whose lines are told when the same work is done again in turn.
class MutedText {
public:
    MutedText();
    ~MutedText();
    MutedText(const MutedText &) = delete;
    MutedText &operator=(const MutedText &) = delete;
};

// While one lives, the message of this thread's latest trace line (the text
// after its prefix, without its line end) is kept: for a call that reports
// its deciding line in a record.
class LineKept {
public:
    LineKept();
    ~LineKept();
    LineKept(const LineKept &) = delete;
    LineKept &operator=(const LineKept &) = delete;
    const char *text() const { return text_; }
    void keep(const char *fragment);

private:
    LineKept *outer_;
    char text_[512] = "";
};

}  // namespace dkmgt

// A dump or print fragment, printed without the trace prefix.
#define DKMGT_DUMP(fmt, ...) ::dkmgt::text_out(DKMGT_TEXT_DUMP, fmt __VA_OPT__(, ) __VA_ARGS__)
// A message printed without the trace prefix (the directory maker's lines,
// the block writer's error fragment).
#define DKMGT_MESSAGE(fmt, ...) ::dkmgt::text_out(DKMGT_TEXT_TRACE, fmt __VA_OPT__(, ) __VA_ARGS__)
