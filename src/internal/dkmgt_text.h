// The library's text output: one formatted fragment per call, routed to the
// host's trace handler (dkmgt_set_trace_handler).
#pragma once

#include <cstdint>

#include "dkmgt.h"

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

// A handler of this thread's text in place of the process-wide one (a device
// handle's); fn null drops the text.
struct TraceSink {
    dkmgt_trace_fn fn;
    void *ctx;
};
// The sink of this thread's call; null: the process-wide handler.
const TraceSink *trace_sink();
// While one lives, this thread's text goes to sink (null: the process-wide
// handler) and nowhere else.
class TraceSinkScope {
public:
    explicit TraceSinkScope(const TraceSink *sink);
    ~TraceSinkScope();
    TraceSinkScope(const TraceSinkScope &) = delete;
    TraceSinkScope &operator=(const TraceSinkScope &) = delete;

private:
    const TraceSink *outer_;
};

// A trace line "<unit>:<line>: [TRACE]<func>() | <message>" whose message is
// also recorded as the failure's (dkmgt_last_message): reason kNoReason records
// the message and errno alone, for a failure whose reason is set apart.
constexpr int64_t kNoReason = -1;
__attribute__((format(printf, 6, 7))) void fail_line(int64_t reason, int err, const char *unit,
                                                     int line, const char *func, const char *fmt,
                                                     ...);
struct Refusal;
// The same for a refusal the core gave: its reason (none when DKMGT_OK),
// message and errno.
void fail_line(const Refusal &r, const char *unit, int line, const char *func);

}  // namespace dkmgt

// A dump or print fragment, printed without the trace prefix.
#define DKMGT_DUMP(fmt, ...) ::dkmgt::text_out(DKMGT_TEXT_DUMP, fmt __VA_OPT__(, ) __VA_ARGS__)
// A message printed without the trace prefix (the directory maker's lines,
// the block writer's error fragment).
#define DKMGT_MESSAGE(fmt, ...) ::dkmgt::text_out(DKMGT_TEXT_TRACE, fmt __VA_OPT__(, ) __VA_ARGS__)
