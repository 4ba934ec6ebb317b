// A C++ host of the installed library, found through find_package(dkmgt): the
// same line as host.c, from C++.
#include <cstdio>
#include <string>

#include "dkmgt.h"

int main() {
    const std::string message = "message digest";
    md5_ctx ctx;
    uint8_t digest[16];
    MD5_Init(&ctx);
    MD5_Update(&ctx, message.data(), uint32_t(message.size()));
    MD5_Final(digest, &ctx);
    std::string hex;
    for (uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    std::printf("dkmgt %s md5(\"%s\") = %s %s\n", dkmgt_version(), message.c_str(), hex.c_str(),
                dkmgt_reason_name(DKMGT_REASON_BAD_SIGNATURE));
    return 0;
}
