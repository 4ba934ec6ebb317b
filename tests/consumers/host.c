/* A C host of the installed library: the public header and the link line
   that pkg-config or the CMake package gives, nothing else. It prints the
   library's version, the MD5 of RFC 1321's "message digest" test string and a
   reason name. The trace sink call pulls in a unit that needs the C++ runtime,
   which a static link must then bring along. */
#include <stdio.h>
#include <string.h>

#include "dkmgt.h"

int main(void) {
    static const char message[] = "message digest";
    md5_ctx ctx;
    uint8_t digest[16];
    dkmgt_set_trace_handler(NULL, NULL);
    MD5_Init(&ctx);
    MD5_Update(&ctx, message, (uint32_t)strlen(message));
    MD5_Final(digest, &ctx);
    printf("dkmgt %s md5(\"%s\") = ", dkmgt_version(), message);
    for (int i = 0; i < 16; ++i) printf("%02x", digest[i]);
    printf(" %s\n", dkmgt_reason_name(DKMGT_REASON_BAD_SIGNATURE));
    return 0;
}
