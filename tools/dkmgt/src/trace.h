// The library hands every fragment of its text to the tool's trace handler.
// The tool shows it only with -v, on standard error, as the library printed
// it, so that the tool's own output, JSON included, stays clean. Messages of
// failures come from dkmgt_last_message(), never from these lines.
#pragma once

namespace tool {

// Installs the handler; with verbose the library's text goes to standard error.
void set_verbose(bool verbose);
bool verbose();

// A call into the library (kept as a marker: the handler sees its text).
template <class F>
auto library_call(F &&f) -> decltype(f()) {
    return f();
}

}  // namespace tool
