// A flash of 5 GiB (a sparse file: the firmware in its first bytes, holes
// after): the transaction, verdict, inspection, partition and report calls
// work on it, and ranges the format's 32-bit offsets cannot reach are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "update/update_internal.h"
#include "upgrade_txn_fixture.h"

namespace {

using dkmgt_test::Bytes;
using dkmgt_test::read_file;
using dkmgt_test::write_file;
namespace L = dkmgt::layout;

constexpr uint64_t kBig = uint64_t(5) << 30;
// The fixture's heads are not at a 64 KiB step: they are named.
constexpr uint32_t kAtHeads = DKMGT_INSPECT_FLASH | DKMGT_INSPECT_OFFSET;

// An open descriptor closed at the end of a scope.
struct Fd {
    int fd;
    explicit Fd(const std::string &path, int flags = O_RDONLY)
        : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The bytes [0, n) of a file, read through its descriptor.
Bytes head_of(const std::string &path, uint64_t n) {
    Fd f(path);
    Bytes out(static_cast<std::size_t>(n));
    EXPECT_EQ(::pread(f.fd, out.data(), out.size(), 0), static_cast<ssize_t>(n));
    return out;
}

uint64_t length_of(const std::string &path) {
    Fd f(path);
    return uint64_t(::lseek(f.fd, 0, SEEK_END));
}

void pad(const std::string &path, uint64_t len) {
    Fd f(path, O_RDWR);
    ASSERT_EQ(::ftruncate(f.fd, off_t(len)), 0);
}

class BigFlashTest : public txn_test::UpgradeTxnTest {
protected:
    std::string big_path = dir.file("big.bin");
    void SetUp() override {
        UpgradeTxnTest::SetUp();
        write_file(big_path, v1_flash);
        pad(big_path, kBig);
    }
    // The flash at flash_path made the big one, for the calls that take params.
    void use_big() {
        write_file(flash_path, v1_flash);
        pad(flash_path, kBig);
    }
    static void quiet(void *, int32_t, const char *) {}
};

TEST_F(BigFlashTest, InspectionSeesTheWholeLengthAndTheHeads) {
    dkmgt_inspection in{};
    ASSERT_EQ(dkmgt_image_inspect(big_path.c_str(), -1, kAtHeads | DKMGT_INSPECT_DIGESTS,
                                  update_test::kQvHeadBase, &in),
              0)
        << in.message;
    EXPECT_EQ(in.kind, DKMGT_IMAGE_FLASH);
    EXPECT_EQ(in.length, kBig);
    EXPECT_EQ(in.flash.offset, update_test::kQvHeadBase);
    EXPECT_EQ(in.problem_num, 0u);
}

TEST_F(BigFlashTest, TheUpgradeJudgesWritesAndVerifiesIt) {
    use_big();
    dkmgt_verdict v{};
    dkmgt_set_trace_handler(quiet, nullptr);
    const dkmgt_upgrade_params p = params();
    EXPECT_EQ(dkmgt_upgrade_verdict(&p, &v), 1) << v.message;
    dkmgt_set_trace_handler(nullptr, nullptr);
    EXPECT_EQ(uint64_t(v.flash_size), kBig);

    dkmgt_upgrade_status st{};
    ASSERT_EQ(run(p, &st), 0) << dkmgt_reason_name(dkmgt_last_reason());
    EXPECT_EQ(length_of(flash_path), kBig);
    EXPECT_EQ(head_of(flash_path, expected.size()), expected);
    EXPECT_EQ(status(&st), 0);
    dkmgt_landed landed{};
    EXPECT_EQ(dkmgt_upgrade_landed(&p, &landed), 1) << landed.message;
}

// The new calls on the big flash give the bytes the whole-file calls give on
// the same firmware below 2 GiB (which refuse the big one, as they always did).
TEST_F(BigFlashTest, PartitionsAndReportsMatchTheWholeFileCalls) {
    const std::string small_path = dir.file("small.bin");
    write_file(small_path, v1_flash);
    dkmgt_inspection in{};
    ASSERT_EQ(dkmgt_image_inspect(small_path.c_str(), -1, kAtHeads, update_test::kQvHeadBase, &in),
              0);
    const uint32_t at = uint32_t(in.flash.offset);
    Fd big(big_path, O_RDWR);
    ASSERT_GE(big.fd, 0);
    dkmgt_set_trace_handler(quiet, nullptr);
    EXPECT_EQ(
        dkmgt_firmware_flash_file_read_ptn(big_path.c_str(), at, "kernel", dir.file("x").c_str()),
        -1);
    uint32_t read = 0;
    for (uint32_t i = 0; i < in.flash.ptn_shown; ++i) {
        const dkmgt_head_ptn &e = in.flash.ptns[i];
        if (e.size == 0) continue;
        SCOPED_TRACE(e.name);
        const std::string old_out = dir.file("old.part"), new_out = dir.file("new.part");
        ASSERT_EQ(
            dkmgt_firmware_flash_file_read_ptn(small_path.c_str(), at, e.name, old_out.c_str()), 0);
        ASSERT_EQ(dkmgt_flash_ptn_read(big.fd, 0, at, e.name, new_out.c_str()), 0);
        EXPECT_EQ(read_file(new_out), read_file(old_out));
        ++read;
    }
    EXPECT_GE(read, 4u);

    ASSERT_EQ(dkmgt_firmware_flash_file_read_cloud_info(small_path.c_str(), at,
                                                        dir.file("cloud.old").c_str()),
              0);
    ASSERT_EQ(dkmgt_flash_report_cloud_info(big.fd, kBig, at, dir.file("cloud.new").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("cloud.new")), read_file(dir.file("cloud.old")));

    // The whole-file report writes "current_firmware" in the current folder.
    dkmgt_model model{};
    model.flash_size = uint32_t(v1_flash.size());
    model.ptn_num = 1;
    std::strcpy(model.ptns[0].name, "qvHead");
    model.ptns[0].base = at;
    model.ptns[0].size = L::kQvHeadBytes;
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const int32_t old_r = dkmgt_firmware_current_config_output(&model, v1_flash.data(), up.data());
    ASSERT_EQ(::fchdir(here), 0);
    ::close(here);
    ASSERT_EQ(old_r, 0);
    Fd image(up_path);
    ASSERT_EQ(dkmgt_flash_report_current(big.fd, 0, at, image.fd, dir.file("cur.new").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("cur.new")), read_file(dir.file("current_firmware")));

    // A write changes the partition's first bytes on both, and nothing else.
    const std::string in_file = dir.file("in.bin");
    write_file(in_file, Bytes(4096, 0xA5));
    ASSERT_EQ(
        dkmgt_firmware_flash_file_write_ptn(small_path.c_str(), at, "kernel", in_file.c_str()), 0);
    ASSERT_EQ(dkmgt_flash_ptn_write(big.fd, 0, at, "kernel", in_file.c_str()), 0);
    dkmgt_set_trace_handler(nullptr, nullptr);
    EXPECT_EQ(head_of(big_path, v1_flash.size()), read_file(small_path));
    EXPECT_NE(read_file(small_path), v1_flash);
    EXPECT_EQ(length_of(big_path), kBig);
}

// The table's offsets have 32 bits: a partition inside the file that ends past
// 4 GiB, and a qv head asked for past it, are refused with their own reason.
TEST_F(BigFlashTest, RangesPastThirtyTwoBitsAreRefused) {
    dkmgt_inspection in{};
    ASSERT_EQ(dkmgt_image_inspect(big_path.c_str(), -1, kAtHeads, update_test::kQvHeadBase, &in),
              0);
    const uint32_t at = uint32_t(in.flash.offset);
    Bytes heads = head_of(big_path, uint64_t(at) + L::kQvHeadBytes);
    // The first partition with bytes moved to end 64 KiB past 4 GiB.
    uint32_t e = 0;
    while (dkmgt::load_be32(heads.data() + at + L::cq::kOffset + L::cq::entry(e) +
                            L::cq::kEntrySize) == 0)
        ++e;
    uint8_t *entry = heads.data() + at + L::cq::kOffset + L::cq::entry(e);
    dkmgt::store_be32(entry + L::cq::kEntryBase, 0xFFFF0000u);
    dkmgt::store_be32(entry + L::cq::kEntrySize, 0x20000u);
    const std::string name(reinterpret_cast<const char *>(entry + L::cq::kEntryName));
    {
        Fd big(big_path, O_RDWR);
        ASSERT_EQ(::pwrite(big.fd, heads.data(), heads.size(), 0), ssize_t(heads.size()));
    }
    write_file(dir.file("in.bin"), Bytes(0x20000, 1));
    Fd big(big_path, O_RDWR);
    dkmgt_set_trace_handler(quiet, nullptr);
    EXPECT_EQ(dkmgt_flash_ptn_read(big.fd, 0, at, name.c_str(), dir.file("out").c_str()), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_OFFSET_PAST_32_BITS);
    EXPECT_EQ(dkmgt_flash_ptn_write(big.fd, 0, at, name.c_str(), dir.file("in.bin").c_str()), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_OFFSET_PAST_32_BITS);
    dkmgt_set_trace_handler(nullptr, nullptr);

    EXPECT_EQ(dkmgt_image_inspect(big_path.c_str(), -1, DKMGT_INSPECT_FLASH | DKMGT_INSPECT_OFFSET,
                                  0xFFFFFF00u, &in),
              -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_OFFSET_PAST_32_BITS);
    EXPECT_STREQ(dkmgt_reason_name(DKMGT_REASON_OFFSET_PAST_32_BITS), "offset-past-32-bits");
}

// The planner from the records alone: a move or a content write whose range
// ends past 4 GiB inside a longer flash is refused by its own reason; on a
// flash of 4 GiB the same range is outside the file, as before.
TEST(BigFlashPlan, AMoveOrWritePastThirtyTwoBitsIsRefused) {
    namespace U = dkmgt::update;
    auto table = [](uint32_t base, uint32_t size) {
        ptn_table t{};
        t.ptn_num = 1;
        std::strcpy(t.ptns[0].name, "data");
        t.ptns[0].base = base;
        t.ptns[0].size = size;
        return t;
    };
    ptn_index none{}, one{};
    one.ptn_num = 1;
    std::strcpy(one.ptns[0].name, "data");
    one.ptns[0].size = 0x10000;
    struct Case {
        const char *what;
        U::Scope scope;
        ptn_table old_table, new_table;
        const ptn_index *index;
        uint64_t flash_len;
        U::Refusal refusal;
    };
    const uint64_t four = uint64_t(1) << 32;
    const Case cases[] = {
        {"a move from past 4 GiB", U::Scope::moves, table(0xFFFF0000u, 0x20000),
         table(0x100000, 0x20000), &none, kBig, U::Refusal::past_32_bits},
        {"a move to past 4 GiB", U::Scope::moves, table(0x100000, 0x20000),
         table(0xFFFF0000u, 0x20000), &none, kBig, U::Refusal::past_32_bits},
        {"a content write past 4 GiB", U::Scope::writes, table(0, 0), table(0xFFFF8000u, 0x10000),
         &one, kBig, U::Refusal::past_32_bits},
        {"a move below 4 GiB", U::Scope::moves, table(0x100000, 0x20000), table(0x200000, 0x20000),
         &none, kBig, U::Refusal::none},
        {"a move from past the end of a 4 GiB flash", U::Scope::moves, table(0xFFFF0000u, 0x20000),
         table(0x100000, 0x20000), &none, four, U::Refusal::move_source_outside_flash},
    };
    for (const Case &c : cases) {
        U::PlanRequest req;
        req.scope = c.scope;
        req.old_table = &c.old_table;
        req.new_table = &c.new_table;
        req.index = c.index;
        req.up_len = 0x10000;
        req.flash_size = int64_t(c.flash_len);
        U::Plan plan;
        EXPECT_EQ(U::make_plan(req, &plan), c.refusal == U::Refusal::none) << c.what;
        EXPECT_EQ(plan.refusal, c.refusal) << c.what << ": " << plan.message;
    }
    EXPECT_EQ(U::refusal_reason(U::Refusal::past_32_bits), DKMGT_REASON_OFFSET_PAST_32_BITS);
}

}  // namespace
