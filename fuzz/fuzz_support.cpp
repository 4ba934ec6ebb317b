#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
    const uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
}

uint32_t Input::u32() {
    const uint32_t hi = u16();
    return (hi << 16) | u16();
}

Bytes Input::bytes(size_t n) {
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
    static TempDir dir;
    return dir.path;
}

std::string temp_path(const char *name) {
    return temp_dir() + "/" + name;
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) std::abort();
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) std::abort();
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dkmgt_fuzz
