// The flash image build: head bytes, digests and what each digest sees of the
// half-written heads, contents, messages, and the models both builders refuse.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "build/build_internal.h"
#include "dkmgt.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;

namespace {

// The heads store numbers most significant byte first: 00 00 C0 00 reads as 0xC000. The casts come
// before the shifts because a byte of 0x80 or more, shifted by 24, does not fit an int. at + 3
// must lie inside b, as operator[] does not check.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// offset + length must stay within the image, since only a raw pointer and a length reach the
// digest function.
Bytes md5_of(const Bytes &image, uint32_t offset, uint32_t length) {
    return openssl_md5(image.data() + offset, length);
}

Bytes bytes_at(const Bytes &image, size_t at, size_t len) {
    return Bytes(image.begin() + at, image.begin() + at + len);
}

// One expected run of bytes. The length of the hex text sets how many bytes are compared: 0002
// checks two and 00000002 four. The text is not owned and must outlive the check.
struct Field {
    uint32_t offset;  // from the start of the head
    const char *hex;
};

// Every field of a head at its offset; all bytes the table does not name are
// 0, except the digest fields, which the digest tests below check.
void expect_head(const Bytes &image, uint32_t head, uint32_t head_size,
                 const std::vector<Field> &fields, const std::set<uint32_t> &digests) {
    // Marks the bytes that a field or digest accounts for, so that the last loop can demand 0 from
    // the rest. Fields and digests must lie inside head_size, because the marks are set without a
    // range check.
    std::vector<bool> named(head_size, false);
    for (const Field &f : fields) {
        const Bytes want = from_hex(f.hex);
        EXPECT_EQ(to_hex(bytes_at(image, head + f.offset, want.size())), to_hex(want))
            << "field at offset " << f.offset;
        for (size_t i = 0; i < want.size(); ++i) named[f.offset + i] = true;
    }
    for (uint32_t d : digests)
        for (uint32_t i = 0; i < 16; ++i) named[d + i] = true;
    // Finds stray writes between the fields, which the comparisons above would miss.
    for (uint32_t i = 0; i < head_size; ++i)
        if (!named[i]) {
            EXPECT_EQ(image[head + i], 0) << "unassigned byte at offset " << i;
        }
}

// The digest fields of the qv head and of each custom qv head entry, each
// recomputed with OpenSSL over the image as it stood when the build took it:
// rebuilt from the finished image by undoing the writes that came later.
void expect_digests_as_taken(const Bytes &flash, uint32_t qv, uint32_t ptn_num) {
    // The custom qv head follows directly on the 512 bytes of the qv head and takes the next 1024.
    const uint32_t cq = qv + 512;
    // A slot is a 4-byte base and a 4-byte size. Slot 1 is factoryInfo, 4 bootloader, 6 kernel and
    // 7 rootfs, so the bootloader's slot lies at qv + 40 + 32 = qv + 72.
    auto slot = [&](int n) {
        return std::pair{be32(flash, qv + 40 + 8 * n), be32(flash, qv + 44 + 8 * n)};
    };
    const auto [fi_base, fi_size] = slot(1);
    const auto [bl_base, bl_size] = slot(4);
    const uint32_t kernel_base = slot(6).first;
    const uint32_t rootfs_end = slot(7).first + slot(7).second;

    // fwid: qv head complete but fwid 0, custom qv head still 0xFF.
    Bytes seen = flash;
    // From here one working copy is wound back step by step, the latest write first, so the order
    // of the fills must mirror the order of the build. The stored digests are read from the
    // untouched flash, because the copy loses them.
    std::fill(seen.begin() + cq, seen.begin() + cq + 1024, 0xFF);
    std::fill(seen.begin() + qv + 176, seen.begin() + qv + 192, 0);
    EXPECT_EQ(to_hex(md5_of(seen, bl_base, rootfs_end - bl_base)),
              to_hex(bytes_at(flash, qv + 176, 16)))
        << "fwid";
    // firmware_md5: everything after bootloader_md5 still 0.
    std::fill(seen.begin() + qv + 160, seen.begin() + qv + 512, 0);
    // The fill above also cleared the fields from offset 192 on, so they must be written after
    // this digest is taken. The range starts at the kernel and sees the heads only if "qvHead"
    // lies between there and the end of rootfs.
    EXPECT_EQ(to_hex(md5_of(seen, kernel_base, rootfs_end - kernel_base)),
              to_hex(bytes_at(flash, qv + 160, 16)))
        << "firmware_md5";
    // bootloader_md5, then factory_info_md5: the digest fields before them only.
    std::fill(seen.begin() + qv + 144, seen.begin() + qv + 160, 0);
    // Clearing the head matters only if the digested range overlaps it; otherwise this is the
    // digest of the plain bootloader area.
    EXPECT_EQ(to_hex(md5_of(seen, bl_base, bl_size)), to_hex(bytes_at(flash, qv + 144, 16)))
        << "bootloader_md5";
    // factory_info_md5 is undone last, which makes it the first of the four digests to be taken.
    std::fill(seen.begin() + qv + 112, seen.begin() + qv + 128, 0);
    EXPECT_EQ(to_hex(md5_of(seen, fi_base, fi_size)), to_hex(bytes_at(flash, qv + 112, 16)))
        << "factory_info_md5";

    // Entry i: the entries before it complete, its own md5 and all after it 0.
    for (uint32_t i = 0; i < ptn_num; ++i) {
        // An entry has 40 bytes: 4 of attr, 12 of name, 4 of base, 4 of size and 16 of digest.
        // Entry 2 starts at cq + 160 and its digest at cq + 184.
        const uint32_t entry = cq + 80 + 40 * i;
        // Starts from the finished image again, because the qv head is complete by the time the
        // entries are digested. For a partition that overlaps the heads the digest covers the very
        // table being filled, so its place in the list changes the value.
        Bytes at_entry = flash;
        std::fill(at_entry.begin() + entry + 24, at_entry.begin() + cq + 1024, 0);
        EXPECT_EQ(to_hex(md5_of(at_entry, be32(flash, entry + 16), be32(flash, entry + 20))),
                  to_hex(bytes_at(flash, entry + 24, 16)))
            << "entry " << i;
    }
}

// Replaces every printed address ("0x..." or "(nil)") by "<ptr>".
std::string mask_pointers(const std::string &text) {
    std::string out;
    // Each branch moves i past what it consumed. compare() stops at the end of the text, so a
    // short tail is not read beyond its end.
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 5, "(nil)") == 0) {
            out += "<ptr>";
            i += 5;
        } else if (text.compare(i, 2, "0x") == 0) {
            // Any number with a 0x prefix is masked, not just an address: "0x1f)" becomes
            // "<ptr>)". The loop with the empty body skips the digits, and the cast is needed
            // because isxdigit is undefined for negative values.
            out += "<ptr>";
            for (i += 2; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
                 ++i) {
            }
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

// The small model's heads, field by field, from a table written by hand.
TEST(BuildFlash, HeadBytesOfTheSmallModel) {
    FirmwareFixture fx;
    const Bytes flash = fx.build_flash();
    ASSERT_EQ(flash.size(), 0x40000u);
    // The base of "qvHead" in the small model. The slots from offset 40 on have a fixed order that
    // is not the address order: rootfs_data at 0x3c000 comes before bootloader at 0x6000.
    const uint32_t qv = 0xC000;
    expect_head(flash, qv, 512,
                {
                    {0, "00000100"},
                    {4, "55aa9dd1a8c88331c969fbbfbcf0d43270c7aa55"},
                    {24, "11223344"},
                    {28, "55667788"},
                    {32, "0002"},
                    {34, "0031"},
                    {36, "00000009"},
                    {40,
                     "00000000"
                     "00004000"},  // factoryBoot
                    {48,
                     "00004000"
                     "00001000"},  // factoryInfo
                    {56,
                     "00005000"
                     "00001000"},  // art
                    {64,
                     "0003c000"
                     "00004000"},  // rootfs_data
                    {72,
                     "00006000"
                     "00006000"},  // bootloader
                    {80,
                     "0000c000"
                     "00001000"},  // qvHead
                    {88,
                     "0000d000"
                     "0000f000"},  // kernel
                    {96,
                     "0001c000"
                     "00020000"},                       // rootfs
                    {192, "51562d544553542d46570000"},  // "QV-TEST-FW"
                    {204, "00000002"},
                    {208, "0112233445566778899aabbccddeef00"},  // fwids[0]
                    {224, "031425364758697a8b9cadbecfe0f102"},  // fwids[2]
                },
                {112, 144, 160, 176});

    // One row of the partition list, in list order. name_hex spells out all 12 bytes of the name
    // field, so stray bytes behind a short name are noticed.
    struct Entry {
        uint32_t attr;
        const char *name_hex;
        uint32_t base, size;
    };
    const Entry entries[] = {
        {1, "666163746f7279426f6f7400", 0x00000, 0x04000},  // factoryBoot
        {1, "666163746f7279496e666f00", 0x04000, 0x01000},  // factoryInfo
        {1, "617274000000000000000000", 0x05000, 0x01000},  // art
        {0, "626f6f746c6f616465720000", 0x06000, 0x06000},  // bootloader
        {0, "717648656164000000000000", 0x0C000, 0x01000},  // qvHead
        {2, "6b65726e656c000000000000", 0x0D000, 0x0F000},  // kernel
        {3, "726f6f746673000000000000", 0x1C000, 0x20000},  // rootfs
        {4, "726f6f7466735f6461746100", 0x3C000, 0x04000},  // rootfs_data
    };
    std::vector<Field> cq_fields = {
        {0, "00000100"},
        {4, "a5a5a5a58f72632a040f86009206bb51d2b7636a"},
        {24, "312e322e33204275696c6420342052656c2e3030303536"},  // 1.2.3 Build 4 Rel.00056
        {76, "00000008"},
    };
    std::vector<std::string> keep;  // the hex texts of the entries
    std::set<uint32_t> digests;
    for (uint32_t i = 0; i < 8; ++i) {
        // attr, name, base and size join to 48 hex digits, the 24 bytes of an entry that stand
        // before its digest.
        char text[200];
        std::snprintf(text, sizeof text, "%08x%s%08x%08x", entries[i].attr, entries[i].name_hex,
                      entries[i].base, entries[i].size);
        keep.push_back(text);
        // For entry 1 this is 80 + 40 + 24 = 144.
        digests.insert(80 + 40 * i + 24);
    }
    // A second loop, because Field keeps just a pointer: c_str() is taken once keep has stopped
    // growing, since growth can move the strings and leave earlier pointers dangling.
    for (uint32_t i = 0; i < 8; ++i) cq_fields.push_back({80 + 40 * i, keep[i].c_str()});
    // Eight entries end at 80 + 320 = 400, so the remaining 624 bytes of the head must be 0.
    expect_head(flash, qv + 512, 1024, cq_fields, digests);
}

// Contents at their bases, everything else 0xFF, the "qvHead" bytes after its
// 1536 head bytes included.
TEST(BuildFlash, ContentsAtTheirBasesAndFillElsewhere) {
    FirmwareFixture fx;
    fx.ptn("art").to_flash = 0;  // has a content, stays 0xFF
    const Bytes flash = fx.build_flash();
    // Holds int and not bytes so that -1 can mark a byte that is not compared here.
    std::vector<int> expected(flash.size(), 0xFF);
    for (uint32_t i = 0; i < fx.model.ptn_num; ++i) {
        const dkmgt_model_ptn &p = fx.model.ptns[i];
        if (std::strcmp(p.name, "qvHead") == 0) {
            for (uint32_t j = 0; j < 1536; ++j) expected[p.base + j] = -1;  // the heads
        } else if (p.to_flash && p.content) {
            // Only content_size bytes are expected; the rest of the partition keeps the 0xFF
            // filling.
            for (uint32_t j = 0; j < p.content_size; ++j) expected[p.base + j] = p.content[j];
        }
    }
    // Every mismatch is counted but just the first five are reported, which keeps the output short
    // when a whole partition is misplaced.
    size_t mismatches = 0;
    for (size_t i = 0; i < flash.size(); ++i)
        if (expected[i] >= 0 && flash[i] != expected[i] && mismatches++ < 5)
            ADD_FAILURE() << "byte 0x" << std::hex << i;
    EXPECT_EQ(mismatches, 0u);
}

// What firmware_md5, fwid and each partition digest see, for "qvHead" before
// the kernel, between kernel and rootfs, and outside the digested area.
TEST(BuildFlash, DigestsSeeTheHalfWrittenHeads) {
    // "qvHead" at 0xC000 lies between bootloader and kernel: the fwid range from 0x6000 on covers
    // it, the firmware_md5 range from 0xD000 on does not.
    FirmwareFixture before_kernel;

    FirmwareFixture inside_firmware;
    // The kernel now ends at 0xC000 + 0xE000 = 0x1A000, and "qvHead" fills the 0x2000 bytes up to
    // rootfs at 0x1C000, so both ranges cover the heads. The new content of 0xD000 bytes fits the
    // kernel's new size.
    inside_firmware.set_layout("kernel", 0xC000, 0xE000);
    inside_firmware.set_content("kernel", FirmwareFixture::make_content("kernel", 0xD000));
    inside_firmware.set_layout("qvHead", 0x1A000, 0x2000);
    inside_firmware.move_ptn("qvHead", 6);  // after kernel and rootfs in the list

    FirmwareFixture outside;
    // rootfs_data now ends at 0x3F000 and leaves the last 0x1000 bytes to "qvHead". That is above
    // the end of rootfs at 0x3C000, so neither range covers the heads.
    outside.set_layout("rootfs_data", 0x3C000, 0x3000);
    outside.set_layout("qvHead", 0x3F000, 0x1000);
    // As the first entry, "qvHead" is digested while no entry has its digest yet.
    outside.move_ptn("qvHead", 0);

    for (const FirmwareFixture *fx : {&before_kernel, &inside_firmware, &outside}) {
        const Bytes flash = fx->build_flash();
        expect_digests_as_taken(flash, fx->ptn("qvHead").base, fx->model.ptn_num);
    }
    // Where no head lies in the range, the digest is the plain content's.
    const Bytes flash = outside.build_flash();
    // 0x6000 is the bootloader's base and 0x3C000 the end of rootfs, the range of the fwid. The
    // finished image can be digested as it is, with no writes to undo.
    EXPECT_EQ(to_hex(bytes_at(flash, 0x3F000 + 176, 16)),
              to_hex(md5_of(flash, 0x6000, 0x3C000 - 0x6000)));
}

// With "qvHead" inside the FwID's range the FwID depends on the qv head's own
// fields but not on the partition list.
TEST(BuildFlash, FwidSeesQvHeadFieldsButNotThePartitionList) {
    FirmwareFixture fx;
    // The range covers both heads in this layout, but the custom qv head is still 0xFF when the
    // fwid is taken. An attr is stored only there and cannot reach the digest; the description is
    // part of the qv head and must.
    const Bytes base = fx.build_flash();
    auto fwid = [](const Bytes &flash) { return to_hex(bytes_at(flash, 0xC000 + 176, 16)); };
    FirmwareFixture other_attr = fx;
    other_attr.ptn("rootfs_data").attr = 99;  // only the custom qv head changes
    EXPECT_EQ(fwid(other_attr.build_flash()), fwid(base));
    FirmwareFixture other_description = fx;
    other_description.ids.fw_description[0] = 'X';
    EXPECT_NE(fwid(other_description.build_flash()), fwid(base));
}

TEST(BuildFlash, SameModelTwiceGivesIdenticalBytes) {
    // An uninitialised byte, or state kept from one build to the next, could make the images
    // differ.
    FirmwareFixture fx;
    EXPECT_EQ(fx.build_flash(), fx.build_flash());
    FirmwareFixture copy = fx;  // a copy builds the same image too
    EXPECT_EQ(copy.build_flash(), fx.build_flash());
}

TEST(BuildFlash, MissingFactoryInfoAndArtLeaveTheirSlotsZero) {
    FirmwareFixture fx;
    // These two may be missing, unlike bootloader, kernel, rootfs and "qvHead", whose absence is
    // refused below.
    fx.remove_ptn("factoryInfo");
    fx.remove_ptn("art");
    const Bytes flash = fx.build_flash();
    const uint32_t qv = 0xC000;
    // The slots of factoryInfo and art side by side, 8 bytes each. The other partitions do not
    // move up into them.
    EXPECT_EQ(to_hex(bytes_at(flash, qv + 48, 16)), std::string(32, '0'));
    // The digest is still taken when factoryInfo is missing: it is the MD5 of no bytes, not 16
    // zero bytes.
    EXPECT_EQ(to_hex(bytes_at(flash, qv + 112, 16)), "d41d8cd98f00b204e9800998ecf8427e");
    // The list in the custom qv head has only the partitions present, 8 - 2 = 6.
    EXPECT_EQ(be32(flash, qv + 512 + 76), 6u);
}

TEST(BuildFlash, MessagesOfEachPartition) {
    FirmwareFixture fx;
    // art stays in the list without a content, so the expected messages include that case.
    fx.clear_content("art");
    // The builder is called directly here and depends on the global counters, so they must be set
    // from this model first; counters that differ from the flags are refused.
    fx.apply_counters();
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    int32_t rc = -1;
    const std::string out = capture_stdout(
        [&] { rc = dkmgt_firmware_build_flash_binary(&fx.model, &fx.ids, &buf, &len); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(len, fx.model.flash_size);
    // Buffer addresses change from run to run, so they are masked before the comparison.
    EXPECT_EQ(mask_pointers(strip_trace(out)), read_text(data_path("build_flash_trace.txt")));
    EXPECT_EQ(trace_functions(out), std::vector<std::string>(7, "dkmgt_firmware_copy_ptn_to_buf"));
    // The image belongs to the caller, who releases it with free().
    std::free(buf);
}

// A null model or output pointer stops the process, while a null id config or flash image is
// refused with -1, as the tests below show. The patterns need a build with assertions on and show
// NULL as its macro expands.
TEST(BuildFlashDeathTest, NullArgumentsStop) {
    FirmwareFixture fx;
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    // The ! uses the return value, because a cast to void alone does not quiet GCC for functions
    // marked warn_unused_result.
    EXPECT_DEATH((void)!dkmgt_firmware_build_flash_binary(nullptr, &fx.ids, &buf, &len),
                 "dkmgt_firmware.cpp:.*Assertion `\\(\\(void \\*\\)0\\) != model' failed");
    EXPECT_DEATH((void)!dkmgt_firmware_build_flash_binary(&fx.model, &fx.ids, nullptr, &len),
                 "Assertion `\\(\\(void \\*\\)0\\) != buf_ptr' failed");
    EXPECT_DEATH((void)!dkmgt_firmware_build_flash_binary(&fx.model, &fx.ids, &buf, nullptr),
                 "Assertion `\\(\\(void \\*\\)0\\) != buf_size_ptr' failed");
    EXPECT_DEATH((void)!dkmgt_firmware_build_upgrade_binary(nullptr, &fx.ids, &buf, nullptr, &len),
                 "Assertion `\\(\\(void \\*\\)0\\) != model' failed");
}

// ---- models and id configs that both builders refuse, before any allocation ----

namespace {

using dkmgt::ModelFault;

// Says which builder must refuse the case. The other one must then succeed with the same input.
enum Refused { kBoth, kUpgradeOnly, kFlashOnly };

// One broken rule: change is applied to a copy of a good model, and message is the whole expected
// output without its trace prefix. The trailing members are set by position, so a case ending in
// -1, -1, false, true keeps the derived counters and an id config but passes no flash image.
struct RefusedCase {
    const char *what;
    std::function<void(FirmwareFixture &)> change;
    Refused refused;
    ModelFault fault;
    const char *message;
    // Counters as the host sets them; -1: derived from the flags.
    int fl_num = -1, bl_num = -1;
    bool no_ids = false, no_flash = false;
};

// The first byte keeps the id for n = 0 from being all zero. The last byte makes ids distinct for
// n up to 255.
Bytes id16(uint32_t n) {
    Bytes b(16, 0);
    b[15] = uint8_t(n);
    b[0] = 0xEE;
    return b;
}

const std::vector<RefusedCase> &refused_cases() {
    // Built on the first call and kept, so the reference returned stays valid for the whole run.
    static const std::vector<RefusedCase> cases = {
        {"17 partitions",
         [](FirmwareFixture &fx) {
             // Eight extra partitions bring the list to its limit of 16. The seventeenth exists
             // only as a count, so the count must be refused before the list is walked.
             for (int i = 0; i < 8; ++i) {
                 dkmgt_model_ptn p{};
                 std::snprintf(p.name, sizeof p.name, "extra%d", i);
                 fx.add_ptn(p);
             }
             fx.model.ptn_num = 17;  // one more than the record holds
         },
         kBoth, ModelFault::too_many_ptns, "Refused model: 17 partitions, at most 16.\n"},
        {"name of 12 characters",
         [](FirmwareFixture &fx) { std::strcpy(fx.ptn("rootfs_data").name, "rootfs_data1"); },
         kBoth, ModelFault::name_too_long,
         "Refused model: ptn[7] name 'rootfs_data1' has 12 characters or more (at most 11).\n"},
        {"name without its NUL",
         [](FirmwareFixture &fx) { std::memset(fx.ptn("art").name, 'a', 16); }, kBoth,
         ModelFault::name_too_long,
         "Refused model: ptn[2] name 'aaaaaaaaaaaaaaaa' has 12 characters or more (at most 11).\n"},
        {"no qvHead", [](FirmwareFixture &fx) { fx.remove_ptn("qvHead"); }, kBoth,
         ModelFault::no_qvhead, "Refused model: no 'qvHead' partition.\n"},
        {"two qvHeads",
         [](FirmwareFixture &fx) { std::strcpy(fx.ptn("rootfs_data").name, "qvHead"); }, kBoth,
         ModelFault::several_qvheads,
         "Refused model: several 'qvHead' partitions (ptn[4] and ptn[7]).\n"},
        {"qvHead below 1536 bytes", [](FirmwareFixture &fx) { fx.ptn("qvHead").size = 1535; },
         kBoth, ModelFault::qvhead_too_small,
         "Refused model: 'qvHead' size 1535 is below its 1536 head bytes.\n"},
        {"no bootloader", [](FirmwareFixture &fx) { fx.remove_ptn("bootloader"); }, kBoth,
         ModelFault::no_bootloader, "Refused model: no 'bootloader' partition.\n"},
        {"no kernel", [](FirmwareFixture &fx) { fx.remove_ptn("kernel"); }, kBoth,
         ModelFault::no_kernel, "Refused model: no 'kernel' partition.\n"},
        {"no rootfs", [](FirmwareFixture &fx) { fx.remove_ptn("rootfs"); }, kBoth,
         ModelFault::no_rootfs, "Refused model: no 'rootfs' partition.\n"},
        {"partition past the flash size",
         [](FirmwareFixture &fx) { fx.ptn("rootfs_data").size = 0x4001; }, kBoth,
         ModelFault::ptn_past_flash,
         "Refused model: partition 'rootfs_data' (base 0x0003c000 size 0x00004001) reaches past "
         "the "
         "flash size 0x00040000.\n"},
        {"base + size wrapping 32 bits",
         [](FirmwareFixture &fx) { fx.set_layout("rootfs_data", 0xFFFFF000, 0x2000); }, kBoth,
         ModelFault::ptn_past_flash,
         "Refused model: partition 'rootfs_data' (base 0xfffff000 size 0x00002000) reaches past "
         "the "
         "flash size 0x00040000.\n"},
        {"content larger than its partition",
         [](FirmwareFixture &fx) { fx.set_content("art", Bytes(0x1001, 0xA5)); }, kBoth,
         ModelFault::content_too_large,
         "Refused model: partition 'art' content of 4097 bytes is larger than its size 4096.\n"},
        {"kernel above the end of rootfs",
         [](FirmwareFixture &fx) {
             // The new place ends exactly at the flash size 0x40000, so the rule on the flash end
             // does not apply first. Dropping the content likewise keeps the rule on content size
             // out of the way.
             fx.set_layout("kernel", 0x3D000, 0x3000);
             fx.clear_content("kernel");
         },
         kBoth, ModelFault::base_above_rootfs_end,
         "Refused model: partition 'kernel' base 0x0003d000 is above the end of 'rootfs' "
         "(0x0003c000).\n"},
        {"bootloader above the end of rootfs",
         [](FirmwareFixture &fx) {
             // One byte above the end of rootfs, the smallest base that is refused. A base equal
             // to that end is allowed, as the two kernels case further down shows.
             fx.set_layout("bootloader", 0x3C001, 0x2000);
             fx.clear_content("bootloader");
         },
         kBoth, ModelFault::base_above_rootfs_end,
         "Refused model: partition 'bootloader' base 0x0003c001 is above the end of 'rootfs' "
         "(0x0003c000).\n"},
        {"52 FwIDs", [](FirmwareFixture &fx) { fx.ids.fwid_num = 52; }, kBoth,
         ModelFault::too_many_fwids, "Refused id config: fwid_num 52 is above 51.\n", 0, 0},
        {"5 HwIDs", [](FirmwareFixture &fx) { fx.ids.hwid_num = 5; }, kBoth,
         ModelFault::too_many_hwids, "Refused id config: hwid_num 5 is above 4.\n"},
        {"BL counter off", [](FirmwareFixture &) {}, kBoth, ModelFault::bl_count_mismatch,
         "Refused id config: fwIdBLNum 3 differs from the 2 entries flagged in_bl.\n", 2, 3},
        {"FL counter off", [](FirmwareFixture &) {}, kBoth, ModelFault::fl_count_mismatch,
         "Refused id config: fwIdFLNum 1 differs from the 2 entries flagged in_fl.\n", 1, 2},
        {"20 BL entries",
         [](FirmwareFixture &fx) {
             // The counters are derived from these flags afterwards, so they agree with them and
             // the limit of 19 is what gets tested.
             for (uint32_t i = 0; i < 20; ++i) fx.set_fwid(i, id16(i), false, true);
         },
         kBoth, ModelFault::bl_over_capacity, "Refused id config: 20 BL entries, at most 19.\n"},
        {"4 HwIDs and 18 FL entries",
         [](FirmwareFixture &fx) {
             // 4 HwIDs are allowed by themselves; it is the sum 4 + 18 = 22 that passes the limit
             // of 21.
             fx.ids.hwid_num = 4;
             for (uint32_t i = 0; i < 18; ++i) fx.set_fwid(i, id16(i), true, false);
         },
         kBoth, ModelFault::lists_over_capacity,
         "Refused id config: 4 HwIDs and 18 FL entries, at most 21 together.\n"},
        {"no id config", [](FirmwareFixture &) {}, kBoth, ModelFault::no_id_config,
         "Refused id config: none given.\n", -1, -1, true},
        {"no version record", [](FirmwareFixture &fx) { fx.ids.fw_info = nullptr; }, kFlashOnly,
         ModelFault::no_firmware_info,
         "Refused id config: no firmware info record for the version text.\n"},
        {"no flash image", [](FirmwareFixture &) {}, kUpgradeOnly, ModelFault::no_flash_image,
         "Refused model: no flash image to take the 'qvHead' bytes from.\n", -1, -1, false, true},
        {"qvHead not carried", [](FirmwareFixture &fx) { fx.ptn("qvHead").to_upgrade = 0; },
         kUpgradeOnly, ModelFault::qvhead_not_carried,
         "Refused model: partition 'qvHead' has no to_upgrade flag.\n"},
        {"carried size without content",
         [](FirmwareFixture &fx) {
             // A size with no bytes behind it. The flash builder accepts this model, so only the
             // upgrade builder has to refuse it.
             fx.clear_content("kernel");
             fx.ptn("kernel").content_size = 5;
         },
         kUpgradeOnly, ModelFault::carried_size_without_content,
         "Refused model: partition 'kernel' is carried without content but with content_size 5.\n"},
        {"carried data past the flash size",
         [](FirmwareFixture &fx) {
             // Overlapping partitions are allowed, so only the total is wrong: 262144 bytes of
             // this content plus 203514 for the heads and the other carried contents make 465658.
             dkmgt_model_ptn whole{};  // a second view of the whole flash, carried
             std::strcpy(whole.name, "backup");
             whole.size = 0x40000;
             whole.to_upgrade = 1;
             fx.add_ptn(whole);
             fx.set_content("backup", Bytes(0x40000, 0x5A));
         },
         kUpgradeOnly, ModelFault::carried_data_too_large,
         "Refused model: the upgrade image of 465658 bytes does not fit the flash size 262144.\n"},
    };
    return cases;
}

}  // namespace

TEST(BuildRefusal, EachBrokenRuleRefusedWithOneLine) {
    const FirmwareFixture good;
    const Bytes good_flash = good.build_flash();
    for (const RefusedCase &c : refused_cases()) {
        SCOPED_TRACE(c.what);
        FirmwareFixture fx = good;
        c.change(fx);
        fx.apply_counters();
        if (c.fl_num >= 0) fwIdFLNum = uint32_t(c.fl_num);
        if (c.bl_num >= 0) fwIdBLNum = uint32_t(c.bl_num);
        const dkmgt_id_config *ids = c.no_ids ? nullptr : &fx.ids;
        const uint8_t *flash = c.no_flash ? nullptr : good_flash.data();

        for (bool upgrade : {false, true}) {
            const bool refuses = c.refused == kBoth ||
                                 (upgrade ? c.refused == kUpgradeOnly : c.refused == kFlashOnly);
            uint8_t *buf = reinterpret_cast<uint8_t *>(&fx);  // must become null
            uint32_t len = 12345;
            int32_t rc = 0;
            const std::string out = capture_stdout([&] {
                rc = upgrade
                         ? dkmgt_firmware_build_upgrade_binary(&fx.model, ids, &buf, flash, &len)
                         : dkmgt_firmware_build_flash_binary(&fx.model, ids, &buf, &len);
            });
            const char *builder = upgrade ? "dkmgt_firmware_build_upgrade_binary"
                                          : "dkmgt_firmware_build_flash_binary";
            if (!refuses) {
                EXPECT_EQ(rc, 0) << builder;
                EXPECT_EQ(dkmgt_last_reason(), DKMGT_OK) << builder;
                std::free(buf);
                continue;
            }
            EXPECT_EQ(rc, -1) << builder;
            EXPECT_EQ(dkmgt_last_reason(), int32_t(c.fault)) << builder;
            EXPECT_STRNE(dkmgt_reason_name(dkmgt_last_reason()), "unknown") << builder;
            EXPECT_EQ(buf, nullptr) << builder;
            EXPECT_EQ(len, 0u) << builder;
            EXPECT_EQ(strip_trace(out), c.message) << builder;
            EXPECT_EQ(trace_functions(out), std::vector<std::string>{builder});
            // The check alone prints nothing and gives the same refusal as a value.
            dkmgt::BuildRefusal refusal;
            const std::string silent = capture_stdout([&] {
                refusal = dkmgt::check_build_input(
                    &fx.model, ids, flash,
                    upgrade ? dkmgt::BuildKind::upgrade : dkmgt::BuildKind::flash, fwIdFLNum,
                    fwIdBLNum);
            });
            EXPECT_EQ(silent, "") << builder;
            EXPECT_EQ(refusal.fault, c.fault) << builder;
            EXPECT_EQ(refusal.reason, int32_t(c.fault)) << builder;
            EXPECT_STREQ(refusal.message, c.message) << builder;
        }
    }
}

// Layouts the rules allow stay allowed: duplicated partitions other than
// "qvHead" (the last of a name fills its slot), empty and overlapping
// partitions, lists exactly at their capacity.
TEST(BuildRefusal, AllowedLayoutsStillBuild) {
    const std::vector<std::pair<const char *, std::function<void(FirmwareFixture &)>>> cases = {
        {"two kernels",
         [](FirmwareFixture &fx) {
             // A copy of the record, not a reference, because the list is changed below. Its base
             // equals the end of rootfs at 0x3C000, the highest base allowed, and rootfs_data
             // makes room for it. No content with content_size 0 is accepted, unlike the size of 5
             // refused above.
             dkmgt_model_ptn second = fx.ptn("kernel");
             second.base = 0x3C000;
             second.size = 0x4000;
             second.content = nullptr;
             second.content_size = 0;
             fx.remove_ptn("rootfs_data");
             fx.add_ptn(second);
         }},
        {"empty partition and a name of 11 characters",
         [](FirmwareFixture &fx) {
             // 11 characters and the NUL fill the 12-byte name field of an entry. Base 0x40000
             // with size 0 ends exactly at the flash size, which is still inside.
             dkmgt_model_ptn p{};
             std::strcpy(p.name, "abcdefghijk");
             p.base = 0x40000;  // size 0 at the very end
             fx.add_ptn(p);
         }},
        {"16 partitions",
         [](FirmwareFixture &fx) {
             // 8 + 8 = 16 partitions. Together they cover 0x3C000 to 0x40000, the same area as
             // rootfs_data, so overlapping is tried as well.
             for (int i = 0; i < 8; ++i) {
                 dkmgt_model_ptn p{};
                 std::snprintf(p.name, sizeof p.name, "cfg%d", i);
                 p.base = 0x3C000 + 0x800 * i;
                 p.size = 0x800;
                 fx.add_ptn(p);
             }
         }},
        {"19 BL entries and 21 list entries",
         [](FirmwareFixture &fx) {
             // Both limits are met at once: 19 BL entries, and 4 HwIDs + 17 FL entries = 21.
             fx.ids.hwid_num = 4;
             for (uint32_t i = 0; i < 19; ++i) fx.set_fwid(i, id16(i), i < 17, true);
         }},
        {"qvHead of exactly 1536 bytes", [](FirmwareFixture &fx) { fx.ptn("qvHead").size = 1536; }},
        {"upgrade image filling the flash size",
         [](FirmwareFixture &fx) {
             // The other parts take 465658 - 262144 = 203514 bytes, so a content of 262144 -
             // 203514 = 58630 bytes fills the flash size to the last byte. The refused case above
             // used the full 262144.
             dkmgt_model_ptn whole{};
             std::strcpy(whole.name, "backup");
             whole.size = 0x40000;
             whole.to_upgrade = 1;
             fx.add_ptn(whole);
             // 1024 + bootloader + 1536 + kernel + rootfs + this = the flash size.
             fx.set_content("backup", Bytes(0x40000 - (465658 - 0x40000), 0x5A));
         }},
    };
    for (const auto &[what, change] : cases) {
        SCOPED_TRACE(what);
        FirmwareFixture fx;
        change(fx);
        // The flash image is built first because the upgrade build takes the "qvHead" bytes from
        // it. The bytes are not compared; it is enough that both builds go through.
        Bytes flash, up;
        EXPECT_NO_THROW(flash = fx.build_flash());
        EXPECT_NO_THROW(up = fx.build_upgrade(flash));
    }
}

// The check's refusal names what it concerns: a record not given, a field of
// the model, the partition at fault (by its position), or the id config's lists.
TEST(BuildRefusal, RefusalNamesWhatItConcerns) {
    using dkmgt::Where;
    struct Case {
        const char *what;
        std::function<void(FirmwareFixture &)> change;
        ModelFault fault;
        Where where;
        const char *ptn;  // the partition named by the refusal, or null
    };
    const std::vector<Case> cases = {
        {"no rootfs", [](FirmwareFixture &fx) { fx.remove_ptn("rootfs"); }, ModelFault::no_rootfs,
         Where::model, nullptr},
        {"kernel past the flash",
         [](FirmwareFixture &fx) { fx.set_layout("kernel", 0x3F000, 0x2000); },
         ModelFault::ptn_past_flash, Where::partition, "kernel"},
        {"kernel base above the end of rootfs",
         [](FirmwareFixture &fx) {
             fx.clear_content("kernel");
             fx.set_layout("kernel", 0x3E000, 0x1000);
             fx.set_layout("rootfs", 0x1C000, 0x1000);
             fx.clear_content("rootfs");
         },
         ModelFault::base_above_rootfs_end, Where::partition, "kernel"},
        {"BL count off by one", [](FirmwareFixture &fx) { fx.ids.fwids[2].in_bl = 0; },
         ModelFault::bl_count_mismatch, Where::id_config, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareFixture fx;
        fx.apply_counters();
        const uint32_t fl = fwIdFLNum, bl = fwIdBLNum;
        c.change(fx);
        const dkmgt::BuildRefusal r =
            dkmgt::check_build_input(&fx.model, &fx.ids, nullptr, dkmgt::BuildKind::flash, fl, bl);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(r.where, c.where);
        EXPECT_EQ(r.ptn, c.ptn ? fx.index_of(c.ptn) : -1);
    }
    const FirmwareFixture fx;
    const dkmgt::BuildRefusal none =
        dkmgt::check_build_input(&fx.model, nullptr, nullptr, dkmgt::BuildKind::flash, 0, 0);
    EXPECT_EQ(none.where, Where::input);
}

// The core builds print nothing and give back their copy steps in model
// order; the image is the one the format's builder hands out.
TEST(BuildCore, StepsComeBackInOrderWithoutALine) {
    FirmwareFixture fx;
    fx.clear_content("art");
    const Bytes flash = fx.build_flash();
    dkmgt::BuildResult r;
    const std::string printed =
        capture_stdout([&] { dkmgt::build_flash(fx.model, &fx.ids, fwIdFLNum, fwIdBLNum, &r); });
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(r.failure);
    ASSERT_NE(r.image, nullptr);
    EXPECT_EQ(Bytes(r.image, r.image + r.size), flash);
    std::free(r.image);
    std::vector<std::pair<dkmgt::Step, std::string>> steps;
    for (uint32_t i = 0; i < r.step_count; ++i)
        steps.emplace_back(r.steps[i].step, fx.model.ptns[r.steps[i].ptn].name);
    using S = dkmgt::Step;
    const std::vector<std::pair<dkmgt::Step, std::string>> want = {
        {S::flash_copied, "factoryBoot"}, {S::flash_copied, "factoryInfo"},
        {S::no_flash_content, "art"},     {S::flash_copied, "bootloader"},
        {S::flash_copied, "kernel"},      {S::flash_copied, "rootfs"},
        {S::not_for_flash, "rootfs_data"}};
    EXPECT_EQ(steps, want);

    dkmgt::BuildResult up;
    const std::string up_printed = capture_stdout(
        [&] { dkmgt::build_upgrade(fx.model, &fx.ids, flash.data(), fwIdFLNum, fwIdBLNum, &up); });
    EXPECT_EQ(up_printed, "");
    ASSERT_FALSE(up.failure);
    EXPECT_EQ(Bytes(up.image, up.image + up.size), fx.build_upgrade(flash));
    std::free(up.image);
}
