// The upgrade transaction stopped at every write, pwrite, fsync, fdatasync,
// rename and unlink it makes (and at every write cut in half), then at every
// one of its resume: after each stop the flash is either untouched or
// reported as an interrupted upgrade of this image, and one rerun gives the
// flash of an uninterrupted upgrade.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "dkmgt_test_support.h"
#include "upgrade_txn_fixture.h"

using namespace dkmgt_test;
using namespace txn_test;

namespace {

class UpgradeTxnFaults : public UpgradeTxnTest {
protected:
    std::string up_identity() const {
        Bytes zeroed = up;
        std::memset(zeroed.data() + L::up::kSignature, 0, L::up::kSignatureSize);
        return to_hex(openssl_md5(zeroed.data(), zeroed.size()));
    }

    void fresh() {
        write_file(flash_path, v1_flash);
        std::remove(journal_path.c_str());
        std::remove((journal_path + ".tmp").c_str());
    }

    // What a device agent sees at boot after the stop; true when the
    // upgrade had finished (the journal already removed).
    bool expect_stopped_state() {
        dkmgt_upgrade_status st;
        const int32_t s = status(&st, journal_path.c_str());
        const Bytes now = read_file(flash_path);
        if (s == 0) {
            EXPECT_TRUE(now == v1_flash || now == expected)
                << "no interrupted upgrade reported, yet the flash is neither image";
            return now == expected;
        }
        EXPECT_EQ(s, 1) << dkmgt_reason_name(dkmgt_last_reason());
        EXPECT_EQ(st.damaged, 0);
        EXPECT_EQ(std::string(st.identity), up_identity());
        EXPECT_EQ(std::string(st.image_path), up_path);
        return false;
    }

    // A finished upgrade run again is refused by its checks (v2 is already
    // installed) and changes nothing.
    void expect_one_rerun_finishes(bool finished) {
        ASSERT_EQ(host(0), finished ? 1 : 0);
        EXPECT_EQ(read_file(flash_path), expected);
        EXPECT_FALSE(file_exists(journal_path));
        EXPECT_FALSE(file_exists(journal_path + ".tmp"));
    }
};

TEST_F(UpgradeTxnFaults, EveryStopPointFinishesWithOneRerun) {
    for (const bool torn : {false, true}) {
        long stops = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE((torn ? "torn at call " : "stopped at call ") + std::to_string(n));
            fresh();
            const int code = host(n, torn);
            if (code == 0) {
                EXPECT_EQ(read_file(flash_path), expected);
                break;
            }
            ASSERT_EQ(code, 77);
            ++stops;
            expect_one_rerun_finishes(expect_stopped_state());
            if (HasFailure()) return;
        }
        EXPECT_GT(stops, 10) << "the fixture's upgrade makes a handful of calls at least";
        RecordProperty(torn ? "torn_stops" : "stops", int(stops));
    }
}

TEST_F(UpgradeTxnFaults, EveryStopPointOfAResumeFinishesWithOneRerun) {
    long pairs = 0;
    for (long first = 1;; ++first) {
        fresh();
        const int code = host(first);
        if (code == 0) break;
        ASSERT_EQ(code, 77);
        dkmgt_upgrade_status st;
        if (status(&st, journal_path.c_str()) != 1) continue;  // nothing to resume
        const Bytes flash_then = read_file(flash_path), journal_then = read_file(journal_path);
        for (long second = 1;; ++second) {
            SCOPED_TRACE("stopped at call " + std::to_string(first) + ", then its resume at " +
                         std::to_string(second));
            write_file(flash_path, flash_then);
            write_file(journal_path, journal_then);
            const int again = host(second, second % 2 == 0);
            if (again == 0) {
                EXPECT_EQ(read_file(flash_path), expected);
                break;
            }
            ASSERT_EQ(again, 77);
            ++pairs;
            expect_one_rerun_finishes(expect_stopped_state());
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(pairs, 10);
    RecordProperty("resume_stops", int(pairs));
}

// A write that reaches the device wrong without an error (one byte inverted)
// is found by the read-back, whichever of the flash's writes it is and
// whichever thread reads it back: the run fails with verify-mismatch, the
// flash stays reported as interrupted with every step to do again, and the
// next run writes it all again.
TEST_F(UpgradeTxnFaults, AWriteTheDeviceGotWrongIsFoundAndWrittenAgain) {
    const std::string err = dir.file("host.err");
    const std::vector<std::string> env_file = {"DKMGT_FAULT_FLIP_FILE=" + flash_path};
    long found = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("the flash's write " + std::to_string(n) + " lands wrong");
        fresh();
        std::vector<std::string> env = env_file;
        env.push_back("DKMGT_FAULT_FLIP=" + std::to_string(n));
        const int code = host(0, false, "", env, err);
        if (code == 78) break;  // the upgrade makes fewer writes to the flash
        if (code == 0) {
            // A head byte written again by a later write of the same range.
            EXPECT_EQ(read_file(flash_path), expected);
            continue;
        }
        ASSERT_EQ(code, 1);
        EXPECT_EQ(read_text(err), "verify-mismatch\n");
        dkmgt_upgrade_status st;
        ASSERT_EQ(status(&st, journal_path.c_str()), 1);
        // Every step is to be done again; only the marker's own bytes, found
        // wrong once the heads are done, leave the steps as they are.
        EXPECT_NE(st.steps_done, 1);
        ASSERT_EQ(host(0), 0);
        EXPECT_EQ(read_file(flash_path), expected);
        EXPECT_FALSE(file_exists(journal_path));
        ++found;
    }
    EXPECT_GE(found, 3) << "the fixture's upgrade writes several ranges";
    RecordProperty("wrong_writes_found", int(found));
}

}  // namespace
