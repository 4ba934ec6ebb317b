// The acceptance checks: one decision table over real, signed upgrade images
// against a device identity read from a real flash image; then checkFirmware2
// on files, as a host calls it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_test_support.h"
#include "judge/accept_internal.h"
#include "model_fixture.h"
#include "signing.h"

using namespace dkmgt_test;

namespace {

constexpr uint32_t kQvHead = 0xC000;  // the fixture's "qvHead" base in the flash image
constexpr uint16_t kVendor = 0x0002;  // the fixture's vendor and zone
constexpr uint16_t kZone = 0x0031;

Bytes field(const uint8_t *p, size_t n = 16) {
    return Bytes(p, p + n);
}

uint32_t index_base(const Bytes &up, const std::string &name) {
    return dkmgt::load_be32(up.data() + index_entry(up, name) + 12);
}

// The whole story: a device running one firmware, and an upgrade image of a
// newer one. The new firmware's FL names the device's FwID (FL entry 2), and
// the device's BL names the new FwID.
struct Story {
    // Each firmware must name the other's FwID, so the images are built in turn: next first, then
    // the device with next's FwID in its BL, and last the device's FwID goes into next's FL. The
    // upgrade is made from the same next_flash that new_fwid was read from, not from a rebuilt
    // one. A FwID is read at the qv head + 176, here 0xC000 + 176 = 0xC0B0.
    Story() {
        FirmwareFixture next;
        next.set_content("kernel", FirmwareFixture::make_content("kernel, next release",
                                                                 next.ptn("kernel").content_size));
        const Bytes next_flash = next.build_flash();
        new_fwid = field(next_flash.data() + kQvHead + 176);

        FirmwareFixture device;
        device.set_fwid(3, new_fwid, false, true);
        device_flash = device.build_flash();
        device_fwid = field(device_flash.data() + kQvHead + 176);

        // Flagged for the FL only. With the fixture's entries 0 and 1 already there, it becomes FL
        // entry 2, the one kFlDeviceEntry names.
        next.set_fwid(3, device_fwid, true, false);
        upgrade = next.build_upgrade(next_flash);
    }
    Bytes device_flash, upgrade, new_fwid, device_fwid;
    // SetUp registers vendor_key, the rotation test alone registers old_key, and other_key is
    // never registered, so its signatures are well formed but must be refused.
    TestKey vendor_key, old_key, other_key;
};

// Built once for each suite, because it costs three image builds and three RSA keys.
// CheckFirmware2 inherits the suite hooks and so gets a Story of its own. Tests share it and must
// edit copies only.
Story *story = nullptr;

// checkFirmware takes no flash argument: the device's identity reaches it through the global
// g_local_info. SetUp fills that record again for each test, so a test may change it without
// touching the next one.
class Acceptance : public testing::Test {
protected:
    static void SetUpTestSuite() { story = new Story; }
    static void TearDownTestSuite() {
        delete story;
        story = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, story->vendor_key.blob_text().c_str()));
        // Vendor 1 gets a key too, so that an image of another vendor passes the signature check
        // and is refused by the vendor comparison. Vendor 3 has none, which the table uses for the
        // missing-key message.
        ASSERT_EQ(0, dkmgt_vendor_key_set(1, story->vendor_key.blob_text().c_str()));
        ExactImage flash(story->device_flash);
        const std::string out = capture_stdout(
            [&] { ASSERT_EQ(0, localInfoInit(flash.bytes.get(), int32_t(flash.len), kQvHead)); });
        ASSERT_EQ(story->device_fwid, field(g_local_info.fwid));
    }
    void TearDown() override {
        ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, nullptr));
        ASSERT_EQ(0, dkmgt_vendor_key_set(1, nullptr));
    }
};

enum class Signer { vendor, other, none };

struct Verdict {
    int32_t result;
    std::string output;
    std::vector<std::string> functions;
};

