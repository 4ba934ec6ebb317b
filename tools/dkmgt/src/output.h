// The tool's outputs in one place: standard output checked to its last byte,
// "-" as standard input or standard output, and errors as a plain line or,
// with --json, also as a JSON document.
#pragma once

#include <cstdio>
#include <string>

namespace tool {

// "-": standard input for an image argument, standard output for -o.
inline bool is_stdio(const std::string &path) {
    return path == "-";
}

// The path the library is given for an image argument: the argument itself,
// or for "-" a private copy of standard input (read whole once; it has no
// name on disk, so nothing of it outlives the run).
const std::string &image_path(const std::string &arg);
// How messages name a path: "standard input" for that copy.
std::string shown_path(const std::string &path);

// Where a command's own lines go: standard error while its -o output is
// standard output, else standard output.
std::FILE *message_stream(const std::string &output);

// Bytes of a -o - output, onto standard output.
void write_stdout(const void *data, size_t len);

// Set once the command line is parsed: errors become JSON documents too.
void set_json_errors(bool json);
// An error as the user sees it: "dkmgt: message" on standard error and, with
// --json, {"schema":1,"error":{"code":...,"message":...}} on standard output.
void report_error(const std::string &code, const std::string &message);

// The final status: standard output flushed and closed; when any of it could
// not be written the run failed (1), unless it already says more (2, 3).
int finish(int status);

}  // namespace tool
