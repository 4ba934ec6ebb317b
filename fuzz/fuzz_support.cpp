/*
 * Turns one fuzzed byte string into typed fields, writes such strings back out, and supplies the
 * files and firmware images the fuzz programs work on. Input and Output mirror each other: both
 * put the high byte first and prefix a chunk with its length. The wider reads and writes all
 * reduce to single bytes or byte runs, so the end-of-input rule sits in two places. The temporary
 * folder and the sample images are built on first use and shared for the rest of the process.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dkmgt_layout.h"

// The library syncs after every block-mode write and opens some files with
// O_SYNC. Durability cannot be observed in a fuzz run, and a whole-system
// sync per input would slow every job on the machine, so the fuzz programs
// replace both calls with no-ops. Every other file operation is real.
extern "C" void sync() noexcept {}
extern "C" int fsync(int) {
    return 0;
}

namespace dkmgt_fuzz {

uint8_t Input::u8() {
    return pos_ < size_ ? data_[pos_++] : 0;
}

uint16_t Input::u16() {
    // Read in its own statement because the operands of | have no fixed order of evaluation. Bytes
    // 12 34 give 0x1234; a lone last byte 12 gives 0x1200.
    const uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
}

uint32_t Input::u32() {
    const uint32_t hi = u16();
    return (hi << 16) | u16();
}

Bytes Input::bytes(size_t n) {
    // Cutting n here keeps pos_ at or below size_, so remaining() cannot wrap, and a fuzzed length
    // of 0xFFFFFFFF allocates no more than the input holds.
    if (n > remaining()) n = remaining();
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
}

Bytes Input::chunk16() {
    return bytes(u16());
}
Bytes Input::chunk32() {
    return bytes(u32());
}

void Output::u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
}

void Output::u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
}

void Output::chunk16(const Bytes &b) {
    // The length field keeps the low 16 bits, so b must be at most 65535 bytes for chunk16 to read
    // it back whole.
    u16(static_cast<uint16_t>(b.size()));
    bytes(b);
}

void Output::chunk32(const Bytes &b) {
    u32(static_cast<uint32_t>(b.size()));
    bytes(b);
}

void quiet_stdout() {
    if (std::getenv("DKMGT_FUZZ_VERBOSE") == nullptr) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    }
}

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dkmgt-fuzz-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in tmpl, so path is copied only afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string &temp_dir() {
    // Destroyed on a normal exit only: abort() runs no destructors, so a failed check leaves the
    // folder behind.
    static TempDir dir;
    return dir.path;
}

std::string temp_path(const char *name) {
    return temp_dir() + "/" + name;
}

void write_file(const std::string &path, const Bytes &bytes) {
    // Truncation matters because names are reused between inputs; a shorter image must not keep
    // the previous one's tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) std::abort();
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

dkmgt_test::FirmwareFixture compact_fixture() {
    dkmgt_test::FirmwareFixture fx;
    struct Layout {
        const char *name;
        uint32_t base, size, content;  // content 0: keep the fixture's
    };
    // Each base is the previous base plus size, the last partition ending at 0x2000, and each
    // content fits its partition.
    const Layout layout[] = {
        {"factoryBoot", 0x0000, 0x200, 0x180}, {"factoryInfo", 0x0200, 0x100, 0},
        {"art", 0x0300, 0x100, 0x80},          {"bootloader", 0x0400, 0x400, 0x300},
        {"qvHead", 0x0800, 0x600, 0},          {"kernel", 0x0E00, 0x600, 0x500},
        {"rootfs", 0x1400, 0x800, 0x700},      {"rootfs_data", 0x1C00, 0x400, 0},
    };
    for (const Layout &l : layout) {
        fx.set_layout(l.name, l.base, l.size);
        if (l.content)
            fx.set_content(l.name, dkmgt_test::FirmwareFixture::make_content(l.name, l.content));
    }
    fx.model.flash_size = 0x2400;  // the last 1 KiB stays free for a moved partition
    return fx;
}

const Images &compact_images() {
    static const Images images = [] {
        Images out;
        dkmgt_test::FirmwareFixture device = compact_fixture();
        device.set_content("kernel",
                           dkmgt_test::FirmwareFixture::make_content("old kernel", 0x4F0));
        out.device_flash = device.build_flash();
        out.qv_offset = device.ptn("qvHead").base;
        out.flash_size = device.model.flash_size;
        // The device image is built first because its FwID goes into the new firmware.
        const auto fwid = out.device_flash.begin() + out.qv_offset + dkmgt::layout::qv::kFwid;
        const Bytes device_fwid(fwid, fwid + dkmgt::layout::kDigestSize);

        dkmgt_test::FirmwareFixture next = compact_fixture();
        next.set_fwid(1, device_fwid, true, false);
        out.new_flash = next.build_flash();
        out.upgrade = next.build_upgrade(out.new_flash);

        // The same firmware with "art" (not carried) moved into the free end.
        next.set_layout("art", 0x2000, 0x100);
        // Changed only after new_flash and upgrade are built, so those keep "art" at 0x0300.
        out.relayout_upgrade = next.build_upgrade(next.build_flash());
        return out;
    }();
    return images;
}

check_options options_of(uint8_t bits) {
    check_options o{};
    // For example, 0x05 sets skip_all and skip_fwid. Bits 5 to 7 are ignored, leaving them to the
    // caller.
    o.skip_all = bits & 1;
    o.skip_rsa = (bits >> 1) & 1;
    o.skip_fwid = (bits >> 2) & 1;
    o.skip_hwid = (bits >> 3) & 1;
    o.skip_fl_bl = (bits >> 4) & 1;
    return o;
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) std::abort();
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dkmgt_fuzz