// Runs checkFirmware on an exact-size copy, because the check writes to its buffer and the
// caller's image must stay signed. The function names are taken from the raw output, as
// strip_trace removes them.
Verdict check(const Bytes &image, check_options options) {
    ExactImage up(image);
    Verdict v{};
    const std::string out =
        capture_stdout([&] { v.result = checkFirmware(up.bytes.get(), int32_t(up.len), options); });
    v.output = strip_trace(out);
    v.functions = trace_functions(out);
    return v;
}

// The messages of the first four checks in the order they run: signature, HwID, vendor, zone. Rows
// refused later start with this text, and the spelling must match what the library prints.
const std::string kHeadsOk =
    "firmware RSA signiture check OK\n"
    "firmware support my HwID\n"
    "firmware vendorId check OK\n"
    "firmware zoneCode check OK\n";
const std::string kFinished = "firmware check finished, ok to upgrade\n";
const std::string kNoUpgradePath = "this firmware do not support forward or backward upgrade\n";

constexpr uint32_t kFlDeviceEntry = 2;   // FL entry naming the device's FwID
constexpr uint32_t kFlDeviceByte = 164;  // its bitmap byte
// Bitmap bits count from the most significant: entry 2 is 0x80 >> 2 = 0x20 of byte 164. The bitmap
// runs to byte 175, 12 bytes for 96 entries, and the HwIDs follow at 176.
constexpr uint8_t kFlDeviceBit = 0x80 >> kFlDeviceEntry;
constexpr uint32_t kFlStart = 176 + 16 * 2;  // two HwIDs, then the FL

void set16(Bytes &b, uint32_t at, uint16_t v) {
    dkmgt::store_be16(b.data() + at, v);
}
void set32(Bytes &b, uint32_t at, uint32_t v) {
    dkmgt::store_be32(b.data() + at, v);
}
void set_fwid(Bytes &b, uint32_t at, const Bytes &id) {
    std::memcpy(b.data() + at, id.data(), 16);
}
void image_fwid(Bytes &b, const Bytes &id) {
    set_fwid(b, index_base(b, "qvHead") + 176, id);
}
const Bytes kStranger(16, 0x77);  // a FwID neither list knows

struct Row {
    const char *what;
    std::function<void(Bytes &)> edit;  // before signing
    Signer signer;
    check_options options;
    int32_t result;
    std::string output;
};

check_options opts(uint8_t all, uint8_t rsa, uint8_t fwid, uint8_t hwid, uint8_t fl_bl) {
    return check_options{all, rsa, fwid, hwid, fl_bl};
}

