// What build reads by name: the model, its content files and the flash files
// its FwIDs come from. A FIFO, socket or character device is refused before
// it is opened (it would block or never end); "-" is standard input.
#pragma once

#include <string>
#include <string_view>

#include "files.h"

namespace tool {

enum class InputUse {
    model,    // a regular file, or "-"
    content,  // a regular file (the library reads it)
    flash,    // a regular file or a block device
};

// The name a message uses for path: "standard input" for "-".
std::string input_label(const std::string &path);

// Refuses what path names when it cannot be an input of this use; an Error
// says what it is ("is a FIFO (named pipe)", ...).
void refuse_special_input(const std::string &path, InputUse use);

// The whole input, read to its end (standard input for "-"). Inputs of
// 2 GiB or more are refused: the library's sizes are 32-bit.
Bytes read_input_whole(const std::string &path, InputUse use);

// Text from an input, made safe for a one-line message: bytes outside
// printable ASCII, '"' and '\\' escaped, and cut after max bytes with the
// full length said.
std::string shown(std::string_view text, size_t max = 64);
// The same in double quotes.
std::string shown_quoted(std::string_view text, size_t max = 64);

}  // namespace tool
