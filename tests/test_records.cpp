// The head loader gives the same heads and the same refusal whether the
// images are read from memory or through descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "image/records_internal.h"
#include "update_test_images.h"

namespace {

namespace R = dkmgt::records;
namespace L = dkmgt::layout;
using dkmgt_test::Bytes;
using update_test::kQvHeadBase;

struct Loaded {
    bool ok;
    R::Result res;
    R::Heads heads;
};

Loaded load_from_memory(const Bytes &up, const Bytes &flash) {
    Loaded got{};
    got.ok = R::load_heads(R::MemorySource(up.data(), up.size()),
                           R::MemorySource(flash.data(), flash.size()), kQvHeadBase, nullptr,
                           &got.heads, &got.res);
    return got;
}

Loaded load_from_files(const Bytes &up, const Bytes &flash) {
    dkmgt_test::TempDir dir;
    dkmgt_test::write_file(dir.file("up.bin"), up);
    dkmgt_test::write_file(dir.file("flash.bin"), flash);
    const int up_fd = ::open(dir.file("up.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int flash_fd = ::open(dir.file("flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(up_fd, 0);
    EXPECT_GE(flash_fd, 0);
    Loaded got{};
    got.ok = R::load_heads(R::FdSource(up_fd, uint64_t(dkmgt::fd_size(up_fd))),
                           R::FdSource(flash_fd, uint64_t(dkmgt::fd_size(flash_fd))), kQvHeadBase,
                           nullptr, &got.heads, &got.res);
    ::close(up_fd);
    ::close(flash_fd);
    return got;
}

void put_u32(Bytes &b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

struct Images {
    Bytes up, flash;
    uint32_t fw_qv = 0;  // the new heads' offset in the upgrade image
    uint32_t qv_entry = 0;
};

Images built() {
    static const Images images = [] {
        update_test::BuiltImages b;
        b.build_images(update_test::device_model(), update_test::new_firmware());
        Images im{b.up, b.v1_flash};
        EXPECT_TRUE(dkmgt::find_upgrade_qv_head(im.up.data(), im.up.size(), &im.fw_qv));
        uint16_t n = 0;
        std::memcpy(&n, im.up.data() + L::cu::kIndexNum, 2);
        for (uint32_t i = 0; i < n; ++i)
            if (std::strcmp(reinterpret_cast<const char *>(im.up.data() + L::cu::entry(i)),
                            "qvHead") == 0)
                im.qv_entry = i;
        return im;
    }();
    return images;
}

TEST(Records, IntactImagesGiveTheSameHeadsFromBothSources) {
    const Images im = built();
    const Loaded mem = load_from_memory(im.up, im.flash);
    const Loaded fd = load_from_files(im.up, im.flash);
    ASSERT_TRUE(mem.ok);
    ASSERT_TRUE(fd.ok);
    EXPECT_EQ(mem.res.where, R::Where::none);
    EXPECT_EQ(mem.heads.fw_qv_offset, im.fw_qv);
    EXPECT_EQ(fd.heads.fw_qv_offset, im.fw_qv);
    EXPECT_EQ(0,
              std::memcmp(mem.heads.flash_heads, im.flash.data() + kQvHeadBase, L::kQvHeadBytes));
    EXPECT_EQ(0, std::memcmp(mem.heads.new_heads, im.up.data() + im.fw_qv, L::kQvHeadBytes));
    EXPECT_EQ(0, std::memcmp(&mem.heads, &fd.heads, sizeof mem.heads));
}

struct Damage {
    const char *name;
    std::function<void(Images &)> apply;
    R::Where where;
    R::Fault fault;
    int32_t reason;
};

TEST(Records, DamagedImagesGiveTheSameRefusalFromBothSources) {
    const Damage cases[] = {
        {"flash cut inside its heads", [](Images &i) { i.flash.resize(kQvHeadBase + 1000); },
         R::Where::flash_qv_head, R::Fault::outside, DKMGT_REASON_NO_QV_HEAD_IN_FLASH},
        {"flash qv magic", [](Images &i) { i.flash[kQvHeadBase + L::qv::kMagic] ^= 0xFF; },
         R::Where::flash_qv_head, R::Fault::bad_magic, DKMGT_REASON_NO_QV_HEAD_IN_FLASH},
        {"flash custom qv magic",
         [](Images &i) { i.flash[kQvHeadBase + L::cq::kOffset + L::cq::kMagic] ^= 0xFF; },
         R::Where::flash_custom_qv_head, R::Fault::bad_magic,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH},
        {"upgrade image cut inside its custom head", [](Images &i) { i.up.resize(600); },
         R::Where::custom_upgrade_head, R::Fault::outside, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD},
        {"custom upgrade magic", [](Images &i) { i.up[L::cu::kMagic] ^= 0xFF; },
         R::Where::custom_upgrade_head, R::Fault::bad_magic, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD},
        {"index of 17 entries",
         [](Images &i) {
             const uint16_t n = 17;
             std::memcpy(i.up.data() + L::cu::kIndexNum, &n, 2);
         },
         R::Where::firmware_qv_head, R::Fault::bad_magic, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE},
        {"qvHead entry past the end",
         [](Images &i) {
             put_u32(i.up, L::cu::entry(i.qv_entry) + L::cu::kEntryBase,
                     uint32_t(i.up.size() - 100));
         },
         R::Where::firmware_qv_head, R::Fault::outside, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE},
        {"upgrade image cut inside the new heads", [](Images &i) { i.up.resize(i.fw_qv + 1000); },
         R::Where::firmware_qv_head, R::Fault::outside, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE},
        {"new qv magic", [](Images &i) { i.up[i.fw_qv + L::qv::kMagic] ^= 0xFF; },
         R::Where::firmware_qv_head, R::Fault::bad_magic, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE},
        {"new custom qv magic",
         [](Images &i) { i.up[i.fw_qv + L::cq::kOffset + L::cq::kMagic] ^= 0xFF; },
         R::Where::firmware_custom_qv_head, R::Fault::bad_magic,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        Images im = built();
        c.apply(im);
        const Loaded mem = load_from_memory(im.up, im.flash);
        const Loaded fd = load_from_files(im.up, im.flash);
        EXPECT_FALSE(mem.ok);
        EXPECT_FALSE(fd.ok);
        EXPECT_EQ(mem.res.where, c.where);
        EXPECT_EQ(mem.res.fault, c.fault);
        EXPECT_EQ(mem.res.reason, c.reason);
        EXPECT_EQ(fd.res.where, mem.res.where);
        EXPECT_EQ(fd.res.fault, mem.res.fault);
        EXPECT_EQ(fd.res.reason, mem.res.reason);
    }
}

TEST(Records, LoadingPrintsNothing) {
    Images im = built();
    im.up[L::cu::kMagic] ^= 0xFF;
    const std::string out = dkmgt_test::capture_stdout([&] { load_from_memory(im.up, im.flash); });
    EXPECT_EQ(out, "");
}

}  // namespace
