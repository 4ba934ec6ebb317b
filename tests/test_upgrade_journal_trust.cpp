// Journals no one can trust: planted, forged, of another flash or image, in
// a folder others may write, or not files at all; journals the device wrote
// wrong; a flash whose journal went away; and the state an upgrade reports
// when any of its calls fails. The flash must never be written from a journal
// the upgrade cannot vouch for, and never be said unchanged when it is not.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt_test_support.h"
#include "ed25519_signing.h"
#include "update/txn_internal.h"
#include "upgrade_txn_fixture.h"

using namespace dkmgt_test;
using namespace txn_test;
namespace T = dkmgt::txn;

namespace {

// The fault host's calls, counted as the wrapper counts them: 9 writes the
// marker (the journal committed, the flash untouched), by 14 the marker is
// durable and the body half written, and by 18 the body's step is recorded.
constexpr long kCommitted = 9;
constexpr long kHalfWritten = 14;
constexpr long kBodyRecorded = 18;

// A user no test runs as, and a group root is not in.
constexpr uid_t kStranger = 4242;
constexpr gid_t kStrangers = 4242;

// What a run in a child process gave.
struct Outcome {
    bool ended = false;  // false: its alarm ended it (it waited)
    int32_t rc = -2, reason = -1, state = -1;
};

class JournalTrustTest : public UpgradeTxnTest {
protected:
    Ed25519Key strong{7}, stranger{8};

    void TearDown() override {
        dkmgt_strong_key_clear();
        UpgradeTxnTest::TearDown();
    }

    // fn in a forked child that an alarm ends: a call that waits (on a FIFO)
    // shows as not ended, and never hangs the suite. fn gives three numbers.
    static Outcome in_child(const std::function<void(int32_t out[3])> &fn) {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::alarm(10);
            dkmgt_set_trace_handler(quiet, nullptr);
            int32_t out[3] = {-2, -1, -1};
            fn(out);
            _exit(::write(fds[1], out, sizeof out) == ssize_t(sizeof out) ? 0 : 1);
        }
        ::close(fds[1]);
        Outcome o;
        int wstatus = 0;
        int32_t got[3];
        const bool read_all = ::read(fds[0], got, sizeof got) == ssize_t(sizeof got);
        ::close(fds[0]);
        ::waitpid(pid, &wstatus, 0);
        if (!read_all || !WIFEXITED(wstatus)) return o;
        o.ended = true;
        o.rc = got[0];
        o.reason = got[1];
        o.state = got[2];
        return o;
    }

    // dkmgt_upgrade_execute: its result, reason and flash state into out.
    static void execute(const dkmgt_upgrade_params &p, int32_t out[3]) {
        dkmgt_upgrade_request req;
        dkmgt_upgrade_request_init(&req);
        req.params = p;
        auto res = std::make_unique<dkmgt_upgrade_result>();
        dkmgt_upgrade_result_init(res.get());
        out[0] = dkmgt_upgrade_execute(&req, res.get());
        out[1] = res->reason;
        out[2] = res->flash_state;
    }

    // execute in_child.
    static Outcome execute_in_child(const dkmgt_upgrade_params &p) {
        return in_child([&](int32_t out[3]) { execute(p, out); });
    }

    // dkmgt_upgrade_execute in this process, its text dropped.
    static int32_t execute(const dkmgt_upgrade_params &p, dkmgt_upgrade_result *res) {
        dkmgt_upgrade_request req;
        dkmgt_upgrade_request_init(&req);
        req.params = p;
        dkmgt_upgrade_result_init(res);
        dkmgt_set_trace_handler(quiet, nullptr);
        const int32_t r = dkmgt_upgrade_execute(&req, res);
        dkmgt_set_trace_handler(nullptr, nullptr);
        return r;
    }

    // A run stopped once its journal is committed: the flash, opened
    // read-only, refuses the marker's write and so stays as it was.
    void commit_journal(const std::string &flash, const std::string &journal,
                        const std::string &image, check_options options = {}) {
        const int ro = ::open(flash.c_str(), O_RDONLY);
        ASSERT_GE(ro, 0);
        dkmgt_upgrade_params p = params(image);
        p.flash_path = flash.c_str();
        p.flash_fd = ro;
        p.journal_path = journal.c_str();
        p.options = options;
        EXPECT_EQ(run(p), -1);
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_WRITE_FAILED);
        ::close(ro);
        ASSERT_TRUE(file_exists(journal));
    }

    T::Journal loaded(const std::string &path = "") const {
        T::Journal j;
        EXPECT_EQ(T::load_journal((path.empty() ? journal_path : path).c_str(), &j), T::Load::ok);
        return j;
    }

    static uint32_t first_move(const T::Journal &j) {
        for (uint32_t i = 0; i < j.extent_num; ++i)
            if (j.extents[i].source == dkmgt::update::Extent::old_flash) return i;
        ADD_FAILURE() << "the fixture's upgrade moves a partition";
        return 0;
    }
    static uint32_t extent_named(const T::Journal &j, const char *name) {
        for (uint32_t i = 0; i < j.extent_num; ++i)
            if (std::strcmp(j.extents[i].name, name) == 0) return i;
        ADD_FAILURE() << "no extent " << name;
        return 0;
    }

    // The flash of another device with v1: the same firmware, its own factory
    // data (the HwID in upper case), whose digests its heads carry.
    Bytes other_device() const {
        constexpr uint32_t kFactoryInfo = 0x4000, kFactoryInfoSize = 0x1000;
        Bytes other = v1_flash;
        uint8_t *qv = other.data() + update_test::kQvHeadBase;
        const Bytes was = openssl_md5(other.data() + kFactoryInfo, kFactoryInfoSize);
        EXPECT_EQ(Bytes(qv + L::qv::kFactoryInfoMd5, qv + L::qv::kFactoryInfoMd5 + 16), was);
        for (uint32_t i = 4; i < 4 + 32; ++i) {
            uint8_t &c = other[kFactoryInfo + i];
            c = uint8_t(std::toupper(c));
        }
        const Bytes md5 = openssl_md5(other.data() + kFactoryInfo, kFactoryInfoSize);
        EXPECT_NE(md5, was);
        std::memcpy(qv + L::qv::kFactoryInfoMd5, md5.data(), 16);
        uint8_t *entry =
            const_cast<uint8_t *>(update_test::custom_entry(qv + L::cq::kOffset, "factoryInfo"));
        EXPECT_NE(entry, nullptr);
        if (entry) std::memcpy(entry + L::cq::kEntryMd5, md5.data(), 16);
        return other;
    }

    bool marked() const {
        const int fd = ::open(flash_path.c_str(), O_RDONLY);
        T::Marker m;
        const bool present = fd >= 0 && T::read_marker(fd, update_test::kQvHeadBase, &m);
        if (fd >= 0) ::close(fd);
        return present;
    }

    void fresh() {
        write_file(flash_path, v1_flash);
        std::remove(journal_path.c_str());
        std::remove((journal_path + ".tmp").c_str());
    }

    // What stands at path, to tell that a refusal left it alone.
    static std::string entry_at(const std::string &path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return "nothing";
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            return "link to " + std::string(target, size_t(n > 0 ? n : 0));
        }
        if (S_ISFIFO(st.st_mode)) return "fifo";
        if (S_ISDIR(st.st_mode)) return "folder";
        const Bytes b = read_file(path);
        return format("file of user %u group %u mode %o: ", unsigned(st.st_uid),
                      unsigned(st.st_gid), unsigned(st.st_mode & 07777)) +
               to_hex(openssl_md5(b.data(), b.size()));
    }

    // Whatever stands at path, gone.
    static void clear_path(const std::string &path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode))
            ::rmdir(path.c_str());
        else
            ::unlink(path.c_str());
    }
};

