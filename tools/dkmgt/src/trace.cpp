/*
 * Filters the library's text through a flag that the installed handler tests for each fragment.
 */
#include "trace.h"

#include <cstdint>
#include <cstdio>

#include "dkmgt.h"

namespace tool {

namespace {

bool g_verbose = false;

void on_text(void *, int32_t, const char *text) {
    if (g_verbose) std::fputs(text, stderr);
}

}  // namespace

void set_verbose(bool verbose) {
    g_verbose = verbose;
    // Installed when not verbose too, so that the handler drops the text.
    dkmgt_set_trace_handler(on_text, nullptr);
}

bool verbose() {
    return g_verbose;
}

}  // namespace tool
