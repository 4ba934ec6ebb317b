// The cloud info report of a flash image file and the "current_firmware"
// report of a built firmware.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;

namespace {

// Standard output through a pipe: a file-size limit does not reach a pipe,
// while it would cut a capture that goes to a file. The few lines printed fit
// the pipe's buffer.
std::string capture_stdout_in_pipe(const std::function<void()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // Text already buffered goes to the real standard output first, otherwise it would come out of
    // the pipe as part of fn's output.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    // Descriptor 1 is now the pipe's one write end. Were this copy left open, the read loop below
    // would never see end of file and would hang.
    close(fds[1]);
    fn();
    // This flush has to come before descriptor 1 is put back, since stdio may still hold fn's text
    // and would send it to the real output.
    std::fflush(stdout);
    // Restoring descriptor 1 also closes the last write end, so read returns 0 once the pipe is
    // drained.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[512];
    // Reading starts after fn has returned, so nothing drains the pipe while fn prints. The loop
    // ends at end of file (0) or at an error (-1).
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    return out;
}

// The current firmware report lands in the current directory: run inside a
// temporary one and come back.
class InDirectory {
public:
    // The old directory is saved before the change, and if getcwd fails the change is not tried.
    // ADD_FAILURE marks the test as failed without leaving the constructor, so the caller carries
    // on.
    explicit InDirectory(const std::string &dir) {
        if (getcwd(saved_, sizeof saved_) == nullptr || chdir(dir.c_str()) != 0)
            ADD_FAILURE() << "cannot enter " << dir;
    }
    // Returning in the destructor covers every way out of the scope. Later tests depend on it,
    // because the current directory belongs to the whole process.
    ~InDirectory() {
        if (chdir(saved_) != 0) ADD_FAILURE() << "cannot return to " << saved_;
    }

private:
    char saved_[4096] = {};
};

// Heads with their markers and nothing else, for the refusals.
constexpr uint32_t kFlashSize = 0x4000;
constexpr uint32_t kQvOffset = 0x1000;

// All of the image is 0xFF except the qv head, which is zeroed before the markers go in; the other
// order would wipe them. With its counts at 0, a test can break one field and know that nothing
// else causes the refusal.
Bytes marked_flash() {
    Bytes flash(kFlashSize, 0xFF);
    uint8_t *qv = flash.data() + kQvOffset;
    std::memset(qv, 0, L::kQvHeadBytes);
    std::memcpy(qv + L::kMagicOffset, qvHeaderMagicNumber, L::kMagicSize);
    std::memcpy(qv + L::cq::kOffset + L::kMagicOffset, customHeaderMagicNumber, L::kMagicSize);
    return flash;
}

// The buffer stops where the upgrade data would begin, so it holds heads and no payload. Both
// hwid_num and fl_num are 0 until a case sets them.
Bytes marked_upgrade() {
    Bytes up(L::kUpgradeDataOffset, 0);
    std::memcpy(up.data() + L::kMagicOffset, upgradeHeaderMagicNumber, L::kMagicSize);
    std::memcpy(up.data() + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize);
    return up;
}

// Value initialisation leaves the bootloader's base at 0, so it covers 0 to 0x1000 and qvHead
// follows directly, up to 0x2000 of the 0x4000 bytes. The refusal cases reach qvHead as ptns[1],
// so the order of the two entries matters.
dkmgt_model marked_model() {
    dkmgt_model model{};
    model.flash_size = kFlashSize;
    model.ptn_num = 2;
    std::strcpy(model.ptns[0].name, "bootloader");
    model.ptns[0].size = kQvOffset;
    std::strcpy(model.ptns[1].name, "qvHead");
    model.ptns[1].base = kQvOffset;
    model.ptns[1].size = 0x1000;
    return model;
}

class ReportTest : public testing::Test {
protected:
    // Members are initialised in the order of declaration, so dir has to stay above the paths
    // built from it. GoogleTest makes a new fixture object for each test, which gives each its own
    // directory.
    TempDir dir;
    const std::string flash_path = dir.file("flash.bin");
    const std::string report_path = dir.file("cloud_info");
    const std::string current_path = dir.file("current_firmware");

