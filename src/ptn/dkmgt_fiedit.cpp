// The factory-info option list: type-length-value options as the
// "factoryInfo" partition holds them, parsed into a fixed list and written
// back. The raw content comes from devices, so every walk checks that each
// word it reads lies inside the buffer it was given.
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"

#define DKMGT_UNIT "dkmgt_fiedit.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt {
namespace {

constexpr int32_t kMaxOptions = 16;
constexpr uint32_t kMaxValueLength = 511;  // the value field also holds a NUL
constexpr int64_t kOptionHeaderSize = 4;   // type, length
constexpr uint16_t kEndType = 0xFFFF;

// Entries a walk may look at: a list the host filled by hand may carry any
// count, and nothing past the 16 entries may be read.
int32_t entries_in_use(const fi_option_list *list) {
    if (list->option_num < 0) return 0;
    return list->option_num > kMaxOptions ? kMaxOptions : list->option_num;
}

// Value bytes of an entry that lie inside its value field.
uint32_t stored_length(const fi_option &opt) {
    return opt.length > kMaxValueLength ? kMaxValueLength : opt.length;
}

// First entry of type, for a const or a mutable list.
template <typename List>
auto find_option(List *list, uint32_t type) -> decltype(&list->options[0]) {
    const int32_t n = entries_in_use(list);
    for (int32_t i = 0; i < n; ++i) {
        if (uint32_t(list->options[i].type) == type) return &list->options[i];
    }
    return nullptr;
}

void print_option(int32_t index, const fi_option &opt) {
    // Bounded by the value field, for entries without a NUL.
    DKMGT_DUMP(DKMGT_MSG_DUMP_OPTION, index, unsigned(opt.type), unsigned(opt.length),
               int(sizeof opt.value), reinterpret_cast<const char *>(opt.value));
}

}  // namespace
}  // namespace dkmgt

using dkmgt::load_be16;

extern "C" {

DKMGT_API const uint8_t *fi_option_get_first(const uint8_t *buf, int32_t len) {
    DKMGT_API_CALL();
    if (buf == nullptr || len <= 0) return nullptr;
    int64_t p = 0;
    // Zero fill before the first option goes in whole 2-byte words.
    while (p + 2 <= len && load_be16(buf + p) == 0) p += 2;
    if (p + 2 > len) return nullptr;
    if (load_be16(buf + p) == dkmgt::kEndType) return nullptr;
    return buf + p;
}

DKMGT_API const uint8_t *fi_option_get_next(const uint8_t *opt, int32_t remaining) {
    DKMGT_API_CALL();
    if (opt == nullptr || remaining < 2) return nullptr;
    if (load_be16(opt) == dkmgt::kEndType) return nullptr;
    if (remaining < dkmgt::kOptionHeaderSize) return nullptr;
    int64_t q = dkmgt::kOptionHeaderSize + load_be16(opt + 2);
    // Zero fill between options goes byte by byte; a type word must fit
    // before the end.
    while (q + 2 <= remaining && load_be16(opt + q) == 0) ++q;
    if (q + 2 > remaining) return nullptr;
    if (load_be16(opt + q) == dkmgt::kEndType) return nullptr;
    return opt + q;
}

DKMGT_API int32_t fi_build(fi_option_list *list, const uint8_t *buf, int32_t len) {
    DKMGT_API_CALL();
    if (list == nullptr || buf == nullptr || len < 3) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_INPUT_BUF,
                   static_cast<const void *>(buf), len);
        return -1;
    }
    std::memset(list, 0, sizeof *list);
    const uint8_t *p = fi_option_get_first(buf, len);
    while (p != nullptr && (p - buf) + dkmgt::kOptionHeaderSize < len) {
        const int64_t offset = p - buf;
        const uint16_t type = load_be16(p);
        const uint16_t length = load_be16(p + 2);
        if (list->option_num == dkmgt::kMaxOptions) {
            DKMGT_TRACE(DKMGT_MSG_OPTION_LIST_FULL, dkmgt::kMaxOptions,
                        static_cast<long long>(offset));
            break;
        }
        if (!dkmgt::range_inside(uint64_t(offset) + dkmgt::kOptionHeaderSize, length,
                                 uint64_t(len))) {
            DKMGT_TRACE(DKMGT_MSG_OPTION_RUNS_PAST, unsigned(type), unsigned(length),
                        static_cast<long long>(offset), len);
            // An option that runs past the buffer ends the list: where the
            // next one would start is not known.
            break;
        }
        if (length > dkmgt::kMaxValueLength) {
            DKMGT_TRACE(DKMGT_MSG_OPTION_TOO_LONG, unsigned(type), unsigned(length),
                        static_cast<long long>(offset), dkmgt::kMaxValueLength);
            // A value longer than a record holds is not copied, and the
            // options after it are not trusted to start where it says it
            // ends.
            break;
        }
        DKMGT_TRACE(DKMGT_MSG_OPTION_TYPE_LEN, int(type), int(length));
        fi_option &entry = list->options[list->option_num];
        entry.type = type;
        entry.length = length;
        std::memcpy(entry.value, p + dkmgt::kOptionHeaderSize, length);
        entry.value[length] = 0;
        ++list->option_num;
        p = fi_option_get_next(p, static_cast<int32_t>(len - offset));
    }
    return 0;
}