// The expected text also fixes the order of the checks: magic, length, signature, HwID, vendor,
// zone, qv head, installed FwID, then the FL, with the BL consulted only when the FL does not
// match.
TEST_F(Acceptance, DecisionTable) {
    const check_options none{};
    const auto keep = [](Bytes &) {};
    // The cuts sit at the edges of the format: 23 loses the last byte of the magic, 511 the last
    // byte of the head, and 600 ends inside the third index entry. Cuts below 512 go unsigned,
    // since sign_upgrade needs the whole head.
    const auto truncate = [](size_t n) { return [n](Bytes &b) { b.resize(n); }; };
    const auto clear_fl_bit = [](Bytes &b) { b[kFlDeviceByte] &= uint8_t(~kFlDeviceBit); };
    const std::string len = std::to_string(story->upgrade.size());
    // HwIDs that fit between offset 176 and the end of the image.
    const uint32_t hwids_to_end = uint32_t((story->upgrade.size() - 176) / 16);
    // The edits write big-endian 16-bit fields: vendor at 26, zone at 28, HwID count at 160, FL
    // count at 162, index count at 542. A qv head is usable when its FwID, 16 bytes at +176, ends
    // inside the image: a base of size - 192 ends it on the last byte and is accepted, size - 191
    // ends it one past and is refused.
    const std::vector<Row> rows = {
        {"accepted through the FL", keep, Signer::vendor, none, 1,
         kHeadsOk + "My FwID is in firmware's FL\n" + kFinished},
        // RSA
        {"unsigned", keep, Signer::none, none, 0, "RSA sign check failed\nRSA Check failed\n"},
        {"signed by another key", keep, Signer::other, none, 0,
         "RSA sign check failed\nRSA Check failed\n"},
        {"vendor without a key", [](Bytes &b) { set16(b, 26, 3); }, Signer::vendor, none, 0,
         "RSA Vendor ID check failed[3][512][49]\nRSA Check failed\n"},
        // HwID, vendor, zone
        {"HwID not listed", [](Bytes &b) { b[176] ^= 1; }, Signer::vendor, none, 0,
         "firmware RSA signiture check OK\nfirmware not support my HwID\nHw ID not support\n"},
        {"other vendor", [](Bytes &b) { set16(b, 26, 1); }, Signer::vendor, none, 0,
         "firmware RSA signiture check OK\nfirmware support my HwID\n"
         "firmware vendorId is 0x00000001 and our vendorId is 0x00000002\n"},
        {"other zone", [](Bytes &b) { set16(b, 28, 0x32); }, Signer::vendor, none, 0,
         "firmware RSA signiture check OK\nfirmware support my HwID\nfirmware vendorId check OK\n"
         "firmware zoneCode is 0x00000032 and our zoneCode is 0x00000031\n"},
        // Locating the qv head
        {"no qvHead entry", [](Bytes &b) { b[index_entry(b, "qvHead") + 5] = 'e'; }, Signer::vendor,
         none, 0, kHeadsOk + "Can not find qv head in firmware\n"},
        {"qvHead base past the end",
         [](Bytes &b) { set32(b, index_entry(b, "qvHead") + 12, 0xFFFFFFF0); }, Signer::vendor,
         none, 0, kHeadsOk + "Can not find qv head in firmware\n"},
        // FwID
        {"same FwID as installed", [](Bytes &b) { image_fwid(b, story->device_fwid); },
         Signer::vendor, none, 0, kHeadsOk + "Check FwID Failed\n"},
        {"the second qvHead entry decides",
         [](Bytes &b) {
             // The kernel entry follows qvHead in the index, so renaming it gives a second qvHead,
             // whose FwID is the installed one. The first still holds the new FwID, so a refusal
             // shows that the later entry is used. The lookup must come before the rename.
             const uint32_t kernel = index_entry(b, "kernel");
             set_fwid(b, dkmgt::load_be32(b.data() + kernel + 12) + 176, story->device_fwid);
             std::memcpy(b.data() + kernel, "qvHead\0", 7);
         },
         Signer::vendor, none, 0, kHeadsOk + "Check FwID Failed\n"},
        // FL / BL
        {"FL bit clear, the BL accepts", clear_fl_bit, Signer::vendor, none, 1,
         kHeadsOk + "My FwID is not in firmware's FL\nFwID of firmware is in my BL\n" + kFinished},
        {"FL entry differs, the BL accepts",
         [](Bytes &b) { set_fwid(b, kFlStart + 16 * kFlDeviceEntry, kStranger); }, Signer::vendor,
         none, 1,
         kHeadsOk + "My FwID is not in firmware's FL\nFwID of firmware is in my BL\n" + kFinished},
        {"in neither list",
         [&](Bytes &b) {
             // Both lists have to miss. With the FL bit alone cleared, the device's BL would still
             // accept the new FwID, as an earlier row shows.
             clear_fl_bit(b);
             image_fwid(b, kStranger);
         },
         Signer::vendor, none, 0,
         kHeadsOk + "My FwID is not in firmware's FL\nFwID of firmware is not in my BL\n" +
             kNoUpgradePath},
        // Counts that pass what the image holds
        {"fl_num above the bitmap", [](Bytes &b) { set16(b, 162, 97); }, Signer::vendor, none, 0,
         kHeadsOk + "Invalid fl_num 97(at most 96)\n" + kNoUpgradePath},
        {"HwID list ends past the last byte",
         [=](Bytes &b) {
             b[176] ^= 1;  // no early match: the walk would reach the end
             // One more entry than fits. In an image of 1200 bytes, (1200 - 176) / 16 = 64 entries
             // end exactly at the end, and 65 would need 1216. The FL row below takes one entry
             // less than fits, so the HwIDs are inside and the three FL entries run out.
             set16(b, 160, uint16_t(hwids_to_end + 1));
         },
         Signer::vendor, none, 0,
         format("firmware RSA signiture check OK\nHwID list(hwid_num=%u) is not inside the "
                "image(len=%s)\nHw ID not support\n",
                hwids_to_end + 1, len.c_str())},
        {"HwID list of 65535 entries", [](Bytes &b) { set16(b, 160, 0xFFFF); }, Signer::vendor,
         none, 0,
         "firmware RSA signiture check OK\nHwID list(hwid_num=65535) is not inside the image(len=" +
             len + ")\nHw ID not support\n"},
        {"FL ends past the last byte", [=](Bytes &b) { set16(b, 160, uint16_t(hwids_to_end - 1)); },
         Signer::vendor, opts(0, 0, 0, 1, 0), 0,
         format("firmware RSA signiture check OK\nfirmware vendorId check OK\nfirmware zoneCode "
                "check OK\nFL(hwid_num=%u,fl_num=3) is not inside the image(len=%s)\n",
                hwids_to_end - 1, len.c_str()) +
             kNoUpgradePath},
        {"qv head FwID ends past the last byte",
         [=](Bytes &b) { set32(b, index_entry(b, "qvHead") + 12, uint32_t(b.size() - 191)); },
         Signer::vendor, none, 0, kHeadsOk + "Can not find qv head in firmware\n"},
        {"qv head FwID ends at the last byte",
         [=](Bytes &b) { set32(b, index_entry(b, "qvHead") + 12, uint32_t(b.size() - 192)); },
         Signer::vendor, none, 1, kHeadsOk + "My FwID is in firmware's FL\n" + kFinished},
        {"index past the end", [](Bytes &b) { set16(b, 542, 0xFFFF); }, Signer::vendor, none, 0,
         kHeadsOk + "Can not find qv head in firmware\n"},
        {"cut inside the index", truncate(600), Signer::vendor, none, 0,
         kHeadsOk + "Can not find qv head in firmware\n"},
        {"cut before the qv head", truncate(1100), Signer::vendor, none, 0,
         kHeadsOk + "Can not find qv head in firmware\n"},
        {"cut inside the upgrade head", truncate(511), Signer::none, none, 0,
         "Invalid up.bin bcos len[511].\n"},
        {"cut inside the magic", truncate(23), Signer::none, none, 0, "can't find UPGRADE HEAD\n"},
        {"no upgrade head magic", [](Bytes &b) { b[4] ^= 1; }, Signer::vendor, none, 0,
         "can't find UPGRADE HEAD\n"},
        // Options
        {"skip_rsa", keep, Signer::none, opts(0, 1, 0, 0, 0), 1,
         "firmware support my HwID\nfirmware vendorId check OK\nfirmware zoneCode check OK\n"
         "My FwID is in firmware's FL\n" +
             kFinished},
        {"skip_hwid", [](Bytes &b) { b[176] ^= 1; }, Signer::vendor, opts(0, 0, 0, 1, 0), 1,
         "firmware RSA signiture check OK\nfirmware vendorId check OK\nfirmware zoneCode check OK\n"
         "My FwID is in firmware's FL\n" +
             kFinished},
        {"skip_fwid", [](Bytes &b) { image_fwid(b, story->device_fwid); }, Signer::vendor,
         opts(0, 0, 1, 0, 0), 1, kHeadsOk + "My FwID is in firmware's FL\n" + kFinished},
        {"skip_fl_bl",
         [&](Bytes &b) {
             clear_fl_bit(b);
             image_fwid(b, kStranger);
         },
         Signer::vendor, opts(0, 0, 0, 0, 1), 1, kHeadsOk + kFinished},
        {"every single skip still compares the vendor", [](Bytes &b) { set16(b, 26, 1); },
         Signer::none, opts(0, 1, 1, 1, 1), 0,
         "firmware vendorId is 0x00000001 and our vendorId is 0x00000002\n"},
        {"skip_all accepts without a word",
         [](Bytes &b) {
             set16(b, 26, 3);
             // 24 bytes keep the magic, which ends at byte 23, and drop the vendor field. Without
             // skip_all even 511 bytes are too few.
             b.resize(24);
         },
         Signer::none, opts(1, 0, 0, 0, 0), 1, ""},
        {"skip_all still wants the magic", [](Bytes &b) { b[23] ^= 1; }, Signer::none,
         opts(1, 0, 0, 0, 0), 0, "can't find UPGRADE HEAD\n"},
    };
    for (const Row &row : rows) {
        // The copy keeps the shared story untouched. The edit comes before the signature, so the
        // signature covers it and a row signed with the vendor key can reach the later checks.
        Bytes image = story->upgrade;
        row.edit(image);
        if (row.signer == Signer::vendor) story->vendor_key.sign_upgrade(image);
        if (row.signer == Signer::other) story->other_key.sign_upgrade(image);
        const Verdict v = check(image, row.options);
        EXPECT_EQ(row.result, v.result) << row.what;
        EXPECT_EQ(row.output, v.output) << row.what;
    }
}

