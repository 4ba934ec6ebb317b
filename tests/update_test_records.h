// Small helpers shared by the upgrade engine's tests: partition records filled
// by hand, and a file-size limit that makes writes fail past a point.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkmgt.h"

namespace update_test {

struct Ptn {
    std::string name;
    uint32_t base;
    uint32_t size;
};

inline ptn_table make_table(const std::vector<Ptn> &ptns) {
    ptn_table t{};
    t.ptn_num = uint32_t(ptns.size());
    for (size_t i = 0; i < ptns.size(); ++i) {
        std::strncpy(t.ptns[i].name, ptns[i].name.c_str(), sizeof t.ptns[i].name - 1);
        t.ptns[i].base = ptns[i].base;
        t.ptns[i].size = ptns[i].size;
    }
    return t;
}

inline ptn_index make_index(const std::vector<Ptn> &ptns) {
    ptn_index x{};
    x.ptn_num = uint32_t(ptns.size());
    for (size_t i = 0; i < ptns.size(); ++i) {
        std::strncpy(x.ptns[i].name, ptns[i].name.c_str(), sizeof x.ptns[i].name - 1);
        x.ptns[i].base = ptns[i].base;
        x.ptns[i].size = ptns[i].size;
    }
    return x;
}

// The two lines a successful block-mode write of len bytes at offset prints.
inline std::string block_write_lines(const std::string &path, uint32_t len, uint32_t offset) {
    char buf[160];
    std::string out = "open no O_SYNC\n";
    std::snprintf(buf, sizeof buf, " write 0x%08x(%u) bytes at offset 0x%08x : start ...\n\n", len,
                  len, offset);
    out += path + buf;
    std::snprintf(buf, sizeof buf, " write 0x%08x(%u) bytes at offset 0x%08x : finish.\n\n", len,
                  len, offset);
    out += path + buf;
    return out;
}

}  // namespace update_test