DKMGT_API int32_t fi_option_add_string(fi_option_list *list, uint32_t type, uint32_t length,
                                       const void *value) {
    DKMGT_API_CALL();
    if (list == nullptr || type >= dkmgt::kEndType || length > dkmgt::kMaxValueLength ||
        (value == nullptr && length != 0) || list->option_num < 0 ||
        list->option_num >= dkmgt::kMaxOptions) {
        DKMGT_FAIL(DKMGT_REASON_BAD_OPTION, DKMGT_MSG_INVALID_OPTION, type, length, value);
        return -1;
    }
    fi_option &entry = list->options[list->option_num];
    entry.type = static_cast<uint16_t>(type);
    entry.length = static_cast<uint16_t>(length);
    if (length != 0) std::memcpy(entry.value, value, length);
    entry.value[length] = 0;
    ++list->option_num;
    return 0;
}

DKMGT_API int32_t fi_option_modify_string(fi_option_list *list, uint32_t type, uint32_t length,
                                          const void *value) {
    DKMGT_API_CALL();
    if (list == nullptr || length > dkmgt::kMaxValueLength || value == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_BAD_OPTION, DKMGT_MSG_INVALID_OPTION, type, length, value);
        return -1;
    }
    fi_option *entry = dkmgt::find_option(list, type);
    if (entry == nullptr) return dkmgt::fail_silently(DKMGT_REASON_OPTION_NOT_FOUND);
    entry->length = static_cast<uint16_t>(length);
    // memmove: the new value may be a view of the entry's own bytes.
    std::memmove(entry->value, value, length);
    entry->value[length] = 0;
    return 0;
}

DKMGT_API int32_t fi_option_get(const fi_option_list *list, uint32_t type, uint32_t *length,
                                void *value) {
    DKMGT_API_CALL();
    if (list == nullptr || length == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_OPTION_OUT,
                   static_cast<void *>(length), value);
        return -1;
    }
    const fi_option *entry = dkmgt::find_option(list, type);
    if (entry == nullptr) return dkmgt::fail_silently(DKMGT_REASON_OPTION_NOT_FOUND);
    const uint32_t entry_length = dkmgt::stored_length(*entry);
    if (entry_length >= *length) {
        DKMGT_FAIL(DKMGT_REASON_BUFFER_TOO_SMALL, DKMGT_MSG_OPTION_VALUE_SMALL, int(*length),
                   int(entry_length));
        return -1;
    }
    *length = entry_length;
    if (value != nullptr) {
        auto *out = static_cast<uint8_t *>(value);
        std::memcpy(out, entry->value, entry_length);
        out[entry_length] = 0;
    }
    return 0;
}

DKMGT_API void fi_dump_print(const fi_option_list *list) {
    DKMGT_API_CALL();
    if (list == nullptr) return;
    const int32_t n = dkmgt::entries_in_use(list);
    for (int32_t i = 0; i < n; ++i) dkmgt::print_option(i, list->options[i]);
}

DKMGT_API int32_t fi_save(const fi_option_list *list, uint8_t *out) {
    DKMGT_API_CALL();
    if (list == nullptr || out == nullptr)
        return dkmgt::fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    const int32_t n = dkmgt::entries_in_use(list);
    int32_t written = 0;
    for (int32_t i = 0; i < n; ++i) {
        const fi_option &opt = list->options[i];
        dkmgt::print_option(i, opt);
        const uint32_t length = dkmgt::stored_length(opt);
        dkmgt::store_be16(out + written, opt.type);
        dkmgt::store_be16(out + written + 2, static_cast<uint16_t>(length));
        std::memcpy(out + written + 4, opt.value, length);
        written += static_cast<int32_t>(4 + length);
    }
    out[written] = 0xFF;
    out[written + 1] = 0xFF;
    return written + 2;
}

}  // extern "C"
