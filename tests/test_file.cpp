/*
 * Runs the file helpers against real files in a temporary directory: sizes, reads, writes, writes
 * into an existing file and the creation of nested directories. Files are read back after writing,
 * so the return code is not the only evidence. Writes at an offset must stay within the size the
 * file already has, as on a flash image. Errors midway are provoked with a file size limit, which
 * stops a write after 1000 bytes. The relative directory test moves the working directory of the
 * whole process and has to put it back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_test_support.h"

using namespace dkmgt_test;

namespace {

// googletest builds a new fixture object for each test, so every test works in its own directory
// and file names can repeat between tests.
class FileTest : public testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string &name) { return dir.file(name); }
    // Returns the path by value. A c_str() taken straight from the call is valid until the end of
    // that full expression, which is enough for use as an argument.
    std::string make(const std::string &name, const Bytes &content) {
        write_file(path(name), content);
        return path(name);
    }
};

}  // namespace

// Zero is a real answer, given for an empty file; a directory, a missing file, an empty path and a
// null path all give -1.
TEST_F(FileTest, SizeOfFiles) {
    EXPECT_EQ(dkmgt_file_get_size(make("f", Bytes(1234, 7)).c_str()), 1234);
    EXPECT_EQ(dkmgt_file_get_size(make("empty", {}).c_str()), 0);
    EXPECT_EQ(dkmgt_file_get_size(path("missing").c_str()), -1);
    EXPECT_EQ(dkmgt_file_get_size(dir.path().c_str()), -1);
    EXPECT_EQ(dkmgt_file_get_size(""), -1);
    EXPECT_EQ(dkmgt_file_get_size(nullptr), -1);
}

TEST_F(FileTest, ReadWholeAndPart) {
    const Bytes content = random_bytes(5000, 1);
    const std::string f = make("f", content);
    // Larger than the file on purpose: reaching the end early is a success, and the count tells
    // how much was read. The 0xAA fill reveals any write behind those 5000 bytes.
    Bytes buf(8000, 0xAA);
    uint32_t count = 0;
    ASSERT_EQ(dkmgt_file_read(f.c_str(), buf.data(), int32_t(buf.size()), &count), 0);
    EXPECT_EQ(count, 5000u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), buf.begin()));
    EXPECT_EQ(buf[5000], 0xAA) << "bytes beyond those read stay untouched";

    // The count pointer may be null, and a buffer smaller than the file simply gets the first
    // part.
    ASSERT_EQ(dkmgt_file_read(f.c_str(), buf.data(), 10, nullptr), 0);
    EXPECT_EQ(dkmgt_file_read(f.c_str(), buf.data(), 0, &count), -1);
    EXPECT_EQ(dkmgt_file_read(f.c_str(), nullptr, 10, &count), -1);
    EXPECT_EQ(dkmgt_file_read(path("missing").c_str(), buf.data(), 10, &count), -1);
}

TEST_F(FileTest, ReadByOffsetStaysInsideTheFile) {
    const Bytes content = random_bytes(100, 2);
    const std::string f = make("f", content);
    uint8_t buf[200];
    uint32_t count = 0;
    // The request for 200 bytes is cut to what is left: 1 byte at offset 99 and 60 at offset 40.
    // Offset 100, equal to the size, is an error and not a read of zero bytes.
    ASSERT_EQ(dkmgt_file_read_by_offset(f.c_str(), 99, buf, 200, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buf[0], content[99]);
    ASSERT_EQ(dkmgt_file_read_by_offset(f.c_str(), 40, buf, 200, &count), 0);
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(0, std::memcmp(buf, content.data() + 40, 60));
    EXPECT_EQ(dkmgt_file_read_by_offset(f.c_str(), 100, buf, 200, &count), -1);
    EXPECT_EQ(dkmgt_file_read_by_offset(f.c_str(), -1, buf, 200, &count), -1);
}

TEST_F(FileTest, WriteCreatesAndTruncates) {
    const std::string f = path("out");
    uint32_t count = 0;
    ASSERT_EQ(dkmgt_file_write(f.c_str(), "hello world", 11, &count), 0);
    EXPECT_EQ(count, 11u);
    // The second text is shorter, so without truncation the file would read "abclo world".
    ASSERT_EQ(dkmgt_file_write(f.c_str(), "abc", 3, nullptr), 0);
    EXPECT_EQ(read_text(f), "abc");
    EXPECT_EQ(dkmgt_file_write(path("no/such/dir").c_str(), "abc", 3, &count), -1);
    EXPECT_EQ(dkmgt_file_write(f.c_str(), "abc", 0, &count), -1);
}

TEST_F(FileTest, WriteThatCannotCompleteFails) {
    const std::string f = path("out");
    const Bytes content(4096, 0x11);
    uint32_t count = 0;
    {
        // The limit is confined to this block, so the /dev/full case after it fails for its own
        // reason.
        FileSizeLimit limit(1000);
        EXPECT_EQ(dkmgt_file_write(f.c_str(), content.data(), int32_t(content.size()), &count), -1);
    }
    EXPECT_EQ(count, 1000u) << "the count tells how much reached the file";
    // On Linux, writes to /dev/full fail as if the disk had no space left.
    EXPECT_EQ(dkmgt_file_write("/dev/full", content.data(), 16, &count), -1);
}

TEST_F(FileTest, WriteByOffsetNeverGrowsTheFile) {
    const std::string f = make("f", Bytes(10, 0));
    uint32_t count = 0;
    // 7 + 3 = 10 reaches exactly the end of the file and is allowed; 8 + 3 = 11 is refused as a
    // whole, with no partial write.
    ASSERT_EQ(dkmgt_file_write_by_offset(f.c_str(), 7, "xyz", 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(read_file(f), (Bytes{0, 0, 0, 0, 0, 0, 0, 'x', 'y', 'z'}));
    EXPECT_EQ(dkmgt_file_write_by_offset(f.c_str(), 8, "xyz", 3, &count), -1);
    EXPECT_EQ(dkmgt_file_write_by_offset(f.c_str(), 10, "x", 1, &count), -1);
    EXPECT_EQ(dkmgt_file_write_by_offset(f.c_str(), -1, "x", 1, &count), -1);
    EXPECT_EQ(read_file(f).size(), 10u);
    // An offset must be below the file size, so an empty file has no valid offset, not even 0.
    EXPECT_EQ(dkmgt_file_write_by_offset(make("empty", {}).c_str(), 0, "x", 1, &count), -1);
    EXPECT_EQ(dkmgt_file_write_by_offset(path("missing").c_str(), 0, "x", 1, &count), -1);
}

TEST_F(FileTest, BlockModeWritesInBlocks) {
    const std::string f = make("flash", Bytes(700000, 0xFF));
    // 600000 bytes are two blocks of 262144 and a shorter last one of 75712, so both full and
    // partial blocks are covered.
    const Bytes content = random_bytes(600000, 3);
    uint32_t count = 0;
    std::string out = capture_stdout([&] {
        EXPECT_EQ(dkmgt_file_write_by_offset_block_mode(f.c_str(), 50000, content.data(),
                                                        int32_t(content.size()), 262144, &count),
                  0);
    });
    EXPECT_EQ(count, 600000u);
    const Bytes after = read_file(f);
    ASSERT_EQ(after.size(), 700000u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), after.begin() + 50000));
    // The data covers offsets 50000 to 649999. The neighbours on both sides must keep their 0xFF.
    EXPECT_EQ(after[49999], 0xFF);
    EXPECT_EQ(after[650000], 0xFF);
    EXPECT_EQ(strip_trace(out),
              "open no O_SYNC\n" + f +
                  " write 0x000927c0(600000) bytes at offset 0x0000c350 : start ...\n\n" + f +
                  " write 0x000927c0(600000) bytes at offset 0x0000c350 : finish.\n\n");
    EXPECT_EQ(trace_functions(out).front(), "dkmgt_file_write_by_offset_block_mode");
}

// The expected texts lack the "open no O_SYNC" line that a successful call prints first, which
// shows that these calls give up earlier. In the overflow row 993 + 8 = 1001, one byte more than
// the file has.
TEST_F(FileTest, BlockModeRefusesBeforeOpening) {
    const Bytes original = random_bytes(1000, 4);
    const std::string f = make("flash", original);
    const uint8_t data[8] = {};
    struct Case {
        const char *path;
        int32_t offset, len, block;
        const uint8_t *buf;
        std::string message;
    } cases[] = {
        {f.c_str(), 1000, 1, 262144, data, "Invlaid offset(1000).\n"},
        {f.c_str(), -5, 1, 262144, data, "Invlaid offset(-5).\n"},
        {f.c_str(), 993, 8, 262144, data, "write overflow offset=993 buf_size=8 file=1000\n"},
        {f.c_str(), 0, 8, 0, data, "Invalid block size(0).\n"},
        {f.c_str(), 0, 0, 262144, data, "Invalid param\n"},
        {f.c_str(), 0, 8, 262144, nullptr, "Invalid param\n"},
        {"", 0, 8, 262144, data, "Invalid param\n"},
        {nullptr, 0, 8, 262144, data, "Invalid param\n"},
    };
    for (const auto &c : cases) {
        uint32_t count = 77;
        std::string out = capture_stdout([&] {
            EXPECT_EQ(dkmgt_file_write_by_offset_block_mode(c.path, c.offset, c.buf, c.len, c.block,
                                                            &count),
                      -1);
        });
        EXPECT_EQ(strip_trace(out), c.message);
        EXPECT_EQ(count, 77u) << "the count is not written on failure";
    }
    const std::string missing = path("missing");
    std::string out = capture_stdout([&] {
        EXPECT_EQ(dkmgt_file_write_by_offset_block_mode(missing.c_str(), 0, data, 8, 4, nullptr),
                  -1);
    });
    EXPECT_EQ(strip_trace(out), "Failed to get file size\n");
    EXPECT_EQ(read_file(f), original);
}

// A short write ends the call with an error. The first block asks for 262144 bytes and gets 1000,
// so offset 999 holds the last new byte and offset 1000 still has the old zero.
TEST_F(FileTest, BlockModeWriteErrorMidway) {
    const std::string f = make("flash", Bytes(600000, 0));
    const Bytes content(600000, 0x5A);
    std::string out;
    {
        FileSizeLimit limit(1000);
        out = capture_stdout([&] {
            EXPECT_EQ(dkmgt_file_write_by_offset_block_mode(f.c_str(), 0, content.data(), 600000,
                                                            262144, nullptr),
                      -1);
        });
    }
    EXPECT_NE(out.find("ERROR write(262144) return 1000."), std::string::npos) << out;
    const Bytes after = read_file(f);
    EXPECT_EQ(after[999], 0x5A) << "what was written stays";
    EXPECT_EQ(after[1000], 0x00);
}

// An empty file gets the same result as a missing one, so a caller that sees ok has at least one
// byte in the buffer.
TEST_F(FileTest, ReadWholeFileReasons) {
    dkmgt::HeapBytes buf;
    int32_t size = 0;
    EXPECT_EQ(dkmgt::read_whole_file(path("missing").c_str(), &buf, &size),
              dkmgt::WholeFile::no_size);
    EXPECT_EQ(dkmgt::read_whole_file(make("empty", {}).c_str(), &buf, &size),
              dkmgt::WholeFile::no_size);
    const Bytes content = random_bytes(3000, 5);
    ASSERT_EQ(dkmgt::read_whole_file(make("f", content).c_str(), &buf, &size),
              dkmgt::WholeFile::ok);
    ASSERT_EQ(size, 3000);
    EXPECT_EQ(0, std::memcmp(buf.get(), content.data(), 3000));
}

TEST_F(FileTest, MkdirsRelativePath) {
    // The relative paths below resolve against the working directory, so it is saved here and
    // restored at the end. Between the two chdir calls there are only EXPECTs, because a failing
    // ASSERT would return and leave later tests in the wrong directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string out = capture_stdout([] { EXPECT_EQ(dkmgt_file_mkdirs("a/b/c"), 0); });
    // A successful mkdir() does not define errno, so its digits are taken from the output itself
    // and everything before them is compared exactly.
    EXPECT_EQ(out,
              "pdir 'a/b/c', len 5\n"
              "try access 'a'\n"
              "try access 'a/b'\n"
              "try access 'a/b/c'\n"
              "mkdir() return 0, pdir='a/b/c', errno=" +
                  out.substr(out.rfind('=') + 1));
    EXPECT_TRUE(file_exists("a/b/c"));
    // With a trailing slash the walk tries the last directory twice, once as 'x/y' and once as the
    // full 'x/y/', and this must still succeed.
    out = capture_stdout([] { EXPECT_EQ(dkmgt_file_mkdirs("x/y/"), 0); });
    EXPECT_NE(out.find("try access 'x/y'\ntry access 'x/y/'\n"), std::string::npos) << out;
    EXPECT_TRUE(file_exists("x/y"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FileTest, MkdirsAbsolutePathAndFailures) {
    const std::string target = dir.path() + "/p/q";
    std::string out = capture_stdout([&] { EXPECT_EQ(dkmgt_file_mkdirs(target.c_str()), 0); });
    // The walk starts at the first real component, never at "".
    EXPECT_EQ(out.find("try access ''"), std::string::npos);
    // Searching from index 1 skips the leading slash, so for a directory such as /tmp/abc the
    // expected first step is '/tmp'.
    EXPECT_NE(out.find("try access '" + dir.path().substr(0, dir.path().find('/', 1)) + "'\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(file_exists(target));

    // A regular file stands where a parent directory is needed, so mkdir() cannot succeed below
    // it.
    make("file", Bytes(1, 0));
    const std::string under_file = dir.path() + "/file/sub";
    out = capture_stdout([&] { EXPECT_EQ(dkmgt_file_mkdirs(under_file.c_str()), -1); });
    EXPECT_NE(out.find("mkdir() failed, pdir='" + under_file + "', errno="), std::string::npos)
        << out;
    // A null path counts as nothing to do and returns 0, unlike the null paths given to the size
    // and block write calls.
    EXPECT_EQ(dkmgt_file_mkdirs(nullptr), 0);
}
