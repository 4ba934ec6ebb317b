// The upgrade image build and the JSON form of its partition index; and both
// images of unusual but valid models read back by a decoder of our own.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "cjson_faults.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

// Reads a big-endian 32-bit value, the byte order of the numbers in both images. The casts come
// before the shifts because a byte is otherwise promoted to int, and a top byte of 0x80 or more
// shifted by 24 would not fit there. The caller has to keep at + 3 inside the image.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(const Bytes &b, size_t at) {
    // No cast is needed before this shift: the largest result, 0xFFFF, is well inside int, so the
    // narrowing loses nothing.
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// No bounds are checked, so at + len must not exceed the image size. A len of 0 gives an empty
// result, even at the very end of the image.
Bytes bytes_at(const Bytes &image, size_t at, size_t len) {
    return Bytes(image.begin() + at, image.begin() + at + len);
}

std::string text_at(const Bytes &image, size_t at, size_t width) {
    std::string s(reinterpret_cast<const char *>(image.data() + at), width);
    // Without a NUL, find gives npos and substr keeps the full width, so a name that fills its
    // field is returned whole instead of being read on into the next field.
    return s.substr(0, s.find('\0'));
}

// Takes the compact form, without line breaks or indentation, so that a test can compare it with a
// literal. A failed print becomes an empty string and shows up as a mismatch. The tree stays with
// the caller; the printed text is freed here with std::free, which fits cJSON's default allocator.
std::string json_text(cJSON *json) {
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

struct Field {
    uint32_t offset;  // from the start of the upgrade image
    // Two digits per byte; the number of bytes compared comes from the length of this text. The
    // pointer is borrowed, so the text must outlive the table.
    const char *hex;
};

}  // namespace

// The small model's two upgrade heads, field by field, from a table written by hand.
TEST(BuildUpgrade, HeadBytesOfTheSmallModel) {
    FirmwareFixture fx;
    // The flash image comes first because the upgrade build takes it as input: the qvHead data
    // carried in the upgrade image is compared with the heads built here.
    const Bytes flash = fx.build_flash();
    const Bytes up = fx.build_upgrade(flash);
    // An assertion rather than an expectation, because the fixed offsets read below would run past
    // the end of a shorter image. The size is the base of rootfs plus its length: 0x13AFD +
    // 0x1DFFD = 0x31AFA.
    ASSERT_EQ(up.size(), 0x31AFAu);
    // 256 hex digits are 128 zero bytes, which cover offsets 32 to 159. The string is a named
    // local because the table keeps only its c_str pointer.
    const std::string no_signature(256, '0');
    const std::vector<Field> fields = {
        {0, "00000100"},
        {4, "55aa4c5e831f534ba1f8f7c918df8fbf7da1aa55"},
        {24, "0200"},
        {26, "0002"},
        {28, "0031"},
        {30, "0000"},
        {32, no_signature.c_str()},  // signature, unsigned
        {160, "0002"},
        {162, "0002"},
        {164, "c00000000000000000000000"},
        {176, "a1b2c3d4e5f60718293a4b5c6d7e8f90"},  // HwID of factoryInfo
        {192, "0f2031425364758697a8b9cadbecfd0e"},  // second HwID
        {208, "0112233445566778899aabbccddeef00"},  // fwids[0]
        {224, "02132435465768798a9bacbdcedff001"},  // fwids[1]
        {512, "00000100"},
        {516, "a5a5a5a58f72632a040f86009206bb51d2b7636a"},
        {536, "00031afa"},
        {540, "0200"},
        {542, "0004"},
        {544,
         "626f6f746c6f616465720000"
         "00000400"
         "00005000"},  // bootloader
        {564,
         "717648656164000000000000"
         "00005400"
         "00000600"},  // qvHead
        {584,
         "6b65726e656c000000000000"
         "00005a00"
         "0000e0fd"},  // kernel
        {604,
         "726f6f746673000000000000"
         "00013afd"
         "0001dffd"},  // rootfs
    };
    // One flag per byte of the two 512-byte heads. The table sets the flags of the bytes it
    // covers, and the rest must be zero, so a stray write is found even where no field is
    // expected. Table entries have to stay below offset 1024.
    std::vector<bool> named(1024, false);
    for (const Field &f : fields) {
        const Bytes want = from_hex(f.hex);
        EXPECT_EQ(to_hex(bytes_at(up, f.offset, want.size())), to_hex(want))
            << "offset " << f.offset;
        for (size_t i = 0; i < want.size(); ++i) named[f.offset + i] = true;
    }
    for (uint32_t i = 0; i < 1024; ++i) {
        if (!named[i]) {
            EXPECT_EQ(up[i], 0) << "unassigned byte at offset " << i;
        }
    }
    // The data, packed in index order.
    EXPECT_EQ(bytes_at(up, 0x400, 0x5000), bytes_at(flash, 0x6000, 0x5000));
    // For qvHead the image carries the 1536 bytes of heads as they stand in the flash image. The
    // next partition follows directly: 0x5400 + 0x600 = 0x5A00.
    EXPECT_EQ(bytes_at(up, 0x5400, 1536), bytes_at(flash, 0xC000, 1536));
    const dkmgt_model_ptn &kernel = fx.ptn("kernel"), &rootfs = fx.ptn("rootfs");
    // Kernel and rootfs are compared with the model's content, so an error made in both images
    // alike would still be noticed here.
    EXPECT_EQ(bytes_at(up, 0x5A00, 0xE0FD), Bytes(kernel.content, kernel.content + 0xE0FD));
    EXPECT_EQ(bytes_at(up, 0x13AFD, 0x1DFFD), Bytes(rootfs.content, rootfs.content + 0x1DFFD));
}

