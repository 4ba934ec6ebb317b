// The firmware model in JSON (docs/model.md), read by the library's loader
// into the records its builders take.
#pragma once

#include <memory>
#include <string>

#include "dkmgt.h"

namespace tool {

struct LoadedFree {
    void operator()(dkmgt_loaded_model *m) const { dkmgt_model_loaded_free(m); }
};

struct Model {
    std::string path;
    std::unique_ptr<dkmgt_loaded_model, LoadedFree> loaded;
    dkmgt_model_view view{};  // the loaded model's records

    const dkmgt_model &model() const { return *view.model; }
    const dkmgt_id_config &ids() const { return *view.ids; }
};

// Reads and checks a model; every mistake is an Error naming the file, and the
// line and column where that can be told. Content files are only looked at
// (their sizes become the content sizes): the build reads them into place.
std::unique_ptr<Model> load_model(const std::string &path);

}  // namespace tool
