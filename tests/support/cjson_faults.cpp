/*
 * Replaces cJSON's allocator with counting hooks whose state is shared by the whole file, so only
 * one CjsonAllocFaults object should live at a time.
 */
#include "cjson_faults.h"

#include <cjson/cJSON.h>

#include <cstdlib>

namespace dkmgt_test {

namespace {

int g_fail_from = 0;
int g_calls = 0;
int g_refused = 0;
long g_live = 0;

void *counting_malloc(size_t size) {
    // Counts refused calls too: with g_fail_from at 2, calls 0 and 1 go through and all later ones
    // return null.
    if (g_calls++ >= g_fail_from) {
        ++g_refused;
        return nullptr;
    }
    void *p = std::malloc(size);
    if (p) ++g_live;
    return p;
}

void counting_free(void *p) {
    if (p) --g_live;
    std::free(p);
}

}  // namespace

CjsonAllocFaults::CjsonAllocFaults(int fail_from) {
    g_fail_from = fail_from;
    g_calls = g_refused = 0;
    g_live = 0;
    cJSON_Hooks hooks{counting_malloc, counting_free};
    cJSON_InitHooks(&hooks);
}

CjsonAllocFaults::~CjsonAllocFaults() {
    cJSON_InitHooks(nullptr);
}

long CjsonAllocFaults::live() const {
    return g_live;
}
int CjsonAllocFaults::refused() const {
    return g_refused;
}

}  // namespace dkmgt_test
