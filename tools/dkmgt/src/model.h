// The firmware model in JSON (docs/model.md), turned into the records the
// library's builders take.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "files.h"

namespace tool {

struct Model {
    std::string path;
    dkmgt_model model{};
    dkmgt_id_config ids{};
    dkmgt_ptn_firmware_info info{};
    uint32_t fl_count = 0;                    // what fwIdFLNum must be
    uint32_t bl_count = 0;                    // what fwIdBLNum must be
    std::vector<Bytes> contents;              // contents made from options, one per partition
    std::vector<std::string> content_files;   // the file of each content, or ""
    std::vector<const char *> content_paths;  // the same for the library: a path or null
    std::vector<std::string> content_from;    // where each came from, for the summary
    std::vector<std::string> fwid_from;       // where each FwID came from
    int qv_head = -1;                         // position of "qvHead" among the partitions
};

// Reads and checks a model; every mistake is an Error naming the file, and the
// line and column where that can be told. Content files are only looked at
// (their sizes become the content sizes): the build reads them into place.
std::unique_ptr<Model> load_model(const std::string &path);

}  // namespace tool
