// The public header compiles alone as C++20.
#include "dkmgt.h"

int dkmgt_header_cxx20_probe() {
    ptn_table table{};
    check_options options{};
    return static_cast<int>(table.ptn_num + options.skip_all + sizeof(local_info));
}
