// The read-back of an upgrade of several MiB: the chunks are summed on a
// second thread while the next one is written, in two alternating buffers,
// so a flash of a few chunks is needed to reach that path at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dkmgt.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"
#include "signing.h"
#include "update_test_images.h"

namespace {

using dkmgt_test::Bytes;
using dkmgt_test::FirmwareFixture;
using dkmgt_test::read_file;
using dkmgt_test::write_file;
namespace L = dkmgt::layout;

constexpr uint32_t kFlashSize = 16u << 20;  // rootfs content of about 10 MiB

Bytes content_of(const FirmwareFixture &f, const std::string &name, const std::string &seed) {
    const uint32_t size = f.ptn(name).size;
    return FirmwareFixture::make_content(seed, size - size / 16 - 3);
}

void quiet(void *, int32_t, const char *) {}

// Flips one byte of the flash when the read-back begins: the written bytes
// then differ from what was summed as they were written.
struct Flip {
    std::string path;
    uint64_t at = 0;
    int flips = 0;
};

void flip_at_verify(void *ctx, int32_t phase, uint64_t done, uint64_t) {
    auto *f = static_cast<Flip *>(ctx);
    if (phase != DKMGT_PHASE_VERIFY || done != 0 || f->flips++ != 0) return;
    const int fd = ::open(f->path.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t b = 0;
    if (fd < 0 || ::pread(fd, &b, 1, off_t(f->at)) != 1) std::abort();
    b ^= 0x40;
    if (::pwrite(fd, &b, 1, off_t(f->at)) != 1) std::abort();
    ::close(fd);
}

class ReadbackLarge : public testing::Test {
protected:
    dkmgt_test::TestKey key;
    dkmgt_test::TempDir dir;
    std::string flash_path = dir.file("flash.bin"), up_path = dir.file("up.bin");
    Bytes v1_flash, v2_flash, up, expected;
    uint64_t rootfs_base = 0, rootfs_end = 0;  // of its new content

    void SetUp() override {
        ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
        FirmwareFixture v1(kFlashSize);
        FirmwareFixture v2(kFlashSize);
        v2.set_content("kernel", content_of(v2, "kernel", "kernel v2"));
        v2.set_content("rootfs", content_of(v2, "rootfs", "rootfs v2"));
        v2.version.software_version[2] = 4;
        rootfs_base = v2.ptn("rootfs").base;
        rootfs_end = rootfs_base + content_of(v2, "rootfs", "rootfs v2").size();
        dkmgt_test::capture_stdout([&] { v1_flash = v1.build_flash(); });
        const auto fwid = v1_flash.begin() + update_test::kQvHeadBase + L::qv::kFwid;
        v2.set_fwid(3, Bytes(fwid, fwid + 16), true, false);
        dkmgt_test::capture_stdout([&] {
            v2_flash = v2.build_flash();
            up = v2.build_upgrade(v2_flash);
        });
        key.sign_upgrade(up);
        expected = update_test::expected_after(v1_flash, v2_flash, up);
        write_file(flash_path, v1_flash);
        write_file(up_path, up);
    }
    void TearDown() override { EXPECT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0); }

    int32_t execute(dkmgt_upgrade_result *res, Flip *flip = nullptr) {
        dkmgt_upgrade_request req;
        dkmgt_upgrade_request_init(&req);
        dkmgt_upgrade_params_init(&req.params);
        req.params.flash_path = flash_path.c_str();
        req.params.up_path = up_path.c_str();
        req.params.offset = update_test::kQvHeadBase;
        req.journal_volatile = 1;  // the test folder may be on tmpfs
        if (flip != nullptr) {
            req.params.progress = flip_at_verify;
            req.params.progress_ctx = flip;
        }
        dkmgt_upgrade_result_init(res);
        dkmgt_set_trace_handler(quiet, nullptr);
        const int32_t r = dkmgt_upgrade_execute(&req, res);
        dkmgt_set_trace_handler(nullptr, nullptr);
        return r;
    }
};

TEST_F(ReadbackLarge, SeveralMiBLand) {
    ASSERT_GT(up.size(), size_t(8) << 20);
    dkmgt_upgrade_result res;
    ASSERT_EQ(execute(&res), 0) << res.message;
    EXPECT_EQ(res.flash_state, DKMGT_FLASH_UPGRADED);
    EXPECT_TRUE(read_file(flash_path) == expected);
}

// A byte changed on the flash after it was written, in the first chunk, in
// one far from the start (summed while its neighbour was written) and in the
// last: the read-back refuses, and the next run writes again and finishes.
TEST_F(ReadbackLarge, AByteChangedAfterTheWriteIsFoundAndTheNextRunFinishes) {
    const uint64_t far = rootfs_base + (uint64_t(5) << 20) + 12345;
    for (const uint64_t at : {rootfs_base + 7, far, rootfs_end - 100}) {
        SCOPED_TRACE(at);
        ASSERT_NE(v1_flash[at], expected[at]) << "the byte is one the upgrade writes";
        write_file(flash_path, v1_flash);
        Flip flip{flash_path, at};
        dkmgt_upgrade_result res;
        EXPECT_EQ(execute(&res, &flip), -1);
        EXPECT_EQ(flip.flips, 1);
        EXPECT_STREQ(dkmgt_reason_name(res.reason), "verify-mismatch") << res.message;
        ASSERT_EQ(execute(&res), 0) << res.message;
        EXPECT_EQ(res.flash_state, DKMGT_FLASH_UPGRADED);
        EXPECT_TRUE(read_file(flash_path) == expected);
    }
}

}  // namespace
