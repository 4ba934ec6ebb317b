/* The public header compiles alone as C11. */
#include "dkmgt.h"

int dkmgt_header_c11_probe(void) {
    ptn_table table = {0};
    check_options options = {0, 0, 0, 0, 0};
    return (int)(table.ptn_num + options.skip_all + sizeof(local_info) + sizeof(RSA_bignum));
}
