// What an upgrade may stand on: a flash rewritten through a block device or a
// file (never raw flash), and an image the resume after a power loss opens
// again by the absolute path its journal records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "loop_device.h"
#include "update/device_internal.h"
#include "upgrade_txn_fixture.h"

namespace {

using txn_test::UpgradeTxnTest;

constexpr long kFirstFlashWrite = 9;  // the fault host's call that first writes the flash

std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(UpgradeTxnTest, TheJournalRecordsTheImagesOwnAbsolutePath) {
    const std::string link = dir.file("current.bin");
    ASSERT_EQ(::symlink("up.bin", link.c_str()), 0);
    ASSERT_EQ(host(kFirstFlashWrite, false, link), 77);
    dkmgt_upgrade_status st;
    ASSERT_EQ(status(&st), 1);
    // The link may name another image by the next boot; the file it named
    // then is what the journal's identity describes.
    EXPECT_EQ(std::string(st.image_path), real(up_path));
}

TEST_F(UpgradeTxnTest, AnImageTheResumeCouldNotOpenAgainIsRefusedBeforeAnythingIsWritten) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int held = ::open(up_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string by_fd = "/proc/self/fd/" + std::to_string(held);
    // An image gone from its name while open.
    const std::string doomed = dir.file("doomed.bin");
    dkmgt_test::write_file(doomed, up);
    const int gone = ::open(doomed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(::unlink(doomed.c_str()), 0);
    const std::string gone_fd = "/proc/self/fd/" + std::to_string(gone);
    // A path of more than 255 bytes once made absolute.
    std::string deep = dir.file("");
    while (deep.size() < 300) {
        deep += std::string(60, 'd') + "/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    deep += "up.bin";
    dkmgt_test::write_file(deep, up);
    struct Case {
        const char *what;
        std::string image;
        int32_t reason;
    };
    const Case cases[] = {
        {"a FIFO", fifo, DKMGT_REASON_IMAGE_NOT_A_FILE},
        {"a descriptor's name", by_fd, DKMGT_REASON_IMAGE_NOT_A_FILE},
        {"a file gone from its name", gone_fd, DKMGT_REASON_IMAGE_NOT_A_FILE},
        {"a path longer than the journal's room", deep, DKMGT_REASON_IMAGE_PATH_TOO_LONG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(params(c.image)), -1) << c.what;
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), dkmgt_reason_name(c.reason)) << c.what;
        EXPECT_EQ(dkmgt_test::read_file(flash_path), v1_flash) << c.what;
        EXPECT_FALSE(exists(journal_path)) << c.what;
        EXPECT_FALSE(exists(journal_path + ".tmp")) << c.what;
    }
    ::close(held);
    ::close(gone);
    // The same image by a path the resume finds again goes ahead.
    EXPECT_EQ(run(params(up_path)), 0);
    EXPECT_EQ(dkmgt_test::read_file(flash_path), expected);
}

// Nodes made here: mtdblock and character major 0 have no driver behind them
// here, so a refusal by kind is told apart from a failed open.
TEST_F(UpgradeTxnTest, ARawFlashDeviceIsRefusedAndNeverOpenedForWriting) {
    if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    const std::string mtdblock = dir.file("mtdblock0"), mtd = dir.file("mtd0"),
                      null = dir.file("null"), block = dir.file("block");
    ASSERT_EQ(::mknod(mtdblock.c_str(), S_IFBLK | 0600, makedev(31, 0)), 0);
    ASSERT_EQ(::mknod(mtd.c_str(), S_IFCHR | 0600, makedev(0, 0)), 0);
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    struct Case {
        const char *what;
        std::string path;
        int32_t result;
    };
    const Case kinds[] = {
        {"a flash file", flash_path, 0},
        {"a block device", block, 0},
        {"a missing path (the open tells)", dir.file("missing"), 0},
        {"a character device", mtd, -1},
        {"an mtdblock device", mtdblock, -1},
    };
    for (const Case &c : kinds) {
        EXPECT_EQ(dkmgt_flash_check_device(c.path.c_str()), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_RAW_DEVICE) << c.what;
        }
    }
    for (const std::string &node : {mtd, mtdblock}) {
        EXPECT_EQ(dkmgt_flash_open(node.c_str(), 1, 0), -1) << node;
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_RAW_DEVICE) << node;
        dkmgt_upgrade_params p = params();
        p.flash_path = node.c_str();
        EXPECT_EQ(run(p), -1) << node;
        EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_RAW_DEVICE) << node;
    }
    // Reading raw flash is not refused; a descriptor the host opened for
    // writing is refused before anything is written through it.
    const int ro = dkmgt_flash_open(null.c_str(), 0, 0);
    EXPECT_GE(ro, 0);
    if (ro >= 0) {
        EXPECT_EQ(dkmgt_flash_close(ro), 0);
    }
    const int fd = ::open(null.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    dkmgt_upgrade_params p = params();
    p.flash_fd = fd;
    p.flash_path = null.c_str();
    EXPECT_EQ(run(p), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_FLASH_RAW_DEVICE);
    ::close(fd);
    EXPECT_FALSE(exists(dir.file("null.dkmgt-journal")));
}

