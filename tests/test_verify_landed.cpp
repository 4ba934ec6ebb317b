// dkmgt_upgrade_landed: after a real upgrade (the transaction on the
// fixture's v1 device, v2 moving "config") every range equals what the
// upgrade image says; a flash never upgraded differs; a byte changed later in
// a carried partition or the heads is found where it is; what the image does
// not carry is reported and not judged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dkmgt.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "signing.h"
#include "update_test_images.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;

namespace {

constexpr uint32_t kQv = update_test::kQvHeadBase;

void quiet(void *, int32_t, const char *) {}

struct Landed {
    int32_t result = -2;
    int32_t reason = -1;
    std::unique_ptr<dkmgt_landed> l = std::make_unique<dkmgt_landed>();
    const dkmgt_landed_range *range(const std::string &name) const {
        for (uint32_t i = 0; i < l->range_num; ++i)
            if (name == l->ranges[i].name) return &l->ranges[i];
        return nullptr;
    }
};

class VerifyLanded : public testing::Test, public update_test::BuiltImages {
protected:
    TestKey key;
    TempDir dir;
    std::string flash_path = dir.file("flash.bin"), up_path = dir.file("up.bin");

    void SetUp() override {
        ASSERT_EQ(dkmgt_vendor_key_set(0x0002, key.blob_text().c_str()), 0);
        build_installable();
        key.sign_upgrade(up);
        write_file(flash_path, v1_flash);
        write_file(up_path, up);
    }
    void TearDown() override { EXPECT_EQ(dkmgt_vendor_key_set(0x0002, nullptr), 0); }

    dkmgt_upgrade_params params() const {
        dkmgt_upgrade_params p;
        dkmgt_upgrade_params_init(&p);
        p.flash_path = flash_path.c_str();
        p.up_path = up_path.c_str();
        p.offset = kQv;
        return p;
    }
    void upgrade() const {
        dkmgt_set_trace_handler(quiet, nullptr);
        const dkmgt_upgrade_params p = params();
        ASSERT_EQ(dkmgt_upgrade_run(&p, nullptr), 0) << dkmgt_reason_name(dkmgt_last_reason());
        dkmgt_set_trace_handler(nullptr, nullptr);
    }
    Landed landed() const {
        dkmgt_set_trace_handler(quiet, nullptr);
        Landed out;
        const dkmgt_upgrade_params p = params();
        out.result = dkmgt_upgrade_landed(&p, out.l.get());
        out.reason = dkmgt_last_reason();
        dkmgt_set_trace_handler(nullptr, nullptr);
        return out;
    }
    uint32_t base_of(const std::string &name) const {
        ptn_table *t = dkmgt_flash_get_ptn_table(v2_flash.data(), kQv);
        const uint32_t base = t->ptns[dkmgt_ptn_get_ptn_index(t, name.c_str())].base;
        dkmgt_ptn_destroy(t);
        return base;
    }
};

TEST_F(VerifyLanded, AfterTheUpgradeEveryRangeIsEqual) {
    upgrade();
    // The flash the upgrade must give, worked out from the images alone.
    ASSERT_EQ(read_file(flash_path), update_test::expected_after(v1_flash, v2_flash, up));
    const Landed r = landed();
    EXPECT_EQ(r.result, 1) << r.l->message;
    EXPECT_EQ(r.reason, DKMGT_OK);
    EXPECT_TRUE(r.l->landed);
    // The index's four entries, the heads last, each at its new base.
    ASSERT_EQ(r.l->range_num, 4u);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < r.l->range_num; ++i) {
        const dkmgt_landed_range &g = r.l->ranges[i];
        EXPECT_TRUE(g.equal) << g.name;
        EXPECT_EQ(g.flash_base, base_of(g.name)) << g.name;
        bytes += g.bytes;
    }
    EXPECT_STREQ(r.l->ranges[3].name, "qvHead");
    EXPECT_TRUE(r.l->ranges[3].heads);
    EXPECT_EQ(r.l->ranges[3].flash_base, kQv);
    EXPECT_EQ(r.l->compared_bytes, bytes);
    // The moved "config" and the device's data: reported, not judged.
    bool config = false;
    for (uint32_t i = 0; i < r.l->other_num; ++i)
        config = config || std::strcmp(r.l->others[i].name, "config") == 0;
    EXPECT_TRUE(config);
    EXPECT_EQ(r.l->range_num + r.l->other_num, 9u);  // every partition of the new table
}

TEST_F(VerifyLanded, AFlashNeverUpgradedDiffers) {
    const Landed r = landed();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.reason, DKMGT_REASON_NOT_LANDED);
    EXPECT_FALSE(r.l->landed);
    const dkmgt_landed_range *heads = r.range("qvHead");
    ASSERT_NE(heads, nullptr);
    EXPECT_FALSE(heads->equal);
    EXPECT_NE(std::string(r.l->message).find("differs from the upgrade image"), std::string::npos);
}

TEST_F(VerifyLanded, AByteChangedAfterTheUpgradeIsFoundWhereItIs) {
    upgrade();
    const Bytes after = read_file(flash_path);
    struct Case {
        std::string range;
        uint32_t at;
    };
    const Case cases[] = {
        {"bootloader", base_of("bootloader")},
        {"kernel", base_of("kernel") + 0x1234},
        {"rootfs", base_of("rootfs") + 0x12344},  // its last carried byte
        {"qvHead", kQv + L::qv::kFwid},
        {"qvHead", kQv + L::cq::kOffset + L::cq::kSwVersion + 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range + " at " + std::to_string(c.at));
        Bytes bad = after;
        bad[c.at] ^= 0x40;
        write_file(flash_path, bad);
        const Landed r = landed();
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.reason, DKMGT_REASON_NOT_LANDED);
        for (uint32_t i = 0; i < r.l->range_num; ++i) {
            const dkmgt_landed_range &g = r.l->ranges[i];
            EXPECT_EQ(bool(g.equal), c.range != g.name) << g.name;
            if (!g.equal) {
                EXPECT_EQ(g.first_difference, c.at);
            }
        }
    }
    // A partition the image does not carry is not judged: "config", moved from v1.
    Bytes moved = after;
    moved[base_of("config") + 10] ^= 0x40;
    write_file(flash_path, moved);
    EXPECT_EQ(landed().result, 1);
}

TEST_F(VerifyLanded, NothingIsComparedOnAnInterruptedOrUnreadableFlash) {
    // A committed journal that cannot be read whole: the flash is left alone.
    write_file(flash_path + ".dkmgt-journal", Bytes(100, 0x5A));
    Landed r = landed();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reason, DKMGT_REASON_JOURNAL_DAMAGED);
    EXPECT_EQ(r.l->range_num, 0u);
    std::remove((flash_path + ".dkmgt-journal").c_str());
    // Heads that are not there.
    write_file(flash_path, Bytes(v1_flash.size(), 0xFF));
    r = landed();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reason, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH);
    EXPECT_NE(std::string(r.l->message), "");
}

}  // namespace
