// The line recorder of the calls since 1.1: their lines are printed as trace
// lines and kept in the verdict being filled; a refusal's line is also the
// call's message.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dkmgt_reason.h"
#include "dkmgt_text.h"
#include "judge/accept_internal.h"

namespace dkmgt::accept {
namespace {

thread_local dkmgt_verdict *t_filling = nullptr;

// The line as v's latest and as its row's message when that row has none yet.
void keep(dkmgt_verdict *v, int row, const char *line) {
    if (v == nullptr) return;
    char text[512];
    std::snprintf(text, sizeof text, "%s", line);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
    std::snprintf(v->message, sizeof v->message, "%s", text);
    if (row >= 0 && v->checks[row].message[0] == '\0')
        std::snprintf(v->checks[row].message, sizeof v->checks[row].message, "%s", text);
}

}  // namespace

dkmgt_verdict *&filling() {
    return t_filling;
}

void set_verdict(dkmgt_verdict *v) {
    t_filling = v;
}

void say_in(const char *unit, const char *func, int line, int row, bool refusal, const char *fmt,
            ...) {
    va_list ap;
    va_start(ap, fmt);
    say_line(t_filling, unit, func, line, row, refusal, fmt, ap);
    va_end(ap);
}

void say_line(dkmgt_verdict *v, const char *unit, const char *func, int line, int row, bool refusal,
              const char *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (refusal) message_set(text);
    text_out(DKMGT_TEXT_TRACE, "%s:%d: [TRACE]%s() | %s", unit, line, func, text);
    keep(v, row, text);
}

void say_refusal(const char *unit, const char *func, int line, const Refusal &r) {
    fail_line(r, unit, line, func);
    keep(t_filling, r.where, r.message);
}

}  // namespace dkmgt::accept
