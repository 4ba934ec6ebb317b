// The local device identity: g_local_info filled from a flash image, the HwID
// from its factory data, and flash images it refuses to read.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_test_support.h"
#include "judge/accept_internal.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

// Checks how localInfoInit turns the heads and factory data of a flash image into the global
// g_local_info. The fixture fills that global with 0x5A before a test, and init runs the call and
// returns its result with the printed text. The tests tell three outcomes apart: refused with the
// record untouched, failed after the heads were copied, and filled completely. Because the record
// outlives a call, tests that call init repeatedly must either mark it again or account for what
// the earlier call left.
constexpr uint32_t kQvHead = 0xC000;  // the fixture's "qvHead" base
// The custom qv head follows the 512-byte qv head: 0xC000 + 512 = 0xC200.
constexpr uint32_t kCq = kQvHead + 512;

struct InitResult {
    int32_t result;
    std::string output;
};

InitResult init(const Bytes &flash, uint32_t offset = kQvHead) {
    ExactImage image(flash);
    InitResult r{};
    r.output = strip_trace(capture_stdout(
        [&] { r.result = localInfoInit(image.bytes.get(), int32_t(image.len), offset); }));
    return r;
}

// Gives the expected digest of len bytes starting at from; the caller must keep that range inside
// the image.
Bytes md5_of(const Bytes &image, uint32_t from, uint32_t len) {
    return openssl_md5(image.data() + from, len);
}

Bytes field(const uint8_t *p, size_t n = 16) {
    return Bytes(p, p + n);
}