// The table compares text without prefixes, so the names are pinned here. The two checkFirmware
// entries in the middle are the vendor and zone messages, and the last is the final verdict.
TEST_F(Acceptance, MessagesCarryTheirFunctionNames) {
    Bytes image = story->upgrade;
    story->vendor_key.sign_upgrade(image);
    const Verdict v = check(image, check_options{});
    ASSERT_EQ(1, v.result);
    const std::vector<std::string> expected = {"checkFirmwareRSA", "checkFirmwareHwList",
                                               "checkFirmware",    "checkFirmware",
                                               "checkFirmwareFL",  "checkFirmware"};
    EXPECT_EQ(expected, v.functions);
}

// checkFirmware zeroes bytes 32 to 159 in the caller's buffer for the digest and does not put them
// back, so the same buffer cannot serve as a signed image again. The bytes from 160 on must stay
// as they were.
TEST_F(Acceptance, TheSignatureFieldIsLeftZero) {
    Bytes image = story->upgrade;
    story->vendor_key.sign_upgrade(image);
    ExactImage up(image);
    capture_stdout(
        [&] { EXPECT_EQ(1, checkFirmware(up.bytes.get(), int32_t(up.len), check_options{})); });
    EXPECT_EQ(Bytes(128, 0), field(up.bytes.get() + 32, 128));
    EXPECT_EQ(field(image.data() + 160, image.size() - 160),
              field(up.bytes.get() + 160, up.len - 160));
}

