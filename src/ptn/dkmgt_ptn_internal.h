// Partition names as the records and heads hold them, for every unit that
// compares them.
#pragma once

#include <cstring>

#include "dkmgt_layout.h"

namespace dkmgt {

// A name field is 12 bytes and need not end in a NUL (heads come from
// outside, records from hosts): its text is read up to the NUL or the end of
// the field, never past it.
inline size_t ptn_name_length(const char *field) {
    return strnlen(field, layout::kNameSize);
}

// Whole-text, case-sensitive comparison of a name field with a name.
inline bool ptn_name_equals(const char *field, const char *name) {
    const size_t len = ptn_name_length(field);
    return std::strlen(name) == len && std::memcmp(field, name, len) == 0;
}

}  // namespace dkmgt
