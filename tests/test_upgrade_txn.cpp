// The upgrade transaction in one process: its result, its refusals, the
// journal it leaves when stopped, the lock, a block device, and the
// strong-key policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "dkmgt_bytes.h"
#include "dkmgt_test_support.h"
#include "ed25519_signing.h"
#include "update/txn_internal.h"
#include "upgrade_txn_fixture.h"

using namespace dkmgt_test;
using namespace txn_test;

namespace {

// The fault host's call that first writes the flash (the marker): after the
// removal of a temporary journal, the journal's data write and sync, its
// header and tail writes, fsync, rename and the folder's fsync.
constexpr long kFirstFlashWrite = 9;

struct ProgressLog {
    struct Entry {
        int32_t phase;
        uint64_t done, total;
    };
    std::vector<Entry> entries;
    static void record(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
        static_cast<ProgressLog *>(ctx)->entries.push_back({phase, done, total});
    }
};

TEST_F(UpgradeTxnTest, GivesTheDriversFlashAndLeavesNoJournal) {
    ProgressLog log;
    dkmgt_upgrade_params p = params();
    p.progress = ProgressLog::record;
    p.progress_ctx = &log;
    dkmgt_upgrade_status st;
    ASSERT_EQ(run(p, &st), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    EXPECT_EQ(read_file(up_path), up);
    EXPECT_FALSE(file_exists(journal_path));
    EXPECT_EQ(st.interrupted, 0);
    EXPECT_EQ(st.resumed, 0);
    dkmgt_upgrade_status now;
    EXPECT_EQ(status(&now), 0);

    // The exported entry gives the same bytes.
    const std::string other = dir.file("other.bin");
    write_file(other, v1_flash);
    capture_stdout([&] {
        EXPECT_EQ(dkmgt_firmware_upgrade(update_test::kQvHeadBase, other.c_str(), up_path.c_str(),
                                         check_options{}),
                  0);
    });
    EXPECT_EQ(read_file(other), expected);

    // Phases in order, each ending at its total.
    ASSERT_FALSE(log.entries.empty());
    int32_t last_phase = DKMGT_PHASE_CHECK;
    for (const auto &e : log.entries) {
        EXPECT_GE(e.phase, last_phase);
        EXPECT_LE(e.done, e.total);
        last_phase = e.phase;
    }
    EXPECT_EQ(log.entries.back().phase, DKMGT_PHASE_VERIFY);
    EXPECT_EQ(log.entries.back().done, log.entries.back().total);
    EXPECT_GT(log.entries.back().total, 0x20000u);
}

// The image is judged once and copied later from its file: a change in
// between must never reach the new heads unjudged.
TEST_F(UpgradeTxnTest, ImageChangedWhileWrittenStopsBeforeTheHeads) {
    struct Tamper {
        std::string path;
        bool done = false;
        static void at_write(void *ctx, int32_t phase, uint64_t done_bytes, uint64_t) {
            auto *t = static_cast<Tamper *>(ctx);
            if (phase != DKMGT_PHASE_WRITE || done_bytes == 0 || t->done) return;
            t->done = true;
            Bytes bytes = read_file(t->path);
            bytes.back() ^= 0x5a;  // a byte of the last carried partition
            write_file(t->path, bytes);
        }
    } tamper{up_path};
    dkmgt_upgrade_params p = params();
    p.progress = Tamper::at_write;
    p.progress_ctx = &tamper;
    ASSERT_EQ(run(p), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FILE_CHANGED);
    // The device still describes its old layout, and says it was interrupted.
    const Bytes now = read_file(flash_path);
    EXPECT_TRUE(std::equal(now.begin() + update_test::kQvHeadBase,
                           now.begin() + update_test::kQvHeadBase + L::kQvHeadBytes,
                           v1_flash.begin() + update_test::kQvHeadBase));
    dkmgt_upgrade_status st;
    EXPECT_EQ(status(&st), 1);
    // The changed image is another image; the judged one finishes the upgrade.
    EXPECT_EQ(run(params()), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE);
    write_file(up_path, up);
    ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    EXPECT_FALSE(file_exists(journal_path));
}

TEST_F(UpgradeTxnTest, RefusedImageLeavesFlashAndNoJournal) {
    Bytes unsigned_up = up;
    unsigned_up[L::up::kSignature + 5] ^= 1;
    const std::string bad = dir.file("bad.bin");
    write_file(bad, unsigned_up);
    EXPECT_EQ(run(params(bad)), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_BAD_SIGNATURE);
    EXPECT_EQ(read_file(flash_path), v1_flash);
    EXPECT_FALSE(file_exists(journal_path));
    EXPECT_FALSE(file_exists(journal_path + ".tmp"));
}

// The plan is made ahead of the check, quietly, and again after it: a plan
// refused once the check has passed is told once, after the check's lines,
// with its own reason, and nothing is left behind.
TEST_F(UpgradeTxnTest, APlanRefusedAfterTheCheckIsToldOnceInItsTurn) {
    FirmwareFixture v2 = update_test::new_firmware();
    v2.set_layout("config", 0x1000, 0x4000);  // onto the factory partitions, which stay
    const Bytes v1_fwid(v1_flash.begin() + update_test::kQvHeadBase + L::qv::kFwid,
                        v1_flash.begin() + update_test::kQvHeadBase + L::qv::kFwid + 16);
    v2.set_fwid(3, v1_fwid, true, false);
    Bytes bad;
    capture_stdout([&] { bad = v2.build_upgrade(v2.build_flash()); });
    key.sign_upgrade(bad);
    const std::string bad_path = dir.file("overlapping.bin");
    write_file(bad_path, bad);

    std::string text;
    dkmgt_set_trace_handler(
        [](void *ctx, int32_t, const char *t) { *static_cast<std::string *>(ctx) += t; }, &text);
    const dkmgt_upgrade_params p = params(bad_path);
    const int32_t result = dkmgt_upgrade_run(&p, nullptr);
    const int32_t reason = dkmgt_last_reason();
    dkmgt_set_trace_handler(nullptr, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(reason, DKMGT_REASON_OVERWRITES_KEPT_PARTITION) << dkmgt_reason_name(reason);
    const size_t refusal = text.find("would overwrite PTN[factoryBoot]");
    ASSERT_NE(refusal, std::string::npos) << text;
    EXPECT_EQ(text.find("would overwrite", refusal + 1), std::string::npos) << text;
    EXPECT_LT(text.find("[TRACE]judge_files"), refusal) << text;
    EXPECT_EQ(read_file(flash_path), v1_flash);
    EXPECT_FALSE(file_exists(journal_path));
    EXPECT_FALSE(file_exists(journal_path + ".tmp"));

    // Refused by its check first, the same image gives the check's reason.
    bad[L::up::kSignature + 5] ^= 1;
    write_file(bad_path, bad);
    EXPECT_EQ(run(params(bad_path)), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_BAD_SIGNATURE)
        << dkmgt_reason_name(dkmgt_last_reason());
}

// The journal's data written ahead (while the image is digested) gives the
// journal byte for byte; a draft laid out for another plan is dropped and the
// data written again.
TEST_F(UpgradeTxnTest, AJournalFromItsDraftIsTheSameBytes) {
    ASSERT_EQ(host(kFirstFlashWrite), 77);
    const Bytes committed = read_file(journal_path);
    namespace T = dkmgt::txn;
    T::Journal j;
    ASSERT_EQ(T::load_journal(journal_path.c_str(), &j), T::Load::ok);
    const int flash = ::open(flash_path.c_str(), O_RDONLY);
    ASSERT_GE(flash, 0);
    T::Place place;
    ASSERT_TRUE(T::open_place("test", journal_path, 0, &place));
    auto rewrite = [&](const T::Journal &planned, T::JournalDraft *draft) {
        std::remove(journal_path.c_str());
        T::Journal copy = planned;
        T::WriteFailure why;
        const int fd = T::write_journal(place, &copy, flash, nullptr, nullptr, draft, &why);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_FALSE(file_exists(journal_path + ".tmp"));
        return read_file(journal_path);
    };
    EXPECT_EQ(rewrite(j, nullptr), committed);

    T::JournalDraft same;
    same.j = j;
    ASSERT_TRUE(T::draft_journal(place, flash, &same));
    EXPECT_TRUE(file_exists(journal_path + ".tmp"));
    EXPECT_EQ(rewrite(j, &same), committed);
    EXPECT_EQ(same.fd, -1) << "taken by the journal";

    T::JournalDraft other;
    other.j = j;
    uint32_t moved = 0;
    while (moved < j.extent_num && j.extents[moved].source != dkmgt::update::Extent::old_flash)
        ++moved;
    ASSERT_LT(moved, j.extent_num) << "the fixture moves a partition";
    other.j.extents[moved].from += 0x1000;  // another plan's bytes
    ASSERT_TRUE(T::draft_journal(place, flash, &other));
    EXPECT_EQ(rewrite(j, &other), committed);
    EXPECT_EQ(other.fd, -1);
    ::close(flash);
}

TEST_F(UpgradeTxnTest, InterruptedUpgradeRefusesAnotherImageNamingItsOwn) {
    ASSERT_EQ(host(kFirstFlashWrite), 77);
    dkmgt_upgrade_status st;
    ASSERT_EQ(status(&st), 1) << "found at the default place";
    EXPECT_EQ(std::string(st.image_path), up_path);
    EXPECT_EQ(std::string(st.journal_path), journal_path);

    Bytes v3 = up;
    v3[v3.size() - 1] ^= 0x5A;
    key.sign_upgrade(v3);
    const std::string other = dir.file("v3.bin");
    write_file(other, v3);
    const Bytes flash_before = read_file(flash_path), journal_before = read_file(journal_path);
    std::string text;
    int32_t result = 0;
    text = capture_stdout([&] {
        dkmgt_upgrade_params p = params(other);
        result = dkmgt_upgrade_run(&p, nullptr);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE);
    EXPECT_NE(text.find("interrupted upgrade of " + std::string(st.identity) + " ('" + up_path +
                        "'); rerun the same upgrade to finish it"),
              std::string::npos)
        << text;
    EXPECT_EQ(read_file(flash_path), flash_before);
    EXPECT_EQ(read_file(journal_path), journal_before);

    // The same image is judged again with the keys given now: without its
    // vendor's key it is refused and the journal kept; with it, finished.
    ASSERT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0);
    EXPECT_EQ(run(params()), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_BAD_SIGNATURE)
        << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(journal_path), journal_before);
    ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
    dkmgt_upgrade_status done;
    ASSERT_EQ(run(params(), &done), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(done.resumed, 1);
    EXPECT_EQ(read_file(flash_path), expected);
    EXPECT_FALSE(file_exists(journal_path));
}

TEST_F(UpgradeTxnTest, DamagedJournalIsRefusedAndKept) {
    ASSERT_EQ(host(kFirstFlashWrite + 2), 77);
    Bytes journal = read_file(journal_path);
    journal[journal.size() / 2] ^= 0x01;
    write_file(journal_path, journal);
    const Bytes flash_before = read_file(flash_path);

    EXPECT_EQ(run(params()), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_JOURNAL_DAMAGED);
    EXPECT_STREQ(dkmgt_reason_name(DKMGT_REASON_JOURNAL_DAMAGED), "journal-damaged");
    EXPECT_EQ(read_file(flash_path), flash_before);
    EXPECT_EQ(read_file(journal_path), journal);

    dkmgt_upgrade_status st;
    EXPECT_EQ(status(&st), 1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_JOURNAL_DAMAGED);
    EXPECT_EQ(st.interrupted, 1);
    EXPECT_EQ(st.damaged, 1);
}

TEST_F(UpgradeTxnTest, TemporaryJournalIsDiscarded) {
    write_file(journal_path + ".tmp", Bytes(100, 0xAB));
    dkmgt_upgrade_status st;
    EXPECT_EQ(status(&st), 0);
    ASSERT_EQ(run(params()), 0);
    EXPECT_FALSE(file_exists(journal_path + ".tmp"));
    EXPECT_EQ(read_file(flash_path), expected);
}

TEST_F(UpgradeTxnTest, SecondWriterIsRefusedWhileTheFirstHoldsTheFlash) {
    const int fd = dkmgt_flash_open(flash_path.c_str(), 1, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host(0), 1) << "another process is refused";
    EXPECT_EQ(run(params()), -1) << "so is another descriptor of this process";
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_BUSY);
    EXPECT_EQ(dkmgt_flash_open(flash_path.c_str(), 0, 0), -1) << "readers wait for the writer";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dkmgt_flash_open(flash_path.c_str(), 0, 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(read_file(flash_path), v1_flash);

    // The first writer upgrades through the descriptor it locked.
    dkmgt_upgrade_params p = params();
    p.flash_fd = fd;
    ASSERT_EQ(run(p), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    close(fd);
    const int reader = dkmgt_flash_open(flash_path.c_str(), 0, 0);
    const int another = dkmgt_flash_open(flash_path.c_str(), 0, 0);
    EXPECT_GE(reader, 0);
    EXPECT_GE(another, 0) << "readers share the flash";
    close(reader);
    close(another);
}

// A loop device stands for the device's flash: no default journal beside it.
TEST_F(UpgradeTxnTest, BlockDeviceIsUpgradedWithTheJournalElsewhere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
    const std::string cmd = "losetup -f --show " + flash_path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char dev[64] = "";
    const bool got = p && std::fgets(dev, sizeof dev, p) != nullptr;
    if (p) pclose(p);
    if (!got || dev[0] != '/') GTEST_SKIP() << "losetup failed";
    dev[std::strcspn(dev, "\n")] = '\0';
    struct Detach {
        std::string dev;
        ~Detach() { (void)std::system(("losetup -d " + dev).c_str()); }
    } detach{dev};

    dkmgt_upgrade_status st;
    EXPECT_EQ(dkmgt_upgrade_status_get(dev, -1, nullptr, &st), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_NO_JOURNAL_PATH);
    dkmgt_upgrade_params prm = params();
    prm.flash_path = dev;
    EXPECT_EQ(run(prm), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_NO_JOURNAL_PATH);

    const std::string journal = dir.file("elsewhere.journal");
    prm.journal_path = journal.c_str();
    ASSERT_EQ(run(prm), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_FALSE(file_exists(journal));
    EXPECT_EQ(dkmgt_upgrade_status_get(dev, -1, journal.c_str(), &st), 0);
    const int fd = open(dev, O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes now(expected.size());
    EXPECT_EQ(pread(fd, now.data(), now.size(), 0), ssize_t(now.size()));
    close(fd);
    EXPECT_EQ(now, expected);
}

}  // namespace

// A journal for a person: what it holds, read without trusting it, and the
// moved partition's old bytes taken out of it, from an intact journal and
// from one whose data lost a byte.
TEST_F(UpgradeTxnTest, AJournalIsShownAndItsMovedDataTakenOut) {
    ASSERT_EQ(host(kFirstFlashWrite), 77);
    const Bytes journal = read_file(journal_path);
    auto info = std::make_unique<dkmgt_journal_info>();
    dkmgt_journal_info_init(info.get());
    ASSERT_EQ(dkmgt_journal_read(journal_path.c_str(), info.get()), 0) << info->message;
    EXPECT_EQ(info->state, DKMGT_JOURNAL_INTACT);
    EXPECT_EQ(info->version, 3u);
    EXPECT_EQ(info->offset, update_test::kQvHeadBase);
    EXPECT_EQ(info->flash_len, v1_flash.size());
    EXPECT_EQ(std::string(info->image_path), up_path);
    EXPECT_EQ(std::string(info->old_heads_md5),
              to_hex(openssl_md5(v1_flash.data() + update_test::kQvHeadBase, L::kQvHeadBytes)));
    EXPECT_EQ(std::strlen(info->transaction_id), 32u);
    const dkmgt_journal_range *moved = nullptr;
    for (uint32_t i = 0; i < info->range_num; ++i)
        if (info->ranges[i].moved) moved = &info->ranges[i];
    ASSERT_NE(moved, nullptr) << "the fixture moves a partition";
    EXPECT_STREQ(moved->name, "config");
    const Bytes old_bytes(v1_flash.begin() + moved->from,
                          v1_flash.begin() + moved->from + moved->bytes);

    const std::string out = dir.file("extracted");
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(dkmgt_journal_extract(journal_path.c_str(), out.c_str(), info.get()), 0);
    EXPECT_EQ(read_file(out + "/config.bin"), old_bytes);
    EXPECT_EQ(dkmgt_journal_extract(journal_path.c_str(), out.c_str(), info.get()), -1)
        << "an extracted file is never replaced";

    // One byte of the moved data lost: damaged, still shown and taken out.
    Bytes damaged = journal;
    damaged[moved->journal_offset + 100] ^= 0xFF;
    write_file(journal_path, damaged);
    ASSERT_EQ(dkmgt_journal_read(journal_path.c_str(), info.get()), 1);
    EXPECT_EQ(info->state, DKMGT_JOURNAL_DAMAGED);
    EXPECT_EQ(info->header_intact, 1);
    for (uint32_t i = 0; i < info->range_num; ++i)
        EXPECT_EQ(info->ranges[i].bad_chunk_num, info->ranges[i].moved ? 1u : 0u);
    const std::string again = dir.file("again");
    ASSERT_EQ(::mkdir(again.c_str(), 0700), 0);
    ASSERT_EQ(dkmgt_journal_extract(journal_path.c_str(), again.c_str(), info.get()), 0);
    Bytes want = old_bytes;
    want[100] ^= 0xFF;
    EXPECT_EQ(read_file(again + "/config.bin"), want);
    EXPECT_EQ(dkmgt_journal_read(dir.file("none").c_str(), info.get()), -1);
    EXPECT_EQ(info->state, DKMGT_JOURNAL_UNREADABLE);
}

// The marker tells where the journal is, and that it is gone, even after
// the heads step tore the heads: the state call reads it at the offset.
TEST_F(UpgradeTxnTest, AMarkedFlashWithTornHeadsIsStillReported) {
    const std::string elsewhere = dir.file("elsewhere.jnl");
    const std::string beside = journal_path;
    journal_path = elsewhere;  // the host keeps its journal away from the flash
    ASSERT_EQ(host(kFirstFlashWrite + 2), 77) << "stopped after the marker, before the body";
    journal_path = beside;
    Bytes flash = read_file(flash_path);
    flash[update_test::kQvHeadBase + L::qv::kMagic] ^= 0xFF;
    write_file(flash_path, flash);
    dkmgt_upgrade_request req;
    dkmgt_upgrade_request_init(&req);
    req.params = params();
    req.offset_known = 1;
    auto res = std::make_unique<dkmgt_upgrade_result>();
    dkmgt_upgrade_result_init(res.get());
    ASSERT_EQ(dkmgt_upgrade_state(&req, res.get()), 1) << "no journal beside the flash";
    EXPECT_EQ(res->marked, 1);
    EXPECT_EQ(std::string(res->marker_journal), elsewhere);
    EXPECT_EQ(std::string(res->status.journal_path), elsewhere);
    EXPECT_EQ(res->flash_state, DKMGT_FLASH_INTERRUPTED);
    std::remove(elsewhere.c_str());
    ASSERT_EQ(dkmgt_upgrade_state(&req, res.get()), 1);
    EXPECT_EQ(res->journal_missing, 1);
    EXPECT_EQ(res->reason, DKMGT_REASON_JOURNAL_MISSING);
}

// The verdict and the plan look at the journal as the transaction does: a
// committed one (at the default place or the one given) refuses the flash
// without judging it, a damaged one with its own reason, and nothing is
// written either way.
TEST_F(UpgradeTxnTest, VerdictAndPlanRefuseAFlashWithAnInterruptedUpgrade) {
    ASSERT_EQ(host(kFirstFlashWrite), 77);
    dkmgt_upgrade_status st;
    ASSERT_EQ(status(&st), 1);
    const std::string line = "interrupted upgrade of " + std::string(st.identity) +
                             "; rerun the same upgrade to finish it";
    const Bytes journal = read_file(journal_path), flash_before = read_file(flash_path);
    Bytes damaged = journal;
    damaged[damaged.size() / 2] ^= 0x01;
    const std::string elsewhere = dir.file("elsewhere.jnl");
    struct Case {
        const char *what;
        const Bytes *at_default, *at_elsewhere;
        bool give_elsewhere;
        int32_t reason;
        std::string message;
    } cases[] = {
        {"committed, default place", &journal, nullptr, false, DKMGT_REASON_INTERRUPTED_UPGRADE,
         line},
        {"committed, given path", nullptr, &journal, true, DKMGT_REASON_INTERRUPTED_UPGRADE, line},
        {"damaged", &damaged, nullptr, false, DKMGT_REASON_JOURNAL_DAMAGED,
         "The journal '" + journal_path +
             "' of an interrupted upgrade is damaged; the flash is left as it is"},
        {"given path, none there", &journal, nullptr, true, DKMGT_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(journal_path.c_str());
        std::remove(elsewhere.c_str());
        if (c.at_default) write_file(journal_path, *c.at_default);
        if (c.at_elsewhere) write_file(elsewhere, *c.at_elsewhere);
        dkmgt_upgrade_params p = params();
        if (c.give_elsewhere) p.journal_path = elsewhere.c_str();
        dkmgt_verdict v{};
        dkmgt_plan plan{};
        int32_t judged = -1, planned = -1, judged_reason = -1;
        const std::string text = capture_stdout([&] {
            judged = dkmgt_upgrade_verdict(&p, &v);
            judged_reason = dkmgt_last_reason();
            planned = dkmgt_upgrade_plan(&p, &plan);
        });
        EXPECT_STREQ(dkmgt_reason_name(judged_reason), dkmgt_reason_name(c.reason));
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), dkmgt_reason_name(c.reason));
        if (c.reason == DKMGT_OK) {
            EXPECT_EQ(judged, 1);
            EXPECT_EQ(planned, 1);
            continue;
        }
        EXPECT_EQ(judged, 0);
        EXPECT_EQ(planned, 0);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(plan.reason, c.reason);
        EXPECT_EQ(std::string(v.message), c.message);
        EXPECT_EQ(std::string(plan.message), c.message);
        EXPECT_EQ(v.up_size, -1) << "nothing judged";
        for (const dkmgt_check_row &row : v.checks) EXPECT_EQ(row.status, DKMGT_CHECK_NOT_RUN);
        EXPECT_NE(text.find("dkmgt_upgrade_verdict() | " + c.message + "\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("dkmgt_upgrade_plan() | " + c.message + "\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("[TRACE]judge_files"), std::string::npos) << "judged: " << text;
        EXPECT_EQ(read_file(flash_path), flash_before);
    }
    EXPECT_TRUE(file_exists(journal_path)) << "a reader removes no journal";
}

// A flash reached only through a descriptor has no default journal place:
// the readers ask for a journal path as the transaction does.
TEST_F(UpgradeTxnTest, VerdictOfAFlashWithoutAJournalPlaceAsksForOne) {
    const int fd = ::open(flash_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dkmgt_upgrade_params p = params();
    p.flash_path = nullptr;
    p.flash_fd = fd;
    dkmgt_verdict v{};
    int32_t r = -1;
    capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, &v); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(v.reason, DKMGT_REASON_NO_JOURNAL_PATH);
    p.journal_path = journal_path.c_str();
    capture_stdout([&] { r = dkmgt_upgrade_verdict(&p, &v); });
    EXPECT_EQ(r, 1) << v.message;
    ::close(fd);
}

namespace {

// The transaction under the strong-key policy: the .sig is judged with the
// image, and the journal's identity holds the image's SHA-512.
class StrongTxnTest : public UpgradeTxnTest {
protected:
    dkmgt_test::Ed25519Key strong{7}, stranger{8};
    std::string sig_path = up_path + ".sig";

    void SetUp() override {
        UpgradeTxnTest::SetUp();
        ASSERT_EQ(dkmgt_strong_key_add(strong.public_key().data()), 0);
    }
    void TearDown() override {
        dkmgt_strong_key_clear();
        UpgradeTxnTest::TearDown();
    }

    static std::string hex(const Bytes &b) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
        return s;
    }

    // The resume is judged again: without its .sig it is refused, naming it,
    // and the journal kept byte for byte; with it, finished.
    void resume_refused_without_the_sig_then_finished() {
        const Bytes sig = read_file(sig_path), journal = read_file(journal_path);
        std::remove(sig_path.c_str());
        EXPECT_EQ(run(params()), -1);
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_STRONG_SIGNATURE_MISSING);
        EXPECT_EQ(read_file(journal_path), journal);
        write_file(sig_path, sig);
        dkmgt_upgrade_status done;
        ASSERT_EQ(run(params(), &done), 0) << dkmgt_reason_name(dkmgt_last_reason());
        EXPECT_EQ(done.resumed, 1);
        EXPECT_EQ(read_file(flash_path), expected);
        EXPECT_FALSE(file_exists(journal_path));
    }

    // A run stopped once its journal is committed: the flash, opened read-only,
    // refuses the first write.
    void stop_after_commit() {
        const int ro = ::open(flash_path.c_str(), O_RDONLY);
        ASSERT_GE(ro, 0);
        dkmgt_upgrade_params p = params();
        p.flash_fd = ro;
        EXPECT_EQ(run(p), -1);
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_WRITE_FAILED);
        ::close(ro);
        ASSERT_TRUE(file_exists(journal_path));
    }
};

TEST_F(StrongTxnTest, RefusesWithoutAValidSigAndWritesNothing) {
    struct Case {
        const char *what;
        std::function<void()> place;
        check_options options;
        int32_t reason;
    } cases[] = {
        {"no .sig", [] {}, {}, DKMGT_REASON_STRONG_SIGNATURE_MISSING},
        {"no .sig, every check skipped",
         [] {},
         {1, 1, 1, 1, 1},
         DKMGT_REASON_STRONG_SIGNATURE_MISSING},
        {".sig of another key",
         [&] { write_file(sig_path, strong_sig_file(stranger, up)); },
         {},
         DKMGT_REASON_STRONG_KEY_UNKNOWN},
        {".sig of another image",
         [&] {
             Bytes other = up;
             other.back() ^= 1;
             write_file(sig_path, strong_sig_file(strong, other));
         },
         {},
         DKMGT_REASON_STRONG_SIGNATURE_BAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(sig_path.c_str());
        c.place();
        dkmgt_upgrade_params p = params();
        p.options = c.options;
        EXPECT_EQ(run(p), -1);
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), dkmgt_reason_name(c.reason));
        EXPECT_EQ(read_file(flash_path), v1_flash);
        EXPECT_FALSE(file_exists(journal_path));
        EXPECT_FALSE(file_exists(journal_path + ".tmp"));
    }
}

TEST_F(StrongTxnTest, UpgradesWithTheSigAndReportsTheSha512) {
    // A .sig given by path, not beside the image.
    const std::string elsewhere = dir.file("signed.sig");
    write_file(elsewhere, strong_sig_file(strong, up));
    dkmgt_upgrade_params p = params();
    p.sig_path = elsewhere.c_str();
    dkmgt_upgrade_status st;
    ASSERT_EQ(run(p, &st), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    EXPECT_FALSE(file_exists(journal_path));
    EXPECT_EQ(st.image.has_sha512, 1);
    EXPECT_EQ(Bytes(st.image.sha512, st.image.sha512 + 64), openssl_sha512(up.data(), up.size()));
    EXPECT_EQ(std::string(st.identity_sha512), hex(openssl_sha512(up.data(), up.size())));
}

TEST_F(StrongTxnTest, ResumesOnlyTheImageWhoseSha512TheJournalHolds) {
    write_file(sig_path, strong_sig_file(strong, up));
    stop_after_commit();
    const Bytes journal = read_file(journal_path);
    EXPECT_EQ(dkmgt::load_be32(journal.data() + 8), 3u);
    dkmgt_upgrade_status st;
    ASSERT_EQ(status(&st), 1);
    EXPECT_EQ(st.image.has_sha512, 1);
    EXPECT_EQ(std::string(st.identity_sha512), hex(openssl_sha512(up.data(), up.size())));

    // Another image, signed both ways, is refused.
    Bytes v3 = up;
    v3[v3.size() - 1] ^= 0x5A;
    key.sign_upgrade(v3);
    const std::string other = dir.file("v3.bin");
    write_file(other, v3);
    write_file(other + ".sig", strong_sig_file(strong, v3));
    EXPECT_EQ(run(params(other)), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE);

    // So is the same image against a journal whose SHA-512 alone differs:
    // the SHA-512 is part of the identity compared.
    {
        dkmgt::txn::Journal j;
        ASSERT_EQ(dkmgt::txn::load_journal(journal_path.c_str(), &j), dkmgt::txn::Load::ok);
        ASSERT_TRUE(j.image.has_sha512);
        j.image.sha512[63] ^= 1;
        write_journal_from(j, flash_path, journal_path);
        EXPECT_EQ(run(params()), -1);
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE);
        write_file(journal_path, journal);
    }
    EXPECT_EQ(read_file(flash_path), v1_flash);

    // The same image is judged again: without its .sig it is refused, naming
    // it, and the journal kept; with it, finished.
    resume_refused_without_the_sig_then_finished();
}

// Journals of 1.1 (version 1, and version 2 with the SHA-512) are still
// finished, judged again with the keys given now: under the policy the .sig
// is required whatever the journal holds.
TEST_F(StrongTxnTest, JournalsOf11AreFinished) {
    write_file(sig_path, strong_sig_file(strong, up));
    stop_after_commit();
    namespace T = dkmgt::txn;
    T::Journal now;
    ASSERT_EQ(T::load_journal(journal_path.c_str(), &now), T::Load::ok);
    for (const uint32_t version : {1u, 2u}) {
        SCOPED_TRACE("journal version " + std::to_string(version));
        write_file(flash_path, v1_flash);
        T::Journal j = now;
        j.version = version;
        j.image.has_sha512 = version == 2;
        write_journal_from(j, flash_path, journal_path);
        EXPECT_EQ(dkmgt::load_be32(read_file(journal_path).data() + 8), version);
        dkmgt_upgrade_status st;
        ASSERT_EQ(status(&st), 1);
        EXPECT_EQ(st.image.has_sha512, version == 2 ? 1 : 0);
        resume_refused_without_the_sig_then_finished();
    }
}

// What is done to the files once the writes are synced, before the read-back.
struct AtVerify {
    std::string path;
    Bytes bytes;  // written over the file at `at`
    uint64_t at = 0;
    bool done = false;
    static void hook(void *ctx, int32_t phase, uint64_t, uint64_t) {
        auto *t = static_cast<AtVerify *>(ctx);
        if (phase != DKMGT_PHASE_VERIFY || t->done) return;
        t->done = true;
        const int fd = open(t->path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, t->bytes.data(), t->bytes.size(), off_t(t->at)),
                  ssize_t(t->bytes.size()));
        close(fd);
    }
};

// The read-back compares the flash with what this run wrote: the image is
// not read again (a change to it after the writes changes nothing), while a
// written byte that reads back otherwise is found.
TEST_F(UpgradeTxnTest, TheReadBackComparesWithWhatWasWrittenNotWithTheImage) {
    Bytes garbage = up;
    for (auto &b : garbage) b ^= 0xA5;
    size_t written = 0;
    while (written < expected.size() && expected[written] == v1_flash[written]) ++written;
    ASSERT_LT(written, expected.size());
    AtVerify image{up_path, garbage};
    AtVerify flash{flash_path, {uint8_t(expected[written] ^ 0x01)}, written};
    struct Case {
        AtVerify *tamper;
        int32_t result, reason;
    } const cases[] = {{&image, 0, DKMGT_OK}, {&flash, -1, DKMGT_REASON_VERIFY_MISMATCH}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tamper->path);
        write_file(flash_path, v1_flash);
        write_file(up_path, up);
        dkmgt_upgrade_params p = params();
        p.progress = AtVerify::hook;
        p.progress_ctx = c.tamper;
        ASSERT_EQ(run(p), c.result);
        EXPECT_TRUE(c.tamper->done);
        if (c.result != 0) {
            EXPECT_EQ(dkmgt_last_reason(), c.reason);
            // The journal stands; the next run writes the flash again.
            write_file(up_path, up);
            ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
        }
        EXPECT_EQ(read_file(flash_path), expected);
        EXPECT_FALSE(file_exists(journal_path));
    }
}

}  // namespace
