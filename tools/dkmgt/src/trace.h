// The library hands every fragment of its text to the tool's trace handler.
// The tool keeps the lines of the current command (to name a failing step in
// its own error lines) and shows them only with -v, on standard error, so that
// the tool's own output, JSON included, stays clean.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tool {

struct TraceLine {
    bool traced = false;  // had the "<unit>:<line>: [TRACE]<func>() | " prefix
    std::string func;     // function named in the prefix
    std::string text;     // the message after the prefix (or the whole line), no line end
};

// Installs the handler; with verbose the library's text goes to standard error.
void set_verbose(bool verbose);
bool verbose();

// Every line the library printed during this command.
class TraceLog {
public:
    void add_fragment(const char *text);
    const std::vector<TraceLine> &lines() const { return lines_; }
    size_t size() const { return lines_.size(); }
    // The text of the last traced line at or after from, or "".
    std::string last_message(size_t from = 0) const;

private:
    std::vector<TraceLine> lines_;
    std::string partial_;
};

TraceLog &trace_log();

// A call into the library (kept as a marker: the handler sees its text).
template <class F>
auto library_call(F &&f) -> decltype(f()) {
    return f();
}

// Splits one line into prefix parts and message, for display.
TraceLine parse_trace_line(const std::string &line);

}  // namespace tool
