// A flash image file through the partition tools and the reports: a
// partition copied out and one written in, the cloud info report, and the
// current firmware report on the same bytes in memory.
//
// Input: the "qvHead" offset (32 bits), a partition name (8 bits: one of the
// fixture's names, or 255 and a 16-bit-length text), an input file for the
// writing tool (16-bit length; also the upgrade image of the current
// firmware report), then the flash image.
//
// Properties: a partition copied out is the partition's bytes, zero past the
// file's end; a write that is refused leaves the flash file as it was, one
// that succeeds changes exactly the input's bytes at the partition's base.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;
namespace L = dkmgt::layout;

namespace {

constexpr uint32_t kLargestCopy = 1 << 20;

const char *const kNames[] = {"factoryBoot", "factoryInfo", "art",    "bootloader",
                              "qvHead",      "kernel",      "rootfs", "rootfs_data"};

std::string read_name(dkmgt_fuzz::Input &in) {
    const uint8_t pick = in.u8();
    if (pick < 8) return kNames[pick];
    const Bytes text = in.chunk16();
    return std::string(text.begin(), std::find(text.begin(), text.end(), 0));
}

// Bytes of a text field up to its first NUL.
size_t text_length(const uint8_t *field, size_t width) {
    const void *nul = std::memchr(field, 0, width);
    return nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - field) : width;
}

// The entry the tools use: the first of that name in the flash image's table.
bool find_entry(const Bytes &flash, uint32_t offset, const std::string &name, ptn_entry *out) {
    ptn_table *table = dkmgt::read_flash_ptn_table(flash.data(), flash.size(), offset);
    if (table == nullptr) return false;
    const int32_t i = dkmgt_ptn_get_ptn_index(table, name.c_str());
    if (i >= 0) *out = table->ptns[i];
    dkmgt_ptn_destroy(table);
    return i >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    // The current firmware report is written in the working folder.
    if (chdir(dkmgt_fuzz::temp_dir().c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const uint32_t offset = in.u32();
    const std::string name = read_name(in);
    const Bytes input = in.chunk16();
    const Bytes flash = in.rest();

    const std::string flash_path = dkmgt_fuzz::temp_path("flash.bin");
    const std::string in_path = dkmgt_fuzz::temp_path("in.bin");
    const std::string out_path = dkmgt_fuzz::temp_path("out.bin");
    const std::string report_path = dkmgt_fuzz::temp_path("cloud.txt");
    dkmgt_fuzz::write_file(flash_path, flash);
    dkmgt_fuzz::write_file(in_path, input);
    unlink(out_path.c_str());

    ptn_entry entry{};
    const bool listed = find_entry(flash, offset, name, &entry);

    // Copied out: the partition's bytes, zero past the end of the file. The
    // tool writes a partition's full size whatever the file holds, so one
    // that a head makes huge only costs time here, and is left out.
    if (!listed || entry.size <= kLargestCopy) {
        if (dkmgt_firmware_flash_file_read_ptn(flash_path.c_str(), offset, name.c_str(),
                                               out_path.c_str()) == 0) {
            FUZZ_CHECK(listed);
            const Bytes out = dkmgt_fuzz::read_file(out_path);
            FUZZ_CHECK(out.size() == entry.size);
            const size_t inside = entry.base < flash.size()
                                      ? std::min<size_t>(flash.size() - entry.base, out.size())
                                      : 0;
            FUZZ_CHECK(std::equal(out.begin(), out.begin() + inside, flash.begin() + entry.base));
            FUZZ_CHECK(
                std::all_of(out.begin() + inside, out.end(), [](uint8_t b) { return b == 0; }));
        }
    }

    // Written in: exactly the input's bytes at the partition's base, or nothing.
    const int32_t wrote = dkmgt_firmware_flash_file_write_ptn(flash_path.c_str(), offset,
                                                              name.c_str(), in_path.c_str());
    Bytes expected = flash;
    if (wrote == 0) {
        FUZZ_CHECK(listed && !input.empty() && input.size() <= entry.size);
        FUZZ_CHECK(uint64_t{entry.base} + input.size() <= flash.size());
        std::copy(input.begin(), input.end(), expected.begin() + entry.base);
    }
    FUZZ_CHECK(dkmgt_fuzz::read_file(flash_path) == expected);

    // The cloud info report: eleven lines, when its texts hold no line feed
    // (they are written as the heads store them).
    if (dkmgt_firmware_flash_file_read_cloud_info(flash_path.c_str(), offset,
                                                  report_path.c_str()) == 0) {
        const Bytes report = dkmgt_fuzz::read_file(report_path);
        const uint8_t *qv = flash.data() + offset;
        const bool plain = std::memchr(qv + L::qv::kFwDescription, '\n',
                                       text_length(qv + L::qv::kFwDescription,
                                                   L::qv::kFwDescriptionSize)) == nullptr &&
                           std::memchr(qv + L::cq::kOffset + L::cq::kSwVersion, '\n',
                                       text_length(qv + L::cq::kOffset + L::cq::kSwVersion,
                                                   L::cq::kSwVersionSize)) == nullptr;
        if (plain) FUZZ_CHECK(std::count(report.begin(), report.end(), '\n') == 11);
    }

    // The current firmware report on the same bytes: the model says where
    // "qvHead" is and how long the flash image is; the upgrade image's heads
    // are the input file, padded to the 1024 bytes the report may read.
    static dkmgt_test::FirmwareFixture fx = dkmgt_fuzz::compact_fixture();
    fx.ptn("qvHead").base = offset;
    fx.model.flash_size = static_cast<uint32_t>(flash.size());
    Bytes up = input;
    if (up.size() < 1024) up.resize(1024, 0);
    const Bytes flash_mem = flash.empty() ? Bytes(1) : flash;
    (void)dkmgt_firmware_current_config_output(&fx.model, flash_mem.data(), up.data());
    return 0;
}
