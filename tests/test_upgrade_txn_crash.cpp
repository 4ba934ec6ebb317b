// The upgrade transaction against power cuts. The crash host stops at every
// call that changes a file or a folder, and at its exit, and first leaves the
// files as a device would find them after losing power there
// (tests/fault/crash_wrap.cpp): every write and folder change that no fsync
// had made durable dropped, all of them kept (a kill), or a seeded part kept
// with at most one write torn. Then the same for every stop of a resume from
// each distinct state a first cut left. After each cut the flash is v1 with
// no committed journal, or reported as an interrupted upgrade of this image,
// or the finished result; and one rerun of the same upgrade leaves the
// finished result and no journal. For the fixture's move, with the journal
// in a folder of its own, and with two partitions trading places.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>

#include "dkmgt_test_support.h"
#include "upgrade_txn_fixture.h"

using namespace dkmgt_test;
using namespace txn_test;

namespace {

struct Layout {
    const char *name;
    std::vector<Place> places;  // v2's partitions at other places than the fixture's
    bool journal_apart;         // the journal in a folder of its own, fsynced apart
};

const Layout kLayouts[] = {
    {"ConfigMovesIntoFreeSpace", {}, false},
    {"JournalInAnotherFolder", {}, true},
    {"ConfigAndRootfsDataTradePlaces",
     {{"config", 0x3C000, 0x4000}, {"rootfs_data", 0x30000, 0x4000}},
     false},
};

// Under an emulator every process costs a hundred times more, under the
// sanitizers ten times: fewer seeds, and resumes of every fifth first cut.
bool costly() {
    return std::getenv("DKMGT_UNDER_EMULATOR") != nullptr ||
           std::getenv("DKMGT_UNDER_SANITIZERS") != nullptr;
}

// A kill first: the others are compared with it.
std::vector<std::string> power_loss_states() {
    if (costly()) return {"keep", "drop", "1"};
    return {"keep", "drop", "1", "2", "3", "4", "5", "6", "7", "8"};
}

// What a cut left on disk, to start each stop of a resume from.
struct Files {
    Bytes flash;
    bool has_journal = false, has_tmp = false;
    Bytes journal, tmp;

    // Equal files give equal runs: each is rerun or resumed once.
    std::string digest() const {
        Bytes all = flash;
        all.push_back(uint8_t(has_journal));
        all.insert(all.end(), journal.begin(), journal.end());
        all.push_back(uint8_t(has_tmp));
        all.insert(all.end(), tmp.begin(), tmp.end());
        return to_hex(openssl_md5(all.data(), all.size()));
    }
};

class UpgradeTxnCrash : public UpgradeTxnTest, public testing::WithParamInterface<size_t> {
protected:
    const std::vector<std::string> states = power_loss_states();
    std::string err_file = dir.file("host.err");
    std::set<std::string> rerun;  // digests of the files a rerun has finished

    void SetUp() override {
        UpgradeTxnTest::SetUp();
        const Layout &l = kLayouts[GetParam()];
        if (!l.places.empty()) rebuild(l.places);
        if (l.journal_apart) {
            ASSERT_EQ(::mkdir(dir.file("journals").c_str(), 0700), 0);
            journal_path = dir.file("journals/upgrade.journal");
        }
    }

    std::string tmp_path() const { return journal_path + ".tmp"; }

    // The crash host stopped at call at (0: never) with this power-loss state.
    int crash(long at, const std::string &state) const {
        return launch(DKMGT_CRASH_HOST,
                      {"DKMGT_FAULT_AT=" + std::to_string(at), "DKMGT_CRASH_STATE=" + state,
                       "DKMGT_CRASH_DIR=" + dir.path()},
                      err_file);
    }
    std::string host_err() const { return read_text(err_file); }

    void fresh() {
        write_file(flash_path, v1_flash);
        std::remove(journal_path.c_str());
        std::remove(tmp_path().c_str());
    }
    Files save() const {
        Files f;
        f.flash = read_file(flash_path);
        if ((f.has_journal = file_exists(journal_path))) f.journal = read_file(journal_path);
        if ((f.has_tmp = file_exists(tmp_path()))) f.tmp = read_file(tmp_path());
        return f;
    }
    void restore(const Files &f) {
        fresh();
        write_file(flash_path, f.flash);
        if (f.has_journal) write_file(journal_path, f.journal);
        if (f.has_tmp) write_file(tmp_path(), f.tmp);
    }

    std::string up_identity() const {
        Bytes zeroed = up;
        std::memset(zeroed.data() + L::up::kSignature, 0, L::up::kSignatureSize);
        return to_hex(openssl_md5(zeroed.data(), zeroed.size()));
    }

