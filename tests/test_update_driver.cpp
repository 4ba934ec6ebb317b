// The update driver on real images: v1 and v2 of a firmware built by the
// library's builders, v2's upgrade image applied to a file holding v1's flash
// image. The expected file is worked out from the built images alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"
#include "update_test_images.h"
#include "update_test_records.h"

using namespace dkmgt_test;
using namespace update_test;
namespace L = dkmgt::layout;

namespace {

// A test calls build first, then run. The images stay in memory beside the file, so results can be
// compared with v1_flash, v2_flash and up.
class DriverTest : public testing::Test, public BuiltImages {
protected:
    TempDir dir;
    std::string flash_path = dir.file("flash.bin");

    // Rewrites the flash file as well, so a test that loops over cases starts each one from an
    // untouched v1 device.
    void build(const FirmwareFixture &v1, const FirmwareFixture &v2) {
        build_images(v1, v2);
        write_file(flash_path, v1_flash);
    }

    // The driver's own lines (the dumps and the file writes left out).
    int32_t run(std::string *out, uint32_t total_size = 0) {
        int32_t result = 0;
        // The driver gets the device's flash twice, as the file to write and as the copy in
        // v1_flash, so the two must agree when run is called. A total_size of 0 stands for the
        // full length of up; a real zero can't be passed through here.
        const std::string text = capture_stdout([&] {
            result = dkmgt_firmware_update_ptn(flash_path.c_str(), up.data(), v1_flash.data(),
                                               kQvHeadBase,
                                               total_size ? total_size : uint32_t(up.size()));
        });
        *out = strip_trace(text);
        return result;
    }
};

TEST_F(DriverTest, SameLayoutWritesEveryIndexEntry) {
    FirmwareFixture v2 = new_firmware();
    // A carried partition without content: an index entry of size 0.
    v2.ptn("art").to_upgrade = 1;
    v2.clear_content("art");
    build(device_model(), v2);
    // Worked out before the run, because the driver puts new heads into up while it works.
    const Bytes expected = expected_after(v1_flash, v2_flash, up);
    std::string out;
    ASSERT_EQ(run(&out), 0) << out;
    EXPECT_EQ(read_file(flash_path), expected);
    for (const char *line :
         {"ptn[factoryBoot] base do not change.\n", "ptn[rootfs_data] base do not change.\n",
          "PTN[art] updated content, flash_base=0x00005000, flash_size=0x00001000, "
          "content_size=0x00000000(0).\n",
          "PTN[qvHead] updated content, flash_base=0x0000c000, flash_size=0x00001000, "
          "content_size=0x00000600(1536).\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // Both versions have the same layout here, so no partition may be reported as moved.
    EXPECT_EQ(out.find("moved from"), std::string::npos);
    size_t written = 0;
    // Counts the "updated content" lines; the total must equal the entry count that the upgrade
    // image stores as a big-endian 16-bit number. The entry of size 0 counts too.
    for (size_t at = out.find("updated content"); at != std::string::npos;
         at = out.find("updated content", at + 1))
        ++written;
    EXPECT_EQ(written, size_t(dkmgt::load_be16(up.data() + L::cu::kIndexNum)));
    // The elapsed times vary, so only the text around them is compared. Searching for the second
    // part from done also checks that the moves are reported before the content step's time.
    const size_t done = out.find("Success to update ptn-table.\nmove time use:");
    ASSERT_NE(done, std::string::npos);
    EXPECT_NE(out.find(" second\n\nupdate time use:", done), std::string::npos);
    // The closing text " second\n\n" is 9 characters long.
    EXPECT_EQ(out.substr(out.size() - 9), " second\n\n");
}

TEST_F(DriverTest, FactoryInfoDigestsReachTheFileAndTheCallersBuffer) {
    build(device_model(), new_firmware());
    std::string out;
    ASSERT_EQ(run(&out), 0) << out;
    const Bytes after = read_file(flash_path);
    // The factoryInfo partition takes 0x1000 bytes at 0x4000. The next check makes sure that the
    // device's data differs from v2's, as otherwise a digest left over from v2 would pass
    // unnoticed.
    const Bytes device_fi = openssl_md5(v1_flash.data() + 0x4000, 0x1000);
    ASSERT_NE(device_fi, openssl_md5(v2_flash.data() + 0x4000, 0x1000));
    const uint8_t *qv = after.data() + kQvHeadBase;
    // The digest is held in two places, the qv head and the factoryInfo entry of the custom head,
    // and both must describe the device's own data.
    EXPECT_EQ(Bytes(qv + L::qv::kFactoryInfoMd5, qv + L::qv::kFactoryInfoMd5 + 16), device_fi);
    const uint8_t *entry = custom_entry(qv + L::cq::kOffset, "factoryInfo");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Bytes(entry + L::cq::kEntryMd5, entry + L::cq::kEntryMd5 + 16), device_fi);
    // The caller's upgrade image holds the same new heads.
    uint32_t qv_in_up = 0;
    ASSERT_TRUE(dkmgt::find_upgrade_qv_head(up.data(), up.size(), &qv_in_up));
    EXPECT_EQ(0, std::memcmp(up.data() + qv_in_up, qv, L::kQvHeadBytes));
}

TEST_F(DriverTest, DeviceWithoutFactoryInfoEntryCarriesTheHeadDigestOnly) {
    FirmwareFixture v1 = device_model();
    // Only v1 loses the partition; v2 still lists it, so the new table has an entry with no
    // counterpart on the device.
    v1.remove_ptn("factoryInfo");
    build(v1, new_firmware());
    std::string out;
    ASSERT_EQ(run(&out), 0) << out;
    const Bytes after = read_file(flash_path);
    const uint8_t *qv = after.data() + kQvHeadBase;
    // The device's head digest covers no bytes (its slot is empty).
    EXPECT_EQ(to_hex(qv + L::qv::kFactoryInfoMd5, 16), "d41d8cd98f00b204e9800998ecf8427e");
    const uint8_t *entry = custom_entry(qv + L::cq::kOffset, "factoryInfo");
    // Without a device entry to take a digest from, the entry keeps the one v2 was built with. It
    // is read from v2_flash because the run does not get that buffer.
    const uint8_t *v2_entry =
        custom_entry(v2_flash.data() + kQvHeadBase + L::cq::kOffset, "factoryInfo");
    EXPECT_EQ(0, std::memcmp(entry + L::cq::kEntryMd5, v2_entry + L::cq::kEntryMd5, 16));
}

// moved names the partitions for which the driver must print a "moved from" line.
struct Relayout {
    const char *what;
    std::vector<Ptn> v2_places;  // partitions of v2 at other places than v1's
    std::vector<std::string> moved;
};

TEST_F(DriverTest, MovedPartitionsHoldTheirPreUpgradeBytes) {
    // In v1, config lies at 0x30000 and rootfs_data at 0x3C000. In the last two cases config is
    // written to 0x3C000 before rootfs_data has left it, so reading rootfs_data from the file at
    // its turn would yield config's bytes. The old content has to come from a copy made before the
    // first write.
    const std::vector<Relayout> cases = {
        {"one move into free space", {{"config", 0x34000, 0x4000}}, {"config"}},
        {"two partitions trade places",
         {{"config", 0x3C000, 0x4000}, {"rootfs_data", 0x30000, 0x4000}},
         {"config", "rootfs_data"}},
        // config comes first in the table and overwrites rootfs_data's old place.
        {"a move onto the old place of a later one",
         {{"config", 0x3C000, 0x4000}, {"rootfs_data", 0x34000, 0x4000}},
         {"config", "rootfs_data"}},
    };
    for (const Relayout &c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareFixture v2 = new_firmware();
        // Partitions not named in the case keep the place they have in new_firmware.
        for (const Ptn &p : c.v2_places) v2.set_layout(p.name, p.base, p.size);
        build(device_model(), v2);
        const Bytes expected = expected_after(v1_flash, v2_flash, up);
        std::string out;
        ASSERT_EQ(run(&out), 0) << out;
        EXPECT_EQ(read_file(flash_path), expected);
        for (const std::string &name : c.moved)
            EXPECT_NE(out.find("ptn[" + name + "] moved from"), std::string::npos) << name;
    }
}

TEST_F(DriverTest, CarriedPartitionAtANewBaseIsWrittenOnceThere) {
    FirmwareFixture v2 = new_firmware();
    // Being carried takes precedence over being moved: the content comes from the upgrade image,
    // so copying the device's old bytes to 0x34000 would be a wasted write.
    v2.ptn("art").to_upgrade = 1;
    v2.set_layout("art", 0x34000, 0x1000);
    build(device_model(), v2);
    std::string out;
    ASSERT_EQ(run(&out), 0) << out;
    EXPECT_NE(out.find("ptn[art] is in firmware, do not move\n"), std::string::npos);
    EXPECT_EQ(out.find("ptn[art] moved"), std::string::npos);
    const Bytes after = read_file(flash_path);
    EXPECT_EQ(after, expected_after(v1_flash, v2_flash, up));
    EXPECT_EQ(0, std::memcmp(after.data() + 0x34000, v2_flash.data() + 0x34000, 0x800));
    // A partition that leaves its place does not erase it, so 0x5000 still holds v1's bytes.
    EXPECT_EQ(0, std::memcmp(after.data() + 0x5000, v1_flash.data() + 0x5000, 0x1000))
        << "the old place is left as it was";
}

TEST_F(DriverTest, RepeatedQvHeadEntryIsWrittenLastAndLocatesTheHeads) {
    build(device_model(), new_firmware());
    // A second "qvHead" entry at the end: a copy of the heads whose version
    // text differs, so the file shows which copy won.
    uint32_t first = 0;
    ASSERT_TRUE(dkmgt::find_upgrade_qv_head(up.data(), up.size(), &first));
    // The copy is appended, so its offset is the length of the image before the insert.
    const uint32_t second = uint32_t(up.size());
    // A separate buffer is needed: a vector can't insert a range of its own elements, and the
    // version byte must change in the copy alone.
    Bytes heads(up.begin() + first, up.begin() + first + L::kQvHeadBytes);
    heads[L::cq::kOffset + L::cq::kSwVersion] = '9';
    up.insert(up.end(), heads.begin(), heads.end());
    const uint16_t n = dkmgt::load_be16(up.data() + L::cu::kIndexNum);
    // Taken after the insert, which may move the vector's storage and leave older pointers
    // dangling. entry(n) is the slot just behind the last used one; raising the count to n + 1
    // below makes it part of the index.
    uint8_t *entry = up.data() + L::cu::entry(n);
    std::strcpy(reinterpret_cast<char *>(entry), "qvHead");
    dkmgt::store_be32(entry + L::cu::kEntryBase, second);
    dkmgt::store_be32(entry + L::cu::kEntrySize, L::kQvHeadBytes);
    dkmgt::store_be16(up.data() + L::cu::kIndexNum, uint16_t(n + 1));
    // The size stored in the image has to grow with it, and run passes the same new length as its
    // argument.
    dkmgt::store_be32(up.data() + L::cu::kTotalSize, uint32_t(up.size()));
    std::string out;
    ASSERT_EQ(run(&out), 0) << out;
    const Bytes after = read_file(flash_path);
    // The '9' exists only in the appended copy, so finding it in the file proves that the later
    // entry was written last.
    EXPECT_EQ(after[kQvHeadBase + L::cq::kOffset + L::cq::kSwVersion], '9');
    // The copy that wins must also carry the device's factoryInfo digest, so the driver has to
    // update the heads named by the last qvHead entry, not the first.
    EXPECT_EQ(0, std::memcmp(after.data() + kQvHeadBase + L::qv::kFactoryInfoMd5,
                             v1_flash.data() + kQvHeadBase + L::qv::kFactoryInfoMd5, 16));
}

// Changes the size (and base) of a partition in the new table inside the
// upgrade image, or in the old table inside the flash image.
void set_entry(uint8_t *cq, const char *name, uint32_t base, uint32_t size) {
    // The lookup returns a const pointer, but the callers pass writable image buffers, so casting
    // the const away is valid.
    uint8_t *e = const_cast<uint8_t *>(custom_entry(cq, name));
    // A failed ASSERT leaves this helper only, not the calling test; it prevents the writes
    // through a null pointer.
    ASSERT_NE(e, nullptr) << name;
    dkmgt::store_be32(e + L::cq::kEntryBase, base);
    dkmgt::store_be32(e + L::cq::kEntrySize, size);
}

// Returns the first entry with this name, or null if there is none. The callers use the result
// unchecked, so they must ask for names that are in the index. Resizing up makes the pointer
// invalid.
uint8_t *index_entry(Bytes &up, const char *name) {
    const uint16_t n = dkmgt::load_be16(up.data() + L::cu::kIndexNum);
    for (uint16_t i = 0; i < n; ++i)
        if (std::strcmp(reinterpret_cast<char *>(up.data() + L::cu::entry(i)), name) == 0)
            return up.data() + L::cu::entry(i);
    return nullptr;
}

// spoil edits the freshly built images or the size argument in place. Only the end of the output
// is compared with last_line, as other lines may come before it.
struct DriverRefusal {
    const char *what;
    std::function<void(Bytes &v1_flash, Bytes &up, uint32_t &total_size)> spoil;
    std::string last_line;
};

TEST_F(DriverTest, RefusalsLeaveTheFileAndTheUpgradeImageUnchanged) {
    const std::string r = "Update refused, flash file unchanged: ";
    // Finds the new custom qv head inside the upgrade image. The qv head itself lies
    // L::cq::kOffset bytes earlier, which is why one case below uses a negative index.
    auto new_cq = [](Bytes &up) {
        uint32_t qv = 0;
        EXPECT_TRUE(dkmgt::find_upgrade_qv_head(up.data(), up.size(), &qv));
        return up.data() + qv + L::cq::kOffset;
    };
    // Several cases miss a limit narrowly. The rootfs content ends at 0x13A00 + 0x12345 = 0x25D45,
    // the full image size, so a total one byte smaller cuts it off. A config of 0x4000 bytes at
    // 0x3E000 would end at 0x42000 in a file of 0x40000. rootfs covers 0x1C000 up to 0x30000, so
    // config at 0x2C000 starts inside it.
    const std::vector<DriverRefusal> cases = {
        {"custom upgrade head magic wrong",
         [](Bytes &, Bytes &u, uint32_t &) { u[L::cu::kMagic] ^= 1; },
         "No 'partition-table' in firmware.\n"},
        {"flash custom qv head magic wrong",
         [](Bytes &f, Bytes &, uint32_t &) { f[kQvHeadBase + L::cq::kOffset + 4] ^= 1; },
         "No 'partition-table' in flash.\n"},
        {"flash qv head magic wrong",
         [](Bytes &f, Bytes &, uint32_t &) { f[kQvHeadBase + 4] ^= 1; },
         "can't find QV HEAD in flash\n"},
        {"firmware qv head magic wrong",
         [&](Bytes &, Bytes &u, uint32_t &) { new_cq(u)[-int(L::cq::kOffset) + 4] ^= 1; },
         "can't find QV HEAD in firmware\n"},
        {"total size cuts the index off",
         [](Bytes &, Bytes &, uint32_t &t) { t = L::cu::kIndex + 8; },
         "No 'partition-table' in firmware.\n"},
        {"total size cuts rootfs short",
         [](Bytes &, Bytes &u, uint32_t &t) { t = uint32_t(u.size()) - 1; },
         r + "PTN[rootfs] content {0x00013a00:0x00012345} is outside the upgrade image of "
             "0x00025d44 bytes\n"},
        {"index name missing from the new table",
         [](Bytes &, Bytes &u, uint32_t &) { index_entry(u, "kernel")[6] = '2'; },
         "PTN[kernel2] not found at device's disk.\n"},
        {"index entry larger than its partition",
         [](Bytes &, Bytes &u, uint32_t &) {
             // The kernel partition has 0xF000 bytes, so this is one too many.
             dkmgt::store_be32(index_entry(u, "kernel") + L::cu::kEntrySize, 0xF001);
         },
         r + "PTN[kernel] content of 0x0000f001 bytes is larger than its partition "
             "{0x0000d000:0x0000f000}\n"},
        {"moved partition's old extent passes the end of the file",
         [&](Bytes &f, Bytes &u, uint32_t &) {
             // The old table is changed in the flash image and the new one in the upgrade image.
             // The bases must differ for config to count as moved, which is when its old extent
             // matters.
             set_entry(f.data() + kQvHeadBase + L::cq::kOffset, "config", 0x3E000, 0x4000);
             set_entry(new_cq(u), "config", 0x34000, 0x4000);
         },
         r + "ptn[config] old place {0x0003e000:0x00004000} is outside the flash file of "
             "0x00040000 bytes\n"},
        {"moved partition larger than its new place",
         [&](Bytes &, Bytes &u, uint32_t &) { set_entry(new_cq(u), "config", 0x34000, 0x2000); },
         r + "ptn[config] of 0x00004000 bytes does not fit its new place "
             "{0x00034000:0x00002000}\n"},
        {"move past the end of the file",
         [&](Bytes &, Bytes &u, uint32_t &) { set_entry(new_cq(u), "config", 0x3E000, 0x4000); },
         r + "ptn[config] write of 0x00004000 bytes at 0x0003e000 passes the end of the flash file "
             "of 0x00040000 bytes\n"},
        {"content past the end of the file",
         [&](Bytes &, Bytes &u, uint32_t &) { set_entry(new_cq(u), "rootfs", 0x30000, 0x14000); },
         r + "PTN[rootfs] write of 0x00012345 bytes at 0x00030000 passes the end of the flash file "
             "of 0x00040000 bytes\n"},
        // The file would keep its old heads while partitions move by the new table.
        {"qvHead entry without content",
         [](Bytes &, Bytes &u, uint32_t &) {
             dkmgt::store_be32(index_entry(u, "qvHead") + L::cu::kEntrySize, 0);
         },
         r + "PTN[qvHead] content of 0x00000000 bytes is shorter than its 0x00000600 head "
             "bytes\n"},
        {"qvHead entry one byte short of its heads",
         [](Bytes &, Bytes &u, uint32_t &) {
             // The heads take 0x600 bytes, so 0x5FF is the largest size that must still be
             // refused.
             dkmgt::store_be32(index_entry(u, "qvHead") + L::cu::kEntrySize, 0x5FF);
         },
         r + "PTN[qvHead] content of 0x000005ff bytes is shorter than its 0x00000600 head "
             "bytes\n"},
        {"move onto a carried partition",
         [&](Bytes &, Bytes &u, uint32_t &) { set_entry(new_cq(u), "config", 0x2C000, 0x4000); },
         r + "PTN[config] {0x0002c000:0x00004000} overlaps PTN[rootfs] {0x0001c000:0x00014000} in "
             "the new partition table\n"},
    };
    for (const DriverRefusal &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case altered v1_flash and up, so both are built anew.
        build(device_model(), new_firmware());
        uint32_t total_size = uint32_t(up.size());
        c.spoil(v1_flash, up, total_size);
        // Written again after spoil, which may have changed the flash image; otherwise the file
        // would differ from the copy the driver is given and from the one compared below.
        write_file(flash_path, v1_flash);
        const Bytes up_before = up;
        std::string out;
        EXPECT_EQ(run(&out, total_size), -1);
        // Guards the substr below: with a shorter output the unsigned subtraction would wrap
        // around.
        ASSERT_GE(out.size(), c.last_line.size());
        EXPECT_EQ(out.substr(out.size() - c.last_line.size()), c.last_line) << out;
        EXPECT_EQ(read_file(flash_path), v1_flash);
        EXPECT_EQ(up, up_before);
    }
}

TEST_F(DriverTest, BadArgumentsAreRefused) {
    build(device_model(), new_firmware());
    const std::string missing = dir.file("missing");
    // Both calls share one capture, so the comparison also fixes the order of the messages: first
    // the missing file, then the null path.
    std::string out = strip_trace(capture_stdout([&] {
        EXPECT_EQ(dkmgt_firmware_update_ptn(missing.c_str(), up.data(), v1_flash.data(),
                                            kQvHeadBase, uint32_t(up.size())),
                  -1);
        EXPECT_EQ(dkmgt_firmware_update_ptn(nullptr, up.data(), v1_flash.data(), kQvHeadBase, 0),
                  -1);
    }));
    EXPECT_EQ(out, "Failed to get flash size, path='" + missing + "'\nInvalid param\n");
    EXPECT_FALSE(file_exists(missing));
}

TEST_F(DriverTest, WriteErrorsMidwayKeepTheStepsMessages) {
    // Content: rootfs (at 0x1C000) is the last entry and lies past the limit.
    build(device_model(), new_firmware());
    std::string out;
    {
        // The kernel partition ends at 0xD000 + 0xF000 = 0x1C000, exactly at the limit, so it can
        // still be written. rootfs starts there and fails at once; 74565 is 0x12345, its content
        // size.
        FileSizeLimit limit(0x1C000);
        EXPECT_EQ(run(&out), -1);
    }
    EXPECT_NE(out.find("ERROR write(74565) return -1."
                       "PTN[rootfs] update content failed, pos={0x00013a00:0x00012345}.\n"
                       "Faield to update ptn-content.\n"),
              std::string::npos)
        << out;
    Bytes after = read_file(flash_path);
    EXPECT_EQ(0, std::memcmp(after.data() + 0xD000, v2_flash.data() + 0xD000, 0xE000))
        << "kernel, written before rootfs, stays written";

    // Moves: config to 0x3C000 fails, rootfs_data's move before it is done.
    FirmwareFixture v2 = new_firmware();
    // rootfs_data ends at 0x38000, exactly at the limit set below, while config starts above it at
    // 0x3C000.
    v2.set_layout("rootfs_data", 0x34000, 0x4000);
    v2.set_layout("config", 0x3C000, 0x4000);
    // Moves follow the order of the table, so config goes to the last position to let
    // rootfs_data's move finish first.
    v2.move_ptn("config", v2.model.ptn_num - 1);
    build(device_model(), v2);
    {
        FileSizeLimit limit(0x38000);
        EXPECT_EQ(run(&out), -1);
    }
    EXPECT_NE(out.find("PTN[config] move to {0x0003c000:0x00004000} failed.\n"
                       "Faield to update ptn-table.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("PTN[qvHead]"), std::string::npos) << "no content after a failed move";
    after = read_file(flash_path);
    // rootfs_data's old bytes, at 0x3C000 in v1, are at the new place: a move completed before the
    // error is not undone.
    EXPECT_EQ(0, std::memcmp(after.data() + 0x34000, v1_flash.data() + 0x3C000, 0x4000));
}

}  // namespace
