// The library prints its trace lines on standard output with printf. The tool
// runs every library call with file descriptor 1 sent into a memory file,
// keeps what arrived, and shows it only with -v (on standard error, so that
// the tool's own output, JSON included, stays clean).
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

void set_verbose(bool verbose);
bool verbose();

// Everything the library printed since the last clear, as lines.
class TraceLog {
public:
    void add_output(const std::string &raw);
    const std::vector<TraceLine> &lines() const { return lines_; }
    size_t size() const { return lines_.size(); }
    // The text of the last traced line at or after from, or "".
    std::string last_message(size_t from = 0) const;
    // True when a traced line from `from` on starts with prefix.
    bool has(const std::string &prefix, size_t from = 0) const;

private:
    std::vector<TraceLine> lines_;
};

// The log of the current command.
TraceLog &trace_log();

// Runs f with standard output captured into the trace log.
void capture_begin();
void capture_end();

template <class F>
auto library_call(F &&f) -> decltype(f()) {
    capture_begin();
    struct End {
        ~End() { capture_end(); }
    } end;
    return f();
}

// Splits one captured line into prefix parts and message.
TraceLine parse_trace_line(const std::string &line);

}  // namespace tool