TEST_F(Acceptance, EmptyBlAndNoFlMatchRefuses) {
    // The BL entries themselves are left in place; a count of 0 alone must hide the new FwID. The
    // next SetUp reads the record afresh.
    g_local_info.bl_num = 0;
    Bytes image = story->upgrade;
    image[kFlDeviceByte] &= uint8_t(~kFlDeviceBit);
    story->vendor_key.sign_upgrade(image);
    const Verdict v = check(image, check_options{});
    EXPECT_EQ(0, v.result);
    EXPECT_EQ(kHeadsOk + "My FwID is not in firmware's FL\nFwID of firmware is not in my BL\n" +
                  kNoUpgradePath,
              v.output);
}

TEST_F(Acceptance, RotatedKeysAcceptEitherAndNoThird) {
    ASSERT_EQ(0, dkmgt_vendor_key_set(kVendor, story->old_key.blob_text().c_str()));
    // Adding keeps the old key beside the new one. The other_key case shows that a second key does
    // not widen acceptance beyond the two.
    ASSERT_EQ(0, dkmgt_vendor_key_add(kVendor, story->vendor_key.blob_text().c_str()));
    const struct {
        const TestKey *signer;
        int32_t result;
    } cases[] = {{&story->old_key, 1}, {&story->vendor_key, 1}, {&story->other_key, 0}};
    for (const auto &c : cases) {
        Bytes image = story->upgrade;
        c.signer->sign_upgrade(image);
        EXPECT_EQ(c.result, check(image, check_options{}).result);
    }
}