// The index example: carried "qvHead", a kernel of 100 bytes and a rootfs of 7.
TEST(BuildUpgrade, IndexPacksTheCarriedPartitions) {
    FirmwareFixture fx;
    // With the bootloader no longer carried, qvHead moves up to the first data offset, 1024. The
    // bases then follow by adding sizes without any alignment: 1024 + 1536 = 2560, 2560 + 100 =
    // 2660, and 2660 + 7 = 2667 is the total.
    fx.ptn("bootloader").to_upgrade = 0;
    fx.set_content("kernel", Bytes(100, 0x4B));
    fx.set_content("rootfs", Bytes(7, 0x52));
    const Bytes flash = fx.build_flash();
    const Bytes up = fx.build_upgrade(flash);
    ASSERT_EQ(up.size(), 2667u);
    EXPECT_EQ(be32(up, 536), 2667u);
    EXPECT_EQ(be16(up, 542), 3u);
    const uint32_t bases[] = {1024, 2560, 2660}, sizes[] = {1536, 100, 7};
    for (uint32_t i = 0; i < 3; ++i) {
        // An index entry is 20 bytes: a 12-byte name, then base and size of four bytes each. Entry
        // 2 starts at 544 + 40 = 584, so its base is read at 596 and its size at 600.
        EXPECT_EQ(be32(up, 544 + 20 * i + 12), bases[i]);
        EXPECT_EQ(be32(up, 544 + 20 * i + 16), sizes[i]);
    }
    EXPECT_EQ(bytes_at(up, 1024, 1536), bytes_at(flash, 0xC000, 1536));
    EXPECT_EQ(bytes_at(up, 2560, 100), Bytes(100, 0x4B));
    EXPECT_EQ(bytes_at(up, 2660, 7), Bytes(7, 0x52));
}