    // The return value leaves the lambda through result, while the printed text, stripped of its
    // trace part, goes to *out. Callers can then compare the whole output with an exact string.
    int32_t cloud_info(const char *flash, uint32_t offset, const char *report, std::string *out) {
        int32_t result = 0;
        *out = strip_trace(capture_stdout_in_pipe(
            [&] { result = dkmgt_firmware_flash_file_read_cloud_info(flash, offset, report); }));
        return result;
    }
    int32_t current_config(const dkmgt_model *model, const Bytes *flash, const Bytes *up,
                           std::string *out) {
        // The report is named without a directory, so entering dir makes it land at current_path.
        // The guard outlives the capture and returns to the old directory when this method ends.
        InDirectory in(dir.path());
        int32_t result = 0;
        *out = strip_trace(capture_stdout_in_pipe([&] {
            result = dkmgt_firmware_current_config_output(model, flash ? flash->data() : nullptr,
                                                          up ? up->data() : nullptr);
        }));
        return result;
    }
};

// An expected report of tests/data with the FwID filled in: the MD5 digest,
// taken by OpenSSL, of the fixture's flash from the bootloader's base to the
// end of rootfs as the build saw it (the fwid field still 0, the custom qv
// head still 0xFF), as 32 upper-case digits.
std::string expected_report(const std::string &name, const FirmwareFixture &fw,
                            const Bytes &flash) {
    // The work is done on a copy, because the flash passed in already has the fields that were
    // filled in after the digest was taken.
    Bytes seen = flash;
    uint8_t *qv = seen.data() + fw.ptn("qvHead").base;
    // The digest cannot cover its own value, so the field goes back to the 0 it held while the
    // digest was computed.
    std::memset(qv + L::qv::kFwid, 0, L::kDigestSize);
    std::memset(qv + L::cq::kOffset, 0xFF, L::cq::kSize);
    const uint32_t from = fw.ptn("bootloader").base;
    const uint32_t to = fw.ptn("rootfs").base + fw.ptn("rootfs").size;
    std::string fwid = to_hex(openssl_md5(seen.data() + from, to - from));
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char &c : fwid) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string text = read_text(data_path(name));
    const size_t at = text.find("@FWID@");
    // The mark "@FWID@" is 6 characters long, and its first occurrence is replaced. A text without
    // the mark is returned as it was read.
    if (at != std::string::npos) text.replace(at, 6, fwid);
    return text;
}

// The fixture with vendor ID 0xFFFF, a second HwID and FwIDs of our own: the
// first in both lists, the second in the FL only, the third in the BL only;
// or none in any list.
FirmwareFixture report_fixture(bool with_lists) {
    FirmwareFixture fw;
    fw.model.vendor_id = 0xFFFF;
    const Bytes hwid2 = from_hex("00112233445566778899aabbccddeeff");
    std::memcpy(fw.ids.hwids[1], hwid2.data(), 16);
    // The last two arguments put the ID in the FL and the BL, in that order: the second ID passes
    // with_lists and false, so it can be in the FL alone. With with_lists false, all three IDs
    // stay out of both lists.
    fw.set_fwid(0, from_hex("0123456789abcdef0123456789abcdef"), with_lists, with_lists);
    fw.set_fwid(1, from_hex("fedcba9876543210fedcba9876543210"), with_lists, false);
    fw.set_fwid(2, from_hex("00000000000000000000000000000001"), false, with_lists);
    return fw;
}

}  // namespace

TEST_F(ReportTest, CloudInfoOfABuiltFlashFile) {
    const FirmwareFixture fw = report_fixture(false);
    const Bytes flash = fw.build_flash();
    write_file(flash_path, flash);
    std::string out;
    // The offset handed over is the base of the qvHead partition, which is where the function
    // looks for the head markers.
    ASSERT_EQ(cloud_info(flash_path.c_str(), fw.ptn("qvHead").base, report_path.c_str(), &out), 0)
        << out;
    EXPECT_EQ(out, "Success write cloud info to FILE[" + report_path + "]\n");
    EXPECT_EQ(read_text(report_path), expected_report("cloud_info.txt", fw, flash));
}

TEST_F(ReportTest, CurrentFirmwareOfABuiltFirmwareReplacesTheLastReport) {
    // The longer report has to be written first. In the other order, a file that was overwritten
    // without being cut to length would go unnoticed.
    const FirmwareFixture listed = report_fixture(true);
    const Bytes listed_flash = listed.build_flash();
    const Bytes listed_up = listed.build_upgrade(listed_flash);
    std::string out;
    ASSERT_EQ(current_config(&listed.model, &listed_flash, &listed_up, &out), 0) << out;
    EXPECT_EQ(out, "Success write current firmware info to FILE[current_firmware]\n");
    EXPECT_EQ(read_text(current_path),
              expected_report("current_firmware_lists.txt", listed, listed_flash));

    // Empty FL and BL: the shorter report replaces the longer one whole.
    const FirmwareFixture plain = report_fixture(false);
    const Bytes flash = plain.build_flash();
    const Bytes up = plain.build_upgrade(flash);
    ASSERT_EQ(current_config(&plain.model, &flash, &up, &out), 0) << out;
    EXPECT_EQ(read_text(current_path), expected_report("current_firmware.txt", plain, flash));
}