// checkFirmware2 on files, the way a host calls it.
class CheckFirmware2 : public Acceptance {
protected:
    void SetUp() override {
        Acceptance::SetUp();
        // The base SetUp has already filled the record from memory. It is cleared so that an
        // accepted check proves checkFirmware2 read the identity from the flash file itself.
        std::memset(&g_local_info, 0, sizeof g_local_info);
        flash_path = dir.file("flash.bin");
        up_path = dir.file("up.bin");
        write_file(flash_path, story->device_flash);
        signed_upgrade = story->upgrade;
        story->vendor_key.sign_upgrade(signed_upgrade);
        write_file(up_path, signed_upgrade);
    }
    Verdict run(const char *up, const char *flash, uint32_t offset = kQvHead) {
        Verdict v{};
        const std::string out =
            capture_stdout([&] { v.result = checkFirmware2(up, flash, offset); });
        v.output = strip_trace(out);
        v.functions = trace_functions(out);
        return v;
    }
    TempDir dir;
    std::string flash_path, up_path;
    Bytes signed_upgrade;
};

// Drops the lines that show buffers, whose text the tests do not fix. Each line kept gets a line
// end, so text that lacked a last one gains it.
std::string without_buffer_lines(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(" buf  = ") == std::string::npos) out += line + "\n";
    return out;
}

std::string size_lines(const char *file, size_t size) {
    return format("%s size = %d (0x%08x)\n", file, int(size), unsigned(size));
}

TEST_F(CheckFirmware2, AcceptsASignedImageForItsDevice) {
    const Verdict v = run(up_path.c_str(), flash_path.c_str());
    EXPECT_EQ(1, v.result);
    EXPECT_EQ(size_lines("flash.bin", story->device_flash.size()) + "type 4 len 32\n" +
                  size_lines("up.bin", signed_upgrade.size()) + kHeadsOk +
                  "My FwID is in firmware's FL\n" + kFinished,
              without_buffer_lines(v.output));
    // Eleven names against nine lines of text above: the names come from the unfiltered output, so
    // the buffer line of each of the two files counts here as well.
    const std::vector<std::string> expected = {
        "checkFirmware2",      "checkFirmware2", "fi_build",
        "checkFirmware2",      "checkFirmware2", "checkFirmwareRSA",
        "checkFirmwareHwList", "checkFirmware2", "checkFirmware2",
        "checkFirmwareFL",     "checkFirmware2"};
    EXPECT_EQ(expected, v.functions);
    EXPECT_EQ(story->device_fwid, field(g_local_info.fwid)) << "the identity came from flash.bin";
}

