// The one way out for the library's text: every trace line, message and dump
// fragment is formatted here and handed to the host's handler (standard output
// by default).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dkmgt.h"
#include "dkmgt_reason.h"
#include "dkmgt_text.h"

namespace {

void to_stdout(void *, int32_t, const char *text) {
    std::fputs(text, stdout);
}

// The handler and its context change together, under the lock: a line never
// goes to one handler with the other's context, whichever thread sets them.
struct Handler {
    dkmgt_trace_fn fn;
    void *ctx;
};
std::mutex g_handler_lock;
Handler g_handler = {to_stdout, nullptr};

Handler handler() {
    const std::lock_guard<std::mutex> guard(g_handler_lock);
    return g_handler;
}
thread_local int t_muted = 0;
thread_local const dkmgt::TraceSink *t_sink = nullptr;

void drop(void *, int32_t, const char *) {}

// This thread's handler: its call's sink, else the process-wide one.
Handler current() {
    if (t_sink == nullptr) return handler();
    return Handler{t_sink->fn != nullptr ? t_sink->fn : drop, t_sink->ctx};
}

}  // namespace

namespace dkmgt {

const TraceSink *trace_sink() {
    return t_sink;
}

TraceSinkScope::TraceSinkScope(const TraceSink *sink) : outer_(t_sink) {
    t_sink = sink;
}

TraceSinkScope::~TraceSinkScope() {
    t_sink = outer_;
}

MutedText::MutedText() {
    ++t_muted;
}

MutedText::~MutedText() {
    --t_muted;
}

void text_out(int32_t kind, const char *fmt, ...) {
    if (t_muted > 0) return;
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // Called outside the lock, so a handler may set another one.
    const Handler h = current();
    if (size_t(n) < sizeof small) {
        h.fn(h.ctx, kind, small);
        return;
    }
    // Long fragments (paths, names) are rare; they still go out whole.
    std::unique_ptr<char, decltype(&std::free)> big(static_cast<char *>(std::malloc(size_t(n) + 1)),
                                                    &std::free);
    if (!big) {
        h.fn(h.ctx, kind, small);  // cut rather than lost
        return;
    }
    va_start(ap, fmt);
    std::vsnprintf(big.get(), size_t(n) + 1, fmt, ap);
    va_end(ap);
    h.fn(h.ctx, kind, big.get());
}

void fail_line(int64_t reason, int err, const char *unit, int line, const char *func,
               const char *fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::unique_ptr<char, decltype(&std::free)> big(nullptr, &std::free);
    const char *text = small;
    if (size_t(n) >= sizeof small) {
        big.reset(static_cast<char *>(std::malloc(size_t(n) + 1)));
        if (big) {
            va_start(ap, fmt);
            std::vsnprintf(big.get(), size_t(n) + 1, fmt, ap);
            va_end(ap);
            text = big.get();
        }
    }
    if (reason != kNoReason)
        failure_set(int32_t(reason), text, err);
    else
        message_set(text, err);
    text_out(DKMGT_TEXT_TRACE, "%s:%d: [TRACE]%s() | %s", unit, line, func, text);
}

void fail_line(const Refusal &r, const char *unit, int line, const char *func) {
    fail_line(r.reason != DKMGT_OK ? r.reason : kNoReason, r.err, unit, line, func, "%s",
              r.message);
}

}  // namespace dkmgt

extern "C" DKMGT_API void dkmgt_set_trace_handler(dkmgt_trace_fn fn, void *ctx) {
    const std::lock_guard<std::mutex> guard(g_handler_lock);
    g_handler = Handler{fn ? fn : to_stdout, fn ? ctx : nullptr};
}
