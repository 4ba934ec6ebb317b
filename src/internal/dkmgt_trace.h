// Trace lines and assertion stops shared by every unit.
//
// Each unit defines DKMGT_UNIT (its file name, as the trace lines show it)
// before including this header.
#pragma once

#include <cerrno>

#include "dkmgt.h"
#include "dkmgt_text.h"

#ifndef DKMGT_UNIT
#error "define DKMGT_UNIT before including dkmgt_trace.h"
#endif

// "<unit>:<line>: [TRACE]<function>() | <message>"
#define DKMGT_TRACE(fmt, ...)                                                              \
    ::dkmgt::text_out(DKMGT_TEXT_TRACE, "%s:%d: [TRACE]%s() | " fmt, DKMGT_UNIT, __LINE__, \
                      __func__ __VA_OPT__(, ) __VA_ARGS__)

// The same line under another function's name, for shared steps whose
// messages belong to their caller.
#define DKMGT_TRACE_AS(func, fmt, ...)                                                     \
    ::dkmgt::text_out(DKMGT_TEXT_TRACE, "%s:%d: [TRACE]%s() | " fmt, DKMGT_UNIT, __LINE__, \
                      (func)__VA_OPT__(, ) __VA_ARGS__)

// The same line at a given line number: the format's entry points print the
// line numbers the format gives their lines, kept in a table, whatever file
// holds the code now.
#define DKMGT_TRACE_AT(line, func, fmt, ...)                                             \
    ::dkmgt::text_out(DKMGT_TEXT_TRACE, "%s:%d: [TRACE]%s() | " fmt, DKMGT_UNIT, (line), \
                      (func)__VA_OPT__(, ) __VA_ARGS__)
#define DKMGT_FAULT_AT(line, func, reason, err, fmt, ...) \
    ::dkmgt::fail_line((reason), (err), DKMGT_UNIT, (line), (func), fmt __VA_OPT__(, ) __VA_ARGS__)

// A trace line that is also the message of a failure whose reason is set
// apart (dkmgt_last_message); the _ERRNO forms follow a failed system call and
// record its errno too. Each is as long as the DKMGT_TRACE form it replaces.
#define DKMGT_FAULT(fmt, ...)                                                 \
    ::dkmgt::fail_line(::dkmgt::kNoReason, 0, DKMGT_UNIT, __LINE__, __func__, \
                       fmt __VA_OPT__(, ) __VA_ARGS__)
#define DKMGT_FAULT_AS(func, fmt, ...)                                      \
    ::dkmgt::fail_line(::dkmgt::kNoReason, 0, DKMGT_UNIT, __LINE__, (func), \
                       fmt __VA_OPT__(, ) __VA_ARGS__)
#define DKMGT_ERRNO(fmt, ...)                                                     \
    ::dkmgt::fail_line(::dkmgt::kNoReason, errno, DKMGT_UNIT, __LINE__, __func__, \
                       fmt __VA_OPT__(, ) __VA_ARGS__)
#define DKMGT_ERRNO_AS(func, fmt, ...)                                          \
    ::dkmgt::fail_line(::dkmgt::kNoReason, errno, DKMGT_UNIT, __LINE__, (func), \
                       fmt __VA_OPT__(, ) __VA_ARGS__)

namespace dkmgt {

[[noreturn]] void assert_fail(const char *expr_text, const char *unit, int line, const char *func);

}  // namespace dkmgt

// Stops the process when cond is false, in every build type. text is the
// expression as the message must show it (for example "((void *)0) != model"),
// which the standard assert cannot give in C++.
#define DKMGT_ASSERT(cond, text)                                                   \
    do {                                                                           \
        if (!(cond)) ::dkmgt::assert_fail((text), DKMGT_UNIT, __LINE__, __func__); \
    } while (0)

// The usual null-pointer precondition: DKMGT_ASSERT_NOT_NULL(model) shows
// "((void *)0) != model".
#define DKMGT_ASSERT_NOT_NULL(ptr) DKMGT_ASSERT((ptr) != nullptr, "((void *)0) != " #ptr)
