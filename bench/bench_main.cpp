/*
 * Holds the list of benchmark groups, the timing helpers they share and the main function that
 * prints the table. Static initializers in the bench files fill the list before main runs. main
 * then walks it, calls each group that passes the filter and formats the rows it returns.
 * Throughput and ratio are worked out here from the raw seconds and bytes, so groups don't compute
 * them.
 */
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "bench.h"

namespace dkmgt_bench {

namespace {
// A function-local static is built on first use, so registration works whichever file's
// initializers run first.
std::vector<std::pair<std::string, Group>> &groups() {
    static std::vector<std::pair<std::string, Group>> g;
    return g;
}
}  // namespace

// Names may repeat: each call appends an entry. The result just gives the macro's static int an
// initializer.
int register_group(const char *name, Group group) {
    groups().emplace_back(name, std::move(group));
    return 0;
}

// With reps of 0 the warm-up still runs and the result is the largest double.
double best_seconds(int reps, const std::function<void()> &fn) {
    fn();
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void keep(const void *p) {
    // Emits no instruction, but the compiler must assume that the memory behind p is read here.
    asm volatile("" : : "r"(p) : "memory");
}

uint64_t peak_rss_bytes() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // Linux reports ru_maxrss in KiB. It is a high-water mark and never falls.
    return uint64_t(ru.ru_maxrss) * 1024;
}

}  // namespace dkmgt_bench

static std::string human_time(double s) {
    char buf[32];
    if (s >= 1)
        std::snprintf(buf, sizeof buf, "%.3f s", s);
    else if (s >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    return buf;
}

int main(int argc, char **argv) {
    // Optional filter: only groups whose name contains argv[1].
    const char *filter = argc > 1 ? argv[1] : nullptr;
    std::printf("%-44s %12s %10s %-22s %12s %8s  %s\n", "benchmark", "dkmgt", "MB/s", "reference",
                "ref time", "ratio", "note");
    std::printf("%s\n", std::string(130, '-').c_str());
    for (auto &[name, group] : dkmgt_bench::groups()) {
        // A substring match: "upgrade" also selects "upgrade-txn". Skipped groups do no work.
        if (filter && !std::strstr(name.c_str(), filter)) continue;
        for (const auto &row : group()) {
            char mbs[32] = "";
            if (row.bytes > 0 && row.ours > 0)
                std::snprintf(mbs, sizeof mbs, "%.0f", row.bytes / row.ours / 1e6);
            // ratio: our time over the reference's; below 1 means faster.
            char ratio[32] = "";
            if (row.reference > 0)
                std::snprintf(ratio, sizeof ratio, "%.2f", row.ours / row.reference);
            std::printf("%-44s %12s %10s %-22s %12s %8s  %s\n", (name + ": " + row.name).c_str(),
                        human_time(row.ours).c_str(), mbs, row.reference_name.c_str(),
                        row.reference > 0 ? human_time(row.reference).c_str() : "", ratio,
                        row.note.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
