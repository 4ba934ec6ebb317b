// The benchmark program: each bench_*.cpp registers a group of rows; the
// program runs every group and prints one table, each row measured against a
// reference in the same run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dkmgt_bench {

struct Row {
    std::string name;      // what was measured, with its size
    double ours = 0;       // seconds per operation
    double reference = 0;  // seconds per operation of the reference
    std::string reference_name;
    double bytes = 0;  // bytes per operation, for a throughput column (0: none)
    std::string note;  // peak memory or anything else worth a column
};

using Group = std::function<std::vector<Row>()>;

int register_group(const char *name, Group group);

// Best wall-clock seconds of one call of fn over reps runs (after one warm-up).
double best_seconds(int reps, const std::function<void()> &fn);

// Keeps the compiler from dropping a result.
void keep(const void *p);

// Peak resident set of this process so far, in bytes.
uint64_t peak_rss_bytes();

}  // namespace dkmgt_bench

#define DKMGT_BENCH_CONCAT2(a, b) a##b
#define DKMGT_BENCH_CONCAT(a, b) DKMGT_BENCH_CONCAT2(a, b)
#define DKMGT_BENCH_GROUP(name, fn)                                     \
    static const int DKMGT_BENCH_CONCAT(dkmgt_bench_group_, __LINE__) = \
        ::dkmgt_bench::register_group(name, fn)
