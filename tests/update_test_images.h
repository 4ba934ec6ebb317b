// Images for the upgrade engine's tests: v1 and v2 of a firmware built with
// the builders' fixture, and the flash file that applying v2's upgrade image
// to v1's flash image must give, worked out from the built images alone.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_layout.h"
#include "dkmgt_test_support.h"
#include "model_fixture.h"

namespace update_test {

using dkmgt_test::Bytes;
using dkmgt_test::FirmwareFixture;
namespace L = dkmgt::layout;

constexpr uint32_t kQvHeadBase = 0xC000;

// The fixture with room to move in: rootfs ends at 0x30000, a "config"
// partition (not carried) follows, then 32 KiB free, then rootfs_data.
inline FirmwareFixture roomy_model() {
    FirmwareFixture f;
    f.set_layout("rootfs", 0x1C000, 0x14000);
    f.set_content("rootfs", FirmwareFixture::make_content("rootfs", 0x13000));
    dkmgt_model_ptn config{};
    std::strcpy(config.name, "config");
    config.base = 0x30000;
    config.size = 0x4000;
    config.to_flash = 1;
    f.add_ptn(config);
    f.set_content("config", FirmwareFixture::make_content("config", 0x3800));
    f.move_ptn("config", uint32_t(f.index_of("rootfs_data")));
    f.ptn("rootfs_data").to_flash = 1;
    f.set_content("rootfs_data", FirmwareFixture::make_content("rootfs_data", 0x3000));
    return f;
}

// The device: v1, with factory data of its own (bytes that differ from the
// model's, the same HwID written in lower case).
inline FirmwareFixture device_model() {
    FirmwareFixture v1 = roomy_model();
    std::string hwid = FirmwareFixture::kHwidText;
    for (char &c : hwid) c = char(std::tolower(static_cast<unsigned char>(c)));
    v1.set_content("factoryInfo", FirmwareFixture::factory_info_content(hwid));
    return v1;
}

// v2: new kernel and rootfs contents, a new version.
inline FirmwareFixture new_firmware() {
    FirmwareFixture v2 = roomy_model();
    v2.set_content("kernel", FirmwareFixture::make_content("kernel v2", 0xE000));
    v2.set_content("rootfs", FirmwareFixture::make_content("rootfs v2", 0x12345));
    v2.version.software_version[2] = 4;
    return v2;
}

// v1's and v2's flash images and v2's upgrade image, built with the
// builders' own text kept out of the test's output.
struct BuiltImages {
    Bytes v1_flash, v2_flash, up;

    void build_images(const FirmwareFixture &v1, const FirmwareFixture &v2) {
        dkmgt_test::capture_stdout([&] {
            v1_flash = v1.build_flash();
            v2_flash = v2.build_flash();
            up = v2.build_upgrade(v2_flash);
        });
    }

    // The device's v1 and a v2 that moves "config" and may be installed over
    // v1 (its FL lists v1's FwID); the upgrade image is not signed. The two
    // models come back.
    std::pair<FirmwareFixture, FirmwareFixture> build_installable() {
        const FirmwareFixture v1 = device_model();
        FirmwareFixture v2 = new_firmware();
        v2.set_layout("config", 0x34000, 0x4000);
        dkmgt_test::capture_stdout([&] { v1_flash = v1.build_flash(); });
        const Bytes v1_fwid(v1_flash.begin() + kQvHeadBase + L::qv::kFwid,
                            v1_flash.begin() + kQvHeadBase + L::qv::kFwid + 16);
        v2.set_fwid(3, v1_fwid, true, false);
        dkmgt_test::capture_stdout([&] {
            v2_flash = v2.build_flash();
            up = v2.build_upgrade(v2_flash);
        });
        return {v1, v2};
    }
};

inline const uint8_t *custom_entry(const uint8_t *cq, const char *name) {
    const uint32_t n = dkmgt::load_be32(cq + L::cq::kPtnNum);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *e = cq + L::cq::entry(i);
        if (std::strcmp(reinterpret_cast<const char *>(e + L::cq::kEntryName), name) == 0) return e;
    }
    return nullptr;
}

// The flash file after the update, from the images alone: every partition
// whose base changed and that the upgrade does not carry holds v1's bytes
// from its old place; every carried partition holds v2's bytes (its index
// size of them); the new heads carry the device's factory-info digests.
inline Bytes expected_after(const Bytes &v1_flash, const Bytes &v2_flash, const Bytes &up) {
    Bytes out = v1_flash;
    ptn_table *old_table = dkmgt_flash_get_ptn_table(v1_flash.data(), kQvHeadBase);
    ptn_table *new_table = dkmgt_flash_get_ptn_table(v2_flash.data(), kQvHeadBase);
    ptn_index *index = dkmgt_firmware_get_ptn_index_table(up.data());
    for (uint32_t i = 0; i < new_table->ptn_num; ++i) {
        const ptn_entry &n = new_table->ptns[i];
        const int32_t j = dkmgt_ptn_get_ptn_index(old_table, n.name);
        if (j < 0 || old_table->ptns[j].base == n.base ||
            dkmgt_ptn_check_in_firmware(index, n.name))
            continue;
        std::memcpy(out.data() + n.base, v1_flash.data() + old_table->ptns[j].base,
                    old_table->ptns[j].size);
    }
    for (uint32_t i = 0; i < index->ptn_num; ++i) {
        const ptn_entry &n =
            new_table->ptns[dkmgt_ptn_get_ptn_index(new_table, index->ptns[i].name)];
        std::memcpy(out.data() + n.base, v2_flash.data() + n.base, index->ptns[i].size);
    }
    uint8_t *qv = out.data() + kQvHeadBase;
    const uint8_t *device_qv = v1_flash.data() + kQvHeadBase;
    std::memcpy(qv + L::qv::kFactoryInfoMd5, device_qv + L::qv::kFactoryInfoMd5, 16);
    const uint8_t *device_fi = custom_entry(device_qv + L::cq::kOffset, "factoryInfo");
    uint8_t *new_fi = const_cast<uint8_t *>(custom_entry(qv + L::cq::kOffset, "factoryInfo"));
    if (device_fi && new_fi)
        std::memcpy(new_fi + L::cq::kEntryMd5, device_fi + L::cq::kEntryMd5, 16);
    dkmgt_ptn_destroy(old_table);
    dkmgt_ptn_destroy(new_table);
    dkmgt_ptn_index_destroy(index);
    return out;
}

}  // namespace update_test
