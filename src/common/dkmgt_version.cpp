// The library's version: project(VERSION) in CMakeLists.txt, through a header
// that CMake writes into the build tree.
#include "dkmgt.h"
#include "dkmgt_build_version.h"

// A getter like dkmgt_reason_name: it leaves the thread's last reason alone.
extern "C" DKMGT_API const char *dkmgt_version(void) {
    return DKMGT_VERSION_TEXT;
}
