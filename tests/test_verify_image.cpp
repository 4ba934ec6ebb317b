// dkmgt_image_verify: a built flash and upgrade image hold; one changed byte
// in a partition, a head or a digest field is found by the item that covers
// it; the device's own partitions are shown and not judged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"
#include "signing.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;

namespace {

constexpr uint32_t kQv = 0xC000;  // the fixture's "qvHead"

// Result of one verification, with the last reason saved beside it. It owns the report through v,
// so it can be moved but not copied, and pointers from item() are good only as long as that report
// lives.
struct Verified {
    // Starts at a value the tests expect from no call, so a result that was not filled in cannot
    // pass for 1, 0 or -1.
    int32_t result = -2;
    int32_t reason = -1;
    std::unique_ptr<dkmgt_image_verification> v = std::make_unique<dkmgt_image_verification>();

    // Compares the names as text and gives the first match, or null when nothing of that name was
    // judged or reported; callers check for null before reading an item whose presence is in
    // question.
    const dkmgt_verify_item *item(const std::string &what) const {
        for (uint32_t i = 0; i < v->item_num; ++i)
            if (what == v->items[i].what) return &v->items[i];
        return nullptr;
    }
    // Joins the names of the failed items, as in "fwid; partition qvHead; ", for the failure
    // messages of the helpers below. It is empty when nothing failed.
    std::string failing() const {
        std::string s;
        for (uint32_t i = 0; i < v->item_num; ++i)
            if (v->items[i].status == DKMGT_VERIFY_FAILS) s += std::string(v->items[i].what) + "; ";
        return s;
    }
};

class VerifyImage : public testing::Test {
protected:
    TempDir dir;
    FirmwareFixture fixture;
    Bytes flash, up;

    void SetUp() override {
        // The flash comes first because the upgrade image is built from it. The capture keeps what
        // the builders print out of the test's output.
        capture_stdout([&] {
            flash = fixture.build_flash();
            up = fixture.build_upgrade(flash);
        });
    }

    // Writes the image to a file and verifies it by path. With the default flags the heads are
    // looked for at kQv, which suits a flash; flags of 0 pass offset 0 as well and leave the kind
    // of image to be detected, which the upgrade images need. device names the partitions to
    // report without judging.
    Verified verify(const Bytes &image, std::vector<const char *> device = {},
                    uint32_t flags = DKMGT_INSPECT_OFFSET) const {
        const std::string path = dir.file("image.bin");
        write_file(path, image);
        Verified out;
        out.result = dkmgt_image_verify(path.c_str(), -1, flags, flags ? kQv : 0, device.data(),
                                        uint32_t(device.size()), out.v.get());
        // Read before any other library call, since it belongs to the latest one.
        out.reason = dkmgt_last_reason();
        return out;
    }

    // Where partition name lies in the built flash.
    std::pair<uint32_t, uint32_t> extent(const std::string &name) const {
        // name must be a partition of the built flash, because the index found for it is used
        // directly.
        ptn_table *t = dkmgt_flash_get_ptn_table(flash.data(), kQv);
        const int32_t i = dkmgt_ptn_get_ptn_index(t, name.c_str());
        // Copied out before the table is destroyed, as the entry goes with it.
        const std::pair<uint32_t, uint32_t> e{t->ptns[i].base, t->ptns[i].size};
        dkmgt_ptn_destroy(t);
        return e;
    }
};

// Reported items may be present; only failed ones would count against the image.
void expect_holds(const Verified &r) {
    EXPECT_EQ(r.result, 1) << r.failing();
    EXPECT_EQ(r.reason, DKMGT_OK);
    EXPECT_EQ(r.v->failed_num, 0u);
    EXPECT_TRUE(r.v->intact);
}

// Asks for the overall refusal and for one named item with its own reason. Other items may fail
// too, because one byte can be covered by several digests, so they are listed in the message and
// not refused.
void expect_fails(const Verified &r, const std::string &what, int32_t reason) {
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.reason, DKMGT_REASON_IMAGE_NOT_INTACT);
    EXPECT_FALSE(r.v->intact);
    const dkmgt_verify_item *it = r.item(what);
    ASSERT_NE(it, nullptr) << what << " not judged";
    EXPECT_EQ(it->status, DKMGT_VERIFY_FAILS) << what << "; failing: " << r.failing();
    EXPECT_EQ(it->reason, reason) << what << ": " << it->message;
}

TEST_F(VerifyImage, BuiltImagesHold) {
    const Verified f = verify(flash);
    expect_holds(f);
    EXPECT_EQ(f.v->inspection.kind, DKMGT_IMAGE_FLASH);
    // Both magics, 8 slots' and 8 partitions' bounds, 4 head digests and 8 partition digests.
    EXPECT_EQ(f.v->item_num, 2u + 8u + 8u + 4u + 8u);
    const Verified u = verify(up, {}, 0);
    expect_holds(u);
    EXPECT_EQ(u.v->inspection.kind, DKMGT_IMAGE_UPGRADE);
    ASSERT_NE(u.item("signature"), nullptr);
    // Reported and not failed, which is why the unsigned image above can hold.
    EXPECT_EQ(u.item("signature")->status, DKMGT_VERIFY_REPORTED);
    // Signed or not, an image as built holds; the signature is check's to judge.
    TestKey key;
    Bytes signed_up = up;
    key.sign_upgrade(signed_up);
    expect_holds(verify(signed_up, {}, 0));
}

