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
thread_local dkmgt::LineKept *t_kept = nullptr;

}  // namespace

namespace dkmgt {

LineKept::LineKept() : outer_(t_kept) {
    t_kept = this;
}

LineKept::~LineKept() {
    t_kept = outer_;
}

void LineKept::keep(const char *fragment) {
    const char *bar = std::strstr(fragment, "] ");
    const char *message = std::strstr(fragment, "() | ");
    if (bar == nullptr || message == nullptr) return;  // not a whole trace line
    std::snprintf(text_, sizeof text_, "%s", message + 5);
    size_t n = std::strlen(text_);
    while (n > 0 && (text_[n - 1] == '\n' || text_[n - 1] == ' ')) text_[--n] = '\0';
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
    const Handler h = handler();
    if (size_t(n) < sizeof small) {
        if (t_kept != nullptr && kind == DKMGT_TEXT_TRACE) t_kept->keep(small);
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
    if (t_kept != nullptr && kind == DKMGT_TEXT_TRACE) t_kept->keep(big.get());
    h.fn(h.ctx, kind, big.get());
}

}  // namespace dkmgt

extern "C" DKMGT_API void dkmgt_set_trace_handler(dkmgt_trace_fn fn, void *ctx) {
    const std::lock_guard<std::mutex> guard(g_handler_lock);
    g_handler = Handler{fn ? fn : to_stdout, fn ? ctx : nullptr};
}