TEST(UpgradeDevice, AFileOnTheFlashBeingRewrittenIsRefused) {
    struct stat flash {
    }, file{};
    flash.st_mode = S_IFBLK | 0600;
    flash.st_rdev = makedev(254, 16);
    file.st_mode = S_IFREG | 0600;
    struct Case {
        const char *what;
        mode_t flash_kind;
        dev_t on;
        bool usable;
    };
    std::vector<Case> cases = {
        {"on the flash itself", S_IFBLK, makedev(254, 16), false},
        {"on another disk", S_IFBLK, makedev(254, 32), true},
        {"beside a flash file", S_IFREG, makedev(254, 16), true},
    };
    for (const Case &c : cases) {
        flash.st_mode = c.flash_kind | 0600;
        file.st_dev = c.on;
        EXPECT_EQ(dkmgt::device::off_the_flash("test", flash, file, "image", "up.bin"), c.usable)
            << c.what;
        if (!c.usable) {
            EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_ON_THE_FLASH) << c.what;
        }
    }
}

// A loop device with a partition, made for the test: the partition's number
// is told from its disk's by sysfs.
TEST(UpgradeDevice, AFileOnAPartitionOfTheFlashIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for losetup and mknod";
    if (std::system("losetup --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no losetup";
    dkmgt_test::TempDir dir;
    const std::string file = dir.file("disk.bin");
    dkmgt_test::write_file(file, dkmgt_test::Bytes(4 << 20, 0));
    const dkmgt_test::Loop loop(file, dir.file("loop"), true);
    if (!loop.error.empty()) GTEST_SKIP() << loop.error;
    const std::string part = loop.partition(dir.file("loop-p1"));
    if (part.empty()) GTEST_SKIP() << "the loop device got no partition";
    struct stat disk {
    }, p1{};
    ASSERT_EQ(::stat(loop.node().c_str(), &disk), 0);
    ASSERT_EQ(::stat(part.c_str(), &p1), 0);
    struct stat flash {
    }, on{};
    flash.st_mode = S_IFBLK | 0600;
    flash.st_rdev = disk.st_rdev;
    on.st_mode = S_IFREG | 0600;
    on.st_dev = p1.st_rdev;
    EXPECT_FALSE(dkmgt::device::off_the_flash("test", flash, on, "journal", "j"))
        << "a file system on a partition of the flash";
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_ON_THE_FLASH);
    flash.st_rdev = p1.st_rdev;
    on.st_dev = disk.st_rdev;
    EXPECT_TRUE(dkmgt::device::off_the_flash("test", flash, on, "journal", "j"))
        << "the flash is one partition; its disk is not rewritten";
}

}  // namespace
