/*
 * Gathers the library's text pieces into lines and splits each line into function and message.
 * Text is recorded only after set_verbose has run, with either argument, since that call installs
 * the handler; the flag decides only whether the text is also echoed.
 */
#include "trace.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "dkmgt.h"

namespace tool {

namespace {

bool g_verbose = false;

void on_text(void *, int32_t, const char *text) {
    if (g_verbose) std::fputs(text, stderr);
    trace_log().add_fragment(text);
}

}  // namespace

void set_verbose(bool verbose) {
    g_verbose = verbose;
    dkmgt_set_trace_handler(on_text, nullptr);
}

bool verbose() {
    return g_verbose;
}

TraceLog &trace_log() {
    static TraceLog log;
    return log;
}

// "a.c:7: [TRACE]foo() | bad size" gives func "foo" and text "bad size". A line lacking either
// mark keeps its whole text and stays untraced.
TraceLine parse_trace_line(const std::string &line) {
    TraceLine out;
    out.text = line;
    static const std::string kMark = ": [TRACE]";
    static const std::string kSep = "() | ";
    size_t mark = line.find(kMark);
    if (mark == std::string::npos) return out;
    size_t func_start = mark + kMark.size();
    size_t sep = line.find(kSep, func_start);
    if (sep == std::string::npos) return out;
    out.traced = true;
    out.func = line.substr(func_start, sep - func_start);
    out.text = line.substr(sep + kSep.size());
    return out;
}

void TraceLog::add_fragment(const char *text) {
    partial_ += text;
    size_t start = 0, end;
    while ((end = partial_.find('\n', start)) != std::string::npos) {
        lines_.push_back(parse_trace_line(partial_.substr(start, end - start)));
        start = end + 1;
    }
    // The unfinished tail waits for the next fragment: "ab\ncd" stores "ab" and keeps "cd".
    partial_.erase(0, start);
}

std::string TraceLog::last_message(size_t from) const {
    // i stays one past the element read, so the unsigned count can stop at zero without wrapping.
    for (size_t i = lines_.size(); i > from; --i)
        if (lines_[i - 1].traced) return trim(lines_[i - 1].text);
    return "";
}

}  // namespace tool
