// The upgrade plan: what the library's update would do to a flash image, and
// every refusal it would make before writing. All of its rules live here.
#pragma once

#include <string>
#include <vector>

#include "checks.h"
#include "image.h"

namespace tool {

struct PlanStep {
    std::string name;
    std::string action;  // stays, moves, written, new
    bool in_old = false;
    uint32_t from = 0;   // old base (moves, and written partitions that had one)
    uint32_t to = 0;     // new base
    uint32_t bytes = 0;  // moved or written
    uint32_t old_size = 0;
    uint32_t new_size = 0;
};

struct Plan {
    std::vector<PlanStep> steps;       // one per partition of the new table, in its order
    std::vector<std::string> dropped;  // in the old table, not in the new one
    std::vector<Problem> refusals;     // empty: the update would go ahead
    uint64_t moved_bytes = 0;
    uint64_t written_bytes = 0;
    bool factory_info_carried = false;  // the device's factoryInfo digest goes into the new heads
};

// Plans the update of the flash image in `in` by its upgrade image. `in` has
// passed load_inputs, so every head the library's readers touch is inside
// the bytes.
Plan make_plan(const Inputs &in);

}  // namespace tool