// The offset of the custom qv head entry named name.
uint32_t cq_entry(const Bytes &flash, const std::string &name) {
    // The count is at byte 76 of the custom qv head and the 40-byte entries start at byte 80, with
    // the name 4 bytes into an entry. Entry 2, for example, is at 0xC200 + 80 + 2 * 40 = 0xC2A0.
    const uint32_t n = dkmgt::load_be32(flash.data() + kCq + 76);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = kCq + 80 + 40 * i;
        if (name == reinterpret_cast<const char *>(flash.data() + e + 4)) return e;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with offset
    // 0.
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

class LocalInfo : public testing::Test {
protected:
    // The record is global, so without this mark a test could pass on values left by the one
    // before.
    void SetUp() override { std::memset(&g_local_info, 0x5A, sizeof g_local_info); }
    // The record as SetUp left it, for refusals that must not touch it.
    static bool untouched() {
        local_info marked;
        std::memset(&marked, 0x5A, sizeof marked);
        return std::memcmp(&marked, &g_local_info, sizeof marked) == 0;
    }
    FirmwareFixture fx;
};

TEST_F(LocalInfo, FillsTheRecordFromTheHeads) {
    const Bytes flash = fx.build_flash();
    const InitResult r = init(flash);
    ASSERT_EQ(0, r.result) << r.output;
    // This line reports option 4 of the factory data, the HwID as 32 hex digits.
    EXPECT_EQ("type 4 len 32\n", r.output);

    const local_info &li = g_local_info;
    EXPECT_EQ(0x6000u, li.bootloader_base);
    EXPECT_EQ(0x6000u, li.bootloader_size);
    EXPECT_EQ(kQvHead, li.qvhead_base);
    EXPECT_EQ(0x1000u, li.qvhead_size);
    EXPECT_EQ(fx.ptn("kernel").base, li.kernel_base);
    EXPECT_EQ(fx.ptn("rootfs").base, li.rootfs_base);
    EXPECT_EQ(0u, li.head_word_0);
    EXPECT_EQ(0u, li.head_word_1);
    EXPECT_EQ(fx.ptn("rootfs_data").base, li.rootfs_data_base);
    EXPECT_EQ(fx.ptn("rootfs_data").size, li.rootfs_data_size);
    EXPECT_EQ(0x5000u, li.art_base);
    EXPECT_EQ(0x0002, li.vendor_id);
    EXPECT_EQ(0x0031, li.zone_code);

    const dkmgt_model_ptn &rootfs = fx.ptn("rootfs");
    const uint32_t rootfs_end = rootfs.base + rootfs.size;
    // The FwID covers the qv head as it stood while being written: the field is the reference.
    EXPECT_EQ(field(flash.data() + kQvHead + 176), field(li.fwid));
    EXPECT_EQ(FirmwareFixture::hwid(), field(li.hwid));
    // 0x4000 and 0x1000 are the base and size of factoryInfo, so the digest covers the whole
    // partition and not just its options.
    EXPECT_EQ(md5_of(flash, 0x4000, 0x1000), field(li.factory_info_md5));
    EXPECT_EQ(Bytes(16, 0), field(li.head_md5_spare));
    EXPECT_EQ(md5_of(flash, 0x6000, 0x6000), field(li.bootloader_md5));
    const uint32_t kernel = fx.ptn("kernel").base;
    // One digest runs from the start of the kernel to the end of rootfs. It uses partition sizes,
    // so unused space behind the contents counts too.
    EXPECT_EQ(md5_of(flash, kernel, rootfs_end - kernel), field(li.firmware_md5));

    ASSERT_EQ(2, li.bl_num);  // fwids[0] and fwids[2]
    EXPECT_EQ(field(fx.ids.fwids[0].fwid), field(li.bl_fwids[0]));
    EXPECT_EQ(field(fx.ids.fwids[2].fwid), field(li.bl_fwids[1]));

    ASSERT_EQ(fx.model.ptn_num, li.ptn_num);
    for (uint32_t i = 0; i < li.ptn_num; ++i) {
        const dkmgt_model_ptn &m = fx.model.ptns[i];
        EXPECT_STREQ(m.name, li.ptns[i].name);
        EXPECT_EQ(m.base, li.ptns[i].base);
        EXPECT_EQ(m.size, li.ptns[i].size);
        EXPECT_EQ(m.attr, li.ptns[i].attr);
        EXPECT_EQ(Bytes(16, 0x5A), field(li.ptns[i].md5)) << "md5 is not filled";
    }
}

TEST_F(LocalInfo, HwidTextsOfEveryLength) {
    const std::string pairs = "00112233445566778899aabbccddeeff";
    // 20 digits decode to 10 bytes, and resize adds the 6 zero bytes that complete a 16-byte HwID.
    Bytes first_ten = from_hex("00112233445566778899");
    first_ten.resize(16, 0);
    const struct {
        std::string text;
        Bytes hwid;
    } cases[] = {
        {pairs, from_hex(pairs)},
        {"00112233445566778899AABBCCDDEEFF", from_hex(pairs)},
        {pairs + "12345678", from_hex(pairs)},  // cut after 32 digits
        {"00112233445566778899", first_ten},    // the last 6 bytes stay 0
    };
    for (const auto &c : cases) {
        FirmwareFixture f;
        f.set_content("factoryInfo", FirmwareFixture::factory_info_content(c.text));
        // The first three cases expect the same bytes. Without a new mark, a call that wrote
        // nothing would still pass the second and third.
        std::memset(g_local_info.hwid, 0x5A, 16);
        const InitResult r = init(f.build_flash());
        EXPECT_EQ(0, r.result) << c.text;
        EXPECT_EQ(c.hwid, field(g_local_info.hwid)) << c.text;
    }
}

TEST_F(LocalInfo, SecondCallWithFewerPartitionsLeavesTheOlderEntries) {
    ASSERT_EQ(0, init(fx.build_flash()).result);
    ASSERT_EQ(8u, g_local_info.ptn_num);
    FirmwareFixture fewer;
    fewer.remove_ptn("rootfs_data");
    fewer.remove_ptn("art");
    ASSERT_EQ(0, init(fewer.build_flash()).result);
    EXPECT_EQ(6u, g_local_info.ptn_num);
    // With two partitions gone the list closes up and rootfs moves from index 6 to 5. Slots 6 and
    // 7 are not cleared, so readers must stop at ptn_num.
    EXPECT_STREQ("rootfs", g_local_info.ptns[5].name);
    EXPECT_STREQ("rootfs", g_local_info.ptns[6].name) << "left from the first call";
    EXPECT_STREQ("rootfs_data", g_local_info.ptns[7].name) << "left from the first call";
    // Unlike the old list slots, the base of a partition the image lacks is reset: 0 here, where
    // the first call had stored 0x5000.
    EXPECT_EQ(0u, g_local_info.art_base);
}

TEST_F(LocalInfo, NoBacklistGivesAnEmptyBl) {
    for (uint32_t i = 0; i < fx.ids.fwid_num; ++i) fx.ids.fwids[i].in_bl = 0;
    ASSERT_EQ(0, init(fx.build_flash()).result);
    EXPECT_EQ(0, g_local_info.bl_num);
    // A count of 0 means no slot is written, so the mark survives and bl_num alone tells that the
    // list is empty.
    EXPECT_EQ(Bytes(16, 0x5A), field(g_local_info.bl_fwids[0]));
}

// Images the identity reader cannot read whole are refused before a single
// field changes.
TEST_F(LocalInfo, RefusesImagesItCannotReadWhole) {
    const Bytes good = fx.build_flash();
    const uint32_t fi = cq_entry(good, "factoryInfo");
    struct Case {
        const char *what;
        Bytes flash;
        uint32_t offset;
        std::string message;
    };
    // Copies the readable image and replaces one big-endian word, so a patched case differs from
    // it in a single field.
    auto patched = [&](uint32_t at, uint32_t value) {
        Bytes b = good;
        dkmgt::store_be32(b.data() + at, value);
        return b;
    };
    const uint32_t len = uint32_t(good.size());
    // The bounds are tried one step beyond the limit: 1535 bytes for heads of 1536, 17 partitions,
    // 20 BL entries, and a factoryInfo ending at len + 1. The wrapping cases would look valid in
    // 32 bits, as 0xFFFFFFFF + 1536 gives 0x5FF and 0xFFFFF000 + 0x1000 gives 0. The BL count is
    // signed, so 0xFFFFFFFF is -1 and an upper limit alone would let it through.
    const Case cases[] = {
        {"below one head", Bytes(good.begin(), good.begin() + 511), 0,
         "Failed to alloc 511 bytes memory\n"},
        {"below both heads", Bytes(good.begin(), good.begin() + 1535), 0,
         "Failed to alloc 1535 bytes memory\n"},
        {"heads pass the end", good, len - 1535,
         format("qv head at 0x%08x is not inside the flash image(len=%u)\n", len - 1535, len)},
        {"offset wraps", good, 0xFFFFFFFFu,
         format("qv head at 0xffffffff is not inside the flash image(len=%u)\n", len)},
        {"17 partitions", patched(kCq + 76, 17), kQvHead,
         "Invalid ptn_num 17 in custom qv head(at most 16)\n"},
        {"20 BL entries", patched(kQvHead + 204, 20), kQvHead,
         "Invalid bl_num 20 in qv head(at most 19)\n"},
        {"negative BL count", patched(kQvHead + 204, 0xFFFFFFFF), kQvHead,
         "Invalid bl_num -1 in qv head(at most 19)\n"},
        {"factoryInfo passes the end", patched(fi + 20, len - 0x4000 + 1), kQvHead,
         format("factoryInfo(base=0x00004000,size=0x%08x) is not inside the flash image(len=%u)\n",
                len - 0x4000 + 1, len)},
        {"factoryInfo wraps", patched(fi + 16, 0xFFFFF000), kQvHead,
         format(
             "factoryInfo(base=0xfffff000,size=0x00001000) is not inside the flash image(len=%u)\n",
             len)},
    };
    for (const Case &c : cases) {
        const InitResult r = init(c.flash, c.offset);
        EXPECT_EQ(-1, r.result) << c.what;
        EXPECT_EQ(c.message, r.output) << c.what;
        // The mark is not renewed between cases, so a stray write by one refusal also shows up in
        // those after it.
        EXPECT_TRUE(untouched()) << c.what;
    }
}

// Failures in the factory data come after the heads were copied: those
// fields are new, the HwID and the BL keep their old values.
TEST_F(LocalInfo, FactoryDataFailuresKeepHwidAndBl) {
    const Bytes good = fx.build_flash();
    Bytes renamed = good;
    renamed[cq_entry(good, "factoryInfo") + 4 + 10] = 'X';  // "factoryInfX"
    FirmwareFixture other_option;
    Bytes content = FirmwareFixture::factory_info_content(FirmwareFixture::kHwidText);
    // The first two bytes are the option's type. With 5 in place of 4 the option itself stays
    // readable, and the failure comes from the search for option 4.
    dkmgt::store_be16(content.data(), 5);
    other_option.set_content("factoryInfo", content);
    FirmwareFixture erased;
    // These four 0xFF bytes are read as a list without options, so no type line is printed before
    // the failure.
    erased.set_content("factoryInfo", Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    const struct {
        const char *what;
        Bytes flash;
        std::string output;
    } cases[] = {
        {"no factoryInfo entry", renamed, "Failed to find FactoryInfo.\nFailed to init IDs\n"},
        {"no option 4", other_option.build_flash(),
         "type 5 len 32\nFailed to get option 4(ret=-1)\n\nFailed to init IDs\n"},
        {"empty option list", erased.build_flash(),
         "Failed to get option 4(ret=-1)\n\nFailed to init IDs\n"},
    };
    for (const auto &c : cases) {
        // The whole record is marked again because a failure at this stage has already overwritten
        // the fields taken from the heads.
        std::memset(&g_local_info, 0x5A, sizeof g_local_info);
        const InitResult r = init(c.flash);
        EXPECT_EQ(-1, r.result) << c.what;
        EXPECT_EQ(c.output, r.output) << c.what;
        EXPECT_EQ(0x0002, g_local_info.vendor_id) << c.what;
        EXPECT_EQ(0x0031, g_local_info.zone_code) << c.what;
        // The expected FwID comes from the case's own image, since the images are built separately
        // and need not share one.
        EXPECT_EQ(field(c.flash.data() + kQvHead + 176), field(g_local_info.fwid)) << c.what;
        EXPECT_EQ(8u, g_local_info.ptn_num) << c.what;
        EXPECT_STREQ("factoryBoot", g_local_info.ptns[0].name) << c.what;
        EXPECT_EQ(Bytes(16, 0x5A), field(g_local_info.hwid)) << c.what;
        // Four mark bytes read as one integer, the same value in either byte order, show that the
        // count was not touched.
        EXPECT_EQ(0x5A5A5A5A, g_local_info.bl_num) << c.what;
        EXPECT_EQ(Bytes(16, 0x5A), field(g_local_info.bl_fwids[0])) << c.what;
    }
}

}  // namespace
