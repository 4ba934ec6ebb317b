/*
 * Flushes stdout, then prints the failed assertion to stderr and aborts, since abort need not
 * write out buffered output.
 */
#include <cstdio>
#include <cstdlib>

#define DKMGT_UNIT "dkmgt_assert.cpp"
#include "dkmgt_trace.h"

namespace dkmgt {

void assert_fail(const char *expr_text, const char *unit, int line, const char *func) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", unit, line, func, expr_text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace dkmgt
