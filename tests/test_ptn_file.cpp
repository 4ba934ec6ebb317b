// The partition tools: copying one named partition out of and into a flash
// image file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;

namespace {

// One row of the custom head's partition list; base is a byte position in the flash image and size
// a byte count.
struct Part {
    const char *name;
    uint32_t base, size;
};

// A flash image with only the two heads filled in: enough for the tools,
// which look at the custom qv head's partition list and nothing else.
constexpr uint32_t kFlashSize = 0x10000;
// Start of the qv head, handed to the tools as the table offset. The "qvHead" row of kParts uses
// the same value as its base.
constexpr uint32_t kQvOffset = 0x1000;

// Starts from random bytes, so that a read from a wrong place or a stray write shows up in a
// comparison. It then zeroes the qv head's range and puts in both magics, the big-endian partition
// count and the entries. The caller must keep parts within what the table holds, as nothing here
// limits the loop.
Bytes hand_flash(const std::vector<Part> &parts, uint32_t seed = 1) {
    Bytes flash = random_bytes(kFlashSize, seed);
    uint8_t *qv = flash.data() + kQvOffset;
    std::memset(qv, 0, L::kQvHeadBytes);
    std::memcpy(qv + L::kMagicOffset, qvHeaderMagicNumber, L::kMagicSize);
    uint8_t *custom = qv + L::cq::kOffset;
    std::memcpy(custom + L::kMagicOffset, customHeaderMagicNumber, L::kMagicSize);
    dkmgt::store_be32(custom + L::cq::kPtnNum, uint32_t(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        uint8_t *e = custom + L::cq::entry(uint32_t(i));
        std::strncpy(reinterpret_cast<char *>(e + L::cq::kEntryName), parts[i].name, L::kNameSize);
        dkmgt::store_be32(e + L::cq::kEntryBase, parts[i].base);
        dkmgt::store_be32(e + L::cq::kEntrySize, parts[i].size);
    }
    return flash;
}

// The layout of the hand-built cases: "data" listed twice, "tail" running
// past the end of the file, "empty" of size 0, "far" beyond the end.
const std::vector<Part> kParts = {
    {"boot", 0x0000, 0x1000}, {"qvHead", kQvOffset, 0x1000}, {"data", 0x2000, 0x4000},
    {"data", 0x8000, 0x100},  {"tail", 0xF000, 0x2000},      {"empty", 0x6000, 0},
    {"far", 0x20000, 0x100},
};

// Expects text that ends in a newline and returns its last line with that newline. The search
// starts one before the end to skip the closing newline: for "a\nb\n" end is 3, rfind from 2 finds
// 1, and the result is "b\n". A single line comes back whole.
std::string last_line(const std::string &text) {
    const size_t end = text.size() - 1;
    const size_t start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// The text of %p depends on the C library, so the expected messages build it with the same format
// instead of spelling an address out.
std::string pointer_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Each test gets a fresh flash file holding the bytes of the member flash, which stays in memory
// as the reference for later comparisons. dir must be declared before the paths, since members are
// initialised in order and the paths are built from it. SetUp writes neither out_path nor in_path,
// and the refusal tests rely on out_path being absent.
class PtnFileTest : public testing::Test {
protected:
    TempDir dir;
    const std::string flash_path = dir.file("flash.bin");
    const std::string out_path = dir.file("out.bin");
    const std::string in_path = dir.file("in.bin");
    Bytes flash = hand_flash(kParts);

    void SetUp() override { write_file(flash_path, flash); }

    // Runs the read tool into out_path, returns its result and puts the printed text, without
    // trace prefixes, into *out. A null path stands for flash_path, so this helper cannot pass a
    // null flash path to the tool.
    int32_t read_ptn(const char *name, std::string *out, uint32_t offset = kQvOffset,
                     const char *path = nullptr) {
        int32_t result = 0;
        // Hides the member flash: here the name is a path, not the image bytes.
        const char *flash = path ? path : flash_path.c_str();
        *out = strip_trace(capture_stdout([&] {
            result = dkmgt_firmware_flash_file_read_ptn(flash, offset, name, out_path.c_str());
        }));
        return result;
    }
    // Stores input at in_path first, because the tool takes a file and not bytes. The tool then
    // changes flash_path in place, so a second call in the same test sees what the first one
    // wrote.
    int32_t write_ptn(const char *name, const Bytes &input, std::string *out,
                      uint32_t offset = kQvOffset) {
        write_file(in_path, input);
        int32_t result = 0;
        *out = strip_trace(capture_stdout([&] {
            result = dkmgt_firmware_flash_file_write_ptn(flash_path.c_str(), offset, name,
                                                         in_path.c_str());
        }));
        return result;
    }
};

}  // namespace

// A real flash image: the kernel out, new bytes in, and out again. Only the
// kernel's range changes; the heads keep the digest of the old kernel.
TEST_F(PtnFileTest, RoundTripOnABuiltFlashFile) {
    const FirmwareFixture fw;
    const Bytes built = fw.build_flash();
    write_file(flash_path, built);
    // The built image has its own layout, so the head's position comes from the fixture and
    // kQvOffset does not apply.
    const uint32_t qv_base = fw.ptn("qvHead").base;
    const dkmgt_model_ptn &kernel = fw.ptn("kernel");
    const Bytes old_kernel(built.begin() + kernel.base, built.begin() + kernel.base + kernel.size);

    const std::string raw = capture_stdout([&] {
        EXPECT_EQ(dkmgt_firmware_flash_file_read_ptn(flash_path.c_str(), qv_base, "kernel",
                                                     out_path.c_str()),
                  0);
    });
    EXPECT_EQ(read_file(out_path), old_kernel);
    std::string out = strip_trace(raw);
    // The tool prints more than this passage, so it is searched for within the text. The 5 is the
    // kernel's slot in the custom head's list; the entry check further down uses the same number,
    // and both must follow a change of the fixture's partition order.
    EXPECT_NE(out.find("ptn_index 5\nret 0\nSuccess write PTN[kernel] to FILE[" + out_path + "]\n"),
              std::string::npos)
        << out;
    // Needs raw, since strip_trace removes the function names.
    EXPECT_EQ(trace_functions(raw).back(), "dkmgt_firmware_flash_file_read_ptn");

    const Bytes new_kernel = random_bytes(kernel.size, 7);
    ASSERT_EQ(write_ptn("kernel", new_kernel, &out, qv_base), 0) << out;
    EXPECT_EQ(last_line(out), "Success write PTN[kernel] into flash\n");
    Bytes expected = built;
    std::copy(new_kernel.begin(), new_kernel.end(), expected.begin() + kernel.base);
    EXPECT_EQ(read_file(flash_path), expected);

    // Reads the entry from the image as built. The comparison above has shown the file unchanged
    // outside the kernel's range, so the file too still holds this digest, that of the old kernel.
    const uint8_t *entry = built.data() + qv_base + L::cq::kOffset + L::cq::entry(5);
    ASSERT_STREQ(reinterpret_cast<const char *>(entry + L::cq::kEntryName), "kernel");
    EXPECT_EQ(Bytes(entry + L::cq::kEntryMd5, entry + L::cq::kEntryMd5 + 16),
              openssl_md5(old_kernel.data(), old_kernel.size()));

    // The stored digest no longer fits the kernel's bytes, and the read must succeed all the same.
    ASSERT_EQ(read_ptn("kernel", &out, qv_base), 0) << out;
    EXPECT_EQ(read_file(out_path), new_kernel);
}

TEST_F(PtnFileTest, ReadPastTheEndOfTheFileFillsZeros) {
    std::string out;
    ASSERT_EQ(read_ptn("tail", &out), 0) << out;
    // "tail" covers 0xF000 to 0x11000 but the file ends at 0x10000: the first 0x1000 bytes come
    // from the file and the other 0x1000 are zeros.
    Bytes expected(flash.begin() + 0xF000, flash.end());
    expected.resize(0x2000, 0x00);
    EXPECT_EQ(read_file(out_path), expected);
}

TEST_F(PtnFileTest, ReadRefusalsCreateNoOutput) {
    const std::string missing = dir.file("missing.bin");
    // Some cases sit right on a limit. An offset equal to the file size is refused, although the
    // message says "bigger"; 0x0800 is inside the file but no head starts there. "far" begins past
    // the end and fails, whereas "tail", which begins inside, is filled up with zeros.
    struct Case {
        const char *name;
        uint32_t offset;
        const char *flash;
        std::string message;  // the last line printed
    } cases[] = {
        {"boot", kQvOffset, nullptr, "Invalid params, 4096,(nil).\n"},
        {nullptr, kQvOffset, flash_path.c_str(), "Invalid ptn_name (nil)\n"},
        {"boot", kQvOffset, missing.c_str(), "Failed to get flash size, path='" + missing + "'\n"},
        {"boot", kFlashSize, flash_path.c_str(),
         "ptn_table_offset(0x00010000) is bigger than flash size(0x00010000).\n"},
        {"boot", 0x0800, flash_path.c_str(), "Failed to build ptn_table of flash\n"},
        {"nope", kQvOffset, flash_path.c_str(), "ptn 'nope' not found.\n"},
        {"empty", kQvOffset, flash_path.c_str(), "ptn 'empty' has size 0, nothing to read.\n"},
        {"far", kQvOffset, flash_path.c_str(), "failed to read ptn_table content.\n"},
    };
    for (const auto &c : cases) {
        int32_t result = 0;
        std::string out = strip_trace(capture_stdout([&] {
            // Calls the tool directly because read_ptn would replace the null path of the first
            // case.
            result =
                dkmgt_firmware_flash_file_read_ptn(c.flash, c.offset, c.name, out_path.c_str());
        }));
        EXPECT_EQ(result, -1) << c.message;
        EXPECT_EQ(last_line(out), c.message);
        // The cases share one folder, so a file left behind by one would also fail those after it.
        EXPECT_FALSE(file_exists(out_path)) << c.message;
    }
    // A named array gives the empty name an address that can be compared with the one in the
    // message.
    const char empty[] = "";
    std::string out;
    EXPECT_EQ(read_ptn(empty, &out), -1);
    EXPECT_EQ(out, "Invalid ptn_name " + pointer_text(empty) + "\n");
}

TEST_F(PtnFileTest, ReadIntoAMissingFolderFails) {
    // The partition is readable; the failure comes from the output side, as the tool does not
    // create the folders no/such.
    const std::string bad = dir.file("no/such/out.bin");
    std::string out = strip_trace(capture_stdout([&] {
        EXPECT_EQ(
            dkmgt_firmware_flash_file_read_ptn(flash_path.c_str(), kQvOffset, "boot", bad.c_str()),
            -1);
    }));
    EXPECT_NE(out.find("ret -1\nfailed to write PTN[boot] content to file[" + bad + "].\n"),
              std::string::npos)
        << out;
}

TEST_F(PtnFileTest, BothToolsUseTheFirstOfTwoEntries) {
    std::string out;
    ASSERT_EQ(read_ptn("data", &out), 0) << out;
    // The two "data" entries differ in size, 0x4000 against 0x100, so the length of the output
    // tells which one was used.
    EXPECT_EQ(read_file(out_path).size(), 0x4000u);
    EXPECT_NE(out.find("ptn_index 2\n"), std::string::npos) << out;

    // A short input overwrites the first bytes of the first entry only.
    const Bytes input = random_bytes(10, 9);
    ASSERT_EQ(write_ptn("data", input, &out), 0) << out;
    EXPECT_EQ(last_line(out), "Success write PTN[data] into flash\n");
    // The 10 bytes land at 0x2000 to 0x2009; the rest of the partition must keep its old content,
    // neither erased nor padded.
    Bytes expected = flash;
    std::copy(input.begin(), input.end(), expected.begin() + 0x2000);
    EXPECT_EQ(read_file(flash_path), expected);
}

TEST_F(PtnFileTest, WriteRefusalsLeaveTheFlashFileAlone) {
    // The 0x1001 bytes are one more than "boot" holds. kFlashSize - 1000 is 0xfc18, which leaves
    // 1000 bytes where the head needs 1536. The input for "tail" fits the partition's listed size
    // but not the file: 61440 + 8192 = 69632 is above 65536, and the tool refuses it whole instead
    // of writing the part that fits.
    struct Case {
        const char *name;
        Bytes input;
        uint32_t offset;
        std::string message;
    } cases[] = {
        {"boot", {}, kQvOffset, "Failed to get input file size, path='" + in_path + "'\n"},
        {"boot", Bytes(0x1001, 1), kQvOffset,
         "input file size(0x00001001) is bigger than PTN[boot] size(0x00001000).\n"},
        {"nope", Bytes(4, 1), kQvOffset, "can't find PTN[nope]\n"},
        {"boot", Bytes(4, 1), 0x0800, "can't find CUSTOM QV HEAD\n"},
        {"boot", Bytes(4, 1), kFlashSize - 1000,
         "flash file ends before the 1536 head bytes at ptn_table_offset(0x0000fc18), "
         "flash size(0x00010000).\n"},
        {"boot", Bytes(4, 1), kFlashSize,
         "ptn_table_offset(0x00010000) is bigger than flash size(0x00010000).\n"},
        {"tail", Bytes(0x2000, 1), kQvOffset,
         "write overflow offset=61440 buf_size=8192 file=65536\n"
         "PTN[tail] write into flash failed, pos={0x0000f000:0x00002000}.\n"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(write_ptn(c.name, c.input, &out, c.offset), -1) << c.message;
        // Compares the whole output, not just its last line: the write tool must print nothing
        // ahead of the refusal.
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(read_file(flash_path), flash) << c.message;
    }
    // Kept in a variable so that its address can be compared with the one printed. The offset 7 is
    // merely echoed, as the null input path is refused first.
    const char *name = "boot";
    std::string out = strip_trace(capture_stdout([&] {
        EXPECT_EQ(dkmgt_firmware_flash_file_write_ptn(flash_path.c_str(), 7, name, nullptr), -1);
    }));
    EXPECT_EQ(out, "Invalid params, 7," + pointer_text(flash_path.c_str()) + "," +
                       pointer_text(name) + ",(nil).\n");
}

TEST_F(PtnFileTest, WriteRefusesMoreEntriesThanATableHolds) {
    uint8_t *custom = flash.data() + kQvOffset + L::cq::kOffset;
    // One more than the 16 entries a table holds. "boot" is still in slot 0, so the refusal must
    // come from the count and not from a failed lookup.
    dkmgt::store_be32(custom + L::cq::kPtnNum, 17);
    // SetUp stored the image before this change, so the file has to be written again; the final
    // comparison then uses the changed bytes.
    write_file(flash_path, flash);
    std::string out;
    EXPECT_EQ(write_ptn("boot", Bytes(4, 1), &out), -1);
    EXPECT_EQ(out, "ptn_num 17 of CUSTOM QV HEAD exceeds 16\n");
    EXPECT_EQ(read_file(flash_path), flash);
}

// The file writer and the descriptor writer find the named entry the same
// way: each refusal of the lookup gives both the same reason and message.
TEST_F(PtnFileTest, BothWritersRefuseTheSameLookups) {
    struct Case {
        const char *what;
        const char *name;
        uint32_t ptn_num;  // 0: the table as built; else this count
        bool unmark;       // the custom qv head's marker wiped
        const char *reason;
    } cases[] = {
        {"no such name", "nope", 0, false, "partition-not-found"},
        {"17 entries", "boot", 17, false, "too-many-entries"},
        {"no marker", "boot", 0, true, "no-custom-qv-head-in-flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = flash;
        uint8_t *custom = image.data() + kQvOffset + L::cq::kOffset;
        if (c.ptn_num) dkmgt::store_be32(custom + L::cq::kPtnNum, c.ptn_num);
        if (c.unmark) custom[L::kMagicOffset] ^= 0xFF;
        write_file(flash_path, image);
        write_file(in_path, Bytes(4, 1));
        std::string file_message, fd_message;
        capture_stdout([&] {
            EXPECT_EQ(dkmgt_firmware_flash_file_write_ptn(flash_path.c_str(), kQvOffset, c.name,
                                                          in_path.c_str()),
                      -1);
        });
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), c.reason);
        file_message = dkmgt_last_message();
        const int fd = ::open(flash_path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        capture_stdout([&] {
            EXPECT_EQ(dkmgt_flash_ptn_write(fd, 0, kQvOffset, c.name, in_path.c_str()), -1);
        });
        EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), c.reason);
        fd_message = dkmgt_last_message();
        ::close(fd);
        EXPECT_EQ(fd_message, file_message);
        EXPECT_EQ(read_file(flash_path), image);
    }
}

// The descriptor reader words a broken table itself: no line of the format's
// table reader, one line of its own.
TEST_F(PtnFileTest, DescriptorReadSaysItsOwnTableRefusal) {
    uint8_t *custom = flash.data() + kQvOffset + L::cq::kOffset;
    dkmgt::store_be32(custom + L::cq::kPtnNum, 17);
    write_file(flash_path, flash);
    const int fd = ::open(flash_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string printed = capture_stdout(
        [&] { EXPECT_EQ(dkmgt_flash_ptn_read(fd, 0, kQvOffset, "boot", out_path.c_str()), -1); });
    ::close(fd);
    EXPECT_EQ(trace_functions(printed), std::vector<std::string>{"dkmgt_flash_ptn_read"});
    EXPECT_STREQ(dkmgt_reason_name(dkmgt_last_reason()), "no-custom-qv-head-in-flash");
}
