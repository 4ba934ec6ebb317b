// The power-cut model itself (tests/fault/crash_wrap.cpp), on a fixed run of
// calls in a folder (tests/fault/crash_script.cpp lists them): the calls a
// transaction may make through a folder's descriptor, O_TMPFILE included. A
// drop leaves what the last fsyncs made durable, a kill what the process
// had written, and a seeded cut something between: each change whole or
// undone, a write at most torn at a 4 KiB boundary, a rename never half done.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

using Listing = std::map<std::string, std::string>;  // name: content

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
    return out;
}

Listing listing(const std::string &dir) {
    Listing out;
    for (const std::string &name : names_in(dir)) {
        const Bytes b = read_file(dir + "/" + name);
        out[name] = std::string(b.begin(), b.end());
    }
    return out;
}

std::string text(char c, size_t n) {
    return std::string(n, c);
}

const std::string kAA = text('A', 8192), kBB = text('B', 8192),
                  kAB = text('A', 4096) + text('B', 4096), kBA = text('B', 4096) + text('A', 4096),
                  kB2 = text('B', 2048), kT = text('T', 100);

// The script in dir stopped at call at with this state; its exit status.
int run_script(const std::string &dir, long at, const std::string &state) {
    const std::string files = dir + "/files";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DKMGT_FAULT_AT", std::to_string(at).c_str(), 1);
        setenv("DKMGT_CRASH_STATE", state.c_str(), 1);
        setenv("DKMGT_CRASH_DIR", dir.c_str(), 1);
        const char *emulator = DKMGT_FAULT_HOST_EMULATOR;
        const char *argv[] = {emulator, DKMGT_CRASH_SCRIPT, files.c_str(), nullptr};
        const char *const *args = emulator[0] != '\0' ? argv : argv + 1;
        execvp(args[0], const_cast<char **>(args));
        _exit(126);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// A fresh folder, the script cut in it; what it left.
Listing cut(long at, const std::string &state) {
    TempDir dir;
    EXPECT_EQ(::mkdir(dir.file("files").c_str(), 0700), 0);
    EXPECT_EQ(run_script(dir.path(), at, state), 77);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"files"})
        << "the model's links stay behind";
    return listing(dir.file("files"));
}

struct Stop {
    long at;
    Listing drop, keep;
};

TEST(CrashModel, ADropLeavesWhatWasSyncedAndAKillWhatWasWritten) {
    const Stop stops[] = {
        {1, {}, {}},
        {2, {}, {{"j.tmp", ""}}},
        {3, {}, {{"j.tmp", kAA}}},
        // Synced data under a name whose folder was not: the name is lost.
        {4, {}, {{"j.tmp", kAA}}},
        {5, {}, {{"j", kAA}}},
        {6, {{"j", kAA}}, {{"j", kAA}}},
        {7, {{"j", kAA}}, {{"j", kBB}}},
        {8, {{"j", kAA}}, {{"j", kB2}}},
        {9, {{"j", kB2}}, {{"j", kB2}}},
        {10, {{"j", kB2}}, {{"j", kB2}, {"k", kB2}}},
        {11, {{"j", kB2}}, {{"k", kB2}}},
        {14, {{"j", kB2}}, {{"k", kB2}}},
        // The exit: the last link and unlink were never made durable.
        {15, {{"j", kB2}}, {{"k", kB2}, {"t", kT}}},
    };
    for (const Stop &s : stops) {
        SCOPED_TRACE("stop " + std::to_string(s.at));
        EXPECT_EQ(cut(s.at, "drop"), s.drop);
        EXPECT_EQ(cut(s.at, "keep"), s.keep);
    }
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("files").c_str(), 0700), 0);
    EXPECT_EQ(run_script(dir.path(), 16, "drop"), 0) << "the script makes 14 calls, then exits";
    EXPECT_EQ(listing(dir.file("files")), (Listing{{"k", kB2}, {"t", kT}}));
}

TEST(CrashModel, ASeededCutKeepsEachChangeWholeOrUndoneAndTearsAtAPage) {
    std::set<std::string> pages, names;
    for (int seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // 8 KiB of 'B' over synced 'A's: each page old or new.
        const Listing overwritten = cut(7, std::to_string(seed));
        ASSERT_EQ(overwritten.size(), 1u);
        const std::string &j = overwritten.at("j");
        EXPECT_TRUE(j == kAA || j == kBB || j == kAB || j == kBA) << j.size() << " bytes";
        pages.insert(j);
        // A create and a rename pending: one name at most, holding the synced data.
        const Listing renamed = cut(5, std::to_string(seed));
        EXPECT_LE(renamed.size(), 1u);
        for (const auto &[name, content] : renamed) {
            EXPECT_EQ(content, kAA);
            names.insert(name);
        }
        if (HasFailure()) return;
    }
    EXPECT_EQ(pages.size(), 4u) << "old, new and torn both ways, over 40 seeds";
    EXPECT_EQ(names, (std::set<std::string>{"j", "j.tmp"}));
}

}  // namespace
