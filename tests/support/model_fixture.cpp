/*
 * Builds a complete firmware model in memory and turns it into flash and upgrade images through
 * the library's two builders. The constructor lays out the partitions, then fills the ids and the
 * version record; the setters let a test change the model before it builds. Partition entries hold
 * raw pointers into buffers owned by contents_, which set_content() only appends to, so a pointer
 * stays good while the fixture or a copy of it lives. Both build methods write the library's list
 * counters before calling the builder, then copy the returned buffer into a vector and free it.
 */
#include "model_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "dkmgt_bytes.h"

namespace dkmgt_test {

namespace {

struct PtnSpec {
    const char *name;
    uint32_t base, size, content_size, attr;
    bool to_flash, to_upgrade, has_content;
};

uint32_t name_seed(const std::string &name) {
    uint32_t h = 2166136261u;  // FNV-1a
    // The multiplication wraps at 32 bits, as FNV-1a needs; the seed depends only on the bytes of
    // the name, not on the host's std::hash.
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

Bytes fwid_bytes(uint8_t first) {
    Bytes id(16);
    // The cast wraps modulo 256: with first = 0x01 the bytes run 01, 12, 23 and so on to EF, then
    // 00, since 0x01 + 0xFF overflows a byte.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + 0x11 * i);
    return id;
}

}  // namespace

FirmwareFixture::FirmwareFixture(uint32_t flash_size) {
    if (flash_size < kSmallFlashSize || flash_size % 0x1000)
        throw std::invalid_argument("flash size: a multiple of 4 KiB, at least 256 KiB");
    const uint32_t kernel_base = 0xD000, rootfs_data_size = 0x4000;
    // For 256 KiB this is (0x40000 - 0xD000 - 0x4000) / 3 = 0xFAAA, cut to 0xF000. The mask keeps
    // rootfs on a 4 KiB boundary, and rootfs takes what the cut leaves.
    const uint32_t kernel_size = ((flash_size - kernel_base - rootfs_data_size) / 3) & ~0xFFFu;
    const uint32_t rootfs_base = kernel_base + kernel_size;
    const uint32_t rootfs_size = flash_size - rootfs_data_size - rootfs_base;
    auto fill = [](uint32_t size) { return size - size / 16 - 3; };
    const PtnSpec specs[] = {
        {"factoryBoot", 0x0000, 0x4000, 0x3000, 1, true, false, true},
        {"factoryInfo", 0x4000, 0x1000, 0, 1, true, false, true},
        {"art", 0x5000, 0x1000, 0x800, 1, true, false, true},
        {"bootloader", 0x6000, 0x6000, 0x5000, 0, true, true, true},
        {"qvHead", 0xC000, 0x1000, 0, 0, true, true, false},
        {"kernel", kernel_base, kernel_size, fill(kernel_size), 2, true, true, true},
        {"rootfs", rootfs_base, rootfs_size, fill(rootfs_size), 3, true, true, true},
        {"rootfs_data", flash_size - rootfs_data_size, rootfs_data_size, 0, 4, false, false, false},
    };

    model.vendor_id = 0x0002;
    model.zone_code = 0x0031;
    model.model_param_0 = 0x11223344;
    model.model_param_1 = 0x55667788;
    model.flash_size = flash_size;
    for (const PtnSpec &s : specs) {
        dkmgt_model_ptn p{};
        std::strncpy(p.name, s.name, sizeof p.name - 1);
        p.base = s.base;
        p.size = s.size;
        p.attr = s.attr;
        p.to_flash = s.to_flash;
        p.to_upgrade = s.to_upgrade;
        // The entry has to be in the model before set_content() can find it by name.
        add_ptn(p);
        // factoryInfo has content_size 0 in the table because its length follows from the option
        // list, 38 bytes for the 32-character kHwidText.
        if (std::strcmp(s.name, "factoryInfo") == 0)
            set_content(s.name, factory_info_content(kHwidText));
        else if (s.has_content)
            set_content(s.name, make_content(s.name, s.content_size));
    }

    ids.hwid_num = 2;
    const Bytes device = hwid(), other = fwid_bytes(0x0F);
    std::memcpy(ids.hwids[0], device.data(), 16);
    std::memcpy(ids.hwids[1], other.data(), 16);
    std::strncpy(ids.fw_description, "QV-TEST-FW", sizeof ids.fw_description - 1);
    set_fwid(0, fwid_bytes(0x01), true, true);
    set_fwid(1, fwid_bytes(0x02), true, false);
    set_fwid(2, fwid_bytes(0x03), false, true);
    for (uint32_t i = 0; i < 3; ++i)
        std::snprintf(ids.fwids[i].name, sizeof ids.fwids[i].name, "older firmware %u", i + 1);
    version.software_version[0] = 1;
    version.software_version[1] = 2;
    version.software_version[2] = 3;
    version.build_timestamp[0] = 4;
    version.build_timestamp[1] = 56;
    std::strncpy(version.firmware_id, "FW-0001", sizeof version.firmware_id - 1);
    // A pointer into this object, which is why the copy operations below cannot be the default
    // ones.
    ids.fw_info = &version;
}

FirmwareFixture::FirmwareFixture(const FirmwareFixture &other)
    : model(other.model), ids(other.ids), version(other.version), contents_(other.contents_) {
    // A default copy would leave the pointer at other's record, dangling once other is gone. A
    // pointer that a test has aimed elsewhere is copied as it is.
    if (other.ids.fw_info == &other.version) ids.fw_info = &version;
}

FirmwareFixture &FirmwareFixture::operator=(const FirmwareFixture &other) {
    if (this != &other) {
        model = other.model;
        ids = other.ids;
        version = other.version;
        contents_ = other.contents_;
        if (other.ids.fw_info == &other.version) ids.fw_info = &version;
    }
    return *this;
}

int FirmwareFixture::index_of(const std::string &name) const {
    // The bound of 16 keeps the search inside the table even if ptn_num has been set higher.
    for (uint32_t i = 0; i < model.ptn_num && i < 16; ++i)
        if (name == model.ptns[i].name) return static_cast<int>(i);
    return -1;
}

dkmgt_model_ptn &FirmwareFixture::ptn(const std::string &name) {
    const int i = index_of(name);
    if (i < 0) throw std::out_of_range("no partition " + name);
    return model.ptns[i];
}

const dkmgt_model_ptn &FirmwareFixture::ptn(const std::string &name) const {
    return const_cast<FirmwareFixture *>(this)->ptn(name);
}

void FirmwareFixture::set_content(const std::string &name, Bytes content) {
    // Moving the shared_ptr later does not move the vector's buffer, so the pointer stored in the
    // model stays right. Replaced buffers stay in contents_, so entries copied earlier still point
    // at live bytes.
    auto stored = std::make_shared<const Bytes>(std::move(content));
    dkmgt_model_ptn &p = ptn(name);
    p.content = stored->empty() ? nullptr : stored->data();
    p.content_size = static_cast<uint32_t>(stored->size());
    // A zero-length vector may have no storage; keep a valid pointer anyway.
    static const uint8_t kEmpty = 0;
    if (!p.content) p.content = &kEmpty;
    contents_.push_back(std::move(stored));
}

void FirmwareFixture::clear_content(const std::string &name) {
    dkmgt_model_ptn &p = ptn(name);
    p.content = nullptr;
    p.content_size = 0;
}

void FirmwareFixture::set_layout(const std::string &name, uint32_t base, uint32_t size) {
    dkmgt_model_ptn &p = ptn(name);
    p.base = base;
    p.size = size;
}

void FirmwareFixture::move_ptn(const std::string &name, uint32_t position) {
    const int from = index_of(name);
    if (from < 0 || position >= model.ptn_num) throw std::out_of_range("move_ptn " + name);
    const dkmgt_model_ptn moved = model.ptns[from];
    // Closes the gap first, then opens one at position. Moving A in A B C D to position 2 gives B
    // C D D after the first copy and B C A D at the end, so position counts places in the finished
    // order.
    std::copy(model.ptns + from + 1, model.ptns + model.ptn_num, model.ptns + from);
    std::copy_backward(model.ptns + position, model.ptns + model.ptn_num - 1,
                       model.ptns + model.ptn_num);
    model.ptns[position] = moved;
}

void FirmwareFixture::add_ptn(const dkmgt_model_ptn &p) {
    if (model.ptn_num >= 16) throw std::out_of_range("model full");
    model.ptns[model.ptn_num++] = p;
}

void FirmwareFixture::remove_ptn(const std::string &name) {
    const int i = index_of(name);
    if (i < 0) throw std::out_of_range("no partition " + name);
    std::copy(model.ptns + i + 1, model.ptns + model.ptn_num, model.ptns + i);
    // Clears the vacated last slot, so no stale entry lies behind ptn_num.
    model.ptns[--model.ptn_num] = dkmgt_model_ptn{};
}

void FirmwareFixture::set_fwid(uint32_t i, const Bytes &fwid, bool in_fl, bool in_bl) {
    if (i >= 51 || fwid.size() != 16) throw std::out_of_range("set_fwid");
    std::memcpy(ids.fwids[i].fwid, fwid.data(), 16);
    ids.fwids[i].in_fl = in_fl;
    ids.fwids[i].in_bl = in_bl;
    // Rewriting an entry never lowers the count; setting i = 3 after the three default entries
    // makes it 4. Skipped indexes count as entries too, with whatever they hold.
    ids.fwid_num = std::max(ids.fwid_num, i + 1);
}

// Const because the library's globals change, not the fixture. The default ids give 2 and 2:
// entries 0 and 1 for FL, 0 and 2 for BL.
void FirmwareFixture::apply_counters() const {
    uint32_t fl = 0, bl = 0;
    for (uint32_t i = 0; i < ids.fwid_num && i < 51; ++i) {
        fl += ids.fwids[i].in_fl ? 1 : 0;
        bl += ids.fwids[i].in_bl ? 1 : 0;
    }
    fwIdFLNum = fl;
    fwIdBLNum = bl;
}

Bytes FirmwareFixture::build_flash() const {
    apply_counters();
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (dkmgt_firmware_build_flash_binary(&model, &ids, &buf, &len) != 0)
        throw std::runtime_error("flash image build refused the model");
    Bytes image(buf, buf + len);
    std::free(buf);
    return image;
}

Bytes FirmwareFixture::build_upgrade(const Bytes &flash) const {
    // The builder gets only a pointer to the flash image, not its length, so a wrong size has to
    // be caught here.
    if (flash.size() != model.flash_size)
        throw std::invalid_argument("flash image of another size");
    apply_counters();
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (dkmgt_firmware_build_upgrade_binary(&model, &ids, &buf, flash.data(), &len) != 0)
        throw std::runtime_error("upgrade image build refused the model");
    Bytes image(buf, buf + len);
    std::free(buf);
    return image;
}

Bytes FirmwareFixture::hwid() {
    return from_hex(kHwidText);
}

Bytes FirmwareFixture::factory_info_content(const std::string &hwid_text) {
    // For kHwidText the result is 00 04, 00 20, the 32 characters as text rather than decoded
    // bytes, then FF FF.
    Bytes out(4 + hwid_text.size() + 2);
    dkmgt::store_be16(out.data(), 4);
    dkmgt::store_be16(out.data() + 2, static_cast<uint16_t>(hwid_text.size()));
    std::memcpy(out.data() + 4, hwid_text.data(), hwid_text.size());
    out[out.size() - 2] = 0xFF;
    out[out.size() - 1] = 0xFF;
    return out;
}

Bytes FirmwareFixture::make_content(const std::string &name, uint32_t size) {
    // Another name gives other bytes of the same size, so a made-up name serves to vary a
    // partition's content.
    return random_bytes(size, name_seed(name));
}

}  // namespace dkmgt_test
