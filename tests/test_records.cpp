// The head loader gives the same heads and the same refusal whether the
// images are read from memory or through descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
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

// Loads an upgrade image and a flash image and compares what comes back, either with the images'
// own bytes or with a named refusal. `built` makes one good pair and hands each test a copy, which
// the damage tables then alter in one place per case. `load_from_memory` and `load_from_files`
// drive `load_heads`, and `plan_from` drives `load_update` over either kind of source. Each
// returns the outcome by value, so it can be checked after the descriptors are closed. The later
// tests cover heads supplied from outside the flash, a failing read, and silence on stdout.
struct Loaded {
    bool ok;
    R::Result res;
    R::Heads heads;
};

Loaded load_from_memory(const Bytes &up, const Bytes &flash) {
    // The empty braces give the members a starting value, so a refused load cannot leave the
    // caller comparing leftovers from the stack.
    Loaded got{};
    got.ok = R::load_heads(R::MemorySource(up.data(), up.size()),
                           R::MemorySource(flash.data(), flash.size()), kQvHeadBase, nullptr,
                           &got.heads, &got.res);
    return got;
}

// Writes both images to files and opens them read-only. The sizes come from the descriptors, so an
// image that was cut in memory also reaches the loader with its cut length.
Loaded load_from_files(const Bytes &up, const Bytes &flash) {
    dkmgt_test::TempDir dir;
    dkmgt_test::write_file(dir.file("up.bin"), up);
    dkmgt_test::write_file(dir.file("flash.bin"), flash);
    const int up_fd = ::open(dir.file("up.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int flash_fd = ::open(dir.file("flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns a `Loaded`. A failed open marks the test as failed
    // and the load still runs.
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

// Copies v in the host's byte order; `at` need not be aligned. There is no bounds check, so at + 4
// must lie within the image as it is after any resize.
void put_u32(Bytes &b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

struct Images {
    Bytes up, flash;
    uint32_t fw_qv = 0;  // the new heads' offset in the upgrade image
    // A position in the index, not a byte offset: `L::cu::entry` turns it into one. Damage cases
    // need it to reach the qvHead entry.
    uint32_t qv_entry = 0;
};

Images built() {
    // The images are built once, on the first call, and every later call copies them. That copy
    // lets a test damage its images without touching those of the next.
    static const Images images = [] {
        update_test::BuiltImages b;
        b.build_images(update_test::device_model(), update_test::new_firmware());
        Images im{b.up, b.v1_flash};
        EXPECT_TRUE(dkmgt::find_upgrade_qv_head(im.up.data(), im.up.size(), &im.fw_qv));
        uint16_t n = 0;
        // Copied out rather than read through a cast pointer, which could be misaligned for a
        // 16-bit value.
        std::memcpy(&n, im.up.data() + L::cu::kIndexNum, 2);
        // The entry names are compared as zero-terminated strings. The loop does not stop at a
        // match, and with no match `qv_entry` keeps its 0.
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
    // The expected offset comes from `find_upgrade_qv_head`, called in `built`, so the loader is
    // held to a separate lookup and not merely to its own other source.
    EXPECT_EQ(mem.heads.fw_qv_offset, im.fw_qv);
    EXPECT_EQ(fd.heads.fw_qv_offset, im.fw_qv);
    EXPECT_EQ(0,
              std::memcmp(mem.heads.flash_heads, im.flash.data() + kQvHeadBase, L::kQvHeadBytes));
    EXPECT_EQ(0, std::memcmp(mem.heads.new_heads, im.up.data() + im.fw_qv, L::kQvHeadBytes));
    // Compares the whole structure, so a field that no line above names must agree between the two
    // sources as well.
    EXPECT_EQ(0, std::memcmp(&mem.heads, &fd.heads, sizeof mem.heads));
}

// One way to spoil a good pair and the refusal it must cause: `where` is the record at fault,
// `fault` what is wrong with it, and `reason` the public code for it.
struct Damage {
    const char *name;
    std::function<void(Images &)> apply;
    R::Where where;
    R::Fault fault;
    int32_t reason;
};

TEST(Records, DamagedImagesGiveTheSameRefusalFromBothSources) {
    // Each case breaks one thing and leaves the rest intact, so the refusal can be pinned to it.
    // Magics are spoiled by XOR with 0xFF, which changes the byte whatever it held. Offsets such
    // as `fw_qv` were found in the intact image and stay usable after a cut.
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
             // Only the count changes; the entries stay as they were. `load_heads` reports this as
             // a bad magic of the firmware's head, while `load_update` below calls the same damage
             // too many entries.
             const uint16_t n = 17;
             std::memcpy(i.up.data() + L::cu::kIndexNum, &n, 2);
         },
         R::Where::firmware_qv_head, R::Fault::bad_magic, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE},
        {"qvHead entry past the end",
         [](Images &i) {
             // The entry now starts inside the image but has only 100 bytes behind it, fewer than
             // the heads take. In an image of 10000 bytes the base would be 9900, so the start
             // alone passes and the end does not.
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
        // A fresh copy for each case, or the damage of one would still be there in the next and
        // could be refused first.
        Images im = built();
        c.apply(im);
        const Loaded mem = load_from_memory(im.up, im.flash);
        const Loaded fd = load_from_files(im.up, im.flash);
        EXPECT_FALSE(mem.ok);
        EXPECT_FALSE(fd.ok);
        // The memory result is held to the table and the descriptor result to the memory one, so a
        // failure shows whether the expectation is off or the two sources disagree.
        EXPECT_EQ(mem.res.where, c.where);
        EXPECT_EQ(mem.res.fault, c.fault);
        EXPECT_EQ(mem.res.reason, c.reason);
        EXPECT_EQ(fd.res.where, mem.res.where);
        EXPECT_EQ(fd.res.fault, mem.res.fault);
        EXPECT_EQ(fd.res.reason, mem.res.reason);
    }
}

// The counterpart of `Loaded` for `load_update`, again with everything held by value.
struct Planned {
    bool ok;
    R::Result res;
    R::Update update;
};

// load_update over both images in memory, or through descriptors.
Planned plan_from(bool files, const Bytes &up, const Bytes &flash,
                  const uint8_t *device_heads = nullptr) {
    Planned got{};
    if (!files) {
        // `device_heads` is passed on unchanged by both branches. Null makes the loader take the
        // heads from the flash; otherwise it must point to `L::kQvHeadBytes` bytes, since no
        // length goes with it.
        got.ok = R::load_update(R::MemorySource(up.data(), up.size()),
                                R::MemorySource(flash.data(), flash.size()), kQvHeadBase,
                                device_heads, &got.update, &got.res);
        return got;
    }
    dkmgt_test::TempDir dir;
    dkmgt_test::write_file(dir.file("up.bin"), up);
    dkmgt_test::write_file(dir.file("flash.bin"), flash);
    const int up_fd = ::open(dir.file("up.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int flash_fd = ::open(dir.file("flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(up_fd, 0);
    EXPECT_GE(flash_fd, 0);
    got.ok = R::load_update(R::FdSource(up_fd, uint64_t(dkmgt::fd_size(up_fd))),
                            R::FdSource(flash_fd, uint64_t(dkmgt::fd_size(flash_fd))), kQvHeadBase,
                            device_heads, &got.update, &got.res);
    ::close(up_fd);
    ::close(flash_fd);
    return got;
}

// One deleter for both kinds of table: the overload is chosen by pointer type, so each goes back
// to its own destroy call. `unique_ptr` does not call it for a null pointer.
struct TableFree {
    void operator()(ptn_table *t) const { dkmgt_ptn_destroy(t); }
    void operator()(ptn_index *i) const { dkmgt_ptn_index_destroy(i); }
};

TEST(Records, AnUpdatesRecordsAreTheFormatReadersOnesFromBothSources) {
    const Images im = built();
    // The format's readers on the whole images are the oracle.
    std::unique_ptr<ptn_table, TableFree> new_table, old_table;
    std::unique_ptr<ptn_index, TableFree> index;
    // Keeps whatever the readers print out of the test's own output.
    dkmgt_test::capture_stdout([&] {
        new_table.reset(dkmgt_firmware_get_ptn_table(im.up.data()));
        old_table.reset(dkmgt_flash_get_ptn_table(im.flash.data(), kQvHeadBase));
        index.reset(dkmgt_firmware_get_ptn_index_table(im.up.data()));
    });
    // Must stop the test here, since the comparisons below dereference all three.
    ASSERT_TRUE(new_table && old_table && index);
    for (const bool files : {false, true}) {
        SCOPED_TRACE(files ? "descriptors" : "memory");
        const Planned got = plan_from(files, im.up, im.flash);
        ASSERT_TRUE(got.ok);
        const R::Update &u = got.update;
        EXPECT_EQ(got.res.where, R::Where::none);
        EXPECT_EQ(u.offset, kQvHeadBase);
        // The cast matches the signed length in the record and avoids a comparison of signed with
        // unsigned.
        EXPECT_EQ(u.flash_len, int64_t(im.flash.size()));
        EXPECT_EQ(u.up_len, int64_t(im.up.size()));
        EXPECT_EQ(u.fw_qv_offset, im.fw_qv);
        EXPECT_EQ(0, std::memcmp(u.up_heads, im.up.data(), sizeof u.up_heads));
        EXPECT_EQ(0, std::memcmp(u.new_heads, im.up.data() + im.fw_qv, L::kQvHeadBytes));
        EXPECT_EQ(0, std::memcmp(u.flash_heads, im.flash.data() + kQvHeadBase, L::kQvHeadBytes));
        // The tables are compared over their full size, so entries beyond those in use have to
        // match the readers' too, not just the filled ones.
        EXPECT_EQ(0, std::memcmp(&u.new_table, new_table.get(), sizeof u.new_table));
        EXPECT_EQ(0, std::memcmp(&u.old_table, old_table.get(), sizeof u.old_table));
        EXPECT_EQ(0, std::memcmp(&u.index, index.get(), sizeof u.index));
    }
}

TEST(Records, AnUpdatesRefusalSaysWhereWhyAndTheReasonFromBothSources) {
    // Several damages repeat those of the `load_heads` test but are refused under another name,
    // because this loader also builds tables. A broken custom magic in the new heads is reported
    // at `firmware_ptn_table`, not at `firmware_custom_qv_head`. Dropping the last byte leaves the
    // stored total size one more than the file holds, which gives `size_beyond`. A broken plain qv
    // magic leaves the custom head whole, and is reported at the qv head itself.
    const Damage cases[] = {
        {"upgrade image of 1000 bytes", [](Images &i) { i.up.resize(1000); },
         R::Where::upgrade_head, R::Fault::too_short, DKMGT_REASON_UPGRADE_TOO_SHORT},
        {"custom upgrade magic", [](Images &i) { i.up[L::cu::kMagic] ^= 0xFF; },
         R::Where::custom_upgrade_head, R::Fault::bad_magic, DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD},
        {"total size beyond the file", [](Images &i) { i.up.pop_back(); },
         R::Where::custom_upgrade_head, R::Fault::size_beyond, DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE},
        {"upgrade head magic", [](Images &i) { i.up[L::up::kMagic] ^= 0xFF; },
         R::Where::upgrade_head, R::Fault::bad_magic, DKMGT_REASON_NO_UPGRADE_HEAD},
        {"index of 17 entries",
         [](Images &i) {
             const uint16_t n = 17;
             std::memcpy(i.up.data() + L::cu::kIndexNum, &n, 2);
         },
         R::Where::firmware_ptn_table, R::Fault::too_many, DKMGT_REASON_TOO_MANY_ENTRIES},
        {"no qvHead entry",
         [](Images &i) { i.up[L::cu::entry(i.qv_entry) + L::cu::kEntryName] = 'Q'; },
         R::Where::firmware_ptn_table, R::Fault::no_entry,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE},
        {"qvHead entry past total_size",
         [](Images &i) {
             // The base stays below the image's end, so it is the length of the heads, not their
             // start, that runs outside.
             put_u32(i.up, L::cu::entry(i.qv_entry) + L::cu::kEntryBase,
                     uint32_t(i.up.size() - 100));
         },
         R::Where::firmware_ptn_table, R::Fault::outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE},
        {"new custom qv magic",
         [](Images &i) { i.up[i.fw_qv + L::cq::kOffset + L::cq::kMagic] ^= 0xFF; },
         R::Where::firmware_ptn_table, R::Fault::bad_magic,
         DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE},
        {"flash cut inside its heads", [](Images &i) { i.flash.resize(kQvHeadBase + 1000); },
         R::Where::flash_ptn_table, R::Fault::outside, DKMGT_REASON_HEAD_OUTSIDE_IMAGE},
        {"flash custom qv magic",
         [](Images &i) { i.flash[kQvHeadBase + L::cq::kOffset + L::cq::kMagic] ^= 0xFF; },
         R::Where::flash_ptn_table, R::Fault::bad_magic, DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH},
        {"flash table of 17",
         [](Images &i) {
             // This count is a 32-bit big-endian field, unlike the 16-bit index count above, which
             // is copied in host order.
             dkmgt::store_be32(i.flash.data() + kQvHeadBase + L::cq::kOffset + L::cq::kPtnNum, 17);
         },
         R::Where::flash_ptn_table, R::Fault::too_many, DKMGT_REASON_TOO_MANY_ENTRIES},
        {"flash qv magic", [](Images &i) { i.flash[kQvHeadBase + L::qv::kMagic] ^= 0xFF; },
         R::Where::flash_qv_head, R::Fault::bad_magic, DKMGT_REASON_NO_QV_HEAD_IN_FLASH},
        {"new qv magic", [](Images &i) { i.up[i.fw_qv + L::qv::kMagic] ^= 0xFF; },
         R::Where::firmware_qv_head, R::Fault::bad_magic, DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        Images im = built();
        c.apply(im);
        for (const bool files : {false, true}) {
            SCOPED_TRACE(files ? "descriptors" : "memory");
            const Planned got = plan_from(files, im.up, im.flash);
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.res.where, c.where);
            EXPECT_EQ(got.res.fault, c.fault);
            EXPECT_EQ(got.res.reason, c.reason);
            // Bad contents are not a failed read, so no errno may be reported with them.
            EXPECT_EQ(got.res.err, 0);
        }
    }
}

TEST(Records, AnUpdatesDeviceHeadsStandInForTheFlashs) {
    Images im = built();
    // Has to be copied before the fill below, which wipes the only other place these heads are
    // taken from.
    Bytes device(im.flash.begin() + kQvHeadBase, im.flash.begin() + kQvHeadBase + L::kQvHeadBytes);
    // The flash's own heads are gone (an upgrade began); the device's are given.
    std::fill(im.flash.begin() + kQvHeadBase, im.flash.begin() + kQvHeadBase + L::kQvHeadBytes,
              0xFF);
    // Without the device's heads the wiped area is all there is, and the refusal comes from the
    // table, which is looked up there.
    EXPECT_EQ(plan_from(true, im.up, im.flash).res.where, R::Where::flash_ptn_table);
    const Planned got = plan_from(true, im.up, im.flash, device.data());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(0, std::memcmp(got.update.flash_heads, device.data(), L::kQvHeadBytes));
    // The table is still looked for inside the flash.
    im.flash.resize(kQvHeadBase + 1000);
    // Supplying the heads does not lift the bounds check: only 1000 bytes of the heads' area
    // remain in the flash, so the load is refused as outside.
    const Planned cut = plan_from(true, im.up, im.flash, device.data());
    EXPECT_EQ(cut.res.where, R::Where::flash_ptn_table);
    EXPECT_EQ(cut.res.fault, R::Fault::outside);
}

TEST(Records, AFailedReadSaysItsErrno) {
    const Images im = built();
    dkmgt_test::TempDir dir;
    dkmgt_test::write_file(dir.file("flash.bin"), im.flash);
    // The flash is whole and readable, which leaves the upgrade descriptor as the only thing that
    // can fail.
    const int flash_fd = ::open(dir.file("flash.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(flash_fd, 0);
    // A descriptor open for writing only cannot be read.
    const int up_fd = ::open(dir.file("up.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(up_fd, 0);
    R::Update u;
    R::Result res;
    // The new up.bin is empty, yet the source is told the real image's size. The length checks
    // therefore have nothing to object to, and the load gets as far as a read.
    EXPECT_FALSE(R::load_update(R::FdSource(up_fd, im.up.size()),
                                R::FdSource(flash_fd, im.flash.size()), kQvHeadBase, nullptr, &u,
                                &res));
    EXPECT_EQ(res.where, R::Where::upgrade_head);
    EXPECT_EQ(res.fault, R::Fault::unreadable);
    EXPECT_EQ(res.reason, DKMGT_REASON_UNREADABLE_FILE);
    // The errno that POSIX gives for reading a descriptor not open for reading.
    EXPECT_EQ(res.err, EBADF);
    ::close(up_fd);
    ::close(flash_fd);
}

TEST(Records, LoadingPrintsNothing) {
    Images im = built();
    // Damaged on purpose, so that the refusing path is the one watched for output.
    im.up[L::cu::kMagic] ^= 0xFF;
    const std::string out = dkmgt_test::capture_stdout([&] {
        load_from_memory(im.up, im.flash);
        plan_from(false, im.up, im.flash);
        plan_from(true, im.up, im.flash);
    });
    EXPECT_EQ(out, "");
}

}  // namespace