    // The rule after a cut, as a device agent sees it at boot; true when the
    // upgrade had finished.
    bool expect_recoverable() {
        dkmgt_upgrade_status st;
        const int32_t s = status(&st, journal_path.c_str());
        const Bytes now = read_file(flash_path);
        // The flash itself says so whenever it is neither firmware: its
        // journal may be elsewhere or gone (the fixtures leave the marker room).
        if (now != v1_flash && now != expected) {
            dkmgt_upgrade_request req;
            dkmgt_upgrade_request_init(&req);
            req.params = params();
            req.params.journal_path = journal_path.c_str();
            req.offset_known = 1;
            auto res = std::make_unique<dkmgt_upgrade_result>();
            dkmgt_upgrade_result_init(res.get());
            EXPECT_EQ(dkmgt_upgrade_state(&req, res.get()), 1);
            EXPECT_EQ(res->marked, 1) << "a half-written flash without its marker";
        }
        if (s == 0) {
            EXPECT_TRUE(now == v1_flash || now == expected)
                << "no committed journal, yet the flash is neither v1 nor the finished result";
            return now == expected;
        }
        EXPECT_EQ(s, 1) << dkmgt_reason_name(dkmgt_last_reason());
        EXPECT_EQ(st.damaged, 0) << "a power cut damaged the journal";
        EXPECT_EQ(std::string(st.identity), up_identity());
        EXPECT_EQ(std::string(st.image_path), up_path);
        return false;
    }

    // One rerun without a cut finishes; one after the finish is refused (v2
    // is already installed) and changes nothing.
    void expect_one_rerun_finishes(bool finished) {
        EXPECT_EQ(crash(0, "keep"), finished ? 1 : 0) << host_err();
        EXPECT_EQ(read_file(flash_path), expected) << "one rerun did not finish the upgrade";
        EXPECT_FALSE(file_exists(journal_path));
        EXPECT_FALSE(file_exists(tmp_path()));
    }

    // Cuts the host at every stop point in every power-loss state, each from
    // v1 or from the files start holds; counts the stops, and those where a
    // power cut left other files than a kill.
    void cut_everywhere(const std::string &what, const Files *start, long *stops, long *unlike_kill,
                        const std::vector<std::string> &cuts) {
        for (long n = 1;; ++n) {
            Files kill;
            for (const std::string &state : cuts) {
                SCOPED_TRACE(what + "cut at stop " + std::to_string(n) + ", state " + state);
                if (start)
                    restore(*start);
                else
                    fresh();
                const int code = crash(n, state);
                if (code == 0) {
                    EXPECT_EQ(read_file(flash_path), expected);
                    return;
                }
                ASSERT_EQ(code, 77) << host_err();
                const Files left = save();
                if (state == "keep")
                    kill = left;
                else if (left.flash != kill.flash || left.has_journal != kill.has_journal ||
                         left.journal != kill.journal)
                    ++*unlike_kill;
                const bool finished = expect_recoverable();
                if (rerun.insert(left.digest()).second) expect_one_rerun_finishes(finished);
                if (HasFailure()) return;
            }
            ++*stops;
        }
    }
};

TEST_P(UpgradeTxnCrash, EveryPowerCutOfAFreshRunFinishesWithOneRerun) {
    long stops = 0, unlike_kill = 0;
    cut_everywhere("", nullptr, &stops, &unlike_kill, states);
    if (HasFailure()) return;
    EXPECT_GT(stops, 10) << "the upgrade makes a handful of calls at least";
    EXPECT_GT(unlike_kill, 5) << "a power cut should leave other files than a kill";
    RecordProperty("stops", int(stops));
}

TEST_P(UpgradeTxnCrash, EveryPowerCutOfAResumeFinishesWithOneRerun) {
    long starts = 0, stops = 0, unlike_kill = 0;
    std::set<std::string> resumed;  // each flash and journal a first cut left, resumed once
    const long stride = costly() ? 5 : 1;
    bool past_the_end = false;
    for (long first = 1; !past_the_end; first += stride) {
        for (const std::string &state : states) {
            fresh();
            const int code = crash(first, state);
            if (code == 0) {
                past_the_end = true;
                break;
            }
            ASSERT_EQ(code, 77) << host_err();
            dkmgt_upgrade_status st;
            if (status(&st, journal_path.c_str()) != 1) continue;  // nothing to resume
            const Files then = save();
            if (!resumed.insert(then.digest()).second) continue;
            ++starts;
            const std::string what = "first cut at stop " + std::to_string(first) + " (" + state +
                                     "), then its resume's ";
            // Each start's resume is cut in a kill, a drop of all, and one
            // seed of its own: the seeds still vary across the starts, and
            // the pairs stay within the suite's time.
            const std::vector<std::string> cuts = {"keep", "drop", std::to_string(1 + starts % 8)};
            cut_everywhere(what, &then, &stops, &unlike_kill, cuts);
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(starts * stride, 5) << "the upgrade is committed well before its last call";
    EXPECT_GT(stops, starts) << "a resume makes more than one call";
    RecordProperty("resume_starts", int(starts));
    RecordProperty("resume_stops", int(stops));
}

INSTANTIATE_TEST_SUITE_P(Layouts, UpgradeTxnCrash, testing::Range(size_t(0), std::size(kLayouts)),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(kLayouts[info.param].name);
                         });

}  // namespace