// ---- Journals planted beside a flash ----

TEST_F(JournalTrustTest, HostileJournalsAreRefusedAndLeftInPlace) {
    // A genuine journal of this flash, its fields to forge from.
    commit_journal(flash_path, journal_path, up_path);
    const Bytes genuine = read_file(journal_path);
    const T::Journal j = loaded();
    const uint32_t move = first_move(j);
    const dkmgt::update::Extent &moved = j.extents[move];

    // Another image's journal.
    Bytes v3 = up;
    v3.back() ^= 0x5A;
    key.sign_upgrade(v3);
    const std::string v3_path = dir.file("v3.bin");
    write_file(v3_path, v3);
    const std::string v3_journal = dir.file("v3.journal");
    commit_journal(flash_path, v3_journal, v3_path);

    // The half-written flash that the forgeries of a marked flash sit beside.
    fresh();
    ASSERT_EQ(host(kHalfWritten), 77);
    ASSERT_TRUE(marked());
    const Bytes half_flash = read_file(flash_path), half_journal = read_file(journal_path);
    const T::Journal half = loaded();

    // A flash whose moved bytes differ: the source of a consistent forgery.
    Bytes other_data = v1_flash;
    other_data[moved.from + 0x123] ^= 0x5A;
    const std::string forged_source = dir.file("forged-source.bin");
    write_file(forged_source, other_data);

    // Another device of the same model and firmware, and the journal its own
    // upgrade committed.
    const Bytes other_flash = other_device();
    const std::string other_flash_path = dir.file("other-device.bin");
    const std::string other_journal = dir.file("other-device.journal");
    write_file(other_flash_path, other_flash);
    commit_journal(other_flash_path, other_journal, up_path);
    const Bytes other_device_journal = read_file(other_journal);

    // A genuine journal elsewhere, for a link to point at.
    const std::string elsewhere = dir.file("elsewhere.journal");
    write_file(elsewhere, genuine);

    auto forge = [&](const std::function<void(T::Journal &)> &change, const T::Journal &from,
                     const std::string &source) {
        T::Journal f = from;
        change(f);
        write_journal_from(f, source, journal_path);
    };
    struct Case {
        const char *what;
        bool half_written;  // beside the half-written flash (else pristine v1)
        std::function<void()> plant;
        int32_t reason;
        std::function<void()> undo;
    } cases[] = {
        {"forged data, digests made to match",
         false,
         [&] { forge([](T::Journal &) {}, j, forged_source); },
         DKMGT_REASON_JOURNAL_DATA_MISMATCH,
         {}},
        {"forged data beside a half-written flash",
         true,
         [&] { forge([](T::Journal &) {}, half, forged_source); },
         DKMGT_REASON_JOURNAL_DATA_MISMATCH,
         {}},
        {"a move's old place changed",
         false,
         [&] { forge([&](T::Journal &f) { f.extents[move].from += 0x1000; }, j, flash_path); },
         DKMGT_REASON_JOURNAL_PLAN_MISMATCH,
         {}},
        {"a write's place changed",
         false,
         [&] {
             forge([&](T::Journal &f) { f.extents[extent_named(f, "rootfs")].to += 0x1000; }, j,
                   flash_path);
         },
         DKMGT_REASON_JOURNAL_PLAN_MISMATCH,
         {}},
        {"a move's new place changed beside a half-written flash",
         true,
         [&] { forge([&](T::Journal &f) { f.extents[move].to += 0x1000; }, half, flash_path); },
         DKMGT_REASON_JOURNAL_PLAN_MISMATCH,
         {}},
        {"new heads changed",
         false,
         [&] { forge([](T::Journal &f) { f.new_heads[0x100] ^= 1; }, j, flash_path); },
         DKMGT_REASON_JOURNAL_PLAN_MISMATCH,
         {}},
        {"another device's journal",
         false,
         [&] { write_file(journal_path, other_device_journal); },
         DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH,
         {}},
        {"another device's journal beside a half-written flash",
         true,
         [&] { write_file(journal_path, other_device_journal); },
         DKMGT_REASON_JOURNAL_OF_ANOTHER_FLASH,
         {}},
        {"another image's journal",
         false,
         [&] { write_file(journal_path, read_file(v3_journal)); },
         DKMGT_REASON_JOURNAL_OF_ANOTHER_IMAGE,
         {}},
        {"a journal of another user",
         false,
         [&] {
             write_file(journal_path, genuine);
             ASSERT_EQ(::chown(journal_path.c_str(), kStranger, kStrangers), 0);
         },
         DKMGT_REASON_JOURNAL_UNTRUSTED,
         {}},
        {"a journal another group may write",
         false,
         [&] {
             write_file(journal_path, genuine);
             ASSERT_EQ(::chown(journal_path.c_str(), 0, kStrangers), 0);
             ASSERT_EQ(::chmod(journal_path.c_str(), 0660), 0);
         },
         DKMGT_REASON_JOURNAL_UNTRUSTED,
         {}},
        {"a journal every user may write",
         false,
         [&] {
             write_file(journal_path, genuine);
             ASSERT_EQ(::chmod(journal_path.c_str(), 0666), 0);
         },
         DKMGT_REASON_JOURNAL_UNTRUSTED,
         {}},
        {"a folder every user may write, not sticky", false,
         [&] {
             write_file(journal_path, genuine);
             ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
         },
         DKMGT_REASON_JOURNAL_FOLDER_UNTRUSTED,
         [&] { ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0); }},
        {"a folder of another user", false,
         [&] {
             write_file(journal_path, genuine);
             ASSERT_EQ(::chown(dir.path().c_str(), kStranger, kStrangers), 0);
         },
         DKMGT_REASON_JOURNAL_FOLDER_UNTRUSTED,
         [&] { ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0); }},
        {"a link to a genuine journal",
         false,
         [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), journal_path.c_str()), 0); },
         DKMGT_REASON_JOURNAL_NOT_A_FILE,
         {}},
        {"a FIFO",
         false,
         [&] { ASSERT_EQ(::mkfifo(journal_path.c_str(), 0600), 0); },
         DKMGT_REASON_JOURNAL_NOT_A_FILE,
         {}},
        {"a folder",
         false,
         [&] { ASSERT_EQ(::mkdir(journal_path.c_str(), 0700), 0); },
         DKMGT_REASON_JOURNAL_NOT_A_FILE,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(flash_path, c.half_written ? half_flash : v1_flash);
        clear_path(journal_path);
        c.plant();
        const Bytes flash_before = read_file(flash_path);
        const std::string planted = entry_at(journal_path);
        const std::string linked = entry_at(elsewhere);
        const Outcome o = execute_in_child(params());
        if (c.undo) c.undo();
        ASSERT_TRUE(o.ended) << "the upgrade waited on the journal path";
        EXPECT_EQ(o.rc, -1);
        EXPECT_STREQ(dkmgt_reason_name(o.reason), dkmgt_reason_name(c.reason));
        EXPECT_NE(o.state, DKMGT_FLASH_UPGRADED);
        EXPECT_EQ(read_file(flash_path), flash_before) << "the flash was written";
        EXPECT_EQ(entry_at(journal_path), planted) << "the journal was not left in place";
        EXPECT_EQ(entry_at(elsewhere), linked);
    }
    // The genuine journals, and one rewritten the way the forgeries were with
    // nothing changed, still finish their upgrades.
    clear_path(journal_path);
    write_file(flash_path, half_flash);
    write_file(journal_path, half_journal);
    ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    write_file(flash_path, v1_flash);
    forge([](T::Journal &) {}, j, flash_path);
    ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    dkmgt_upgrade_params own = params();
    own.flash_path = other_flash_path.c_str();
    own.journal_path = other_journal.c_str();
    ASSERT_EQ(run(own), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_FALSE(file_exists(other_journal));
}

