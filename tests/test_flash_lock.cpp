// The flash lock across the names of one loop-device flash: its node, a
// partition of it, its backing file and a second loop device over that file
// all meet one lock. Needs root and losetup; every device node the library is
// given is made in the test's own folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "loop_device.h"
#include "signing.h"
#include "update_test_images.h"

namespace {

using dkmgt_test::Bytes;
using dkmgt_test::in_quotes;
using dkmgt_test::Loop;
using dkmgt_test::TempDir;

// Whether no descriptor holds a lock on path, asked of flock itself: the
// library's table must not answer for its own leftovers.
bool unheld(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

int open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

class FlashLockTest : public testing::Test {
protected:
    TempDir dir;
    std::string file = dir.file("flash.bin");

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup and mknod";
        if (std::system("losetup --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no losetup";
        dkmgt_test::write_file(file, Bytes(4 << 20, 0));
        dkmgt_set_trace_handler(quiet, nullptr);
    }
    void TearDown() override { dkmgt_set_trace_handler(nullptr, nullptr); }
    static void quiet(void *, int32_t, const char *) {}

    // Whether a second holder through name, in mode exclusive, is refused
    // with flash-busy; it is let go at once when it was not.
    static bool refused(const std::string &name, bool exclusive) {
        const int fd = dkmgt_flash_open(name.c_str(), exclusive, 0);
        if (fd >= 0) {
            EXPECT_EQ(dkmgt_flash_close(fd), 0);
            return false;
        }
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_BUSY);
        return true;
    }

    struct Pair {
        const char *what;
        const std::string *first;
        bool first_exclusive;
        const std::string *second;
        bool second_exclusive;
        bool busy;
    };
    // Each pair: the first holds, the second is refused or not; once the first
    // is closed with dkmgt_flash_close nothing holds the backing file.
    void check(const std::vector<Pair> &pairs) const {
        for (const Pair &p : pairs) {
            SCOPED_TRACE(p.what);
            const int fd = dkmgt_flash_open(p.first->c_str(), p.first_exclusive, 0);
            ASSERT_GE(fd, 0) << dkmgt_reason_name(dkmgt_last_reason());
            EXPECT_EQ(refused(*p.second, p.second_exclusive), p.busy);
            EXPECT_EQ(dkmgt_flash_close(fd), 0);
            EXPECT_TRUE(unheld(file)) << "still held after dkmgt_flash_close";
        }
    }
};

TEST_F(FlashLockTest, ALoopDeviceAndItsBackingFileAreOneFlash) {
    const Loop loop(file, dir.file("loop"), false);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    const Loop again(file, dir.file("loop-again"), false);
    if (!again.error.empty()) GTEST_SKIP() << again.error;
    const std::string &dev = loop.node(), &other = again.node();
    check({
        {"device, then file", &dev, true, &file, true, true},
        {"device, then file shared", &dev, true, &file, false, true},
        {"device shared, then file", &dev, false, &file, true, true},
        {"file, then device", &file, true, &dev, true, true},
        {"file, then device shared", &file, true, &dev, false, true},
        {"file shared, then device", &file, false, &dev, true, true},
        {"device shared, file shared", &dev, false, &file, false, false},
        {"file shared, device shared", &file, false, &dev, false, false},
        {"a second loop device over the file", &dev, true, &other, true, true},
        {"two loop devices shared", &other, false, &dev, false, false},
    });
}

TEST_F(FlashLockTest, APartitionOfALoopDeviceIsTheSameFlash) {
    if (access("/usr/sbin/sfdisk", X_OK) == 0) {
        const std::string table = "echo 'start=2048, size=4096' | /usr/sbin/sfdisk -q " +
                                  in_quotes(file) + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(table.c_str()), 0);
    }
    const Loop loop(file, dir.file("loop"), true);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    const std::string part = loop.partition(dir.file("loop-p1"));
    if (part.empty()) GTEST_SKIP() << "the loop device got no partition";
    const std::string &dev = loop.node();
    check({
        {"partition, then device", &part, true, &dev, true, true},
        {"device, then partition shared", &dev, true, &part, false, true},
        {"partition, then file shared", &part, true, &file, false, true},
        {"file shared, then partition", &file, false, &part, true, true},
        {"partition shared, device shared", &part, false, &dev, false, false},
    });
}

// Locking a descriptor again takes no second backing descriptor, and a new
// mode reaches the backing file too.
TEST_F(FlashLockTest, LockingAgainChangesTheModeOfTheOneBackingLock) {
    const Loop loop(file, dir.file("loop"), false);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    const int fd = dkmgt_flash_open(loop.node().c_str(), 1, 0);
    ASSERT_GE(fd, 0);
    const int descriptors = open_descriptors();
    EXPECT_EQ(dkmgt_flash_lock(fd, 1, 0), 0);
    EXPECT_EQ(dkmgt_flash_lock(fd, 1, 0), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(refused(file, false));
    EXPECT_EQ(dkmgt_flash_lock(fd, 0, 0), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_FALSE(refused(file, false)) << "the backing file is shared now";
    EXPECT_TRUE(refused(file, true));
    EXPECT_EQ(dkmgt_flash_close(fd), 0);
    EXPECT_EQ(open_descriptors(), descriptors - 2);
    EXPECT_TRUE(unheld(file));
}

// A lock refused for a busy backing file leaves the device's descriptor
// holding nothing, as flock's own refusal does.
TEST_F(FlashLockTest, ARefusedLockHoldsNothing) {
    const Loop loop(file, dir.file("loop"), false);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    const int holder = dkmgt_flash_open(file.c_str(), 1, 0);
    ASSERT_GE(holder, 0);
    const int fd = open(loop.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dkmgt_flash_lock(fd, 1, 0), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_BUSY);
    EXPECT_EQ(dkmgt_flash_close(holder), 0);
    EXPECT_TRUE(unheld(loop.node())) << "the refused descriptor kept the device";
    EXPECT_EQ(dkmgt_flash_close(fd), 0);
}

// A flash closed with plain close keeps its backing file locked; once its
// descriptor number comes back for another flash, that stale lock goes.
TEST_F(FlashLockTest, AReusedDescriptorNumberDropsTheStaleBackingLock) {
    const Loop loop(file, dir.file("loop"), false);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    const int descriptors = open_descriptors();
    const int fd = dkmgt_flash_open(loop.node().c_str(), 1, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    const int hole = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(hole, fd) << "the lowest free number comes back";
    EXPECT_TRUE(refused(file, true));
    close(hole);
    const int reused = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(reused, fd) << "the lowest free number comes back";
    EXPECT_EQ(dkmgt_flash_lock(reused, 1, 0), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(dkmgt_flash_close(reused), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(dkmgt_flash_close(reused), -1) << "no longer open";
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_UNREADABLE_FILE);
}

// With its backing file deleted the device is locked alone, and no file that
// now stands at the backing file's path is locked in its place.
TEST_F(FlashLockTest, OnlyTheBackingFileItselfIsLocked) {
    const Loop loop(file, dir.file("loop"), false);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string impostors[] = {file, file + " (deleted)"};
    for (const std::string &f : impostors) dkmgt_test::write_file(f, Bytes(512, 0));
    const int fd = dkmgt_flash_open(loop.node().c_str(), 1, 0);
    ASSERT_GE(fd, 0) << dkmgt_reason_name(dkmgt_last_reason());
    for (const std::string &f : impostors) EXPECT_FALSE(refused(f, true)) << f;
    EXPECT_TRUE(refused(loop.node(), true));
    EXPECT_EQ(dkmgt_flash_close(fd), 0);
}

// An upgrade through the loop device is refused while its backing file is
// held, and runs once that holder lets go; the run lets go of both in turn.
TEST_F(FlashLockTest, AnUpgradeThroughTheLoopDeviceWaitsForItsBackingFile) {
    update_test::BuiltImages images;
    images.build_installable();
    const dkmgt_test::TestKey key;
    key.sign_upgrade(images.up);
    const Bytes expected = update_test::expected_after(images.v1_flash, images.v2_flash, images.up);
    dkmgt_test::write_file(file, images.v1_flash);
    const std::string up = dir.file("up.bin"), journal = dir.file("elsewhere.journal");
    dkmgt_test::write_file(up, images.up);
    ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
    struct Forget {
        ~Forget() { EXPECT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0); }
    } forget;
    const Loop loop(file, dir.file("loop"), false);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;

    dkmgt_upgrade_params p;
    dkmgt_upgrade_params_init(&p);
    p.flash_path = loop.node().c_str();
    p.up_path = up.c_str();
    p.journal_path = journal.c_str();
    p.offset = update_test::kQvHeadBase;
    const int holder = dkmgt_flash_open(file.c_str(), 1, 0);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(dkmgt_upgrade_run(&p, nullptr), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_BUSY);
    EXPECT_EQ(dkmgt_test::read_file(file), images.v1_flash);
    EXPECT_EQ(dkmgt_flash_close(holder), 0);
    EXPECT_EQ(dkmgt_upgrade_run(&p, nullptr), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(dkmgt_test::read_file(file), expected);
    EXPECT_TRUE(unheld(file)) << "the run keeps no lock after it ends";
}

}  // namespace
