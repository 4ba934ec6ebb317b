#include "json.h"

#include <cstdio>
#include <cstdlib>

namespace tool {

void Json::print() const {
    char *text = cJSON_Print(j_);
    if (text == nullptr) fail("cannot print the JSON document");
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::free(text);
}

}  // namespace tool