// A FIFO at the journal path: no call opens it in a way that waits for a
// writer, whether it reads the journal or means to write it.
TEST_F(JournalTrustTest, AFifoAtTheJournalPathMakesNoCallWait) {
    ASSERT_EQ(::mkfifo(journal_path.c_str(), 0600), 0);
    const dkmgt_upgrade_params p = params();
    const std::vector<std::pair<const char *, std::function<void(int32_t out[3])>>> calls = {
        {"status",
         [&](int32_t out[3]) {
             auto st = std::make_unique<dkmgt_upgrade_status>();
             out[0] = dkmgt_upgrade_status_get(flash_path.c_str(), -1, nullptr, st.get());
             out[1] = dkmgt_last_reason();
         }},
        {"state",
         [&](int32_t out[3]) {
             dkmgt_upgrade_request req;
             dkmgt_upgrade_request_init(&req);
             req.params = p;
             req.offset_known = 1;
             auto res = std::make_unique<dkmgt_upgrade_result>();
             dkmgt_upgrade_result_init(res.get());
             out[0] = dkmgt_upgrade_state(&req, res.get());
             out[1] = res->reason;
         }},
        {"verdict",
         [&](int32_t out[3]) {
             dkmgt_verdict v{};
             out[0] = dkmgt_upgrade_verdict(&p, &v);
             out[1] = v.reason;
         }},
        {"plan",
         [&](int32_t out[3]) {
             dkmgt_plan plan{};
             out[0] = dkmgt_upgrade_plan(&p, &plan);
             out[1] = plan.reason;
         }},
        {"landed",
         [&](int32_t out[3]) {
             auto l = std::make_unique<dkmgt_landed>();
             out[0] = dkmgt_upgrade_landed(&p, l.get());
             out[1] = l->reason;
         }},
        {"journal read",
         [&](int32_t out[3]) {
             auto info = std::make_unique<dkmgt_journal_info>();
             dkmgt_journal_info_init(info.get());
             out[0] = dkmgt_journal_read(journal_path.c_str(), info.get());
             out[1] = info->state;
         }},
        {"firmware upgrade",
         [&](int32_t out[3]) {
             capture_stdout([&] {
                 out[0] = dkmgt_firmware_upgrade(update_test::kQvHeadBase, flash_path.c_str(),
                                                 up_path.c_str(), check_options{});
             });
             out[1] = dkmgt_last_reason();
         }},
        {"execute", [&](int32_t out[3]) { execute(p, out); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        const Outcome o = in_child(call);
        ASSERT_TRUE(o.ended) << "waited on the FIFO";
        if (std::string(name) == "journal read") {
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.reason, DKMGT_JOURNAL_UNREADABLE);
        } else if (std::string(name) == "firmware upgrade") {
            EXPECT_EQ(o.rc, -1);
        } else {
            EXPECT_STREQ(dkmgt_reason_name(o.reason),
                         dkmgt_reason_name(DKMGT_REASON_JOURNAL_NOT_A_FILE));
        }
        EXPECT_EQ(read_file(flash_path), v1_flash);
    }
    EXPECT_EQ(entry_at(journal_path), "fifo");
}

// A file whose first bytes are not the journal's magic is no journal, even
// when every digest in it holds.
TEST_F(JournalTrustTest, AFileWithoutTheMagicIsNoJournal) {
    commit_journal(flash_path, journal_path, up_path);
    const T::Journal j = loaded();
    const uint64_t header_size = j.records_at - 16 - j.data_len;
    Bytes other = read_file(journal_path);
    other[0] ^= 0xFF;
    const Bytes md5 = openssl_md5(other.data(), header_size);
    std::copy(md5.begin(), md5.end(), other.begin() + long(header_size + j.data_len));
    write_file(journal_path, other);
    T::Journal back;
    EXPECT_EQ(T::load_journal(journal_path.c_str(), &back), T::Load::damaged);
    const Outcome o = execute_in_child(params());
    EXPECT_STREQ(dkmgt_reason_name(o.reason), dkmgt_reason_name(DKMGT_REASON_JOURNAL_DAMAGED));
    EXPECT_EQ(read_file(flash_path), v1_flash);
}

// A resume judges the image again with the keys and skips given now: a
// journal begun with the checks skipped, or before the device required a
// strong signature, or whose .sig was since replaced, finishes only once the
// image passes again; until then the journal is kept and the flash untouched.
TEST_F(JournalTrustTest, AResumeJudgesTheImageWithTheKeysGivenNow) {
    Bytes unsigned_up = up;
    std::memset(unsigned_up.data() + L::up::kSignature, 0, L::up::kSignatureSize);
    const std::string unsigned_path = dir.file("unsigned.bin");
    write_file(unsigned_path, unsigned_up);
    const std::string sig_path = up_path + ".sig";
    Bytes other_image = up;
    other_image.back() ^= 1;
    check_options skip_all{};
    skip_all.skip_all = 1;

    struct Case {
        const char *what;
        const std::string *image;
        check_options begun_with;
        bool begun_strong;                    // the strong key in force at the commit
        std::function<void()> before_resume;  // the key or .sig as the resume finds them
        int32_t reason;
        check_options finished_with;
        std::function<void()> to_finish;
    } cases[] = {
        {"an unsigned image begun with every check skipped", &unsigned_path, skip_all, false, [] {},
         DKMGT_REASON_UNSIGNED, skip_all, [] {}},
        {"the strong key required since, no .sig",
         &up_path,
         {},
         false,
         [&] { ASSERT_EQ(dkmgt_strong_key_add(strong.public_key().data()), 0); },
         DKMGT_REASON_STRONG_SIGNATURE_MISSING,
         {},
         [&] { write_file(sig_path, strong_sig_file(strong, up)); }},
        {"the strong key required since, a .sig of another key",
         &up_path,
         {},
         false,
         [&] {
             ASSERT_EQ(dkmgt_strong_key_add(strong.public_key().data()), 0);
             write_file(sig_path, strong_sig_file(stranger, up));
         },
         DKMGT_REASON_STRONG_KEY_UNKNOWN,
         {},
         [&] { write_file(sig_path, strong_sig_file(strong, up)); }},
        {"begun with its .sig, since replaced by one of another image",
         &up_path,
         {},
         true,
         [&] { write_file(sig_path, strong_sig_file(strong, other_image)); },
         DKMGT_REASON_STRONG_SIGNATURE_BAD,
         {},
         [&] { write_file(sig_path, strong_sig_file(strong, up)); }},
        {"begun with its .sig, since removed",
         &up_path,
         {},
         true,
         [&] { std::remove(sig_path.c_str()); },
         DKMGT_REASON_STRONG_SIGNATURE_MISSING,
         {},
         [&] { write_file(sig_path, strong_sig_file(strong, up)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::remove(sig_path.c_str());
        dkmgt_strong_key_clear();
        if (c.begun_strong) {
            ASSERT_EQ(dkmgt_strong_key_add(strong.public_key().data()), 0);
            write_file(sig_path, strong_sig_file(strong, up));
        }
        commit_journal(flash_path, journal_path, *c.image, c.begun_with);
        c.before_resume();
        const Bytes journal = read_file(journal_path);
        dkmgt_upgrade_params p = params(*c.image);
        const Outcome o = execute_in_child(p);
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.rc, -1);
        EXPECT_STREQ(dkmgt_reason_name(o.reason), dkmgt_reason_name(c.reason));
        EXPECT_EQ(o.state, DKMGT_FLASH_INTERRUPTED) << "a committed journal stands";
        EXPECT_EQ(read_file(flash_path), v1_flash);
        EXPECT_EQ(read_file(journal_path), journal);

        c.to_finish();
        p.options = c.finished_with;
        dkmgt_upgrade_status st;
        ASSERT_EQ(run(p, &st), 0) << dkmgt_reason_name(dkmgt_last_reason());
        EXPECT_EQ(st.resumed, 1);
        EXPECT_EQ(read_file(flash_path),
                  update_test::expected_after(v1_flash, v2_flash,
                                              *c.image == up_path ? up : unsigned_up));
        EXPECT_FALSE(file_exists(journal_path));
    }
}

// The journal's data is checked again chunk by chunk as it is copied to the
// flash: bytes that change after the journal was loaded and judged (another
// writer, a device returning other bytes) never reach the flash.
TEST_F(JournalTrustTest, JournalDataChangedDuringAResumeNeverReachesTheFlash) {
    commit_journal(flash_path, journal_path, up_path);
    const T::Journal j = loaded();
    const dkmgt::update::Extent &moved = j.extents[first_move(j)];
    const uint64_t data_at = j.data_at[first_move(j)];
    const Bytes journal = read_file(journal_path);
    struct Change {
        std::string path;
        uint64_t at;
        bool done = false;
        static void at_check(void *ctx, int32_t phase, uint64_t, uint64_t) {
            auto *c = static_cast<Change *>(ctx);
            if (phase != DKMGT_PHASE_CHECK || c->done) return;
            c->done = true;
            const int fd = ::open(c->path.c_str(), O_WRONLY);
            const uint8_t forged[4] = {0xDE, 0xAD, 0xBE, 0xEF};
            EXPECT_EQ(::pwrite(fd, forged, sizeof forged, off_t(c->at)), 4);
            ::close(fd);
        }
    } change{journal_path, data_at + 0x40};
    dkmgt_upgrade_params p = params();
    p.progress = Change::at_check;
    p.progress_ctx = &change;
    auto res = std::make_unique<dkmgt_upgrade_result>();
    EXPECT_EQ(execute(p, res.get()), -1);
    ASSERT_TRUE(change.done);
    EXPECT_STREQ(dkmgt_reason_name(res->reason),
                 dkmgt_reason_name(DKMGT_REASON_JOURNAL_DATA_MISMATCH));
    EXPECT_EQ(res->flash_state, DKMGT_FLASH_INTERRUPTED);
    const Bytes now = read_file(flash_path);
    EXPECT_TRUE(std::equal(now.begin() + moved.to, now.begin() + moved.to + moved.len,
                           v1_flash.begin() + moved.to))
        << "the changed bytes reached the move's new place";
    ASSERT_TRUE(file_exists(journal_path)) << "the journal is kept";

    // The journal as it was finishes the upgrade.
    write_file(journal_path, journal);
    ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
}

// ---- A shared folder: another user plants links while the upgrade runs ----

// Forks a child that, as an unprivileged user, keeps planting name -> target
// in the folder (and removing its own link again) until it is killed. It
// takes the folder's descriptor before giving up root, so it never needs to
// reach the test's private folders by path. Returns once it plants.
pid_t keep_planting(const std::string &folder, const std::string &name, const std::string &target) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(ready[0]);
        const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dirfd < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::getuid() == 0)
            _exit(2);
        const char go = 1;
        if (::write(ready[1], &go, 1) != 1) _exit(2);
        ::close(ready[1]);
        for (;;) {
            (void)::symlinkat(target.c_str(), dirfd, name.c_str());
            (void)::unlinkat(dirfd, name.c_str(), 0);  // its own link only: the folder is sticky
            (void)::symlinkat(target.c_str(), dirfd, name.c_str());
        }
    }
    ::close(ready[1]);
    char go = 0;
    const bool planting = ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
    if (!planting) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST_F(JournalTrustTest, LinksPlantedAtTheTemporaryJournalAreNeverFollowed) {
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp: sticky, every user may write
    const std::string journal = shared + "/flash.journal";
    const std::string victim = dir.file("victim");
    write_file(victim, Bytes(0x2000, 0x56));
    struct stat before;
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    int finished = 0, refused = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(flash_path, v1_flash);
        clear_path(journal);
        clear_path(journal + ".tmp");
        const pid_t planter = keep_planting(shared, "flash.journal.tmp", victim);
        ASSERT_GT(planter, 0) << "no unprivileged child";
        dkmgt_upgrade_params p = params();
        p.journal_path = journal.c_str();
        auto res = std::make_unique<dkmgt_upgrade_result>();
        const int32_t r = execute(p, res.get());
        ::kill(planter, SIGKILL);
        ::waitpid(planter, nullptr, 0);

        struct stat after;
        ASSERT_EQ(::stat(victim.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(read_file(victim), Bytes(0x2000, 0x56)) << "the victim was written";
        if (r == 0) {
            ++finished;
            EXPECT_EQ(res->flash_state, DKMGT_FLASH_UPGRADED);
            EXPECT_EQ(read_file(flash_path), expected);
            EXPECT_FALSE(file_exists(journal));
        } else {
            ++refused;
            EXPECT_STREQ(dkmgt_reason_name(res->reason),
                         dkmgt_reason_name(DKMGT_REASON_JOURNAL_UNTRUSTED));
            EXPECT_EQ(res->flash_state, DKMGT_FLASH_UNCHANGED);
            EXPECT_EQ(read_file(flash_path), v1_flash);
        }
        if (HasFailure()) break;
    }
    RecordProperty("finished", finished);
    RecordProperty("refused", refused);
}

// ---- Journal writes the device gets wrong ----

// The journal's data lands with a byte inverted and no error: the read-back
// right after its sync finds it before the flash is touched, and the data is
// written once more (that write lands right): the settings end where and as
// they were, never zeroed.
TEST_F(JournalTrustTest, JournalDataTheDeviceGotWrongNeverReachesTheFlash) {
    const std::string err = dir.file("host.err");
    const std::vector<std::string> env = {"DKMGT_FAULT_FLIP=1",
                                          "DKMGT_FAULT_FLIP_FILE=" + journal_path + ".tmp"};
    ASSERT_EQ(host(0, false, "", env, err), 0) << read_text(err);
    EXPECT_EQ(read_file(flash_path), expected);
    EXPECT_FALSE(file_exists(journal_path));
    EXPECT_FALSE(file_exists(journal_path + ".tmp"));
}

// Any write of the temporary journal that lands wrong: either the upgrade
// stops before the flash, or the journal it committed finishes the upgrade
// after a power loss half way through the flash.
TEST_F(JournalTrustTest, EveryJournalWriteTheDeviceGotWrongIsFoundBeforeTheFlash) {
    const std::string err = dir.file("host.err");
    int writes = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("the temporary journal's write " + std::to_string(n) + " lands wrong");
        const std::vector<std::string> env = {"DKMGT_FAULT_FLIP=" + std::to_string(n),
                                              "DKMGT_FAULT_FLIP_FILE=" + journal_path + ".tmp"};
        fresh();
        if (host(0, false, "", env, err) == 78) break;  // fewer writes
        ++writes;
        fresh();
        const int code = host(kHalfWritten, false, "", env, err);
        if (code == 1) {
            EXPECT_EQ(read_file(flash_path), v1_flash);
            EXPECT_FALSE(file_exists(journal_path));
            continue;
        }
        ASSERT_EQ(code, 77);
        ASSERT_NE(read_file(flash_path), v1_flash);
        EXPECT_EQ(host(0, false, "", {}, err), 0) << read_text(err);
        EXPECT_EQ(read_file(flash_path), expected);
    }
    EXPECT_GE(writes, 3) << "data, header and its digest";
}

// ---- A marked flash whose journal is elsewhere or gone ----

// Every call on a flash: what it said (its result, reason and line) and the
// trace text it printed.
struct Said {
    int32_t result = -9, reason = -1;
    std::string message, text;
};

class MarkedFlashTest : public JournalTrustTest {
protected:
    dkmgt_upgrade_request request(const char *journal) const {
        dkmgt_upgrade_request req;
        dkmgt_upgrade_request_init(&req);
        req.params = params();
        req.params.journal_path = journal;
        req.offset_known = 1;
        return req;
    }

    // The readers, the 1.2 upgrade and the 1.0 entry on this flash.
    std::vector<std::pair<std::string, Said>> every_call(const char *journal) const {
        const dkmgt_upgrade_request req = request(journal);
        const dkmgt_upgrade_params &p = req.params;
        std::vector<std::pair<std::string, Said>> out;
        auto call = [&](const char *name, const std::function<void(Said &)> &fn) {
            Said s;
            s.text = capture_stdout([&] { fn(s); });
            out.emplace_back(name, s);
        };
        call("verdict", [&](Said &s) {
            dkmgt_verdict v{};
            s.result = dkmgt_upgrade_verdict(&p, &v);
            s.reason = v.reason;
            s.message = v.message;
        });
        call("plan", [&](Said &s) {
            dkmgt_plan plan{};
            s.result = dkmgt_upgrade_plan(&p, &plan);
            s.reason = plan.reason;
            s.message = plan.message;
        });
        call("landed", [&](Said &s) {
            auto l = std::make_unique<dkmgt_landed>();
            s.result = dkmgt_upgrade_landed(&p, l.get());
            s.reason = l->reason;
            s.message = l->message;
        });
        call("state", [&](Said &s) {
            auto res = std::make_unique<dkmgt_upgrade_result>();
            dkmgt_upgrade_result_init(res.get());
            s.result = dkmgt_upgrade_state(&req, res.get());
            s.reason = res->reason;
            s.message = std::string(res->message) + " | marker: " + res->marker_journal;
        });
        call("execute", [&](Said &s) {
            auto res = std::make_unique<dkmgt_upgrade_result>();
            dkmgt_upgrade_result_init(res.get());
            s.result = dkmgt_upgrade_execute(&req, res.get());
            s.reason = res->reason;
            s.message = std::string("marker: ") + res->marker_journal;
            EXPECT_EQ(res->flash_state, DKMGT_FLASH_INTERRUPTED);
            EXPECT_EQ(res->marked, 1);
        });
        call("firmware_upgrade", [&](Said &s) {
            s.result = dkmgt_firmware_upgrade(update_test::kQvHeadBase, flash_path.c_str(),
                                              up_path.c_str(), check_options{});
            s.reason = dkmgt_last_reason();
        });
        return out;
    }

    // Each call refused the flash with reason and named the journal the
    // marker needs, in its record or (when its record has no room) its line;
    // nothing was written.
    void expect_refused_naming_the_journal(const char *journal, int32_t reason) {
        const Bytes before = read_file(flash_path);
        const std::map<std::string, int32_t> refused = {{"verdict", 0},  {"plan", 0},
                                                        {"landed", -1},  {"state", 1},
                                                        {"execute", -1}, {"firmware_upgrade", -1}};
        for (const auto &[name, s] : every_call(journal)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(s.result, refused.at(name));
            if (name != "state") {
                EXPECT_STREQ(
                    dkmgt_reason_name(s.reason),
                    dkmgt_reason_name(name == "firmware_upgrade" ? DKMGT_REASON_INTERRUPTED_UPGRADE
                                                                 : reason));
            }
            EXPECT_NE((s.message + s.text).find(journal_path), std::string::npos)
                << s.message << "\n"
                << s.text;
            EXPECT_EQ(read_file(flash_path), before);
        }
    }
};

TEST_F(MarkedFlashTest, AJournalMovedAwayIsNamedWhereTheMarkerWantsIt) {
    ASSERT_EQ(host(kHalfWritten), 77);
    ASSERT_TRUE(marked());
    const std::string moved = dir.file("moved.journal");
    ASSERT_EQ(std::rename(journal_path.c_str(), moved.c_str()), 0);
    const Bytes journal = read_file(moved);
    {
        SCOPED_TRACE("no journal path given");
        expect_refused_naming_the_journal(nullptr, DKMGT_REASON_JOURNAL_MISSING);
    }
    {
        SCOPED_TRACE("the moved journal given");
        expect_refused_naming_the_journal(moved.c_str(), DKMGT_REASON_INTERRUPTED_UPGRADE);
    }
    EXPECT_EQ(read_file(moved), journal);
    ASSERT_EQ(std::rename(moved.c_str(), journal_path.c_str()), 0);
    ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
}

TEST_F(MarkedFlashTest, AJournalGoneIsToldAndOnlyAPersonClearsTheMarker) {
    ASSERT_EQ(host(kHalfWritten), 77);
    ASSERT_TRUE(marked());
    const T::Journal j = loaded();
    ASSERT_NE(j.marker_at, 0u);
    dkmgt_upgrade_request req = request(nullptr);
    auto res = std::make_unique<dkmgt_upgrade_result>();
    auto clear = [&](uint32_t word) {
        dkmgt_upgrade_result_init(res.get());
        int32_t r = 0;
        capture_stdout([&] { r = dkmgt_upgrade_marker_clear(&req, word, res.get()); });
        return r;
    };
    const Bytes flash_before = read_file(flash_path);
    EXPECT_EQ(clear(DKMGT_GIVE_UP_JOURNALED_DATA), -1) << "its journal is there";
    EXPECT_STREQ(dkmgt_reason_name(res->reason),
                 dkmgt_reason_name(DKMGT_REASON_INTERRUPTED_UPGRADE));
    EXPECT_EQ(read_file(flash_path), flash_before);

    ASSERT_EQ(std::remove(journal_path.c_str()), 0);
    expect_refused_naming_the_journal(nullptr, DKMGT_REASON_JOURNAL_MISSING);
    dkmgt_upgrade_result_init(res.get());
    ASSERT_EQ(dkmgt_upgrade_state(&req, res.get()), 1);
    EXPECT_EQ(res->journal_missing, 1);
    EXPECT_EQ(res->marked, 1);
    EXPECT_EQ(std::string(res->marker_journal), journal_path);
    EXPECT_STREQ(dkmgt_reason_name(res->reason), dkmgt_reason_name(DKMGT_REASON_JOURNAL_MISSING));

    EXPECT_EQ(clear(0), -1);
    EXPECT_STREQ(dkmgt_reason_name(res->reason), dkmgt_reason_name(DKMGT_REASON_INVALID_ARGUMENT));
    EXPECT_EQ(read_file(flash_path), flash_before);
    ASSERT_EQ(clear(DKMGT_GIVE_UP_JOURNALED_DATA), 0) << dkmgt_reason_name(res->reason);
    EXPECT_FALSE(marked());
    Bytes blanked = flash_before;
    std::fill(blanked.begin() + long(j.marker_at),
              blanked.begin() + long(j.marker_at) + T::kMarkerSize, 0xFF);
    EXPECT_EQ(read_file(flash_path), blanked) << "only the marker is erased";

    // A fresh upgrade of the half-written flash: the moved partition's old
    // place still holds it.
    ASSERT_EQ(run(params()), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
}

// v2 whose rootfs grows over the settings' old place: once the body is
// written only the journal and the settings' new place hold them.
class CoveredSettingsTest : public MarkedFlashTest {
protected:
    static constexpr uint32_t kOldSettings = 0x30000, kNewSettings = 0x34000,
                              kSettingsSize = 0x4000;
    std::string cover_path = dir.file("covering.bin");
    Bytes cover_expected, settings;

    void SetUp() override {
        MarkedFlashTest::SetUp();
        FirmwareFixture v2 = update_test::new_firmware();
        v2.set_layout("config", kNewSettings, kSettingsSize);
        v2.set_layout("rootfs", 0x1C000, 0x18000);
        v2.set_content("rootfs", FirmwareFixture::make_content("rootfs v2", 0x17000));
        const uint8_t *fwid = v1_flash.data() + update_test::kQvHeadBase + L::qv::kFwid;
        v2.set_fwid(3, Bytes(fwid, fwid + 16), true, false);
        Bytes flash, cover;
        capture_stdout([&] {
            flash = v2.build_flash();
            cover = v2.build_upgrade(flash);
        });
        key.sign_upgrade(cover);
        write_file(cover_path, cover);
        cover_expected = update_test::expected_after(v1_flash, flash, cover);
        settings.assign(v1_flash.begin() + kOldSettings,
                        v1_flash.begin() + kOldSettings + kSettingsSize);
        ASSERT_NE(Bytes(cover_expected.begin() + kOldSettings,
                        cover_expected.begin() + kOldSettings + kSettingsSize),
                  settings)
            << "the new rootfs covers the settings' old place";
    }

    bool settings_kept() const {
        const Bytes now = read_file(flash_path);
        return Bytes(now.begin() + kNewSettings, now.begin() + kNewSettings + kSettingsSize) ==
               settings;
    }

    // Stops the covering upgrade at every call in turn, loses its journal,
    // and hands the flash to then(was_marked); false once the upgrade makes
    // no more calls.
    void at_every_stop(const std::function<void(bool)> &then) {
        long stops = 0;
        for (long n = 1; !HasFailure(); ++n) {
            SCOPED_TRACE("stopped at call " + std::to_string(n) + ", then the journal lost");
            fresh();
            const int code = host(n, false, cover_path);
            if (code == 0) break;
            ASSERT_EQ(code, 77);
            ++stops;
            std::remove(journal_path.c_str());
            then(marked());
        }
        EXPECT_GT(stops, 10);
    }
};

TEST_F(CoveredSettingsTest, WithTheJournalGoneAFreshUpgradeNeverReplacesTheSettings) {
    at_every_stop([&](bool was_marked) {
        const int32_t r = run(params(cover_path));
        if (r == 0) {
            EXPECT_TRUE(settings_kept()) << "finished, with other bytes as the settings";
            EXPECT_EQ(read_file(flash_path), cover_expected);
        } else if (was_marked) {
            EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()),
                         dkmgt_reason_name(DKMGT_REASON_JOURNAL_MISSING));
        }
    });
    fresh();
    ASSERT_EQ(run(params(cover_path)), 0);
    EXPECT_EQ(read_file(flash_path), cover_expected);
}

