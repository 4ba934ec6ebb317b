// The inspection call's carried digests when an upgrade image's index names
// one partition many times: each row comes out as it would with the entry
// alone, and equal work is done once. The images are the fixture's upgrade
// image with small contents (a few KiB), its index rewritten and its carried
// table's sizes raised.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

using namespace dkmgt_test;
namespace L = dkmgt::layout;

namespace {

struct Entry {
    std::string name;
    uint32_t base, size;
};

// The fixture's upgrade image with contents of a few hundred bytes.
Bytes small_upgrade() {
    FirmwareFixture f;
    f.set_content("bootloader", FirmwareFixture::make_content("bootloader", 0x200));
    f.set_content("kernel", FirmwareFixture::make_content("kernel", 0x300));
    f.set_content("rootfs", FirmwareFixture::make_content("rootfs", 0x401));
    return f.build_upgrade(f.build_flash());
}

Entry entry_of(const Bytes &up, const std::string &name) {
    const uint32_t e = index_entry(up, name);
    return {name, dkmgt::load_be32(&up[e + L::cu::kEntryBase]),
            dkmgt::load_be32(&up[e + L::cu::kEntrySize])};
}

void set_index(Bytes *up, const std::vector<Entry> &entries) {
    dkmgt::store_be16(&(*up)[L::cu::kIndexNum], uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t *e = up->data() + L::cu::entry(uint32_t(i));
        std::memset(e + L::cu::kEntryName, 0, L::kNameSize);
        std::memcpy(e + L::cu::kEntryName, entries[i].name.data(), entries[i].name.size());
        dkmgt::store_be32(e + L::cu::kEntryBase, entries[i].base);
        dkmgt::store_be32(e + L::cu::kEntrySize, entries[i].size);
    }
}

// The size of partition name in the new table the image carries.
void set_table_size(Bytes *up, const std::string &name, uint32_t size) {
    const uint32_t cq = entry_of(*up, "qvHead").base + L::cq::kOffset;
    const uint32_t num = dkmgt::load_be32(&(*up)[cq + L::cq::kPtnNum]);
    for (uint32_t i = 0; i < num; ++i) {
        uint8_t *e = up->data() + cq + L::cq::entry(i);
        if (name == reinterpret_cast<const char *>(e + L::cq::kEntryName)) {
            dkmgt::store_be32(e + L::cq::kEntrySize, size);
            return;
        }
    }
    ADD_FAILURE() << "no table entry " << name;
}

std::unique_ptr<dkmgt_inspection> inspect(const Bytes &up) {
    const ExactImage image(up);
    auto out = std::make_unique<dkmgt_inspection>();
    EXPECT_EQ(dkmgt_image_inspect_buffer(image.bytes.get(), image.len, DKMGT_INSPECT_DIGESTS, 0,
                                         out.get()),
              0)
        << out->message;
    EXPECT_EQ(out->kind, DKMGT_IMAGE_UPGRADE);
    EXPECT_TRUE(out->upgrade.has_firmware);
    return out;
}

void expect_same_row(const dkmgt_digest_check &got, const dkmgt_digest_check &alone) {
    EXPECT_STREQ(got.what, alone.what);
    EXPECT_EQ(to_hex(got.stored, 16), to_hex(alone.stored, 16));
    EXPECT_EQ(to_hex(got.actual, 16), to_hex(alone.actual, 16));
    EXPECT_EQ(got.computed, alone.computed);
    EXPECT_STREQ(got.note, alone.note);
}

// Every row of the index's inspection against the same entry inspected alone
// (with the heads' entry, which the digests need).
void expect_rows_as_alone(const Bytes &base, const std::vector<Entry> &entries) {
    Bytes up = base;
    set_index(&up, entries);
    const auto all = inspect(up);
    ASSERT_EQ(all->digest_num, entries.size());
    const Entry heads = entry_of(up, "qvHead");
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i) + " " + entries[i].name);
        Bytes one = base;
        set_index(&one, {entries[i], heads});
        const auto alone = inspect(one);
        ASSERT_GE(alone->digest_num, 1u);
        EXPECT_TRUE(all->digests[i].computed) << all->digests[i].note;
        expect_same_row(all->digests[i], alone->digests[0]);
    }
}

TEST(InspectCarried, RepeatedEntriesGiveTheRowsOfEachEntryAlone) {
    Bytes base = small_upgrade();
    set_table_size(&base, "kernel", 1u << 20);
    set_table_size(&base, "qvHead", 1u << 20);
    const Entry boot = entry_of(base, "bootloader"), heads = entry_of(base, "qvHead");
    const Entry kernel = entry_of(base, "kernel"), rootfs = entry_of(base, "rootfs");
    // "kernel" over the rootfs data: the same name, other bytes.
    const Entry kernel_elsewhere{"kernel", rootfs.base, rootfs.size};
    const std::vector<std::vector<Entry>> cases = {
        {kernel, kernel, kernel, kernel, kernel, heads},
        {heads, heads, heads, heads},
        {boot, kernel, rootfs, kernel, heads, boot, heads, rootfs},
        {kernel, kernel_elsewhere, kernel, kernel_elsewhere, heads},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        expect_rows_as_alone(base, cases[c]);
    }
}

// A full index naming one partition of 3 GiB in the table: without the memo
// 23 digests of 3 GiB each (minutes, past the test's timeout), with it one.
TEST(InspectCarried, FullIndexOverOneLargePartitionReturnsPromptly) {
    if (std::getenv("DKMGT_UNDER_VALGRIND") != nullptr ||
        std::getenv("DKMGT_UNDER_EMULATOR") != nullptr)
        GTEST_SKIP() << "one 3 GiB digest is too slow under memcheck or an emulator";
    Bytes up = small_upgrade();
    set_table_size(&up, "kernel", 0xC0000000u);
    const Entry kernel = entry_of(up, "kernel"), heads = entry_of(up, "qvHead");
    std::vector<Entry> entries(L::cu::kIndexCapacity - 1, kernel);
    entries.push_back(heads);
    set_index(&up, entries);
    const auto out = inspect(up);
    ASSERT_EQ(out->digest_num, L::cu::kIndexCapacity);
    ASSERT_TRUE(out->digests[0].computed);
    for (uint32_t i = 1; i + 1 < L::cu::kIndexCapacity; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        expect_same_row(out->digests[i], out->digests[0]);
    }
    EXPECT_TRUE(out->digests[L::cu::kIndexCapacity - 1].computed);
}

}  // namespace