TEST_F(CheckFirmware2, OneChangedByteAnywhereFailsTheSignature) {
    const size_t n = signed_upgrade.size();
    // The positions cover the head, the signature field (32, 100, 159) and the rest up to the last
    // byte. Byte 5 falls in the magic, yet the signature is the expected complaint: unlike
    // checkFirmware, checkFirmware2 does not stop at the magic first.
    const size_t positions[] = {0,   5,   24,  27,  31,   32,    100,   159,      160,   170,  200,
                                300, 515, 540, 560, 1024, n / 3, n / 2, n - 1000, n - 2, n - 1};
    for (size_t at : positions) {
        Bytes changed = signed_upgrade;
        changed[at] ^= 0x01;
        write_file(up_path, changed);
        const Verdict v = run(up_path.c_str(), flash_path.c_str());
        EXPECT_EQ(0, v.result) << at;
        const std::string tail = v.output.substr(v.output.rfind("up.bin size"));
        // Byte 27 is the low byte of the vendor: 0x0002 ^ 0x01 gives vendor 3, which has no key,
        // so the check fails for want of one. The 49 is zone 0x31.
        const std::string rsa =
            at == 27 ? "RSA Vendor ID check failed[3][512][49]\n" : "RSA sign check failed\n";
        EXPECT_EQ(size_lines("up.bin", n) + rsa + "RSA Check failed\n", tail) << at;
    }
}

TEST_F(CheckFirmware2, RefusesWhatItCannotRead) {
    const std::string missing = dir.file("missing.bin");
    const std::string empty = dir.file("empty.bin");
    const std::string short_up = dir.file("short.bin");
    write_file(empty, Bytes());
    write_file(short_up, Bytes(signed_upgrade.begin(), signed_upgrade.begin() + 511));
    // The flash file is read first, so these lines precede each failure that concerns the upgrade
    // file; failures of the flash file come without them.
    const std::string flash_size =
        size_lines("flash.bin", story->device_flash.size()) + "type 4 len 32\n";
    // The invalid-params message prints offset, flash path and upgrade path, the reverse of the
    // call's order. It prints pointers, so the expected text must use the same c_str() results
    // that are passed in.
    const struct {
        const char *what;
        const char *up;
        const char *flash;
        std::string output;  // without the buffer lines
    } cases[] = {
        {"no upgrade path", nullptr, flash_path.c_str(),
         format("Invalid params, %u,%p,%p.\n", kQvHead,
                static_cast<const void *>(flash_path.c_str()), static_cast<const void *>(nullptr))},
        {"no flash path", up_path.c_str(), nullptr,
         format("Invalid params, %u,%p,%p.\n", kQvHead, static_cast<const void *>(nullptr),
                static_cast<const void *>(up_path.c_str()))},
        {"flash file missing", up_path.c_str(), missing.c_str(),
         format("Failed to get file size, file='%s'\n", missing.c_str())},
        {"flash file empty", up_path.c_str(), empty.c_str(),
         format("Failed to get file size, file='%s'\n", empty.c_str())},
        {"upgrade file missing", missing.c_str(), flash_path.c_str(),
         flash_size + format("Failed to get file size, file='%s'\n", missing.c_str())},
        {"upgrade file of 511 bytes", short_up.c_str(), flash_path.c_str(),
         flash_size + size_lines("up.bin", 511) + "Invalid up.bin bcos len[511].\n"},
    };
    for (const auto &c : cases) {
        const Verdict v = run(c.up, c.flash);
        EXPECT_EQ(0, v.result) << c.what;
        EXPECT_EQ(c.output, without_buffer_lines(v.output)) << c.what;
    }
}

// An identity that cannot be read refuses the check: the record would still
// describe the device of an earlier call, which accepted this very image.
TEST_F(CheckFirmware2, RefusesWhenTheIdentityCannotBeRead) {
    ASSERT_EQ(1, run(up_path.c_str(), flash_path.c_str()).result);
    const Verdict v = run(up_path.c_str(), flash_path.c_str(), 0xFFFFFF00u);
    EXPECT_EQ(0, v.result);
    // No size line for up.bin is expected: the check ends before the upgrade file is reported.
    const std::string expected =
        size_lines("flash.bin", story->device_flash.size()) +
        format("qv head at 0xffffff00 is not inside the flash image(len=%d)\n",
               int(story->device_flash.size())) +
        "Failed to read the local identity from '" + flash_path + "', firmware not checked\n";
    EXPECT_EQ(expected, without_buffer_lines(v.output)) << v.output;
}

}  // namespace
