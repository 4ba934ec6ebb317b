// What the fuzz targets share: a reader that splits one fuzzed input into
// fields, a check that stops the run like a sanitizer report, quiet trace
// lines, and temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_fixture.h"

namespace dkmgt_fuzz {

using Bytes = std::vector<uint8_t>;

// A property of the library that must hold for every input; a failure
// aborts, which libFuzzer records as a crash with the input that caused it.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Takes fields off the front of the input; past its end every field is zero
// or empty, so any input is a valid one.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    uint8_t u8();
    uint16_t u16();  // big-endian, like the images
    uint32_t u32();
    // Up to n bytes.
    Bytes bytes(size_t n);
    // A chunk whose length is the next 16-bit field (cut to what is left).
    Bytes chunk16();
    // A chunk whose length is the next 32-bit field (cut to what is left).
    Bytes chunk32();
    Bytes rest() { return bytes(remaining()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Serialises fields in the layout Input reads; the seed generator uses it.
class Output {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void bytes(const Bytes &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void chunk16(const Bytes &b);
    void chunk32(const Bytes &b);
    const Bytes &data() const { return bytes_; }

private:
    Bytes bytes_;
};

// Sends the library's trace lines to /dev/null unless DKMGT_FUZZ_VERBOSE is
// set (handy when replaying one crashing input by hand).
void quiet_stdout();

// A folder of this process, removed at exit; one per process, so parallel
// fuzzing jobs never share files.
const std::string &temp_dir();
std::string temp_path(const char *name);

void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);

// The builders' model fixture in a compact layout: the same partitions,
// flags and identity in a 9 KiB flash (its last 1 KiB free), so that
// mutations land on heads and tables far more often than on partition data.
dkmgt_test::FirmwareFixture compact_fixture();

// Images built from it: a device (older kernel content, so another FwID) and
// a new firmware whose forward list names the device's FwID, so every
// acceptance check but the signature passes.
struct Images {
    Bytes device_flash;
    Bytes new_flash;
    Bytes upgrade;           // of the new firmware
    Bytes relayout_upgrade;  // the same, with "art" moved (the update moves it)
    uint32_t qv_offset;      // of "qvHead", in both flash images
    uint32_t flash_size;     // of both flash images
};
const Images &compact_images();

// The check options as one byte: bit 0 skip_all, then skip_rsa, skip_fwid,
// skip_hwid, skip_fl_bl.
check_options options_of(uint8_t bits);

}  // namespace dkmgt_fuzz