// Bits are set from the top bit of the first byte on: 3 gives 1110 0000, or e0, and 9 fills the
// first byte and sets the top bit of the second, ff 80. The number of HwIDs must not influence the
// bitmap, which is why 3 is tried with both one and two of them.
TEST(BuildUpgrade, FlBitmapSetsTheFirstFlNumBits) {
    struct Case {
        uint32_t hwid_num, fl_num;
        const char *bitmap;
    };
    const Case cases[] = {
        {2, 3, "e00000000000000000000000"}, {2, 8, "ff0000000000000000000000"},
        {0, 0, "000000000000000000000000"}, {1, 3, "e00000000000000000000000"},
        {1, 9, "ff8000000000000000000000"}, {4, 17, "ffff80000000000000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hwid_num) + " HwIDs, " + std::to_string(c.fl_num) + " FL");
        FirmwareFixture fx;
        fx.ids.hwid_num = c.hwid_num;
        // The fixture's own FWIDs are dropped from the count, so that the list holds what the loop
        // below puts in.
        fx.ids.fwid_num = 0;
        // Two more FWIDs than fl_num are set, with false as third argument. They must appear
        // neither in the count nor in the list, which a build that simply copied every FWID would
        // get wrong.
        for (uint32_t i = 0; i < c.fl_num + 2; ++i) {
            Bytes id(16, uint8_t(0x40 + i));
            fx.set_fwid(i, id, i < c.fl_num, false);
        }
        const Bytes up = fx.build_upgrade(fx.build_flash());
        EXPECT_EQ(be16(up, 160), c.hwid_num);
        EXPECT_EQ(be16(up, 162), c.fl_num);
        EXPECT_EQ(to_hex(bytes_at(up, 164, 12)), c.bitmap);
        // The FL list starts right behind the HwIDs, so its position depends on their number: 208
        // for two, 176 for none. The case of 4 and 17 is the largest that fits, since 176 + 16 *
        // 21 = 512 ends exactly at the end of the head.
        const uint32_t fl_start = 176 + 16 * c.hwid_num;
        for (uint32_t i = 0; i < c.fl_num; ++i)
            EXPECT_EQ(bytes_at(up, fl_start + 16 * i, 16), Bytes(16, uint8_t(0x40 + i)));
        // The rest of the head must be zero. In the 4 and 17 case no byte is left and the loop
        // does not run.
        for (uint32_t i = fl_start + 16 * c.fl_num; i < 512; ++i) ASSERT_EQ(up[i], 0) << i;
    }
}

TEST(BuildUpgrade, MessagesAndCarriedPartitionWithoutContent) {
    FirmwareFixture fx;
    fx.ptn("rootfs_data").to_upgrade = 1;  // carried, but no content: size 0
    const Bytes flash = fx.build_flash();
    fx.apply_counters();
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    int32_t rc = -1;
    const std::string out = capture_stdout([&] {
        // The library is called directly here, because the return code, the buffer and the printed
        // messages are all checked. The buffer comes back through buf and belongs to the caller,
        // who copies it and releases it with std::free.
        rc = dkmgt_firmware_build_upgrade_binary(&fx.model, &fx.ids, &buf, flash.data(), &len);
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(strip_trace(out), read_text(data_path("build_upgrade_trace.txt")));
    // The output holds seven traced messages, each from dkmgt_firmware_copy_ptn.
    EXPECT_EQ(trace_functions(out), std::vector<std::string>(7, "dkmgt_firmware_copy_ptn"));
    const Bytes up(buf, buf + len);
    std::free(buf);
    // The same size as without the extra partition: an entry without content takes a place in the
    // index but no data.
    EXPECT_EQ(len, 0x31AFAu);
    EXPECT_EQ(be16(up, 542), 5u);
    // The fifth entry starts 4 * 20 = 80 bytes into the index. Its base is still the running
    // offset, which after the last data equals the size of the image, so a reader must accept a
    // base at the end when the size is 0.
    EXPECT_EQ(text_at(up, 544 + 80, 12), "rootfs_data");
    EXPECT_EQ(be32(up, 544 + 80 + 12), 0x31AFAu);
    EXPECT_EQ(be32(up, 544 + 80 + 16), 0u);
}

// Both calls get the same flash image, so a byte that was left uninitialised or depended on the
// time of the build could show up as a difference.
TEST(BuildUpgrade, SameModelTwiceGivesIdenticalBytes) {
    FirmwareFixture fx;
    const Bytes flash = fx.build_flash();
    EXPECT_EQ(fx.build_upgrade(flash), fx.build_upgrade(flash));
}

// ---- the JSON form of a partition index ----

namespace {

// Value initialisation clears the names, so shorter ones stay terminated, and starts ptn_num at 0,
// which then serves as the write position. The number of entries is not checked: callers pass at
// most the 16 that a table can hold.
up_ptn_table table_of(std::initializer_list<ptn_index_entry> entries) {
    up_ptn_table t{};
    t.reserved = 0xDEADBEEF;  // not read
    for (const ptn_index_entry &e : entries) t.ptns[t.ptn_num++] = e;
    return t;
}

}  // namespace

// Numbers are written as strings of 0x and eight upper-case digits, padded with zeros: 2660
// becomes 0x00000A64. Entries keep the order of the table.
TEST(UpPtnTableJson, DocumentOfEntries) {
    up_ptn_table t = table_of({{"qvHead", 1024, 1536}, {"kernel", 2560, 100}, {"rootfs", 2660, 7}});
    cJSON *json = dkmgt_firmware_up_ptn_table_build_json(&t);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json_text(json),
              R"({"up-ptn-table":[{"name":"qvHead","base":"0x00000400","size":"0x00000600"},)"
              R"({"name":"kernel","base":"0x00000A00","size":"0x00000064"},)"
              R"({"name":"rootfs","base":"0x00000A64","size":"0x00000007"}]})");
    cJSON_Delete(json);

    // No entries is a valid table: the result is a document with an empty array, not null.
    up_ptn_table empty = table_of({});
    json = dkmgt_firmware_up_ptn_table_build_json(&empty);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json_text(json), R"({"up-ptn-table":[]})");
    cJSON_Delete(json);

    // A name that fills its 12 bytes is read no further.
    up_ptn_table full = table_of({{{}, 0xFFFFFFFF, 0}});
    // Copied by memcpy because C++ does not let a literal of 12 characters initialise a 12-byte
    // array, for lack of room for its NUL. The base of 0xFFFFFFFF also shows that the value is
    // printed as unsigned.
    std::memcpy(full.ptns[0].name, "abcdefghijkl", 12);
    json = dkmgt_firmware_up_ptn_table_build_json(&full);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(
        json_text(json),
        R"({"up-ptn-table":[{"name":"abcdefghijkl","base":"0xFFFFFFFF","size":"0x00000000"}]})");
    cJSON_Delete(json);
}

TEST(UpPtnTableJson, CountAboveTheRecordIsRefused) {
    up_ptn_table t = table_of({});
    // One more than the limit. The count must be refused before it is used to walk the entries, as
    // no seventeenth entry exists.
    t.ptn_num = 17;
    cJSON *json = nullptr;
    const std::string out =
        capture_stdout([&] { json = dkmgt_firmware_up_ptn_table_build_json(&t); });
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(strip_trace(out), "Invalid ptn_num 17, at most 16.\n");
}

// Every cJSON allocation made to fail in turn, the "base" and "size" strings
// included: null with one message and nothing left allocated.
TEST(UpPtnTableJson, FailsWholeWhenAnyCreationFails) {
    up_ptn_table t = table_of({{"qvHead", 1024, 1536}, {"kernel", 2560, 100}});
    int failing_points = 0;
    // The loop has no bound of its own. It ends with the first run in which no allocation was
    // refused, because n has then passed the last one the build makes. Each turn creates its own
    // fault object and so counts from zero again.
    for (int n = 0;; ++n) {
        CjsonAllocFaults faults(n);
        cJSON *json = nullptr;
        const std::string out =
            capture_stdout([&] { json = dkmgt_firmware_up_ptn_table_build_json(&t); });
        if (faults.refused() == 0) {
            ASSERT_NE(json, nullptr);
            // The tree is deleted while faults is still in scope, so it is released under the same
            // allocation hooks that created it.
            cJSON_Delete(json);
            break;
        }
        ++failing_points;
        EXPECT_EQ(json, nullptr) << "allocation " << n;
        // The caller gets null and has nothing to free, so whatever part of the tree existed must
        // already have been released by the build itself.
        EXPECT_EQ(faults.live(), 0) << "allocation " << n;
        // Allocations 0 and 1 are the root and the array; each entry then takes
        // ten: its object, and three strings of two blocks with a key each.
        const bool entry_object = n == 2 || n == 12;
        EXPECT_EQ(strip_trace(out),
                  entry_object ? "Failed create json_ptn.\n" : "Failed create json obj.\n")
            << "allocation " << n;
        EXPECT_EQ(trace_functions(out),
                  std::vector<std::string>{"dkmgt_firmware_up_ptn_table_build_json"});
    }
    EXPECT_GE(failing_points, 2 + 2 * 10);  // root, array; per entry object, 3 strings, 3 keys
}

// The check depends on assert being active, as it is unless NDEBUG is defined. cJSON_Delete takes
// the result so that it would be neither unused nor leaked if the call did return.
TEST(UpPtnTableJsonDeathTest, NullTableStops) {
    EXPECT_DEATH(cJSON_Delete(dkmgt_firmware_up_ptn_table_build_json(nullptr)),
                 "dkmgt_firmware.cpp:.*Assertion `ptn_table' failed");
}

// ---- tried as a new user would ----
//
// Models in an unusual but valid order, read back by a decoder written from
// the head layouts alone (plain offsets, nothing of the library's).

namespace {

// One 40-byte record of the partition table in the flash heads: attr, 12 bytes of name, base,
// size, and a 16-byte MD5.
struct DecodedPtn {
    uint32_t attr;
    std::string name;
    uint32_t base, size;
    Bytes md5;
};

// What the two heads in the flash image say, gathered in one record. The slots are a fixed set of
// base and size pairs, apart from ptns, which lists the partitions in the order of the model.
struct DecodedFlash {
    uint16_t vendor, zone;
    uint32_t param0, param1, slot_num;
    uint32_t slot_base[9], slot_size[9];
    Bytes fwid;
    std::string description;
    std::vector<Bytes> bl;
    std::string sw_version;
    std::vector<DecodedPtn> ptns;
};

// qv is the offset of the qvHead partition, where the first head starts; the second follows 512
// bytes later. A wrong magic number is recorded as a failure but decoding goes on, so further
// differences are reported in the same run.
DecodedFlash decode_flash(const Bytes &flash, uint32_t qv) {
    DecodedFlash d{};
    EXPECT_EQ(bytes_at(flash, qv + 4, 20), Bytes(qvHeaderMagicNumber, qvHeaderMagicNumber + 20));
    d.param0 = be32(flash, qv + 24);
    d.param1 = be32(flash, qv + 28);
    d.vendor = be16(flash, qv + 32);
    d.zone = be16(flash, qv + 34);
    d.slot_num = be32(flash, qv + 36);
    for (int s = 0; s < 9; ++s) {
        // Slots are 8 bytes each, base then size. Slot 8, the last, is read at qv + 104 and qv +
        // 108.
        d.slot_base[s] = be32(flash, qv + 40 + 8 * s);
        d.slot_size[s] = be32(flash, qv + 44 + 8 * s);
    }
    d.fwid = bytes_at(flash, qv + 176, 16);
    d.description = text_at(flash, qv + 192, 12);
    for (uint32_t i = 0; i < be32(flash, qv + 204); ++i)
        d.bl.push_back(bytes_at(flash, qv + 208 + 16 * i, 16));
    const uint32_t cq = qv + 512;
    EXPECT_EQ(bytes_at(flash, cq + 4, 20),
              Bytes(customHeaderMagicNumber, customHeaderMagicNumber + 20));
    d.sw_version = text_at(flash, cq + 24, 52);
    // The number of records is taken from the image itself, so the caller has to compare the
    // length of the list with the model before indexing both together.
    for (uint32_t i = 0; i < be32(flash, cq + 76); ++i) {
        const uint32_t e = cq + 80 + 40 * i;
        d.ptns.push_back({be32(flash, e), text_at(flash, e + 4, 12), be32(flash, e + 16),
                          be32(flash, e + 20), bytes_at(flash, e + 24, 16)});
    }
    return d;
}

struct DecodedUpgrade {
    uint16_t vendor, zone;
    std::vector<Bytes> hwids, fl;
    Bytes bitmap;
    uint32_t total_size;
    std::vector<ptn_index_entry> index;
};

DecodedUpgrade decode_upgrade(const Bytes &up) {
    DecodedUpgrade d{};
    EXPECT_EQ(bytes_at(up, 4, 20), Bytes(upgradeHeaderMagicNumber, upgradeHeaderMagicNumber + 20));
    d.vendor = be16(up, 26);
    d.zone = be16(up, 28);
    const uint16_t hwid_num = be16(up, 160), fl_num = be16(up, 162);
    d.bitmap = bytes_at(up, 164, 12);
    for (uint32_t i = 0; i < hwid_num; ++i) d.hwids.push_back(bytes_at(up, 176 + 16 * i, 16));
    // HwIDs and FL FWIDs share one array of 16-byte ids without a marker between them; hwid_num
    // alone tells where the second list begins.
    for (uint32_t i = 0; i < fl_num; ++i)
        d.fl.push_back(bytes_at(up, 176 + 16 * (hwid_num + i), 16));
    EXPECT_EQ(bytes_at(up, 516, 20),
              Bytes(customUpgradeHeaderMagicNumber, customUpgradeHeaderMagicNumber + 20));
    d.total_size = be32(up, 536);
    for (uint32_t i = 0; i < be16(up, 542); ++i) {
        ptn_index_entry e{};
        // The name is copied with its full 12 bytes and is terminated only if it is shorter. The
        // partitions used here have names of at most 11 characters, so they can be compared as C
        // strings.
        std::memcpy(e.name, up.data() + 544 + 20 * i, 12);
        e.base = be32(up, 544 + 20 * i + 12);
        e.size = be32(up, 544 + 20 * i + 16);
        d.index.push_back(e);
    }
    return d;
}

// Tells whether a partition shares a byte with the 1536 bytes of heads at qv. The ranges are half
// open, so one that ends exactly at qv does not count: a kernel at 0xC000 of size 0xF000 ends at
// 0x1B000, where qvHead starts.
bool overlaps(uint32_t base, uint32_t size, uint32_t qv) {
    return base < qv + 1536 && qv < base + size;
}

// A model laid out and listed in an order a host may well choose.
FirmwareFixture unusual_model(bool qvhead_inside) {
    FirmwareFixture fx;
    fx.remove_ptn("factoryBoot");
    fx.remove_ptn("rootfs_data");
    dkmgt_model_ptn config{};  // a partition of the host's own, carried without content
    std::strcpy(config.name, "config");
    config.attr = 0x80000001;
    config.to_upgrade = 1;
    fx.add_ptn(config);
    fx.set_layout("factoryInfo", 0x1000, 0x1000);
    fx.set_layout("art", 0x2000, 0x1000);
    fx.ptn("art").to_flash = 0;  // only the upgrade image carries it
    fx.ptn("art").to_upgrade = 1;
    fx.set_layout("config", 0x3000, 0x1000);
    fx.set_layout("bootloader", 0x4000, 0x8000);
    if (qvhead_inside) {  // between kernel and rootfs
        fx.set_layout("kernel", 0xC000, 0xF000);
        fx.set_layout("qvHead", 0x1B000, 0x1000);
    } else {  // in front of everything
        fx.set_layout("kernel", 0xC000, 0x10000);
        fx.set_layout("qvHead", 0x0000, 0x1000);
    }
    fx.set_layout("rootfs", 0x1C000, 0x20000);  // 0x3C000 to the end stays unused
    fx.set_content("kernel", FirmwareFixture::make_content("kernel-2", 0xABCD));
    // Listed: rootfs, config, qvHead, kernel, art, factoryInfo, bootloader.
    for (const char *name :
         {"rootfs", "config", "qvHead", "kernel", "art", "factoryInfo", "bootloader"})
        fx.move_ptn(name, fx.model.ptn_num - 1);
    return fx;
}

}  // namespace

// The flash image is checked first, since its qvHead bytes are then the reference for those in the
// upgrade image.
TEST(BuildAsNewUser, UnusualModelsDecodeBackToTheModel) {
    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "qvHead between kernel and rootfs" : "qvHead in front");
        const FirmwareFixture fx = unusual_model(inside);
        const Bytes flash = fx.build_flash();
        const Bytes up = fx.build_upgrade(flash);
        const uint32_t qv = fx.ptn("qvHead").base;
        const dkmgt_model &m = fx.model;

        const DecodedFlash f = decode_flash(flash, qv);
        EXPECT_EQ(f.vendor, m.vendor_id);
        EXPECT_EQ(f.zone, m.zone_code);
        EXPECT_EQ(f.param0, m.model_param_0);
        EXPECT_EQ(f.param1, m.model_param_1);
        EXPECT_EQ(f.slot_num, 9u);
        // The order of the slots, which does not depend on the order of the model. "config" has no
        // slot and is found through the partition table alone.
        const char *slot_names[] = {"factoryBoot", "factoryInfo", "art",    "rootfs_data",
                                    "bootloader",  "qvHead",      "kernel", "rootfs"};
        for (int s = 0; s < 9; ++s) {
            // The ninth slot has no name, and factoryBoot and rootfs_data were removed from this
            // model. All three give a negative index and must hold zero for both base and size.
            const int i = s < 8 ? fx.index_of(slot_names[s]) : -1;
            EXPECT_EQ(f.slot_base[s], i < 0 ? 0 : m.ptns[i].base) << "slot " << s;
            EXPECT_EQ(f.slot_size[s], i < 0 ? 0 : m.ptns[i].size) << "slot " << s;
        }
        EXPECT_EQ(f.description, "QV-TEST-FW");
        ASSERT_EQ(f.bl.size(), 2u);
        // The BL list holds fwids[0] and fwids[2], while the FL list of the upgrade image, checked
        // below, has fwids[1] as its second entry. The two selections are independent.
        EXPECT_EQ(f.bl[0], Bytes(fx.ids.fwids[0].fwid, fx.ids.fwids[0].fwid + 16));
        EXPECT_EQ(f.bl[1], Bytes(fx.ids.fwids[2].fwid, fx.ids.fwids[2].fwid + 16));
        EXPECT_EQ(f.sw_version, "1.2.3 Build 4 Rel.00056");
        ASSERT_EQ(f.ptns.size(), m.ptn_num);
        for (uint32_t i = 0; i < m.ptn_num; ++i) {
            const dkmgt_model_ptn &p = m.ptns[i];
            EXPECT_EQ(f.ptns[i].name, p.name);
            EXPECT_EQ(f.ptns[i].attr, p.attr);
            EXPECT_EQ(f.ptns[i].base, p.base);
            EXPECT_EQ(f.ptns[i].size, p.size);
            // Digests over the heads are the visibility tests' concern.
            if (!overlaps(p.base, p.size, qv)) {
                // The digest covers the whole partition as it lies in flash, including the fill
                // behind the content, not just content_size bytes.
                EXPECT_EQ(f.ptns[i].md5, openssl_md5(flash.data() + p.base, p.size)) << p.name;
            }
            // The flash image holds what the flags ask for.
            if (std::strcmp(p.name, "qvHead") == 0) continue;
            // Content alone is not enough: "art" has to_flash cleared, so its range must read 0xFF
            // throughout, as must that of "config", which has no content.
            const bool written = p.to_flash && p.content;
            for (uint32_t j = 0; j < p.size; ++j) {
                const int want = written && j < p.content_size ? p.content[j] : 0xFF;
                ASSERT_EQ(flash[p.base + j], want) << p.name << " byte " << j;
            }
        }
        for (uint32_t j = 0x3C000; j < m.flash_size; ++j) ASSERT_EQ(flash[j], 0xFF) << j;
        if (!inside) {
            const uint32_t bl = fx.ptn("bootloader").base;
            // With qvHead in front, the bootloader, kernel and rootfs form one range free of
            // heads, so one digest from 0x4000 up to 0x3C000 gives the expected value. In the
            // other layout the heads lie inside that range.
            EXPECT_EQ(f.fwid, openssl_md5(flash.data() + bl, 0x3C000 - bl));
        }

        const DecodedUpgrade u = decode_upgrade(up);
        EXPECT_EQ(u.vendor, m.vendor_id);
        EXPECT_EQ(u.zone, m.zone_code);
        EXPECT_EQ(u.hwids.size(), 2u);
        EXPECT_EQ(u.hwids[0], FirmwareFixture::hwid());
        ASSERT_EQ(u.fl.size(), 2u);
        EXPECT_EQ(u.fl[1], Bytes(fx.ids.fwids[1].fwid, fx.ids.fwids[1].fwid + 16));
        EXPECT_EQ(to_hex(u.bitmap), "c00000000000000000000000");
        EXPECT_EQ(u.total_size, up.size());
        // The index lists the carried partitions in model order, packed.
        std::vector<std::string> carried;
        // The offset at which the next carried partition must start, beginning right behind the
        // two heads. "config" has size 0 and does not advance it, so "config" and the qvHead after
        // it have the same base.
        uint32_t next = 1024;
        size_t k = 0;
        for (uint32_t i = 0; i < m.ptn_num; ++i) {
            const dkmgt_model_ptn &p = m.ptns[i];
            if (!p.to_upgrade) continue;
            // k moves on separately from i because partitions that are not carried, such as
            // factoryInfo, have no entry. It is checked before use, since a short index would
            // otherwise be read past its end.
            ASSERT_LT(k, u.index.size());
            const ptn_index_entry &e = u.index[k++];
            const bool is_qv = std::strcmp(p.name, "qvHead") == 0;
            EXPECT_STREQ(e.name, p.name);
            EXPECT_EQ(e.base, next);
            // qvHead counts with the 1536 bytes of its heads, not with its partition size of
            // 0x1000 or a content size.
            EXPECT_EQ(e.size, is_qv ? 1536u : p.content_size);
            const Bytes data = bytes_at(up, e.base, e.size);
            EXPECT_EQ(data, is_qv ? bytes_at(flash, qv, 1536)
                                  : Bytes(p.content, p.content + p.content_size))
                << p.name;
            next += e.size;
            carried.push_back(p.name);
        }
        // Finds surplus entries at the end of the index, which the loop over the model would never
        // look at.
        EXPECT_EQ(k, u.index.size());
        EXPECT_EQ(next, u.total_size);
        EXPECT_EQ(carried, (std::vector<std::string>{"rootfs", "config", "qvHead", "kernel", "art",
                                                     "bootloader"}));

        // The index as the host stores it beside the image.
        up_ptn_table t{};
        for (const ptn_index_entry &e : u.index) t.ptns[t.ptn_num++] = e;
        cJSON *json = dkmgt_firmware_up_ptn_table_build_json(&t);
        ASSERT_NE(json, nullptr);
        const cJSON *list = cJSON_GetObjectItem(json, "up-ptn-table");
        // Asserted because the loop below uses one position for both lists. The items it fetches
        // are borrowed from the tree and go with it in cJSON_Delete.
        ASSERT_EQ(cJSON_GetArraySize(list), int(u.index.size()));
        for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
            const cJSON *item = cJSON_GetArrayItem(list, i);
            char base[16];
            std::snprintf(base, sizeof base, "0x%08X", u.index[i].base);
            EXPECT_STREQ(cJSON_GetObjectItem(item, "name")->valuestring, u.index[i].name);
            EXPECT_STREQ(cJSON_GetObjectItem(item, "base")->valuestring, base);
        }
        cJSON_Delete(json);
    }
}