TEST_F(VerifyImage, AChangedByteOfTheFlashIsFoundWhereItIs) {
    struct Case {
        std::string what;  // the item that must fail
        uint32_t at;       // the byte changed
        int32_t reason;
    };
    // The byte at kFwid + 3 appears twice on purpose: it belongs to the stored fwid and also to
    // the qvHead partition, so both items have to notice it.
    std::vector<Case> cases = {
        {"qv head magic", kQv + L::qv::kMagic, DKMGT_REASON_NO_QV_HEAD_IN_FLASH},
        {"custom qv head magic", kQv + L::cq::kOffset + L::cq::kMagic,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH},
        {"fwid", kQv + L::qv::kFwid + 3, DKMGT_REASON_DIGEST_MISMATCH},
        {"factory_info_md5", kQv + L::qv::kFactoryInfoMd5, DKMGT_REASON_DIGEST_MISMATCH},
        {"partition qvHead", kQv + L::qv::kFwid + 3, DKMGT_REASON_DIGEST_MISMATCH},
    };
    ptn_table *t = dkmgt_flash_get_ptn_table(flash.data(), kQv);
    for (uint32_t i = 0; i < t->ptn_num; ++i) {
        const ptn_entry &e = t->ptns[i];
        // An empty partition has no byte to change. For the others the byte lies just past the
        // middle: a size of 0x1000 gives base + 0x801.
        if (e.size == 0) continue;
        // A byte of every partition, and its digest field in the table.
        cases.push_back({std::string("partition ") + e.name, e.base + e.size / 2 + 1,
                         DKMGT_REASON_DIGEST_MISMATCH});
        // Here the data stays right and the stored digest is changed instead, which must give the
        // same mismatch on the same item.
        cases.push_back({std::string("partition ") + e.name,
                         kQv + L::cq::kOffset + L::cq::entry(i) + L::cq::kEntryMd5 + 7,
                         DKMGT_REASON_DIGEST_MISMATCH});
    }
    // The cases hold their own copies of the names and offsets, so the table is no longer needed.
    dkmgt_ptn_destroy(t);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what + " at " + std::to_string(c.at));
        // A fresh copy for each case, so that exactly one byte differs from the built flash.
        Bytes bad = flash;
        // Flipping a bit changes the byte whatever it held, 0xFF to 0xDF for example; storing a
        // fixed value could leave it as it was.
        bad[c.at] ^= 0x20;
        expect_fails(verify(bad), c.what, c.reason);
    }
}

TEST_F(VerifyImage, APartitionPastTheFileFailsItsBound) {
    Bytes bad = flash;
    // rootfs_data, the last entry, made to reach past the 256 KiB file.
    ptn_table *t = dkmgt_flash_get_ptn_table(flash.data(), kQv);
    const int32_t i = dkmgt_ptn_get_ptn_index(t, "rootfs_data");
    dkmgt_ptn_destroy(t);
    ASSERT_GE(i, 0);
    // The file ends at 0x40000, so a size of 0x10000 overruns it for any base above 0x30000.
    dkmgt::store_be32(
        bad.data() + kQv + L::cq::kOffset + L::cq::entry(uint32_t(i)) + L::cq::kEntrySize, 0x10000);
    const Verified r = verify(bad);
    expect_fails(r, "bounds of partition rootfs_data", DKMGT_REASON_RANGE_OUTSIDE_IMAGE);
    // The digest cannot be computed over bytes the file does not have, so the partition fails as
    // not checked and not as a mismatch.
    expect_fails(r, "partition rootfs_data", DKMGT_REASON_DIGEST_NOT_CHECKED);
}

