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

// The path the library is given for a file it reads once (an image of a
// command that only reads it, a .sig): the path itself when it is a regular
// file or missing (the library names it then), and for a FIFO a private copy
// of all it gave (no name on disk: nothing of it outlives the run). A FIFO
// that gave nothing, and anything else that is no file, is an Error naming it.
// Asked again, the same answer: a FIFO is read once.
const std::string &input_path(const std::string &path);
// The same for an image argument, "-" being a copy of standard input.
const std::string &image_path(const std::string &arg);
// Whether an image argument can be read only once ("-" or a FIFO): it has no
// file to be opened again or written in place.
bool read_once(const std::string &arg);
// How messages name a path: the argument a private copy was made of
// ("standard input" for "-").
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
