// A small, realistic firmware model for every suite that needs flash or upgrade
// images: the model, its id config and version record, deterministic contents
// that the fixture owns, and helpers that build both images into vectors.
//
// Default layout (FirmwareFixture() or FirmwareFixture(256 KiB)), in model order:
//
//   name         base     size     content bytes        to_flash  to_upgrade  attr
//   factoryBoot  0x00000  0x04000  0x3000               1         0           1
//   factoryInfo  0x04000  0x01000  option list (HwID)   1         0           1
//   art          0x05000  0x01000  0x0800               1         0           1
//   bootloader   0x06000  0x06000  0x5000               1         1           0
//   qvHead       0x0C000  0x01000  none (heads)         1         1           0
//   kernel       0x0D000  0x0F000  0xE0FD               1         1           2
//   rootfs       0x1C000  0x20000  0x1DFFD              1         1           3
//   rootfs_data  0x3C000  0x04000  none                 0         0           4
//
// With another flash size (a multiple of 4 KiB, at least 256 KiB) the first
// five partitions stay, rootfs_data stays the last 16 KiB, the kernel takes a
// third of the space between (rounded down to 4 KiB), rootfs the rest, and
// each of their contents fills its partition less a sixteenth and 3 bytes.
//
// Identity: vendor 0x0002, zone 0x0031, model words 0x11223344 / 0x55667788;
// two HwIDs (the first is the one in factoryInfo, kHwidText); three FwIDs:
// fwids[0] in FL and BL, fwids[1] in FL only, fwids[2] in BL only; description
// "QV-TEST-FW"; version 1.2.3 Build 4 Rel.00056, firmware ID "FW-0001".
//
// Contents are the same on every host and every run. The fixture may be copied
// (copies share the immutable contents and point at their own version record).
// It never sets fwIdFLNum or fwIdBLNum except through apply_counters() and the
// build helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "dkmgt_test_support.h"

namespace dkmgt_test {

class FirmwareFixture {
public:
    static constexpr uint32_t kSmallFlashSize = 256 * 1024;
    // The HwID of the device, as the type-4 option of factoryInfo holds it.
    static constexpr const char *kHwidText = "A1B2C3D4E5F60718293A4B5C6D7E8F90";

    explicit FirmwareFixture(uint32_t flash_size = kSmallFlashSize);
    FirmwareFixture(const FirmwareFixture &other);
    FirmwareFixture &operator=(const FirmwareFixture &other);

    dkmgt_model model{};
    dkmgt_id_config ids{};  // ids.fw_info points at version
    dkmgt_ptn_firmware_info version{};

    // The first partition of that name (throws std::out_of_range if none).
    dkmgt_model_ptn &ptn(const std::string &name);
    const dkmgt_model_ptn &ptn(const std::string &name) const;
    // Position of the first partition of that name, or -1.
    int index_of(const std::string &name) const;

    // Gives the partition this content (kept by the fixture) and its size.
    void set_content(const std::string &name, Bytes content);
    // No content: a null pointer and content_size 0.
    void clear_content(const std::string &name);
    void set_layout(const std::string &name, uint32_t base, uint32_t size);
    // Moves a partition to another position of the model, keeping the others' order.
    void move_ptn(const std::string &name, uint32_t position);
    // Appends a partition (its content, if any, stays the caller's), or removes one.
    void add_ptn(const dkmgt_model_ptn &ptn);
    void remove_ptn(const std::string &name);

    // Sets FwID i (fwid_num grows to cover it) with its list flags.
    void set_fwid(uint32_t i, const Bytes &fwid, bool in_fl, bool in_bl);
    // Sets fwIdFLNum and fwIdBLNum to the numbers of entries flagged for each list.
    void apply_counters() const;

    // apply_counters(), then the library's builders; a refused build throws
    // std::runtime_error. The upgrade image is total_size bytes.
    Bytes build_flash() const;
    Bytes build_upgrade(const Bytes &flash) const;

    // The HwID bytes of kHwidText.
    static Bytes hwid();
    // A factoryInfo content: one type-4 option with hwid_text, then 0xFF 0xFF.
    static Bytes factory_info_content(const std::string &hwid_text);
    // Deterministic content bytes for a partition (seeded by its name).
    static Bytes make_content(const std::string &name, uint32_t size);

private:
    std::vector<std::shared_ptr<const Bytes>> contents_;
};

}  // namespace dkmgt_test