// ---- What the flash holds when a call fails ----

// Every call of an upgrade that changes a file fails in turn with EIO (the
// process goes on): the state dkmgt_upgrade_execute reports is what the flash
// holds. Unchanged: byte for byte as before the call. Interrupted: a
// committed journal stands and one rerun finishes. Upgraded: the new
// firmware, even when only the journal's removal could not be made durable.
TEST_F(JournalTrustTest, EveryFailedCallLeavesTheFlashInTheStateItReports) {
    const std::string err = dir.file("host.err");
    auto sweep = [&](const std::string &what, const Bytes &flash_then, const Bytes &journal_then,
                     std::map<std::string, int> &seen) {
        std::string last;
        for (long n = 1; !HasFailure(); ++n) {
            SCOPED_TRACE(what + ": call " + std::to_string(n) + " fails with EIO");
            write_file(flash_path, flash_then);
            clear_path(journal_path);
            clear_path(journal_path + ".tmp");
            if (!journal_then.empty()) write_file(journal_path, journal_then);
            const int code =
                host(0, false, "", {"DKMGT_HOST_EXECUTE=1", "DKMGT_FAULT_EIO=" + std::to_string(n)},
                     err);
            if (code == 78) break;  // the upgrade makes fewer calls
            ASSERT_TRUE(code == 0 || code == 1) << code;
            const std::string line = read_text(err);
            last = line;
            const std::string state = line.substr(0, line.find(' '));
            ++seen[state];
            EXPECT_EQ(code == 0, state == "upgraded") << line;
            if (state == "unchanged") {
                EXPECT_EQ(read_file(flash_path), flash_then) << line;
                EXPECT_EQ(file_exists(journal_path), !journal_then.empty())
                    << line << "a journal committed, yet nothing said to be changed";
            } else if (state == "interrupted") {
                dkmgt_upgrade_status st;
                EXPECT_EQ(status(&st, journal_path.c_str()), 1) << line;
                EXPECT_EQ(st.damaged, 0) << line;
                ASSERT_EQ(host(0), 0) << line << "one rerun finishes";
                EXPECT_EQ(read_file(flash_path), expected);
                EXPECT_FALSE(file_exists(journal_path));
            } else {
                ASSERT_EQ(state, "upgraded") << line;
                EXPECT_EQ(read_file(flash_path), expected) << line;
                EXPECT_FALSE(file_exists(journal_path)) << line;
            }
        }
        // The last call syncs the folder after the journal's removal.
        EXPECT_EQ(last, "upgraded ok warning\n") << what;
        for (const auto &[state, times] : seen) RecordProperty(what + "_" + state, times);
    };
    std::map<std::string, int> fresh_run, resumed;
    sweep("fresh", v1_flash, {}, fresh_run);
    EXPECT_GT(fresh_run["unchanged"], 3);
    EXPECT_GT(fresh_run["interrupted"], 10);

    // The same for the resume of an upgrade whose body is written and recorded.
    fresh();
    ASSERT_EQ(host(kBodyRecorded), 77);
    ASSERT_EQ(loaded().steps_done, 1);
    sweep("resume", read_file(flash_path), read_file(journal_path), resumed);
    EXPECT_EQ(resumed["unchanged"], 0) << "a resume changes a flash that differs from v1 already";
    EXPECT_GT(resumed["interrupted"], 3);
}

