// Where each value of a JSON text stands, so that the model's errors can name
// a line and a column although cJSON keeps no positions.
#pragma once

#include <map>
#include <string>

namespace dkmgt::model {

struct TextPosition {
    int line = 0;
    int column = 0;
};

// Line and column (from 1) of byte offset in text.
TextPosition position_of(const std::string &text, size_t offset);

// Positions of every value of a well-formed JSON text, keyed by its path:
// "" for the root, "partitions[2].name" and so on. For an object member the
// position is that of its key.
std::map<std::string, TextPosition> index_positions(const std::string &text);

}  // namespace dkmgt::model