TEST_F(VerifyImage, TheDevicesOwnPartitionsAreReportedNotJudged) {
    Bytes device = flash;
    const auto [fi, fi_size] = extent("factoryInfo");
    const auto [art, art_size] = extent("art");
    // The last byte of factoryInfo, and below it one near the start of art, stand for data that
    // differs from device to device.
    device[fi + fi_size - 1] ^= 1;
    device[art + 5] ^= 1;
    const Verified r = verify(device, {"factoryInfo", "art", "nosuch"});
    // Holds even though "nosuch" matches no partition: an unknown name is reported under "device
    // data" and is not a failure.
    expect_holds(r);
    // factoryInfo's digests are carried into the heads by an upgrade: the digests over the heads
    // (fwid covers them, with the bootloader) are the device's too.
    for (const char *what : {"partition factoryInfo", "factory_info_md5", "partition art",
                             "partition qvHead", "fwid"}) {
        const dkmgt_verify_item *it = r.item(what);
        ASSERT_NE(it, nullptr) << what;
        EXPECT_EQ(it->status, DKMGT_VERIFY_REPORTED) << what;
    }
    // None of these covers factoryInfo or art, so they are still judged and must hold.
    for (const char *what : {"partition kernel", "bootloader_md5", "firmware_md5"})
        EXPECT_EQ(r.item(what)->status, DKMGT_VERIFY_HOLDS) << what;
    const dkmgt_verify_item *unknown = r.item("device data");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->reason, DKMGT_REASON_PARTITION_NOT_FOUND);
    EXPECT_NE(std::string(unknown->message).find("nosuch"), std::string::npos);
    // Without the names the same bytes fail, and naming them hides nothing else.
    expect_fails(verify(device), "partition art", DKMGT_REASON_DIGEST_MISMATCH);
    const auto [kernel, kernel_size] = extent("kernel");
    // Changes the kernel on top of the two device changes, to show that the names excuse only
    // their own partitions and the digests over them.
    device[kernel + kernel_size / 3] ^= 1;
    expect_fails(verify(device, {"factoryInfo", "art"}), "partition kernel",
                 DKMGT_REASON_DIGEST_MISMATCH);
}

TEST_F(VerifyImage, AChangedByteOfTheUpgradeImageIsFoundWhereItIs) {
    struct Case {
        std::string what;
        uint32_t at;
        int32_t reason;
    };
    // The magic must stay the only entry here: the end of the test uses cases[1] as the first
    // partition of the index.
    std::vector<Case> cases = {
        {"custom upgrade head magic", L::cu::kMagic + 1, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD},
    };
    ptn_index *index = dkmgt_firmware_get_ptn_index_table(up.data());
    uint32_t heads = 0;
    for (uint32_t i = 0; i < index->ptn_num; ++i) {
        const ptn_index_entry &e = index->ptns[i];
        cases.push_back({std::string("partition ") + e.name, e.base + e.size / 2,
                         DKMGT_REASON_DIGEST_MISMATCH});
        // Where the carried heads start inside the upgrade image, needed below to reach the
        // table's digest fields.
        if (std::strcmp(e.name, "qvHead") == 0) heads = e.base;
    }
    dkmgt_ptn_index_destroy(index);
    // Zero means the index had no qvHead; it cannot be a real base, as the image starts with its
    // own head.
    ASSERT_NE(heads, 0u);
    // The carried table's digest of the kernel.
    ptn_table *t = dkmgt_flash_get_ptn_table(flash.data(), kQv);
    // The entry number comes from the flash's table, which serves for the carried one because the
    // upgrade image was built from this flash.
    const uint32_t k = uint32_t(dkmgt_ptn_get_ptn_index(t, "kernel"));
    dkmgt_ptn_destroy(t);
    cases.push_back({"partition kernel",
                     heads + L::cq::kOffset + L::cq::entry(k) + L::cq::kEntryMd5,
                     DKMGT_REASON_DIGEST_MISMATCH});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what + " at " + std::to_string(c.at));
        Bytes bad = up;
        bad[c.at] ^= 0x10;
        expect_fails(verify(bad, {}, 0), c.what, c.reason);
    }
    // A total_size that is not the file's length is a bound that fails.
    Bytes longer = up;
    // The recorded total size is now 16 below the file's length, while every byte it covers is
    // unchanged.
    longer.resize(up.size() + 16, 0xFF);
    expect_fails(verify(longer, {}, 0), "total-size-differs", DKMGT_REASON_TOTAL_SIZE_DIFFERS);
    // A carried partition named as the device's is shown, not judged.
    Bytes bad = up;
    // The same byte that failed in the loop above, so the different outcome comes from naming the
    // partition alone.
    bad[cases[1].at] ^= 0x10;
    // Drops the item's prefix, so that "partition kernel" would give "kernel". The string is kept
    // in a variable because verify() receives only a pointer to it.
    const std::string name = cases[1].what.substr(std::strlen("partition "));
    const Verified r = verify(bad, {name.c_str()}, 0);
    expect_holds(r);
    EXPECT_EQ(r.item(cases[1].what)->status, DKMGT_VERIFY_REPORTED);
}

TEST_F(VerifyImage, WhatCannotBeDecodedIsMinusOne) {
    const Verified r = verify(Bytes(256 * 1024, 0xFF), {}, 0);
    // -1 sets an image that could not be decoded apart from one that was decoded and found not
    // intact, which gives 0.
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reason, DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
    EXPECT_NE(std::string(r.v->inspection.message), "");
    dkmgt_image_verification out;
    const char *names[] = {"art"};
    EXPECT_EQ(dkmgt_image_verify(nullptr, -1, 0, 0, names, 1, &out), -1);
    // A count of 1 with no array of names is an invalid argument, and the reason below must say so
    // instead of telling of the file "x".
    EXPECT_EQ(dkmgt_image_verify("x", -1, 0, 0, nullptr, 1, &out), -1);
    EXPECT_EQ(dkmgt_last_reason(), DKMGT_REASON_INVALID_ARGUMENT);
}

}  // namespace