// ---- The 1.0 entry ----

// dkmgt_firmware_upgrade knows nothing of journals, yet must never rewrite a
// flash that a transaction is rewriting: refused, nothing written, the
// journal kept. A clean flash it still upgrades byte for byte.
TEST_F(JournalTrustTest, TheFirstUpgradeEntryRefusesAFlashBeingRewritten) {
    struct Case {
        const char *what;
        long stop;
        bool lose_journal;
    } cases[] = {
        {"a committed journal at the default place", kCommitted, false},
        {"marked, its journal at the default place", kHalfWritten, false},
        {"marked, its journal gone", kHalfWritten, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        ASSERT_EQ(host(c.stop), 77);
        if (c.lose_journal) {
            ASSERT_EQ(std::remove(journal_path.c_str()), 0);
        }
        const Bytes before = read_file(flash_path);
        const std::string journal = entry_at(journal_path);
        int32_t r = 0;
        const std::string text = capture_stdout([&] {
            r = dkmgt_firmware_upgrade(update_test::kQvHeadBase, flash_path.c_str(),
                                       up_path.c_str(), check_options{});
        });
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()),
                     dkmgt_reason_name(DKMGT_REASON_INTERRUPTED_UPGRADE));
        EXPECT_NE(text.find(journal_path), std::string::npos) << text;
        EXPECT_EQ(read_file(flash_path), before);
        EXPECT_EQ(entry_at(journal_path), journal);
    }
    fresh();
    int32_t r = -1;
    capture_stdout([&] {
        r = dkmgt_firmware_upgrade(update_test::kQvHeadBase, flash_path.c_str(), up_path.c_str(),
                                   check_options{});
    });
    EXPECT_EQ(r, 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(read_file(flash_path), expected);
    EXPECT_FALSE(file_exists(journal_path));
}

}  // namespace