TEST_F(ReportTest, CloudInfoRefusalsCreateNoReport) {
    Bytes flash = marked_flash();
    write_file(flash_path, flash);
    Bytes wrong_qv = flash;
    // One flipped bit in the first marker byte is enough to make the head unrecognisable, and the
    // other marker stays intact, so the message shows which check failed.
    wrong_qv[kQvOffset + L::kMagicOffset] ^= 1;
    write_file(dir.file("wrong_qv.bin"), wrong_qv);
    Bytes wrong_custom = flash;
    wrong_custom[kQvOffset + L::cq::kOffset + L::kMagicOffset] ^= 1;
    write_file(dir.file("wrong_custom.bin"), wrong_custom);
    const std::string missing = dir.file("missing.bin");
    // The parent directories do not exist, so creating the report fails although the flash file
    // itself is good.
    const std::string no_dir = dir.file("no/such/report");

    // The offsets probe the edges. 0x4000 equals the file size and is already refused. 0x4000 -
    // 0x600 + 1 = 0x3a01 leaves 1535 bytes, one fewer than the 1536 of the head.
    struct Case {
        std::string flash;
        uint32_t offset;
        std::string report;
        std::string message;
    } cases[] = {
        {missing, kQvOffset, report_path, "Failed to get flash size, path='" + missing + "'\n"},
        {flash_path, kFlashSize, report_path,
         "ptn_table_offset(0x00004000) is bigger than flash size(0x00004000).\n"},
        {flash_path, kFlashSize - L::kQvHeadBytes + 1, report_path,
         "flash file ends before the 1536 head bytes at ptn_table_offset(0x00003a01), "
         "flash size(0x00004000).\n"},
        {dir.file("wrong_qv.bin"), kQvOffset, report_path, "can't find QV HEAD\n"},
        {dir.file("wrong_custom.bin"), kQvOffset, report_path, "can't find CUSTOM QV HEAD\n"},
        {flash_path, kQvOffset, no_dir, "failed to create cloud info file[" + no_dir + "]\n"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(cloud_info(c.flash.c_str(), c.offset, c.report.c_str(), &out), -1) << c.message;
        EXPECT_EQ(out, c.message);
        EXPECT_FALSE(file_exists(c.report)) << c.message;
    }
    std::string out;
    // The second value in the message is the null flash path, which glibc prints as "(nil)" for
    // %p. The report path is good here, so the flash path alone causes the refusal.
    EXPECT_EQ(cloud_info(nullptr, 5, report_path.c_str(), &out), -1);
    EXPECT_EQ(out, "Invalid params, 5,(nil).\n");
    EXPECT_EQ(cloud_info(flash_path.c_str(), kQvOffset, nullptr, &out), -1);
    EXPECT_EQ(out, "Invalid report path (nil).\n");
}

TEST_F(ReportTest, CurrentFirmwareRefusalsLeaveTheOldReport) {
    write_file(current_path, Bytes{'o', 'l', 'd'});
    const Bytes flash = marked_flash();
    const Bytes up = marked_upgrade();
    const dkmgt_model model = marked_model();

    struct Case {
        std::string message;
        // A plain function pointer is enough because the lambdas capture nothing; constants such
        // as kQvOffset need no capture. The size case sets 0x1000 + 0x600 - 1 = 0x15ff, one byte
        // too few for the head. Renaming to "QvHead" shows that the lookup minds upper and lower
        // case.
        void (*change)(dkmgt_model &, Bytes &, Bytes &);
    } cases[] = {
        {"can not find qv head in model!\n",
         [](dkmgt_model &m, Bytes &, Bytes &) { m.ptns[1].name[0] = 'Q'; }},
        {"can not find qv head in model!\n",
         [](dkmgt_model &m, Bytes &, Bytes &) { m.ptns[1].base = 0x80000000u; }},
        {"can not find qv head in model!\n",
         [](dkmgt_model &m, Bytes &, Bytes &) { m.ptn_num = 1; }},
        {"QV HEAD at 0x00001000 passes the end of the flash image, flash_size(0x000015ff).\n",
         [](dkmgt_model &m, Bytes &, Bytes &) { m.flash_size = kQvOffset + L::kQvHeadBytes - 1; }},
        {"can't find QV HEAD\n",
         [](dkmgt_model &, Bytes &f, Bytes &) { f[kQvOffset + L::kMagicOffset] ^= 1; }},
        {"can't find CUSTOM QV HEAD\n",
         [](dkmgt_model &, Bytes &f, Bytes &) {
             f[kQvOffset + L::cq::kOffset + L::kMagicOffset] ^= 1;
         }},
        {"can't find UPGRADE HEAD\n",
         [](dkmgt_model &, Bytes &, Bytes &u) { u[L::kMagicOffset] ^= 1; }},
        {"hwid_num(20) + fl_num(2) of UPGRADE HEAD pass its room of 21 IDs.\n",
         [](dkmgt_model &, Bytes &, Bytes &u) {
             // 20 + 2 = 22 is one more than the room of 21, though each count would fit by itself.
             dkmgt::store_be16(u.data() + L::up::kHwidNum, 20);
             dkmgt::store_be16(u.data() + L::up::kFlNum, 2);
         }},
        {"hwid_num(0) + fl_num(65535) of UPGRADE HEAD pass its room of 21 IDs.\n",
         [](dkmgt_model &, Bytes &, Bytes &u) {
             // hwid_num is still 0 from marked_upgrade, so the largest 16-bit fl_num passes the
             // room by itself.
             dkmgt::store_be16(u.data() + L::up::kFlNum, 0xFFFF);
         }},
        {"bl_num(20) of QV HEAD is more than 19.\n",
         [](dkmgt_model &, Bytes &f, Bytes &) {
             // 20 is the first count past the limit of 19. This field is 32 bits wide, while the
             // counts of the upgrade head have 16.
             dkmgt::store_be32(f.data() + kQvOffset + L::qv::kBlNum, 20);
         }},
    };
    for (const auto &c : cases) {
        // Each case changes fresh copies, so one case's damage does not carry over into the next.
        dkmgt_model m = model;
        Bytes f = flash, u = up;
        c.change(m, f, u);
        std::string out;
        EXPECT_EQ(current_config(&m, &f, &u, &out), -1) << c.message;
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(read_text(current_path), "old") << c.message;
    }
    std::string out;
    EXPECT_EQ(current_config(nullptr, &flash, &up, &out), -1);
    EXPECT_EQ(out, "invaild param!\n");
    EXPECT_EQ(current_config(&model, nullptr, &up, &out), -1);
    EXPECT_EQ(current_config(&model, &flash, nullptr, &out), -1);
    EXPECT_EQ(read_text(current_path), "old");
}

// A report that cannot be written whole is a failure, and no truncated
// report stays behind.
TEST_F(ReportTest, ReportsThatCannotBeWrittenAreRemoved) {
    // The flash file is 0x4000 bytes long and has to be written before the limit of 16 is in
    // force.
    write_file(flash_path, marked_flash());
    const Bytes flash = marked_flash();
    const Bytes up = marked_upgrade();
    const dkmgt_model model = marked_model();
    // Results are kept here and checked after the block, when the limit is gone, so that reporting
    // a failed check does not run under it.
    std::string cloud_out, current_out;
    int32_t cloud_result = 0, current_result = 0;
    {
        FileSizeLimit limit(16);
        cloud_result = cloud_info(flash_path.c_str(), kQvOffset, report_path.c_str(), &cloud_out);
        current_result = current_config(&model, &flash, &up, &current_out);
    }
    EXPECT_EQ(cloud_result, -1);
    EXPECT_EQ(cloud_out, "failed to write cloud info file[" + report_path + "], removed it\n");
    EXPECT_FALSE(file_exists(report_path));
    EXPECT_EQ(current_result, -1);
    EXPECT_EQ(current_out,
              "failed to write current firmware info file[current_firmware], removed it\n");
    EXPECT_FALSE(file_exists(current_path));

    // The same calls without the limit succeed.
    EXPECT_EQ(cloud_info(flash_path.c_str(), kQvOffset, report_path.c_str(), &cloud_out), 0);
    // Success with the same inputs shows that the failures above came from the limit, and that
    // heads with nothing but markers are enough for a report.
    EXPECT_EQ(cloud_out, "Success write cloud info to FILE[" + report_path + "]\n");
    EXPECT_EQ(current_config(&model, &flash, &up, &current_out), 0);
    EXPECT_EQ(current_out, "Success write current firmware info to FILE[current_firmware]\n");
    EXPECT_TRUE(file_exists(current_path));
}
