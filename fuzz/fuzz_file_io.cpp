// The file functions on a real file, against a model of its bytes: every
// read must see what the model holds, every refused write must leave the file
// as it was, and nothing may read or write past the caller's buffer.
//
// Input: the file's first content (16-bit length), then operations until the
// input ends: kind (8 bits), offset, length, block size (32 bits each).
#include <algorithm>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "fuzz_support.h"

using dkmgt_fuzz::Bytes;

namespace {

const std::string &file_path() {
    static const std::string path = dkmgt_fuzz::temp_path("image.bin");
    return path;
}

// A buffer of exactly n bytes (at least one, so its address is real), filled
// from a seed so that writes are visible.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(std::max<size_t>(n, 1));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i * 131);
    return out;
}

// The number of bytes a call with a 32-bit length may touch in a file of
// size bytes: never more than the file, so the buffer is cut to that.
size_t touched(int32_t len, size_t size) {
    if (len < 1) return 0;
    return std::min<size_t>(static_cast<size_t>(len), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    Bytes model = in.chunk16();
    const char *path = file_path().c_str();
    dkmgt_fuzz::write_file(path, model);

    for (int step = 0; step < 16 && in.remaining() > 0; ++step) {
        const uint8_t kind = in.u8() % 7;
        const int32_t offset = static_cast<int32_t>(in.u32());
        const int32_t len = static_cast<int32_t>(in.u32());
        const int32_t block = static_cast<int32_t>(in.u32() % 70000) - 2;
        const int64_t fsize = static_cast<int64_t>(model.size());
        const bool inside =
            offset >= 0 && offset < fsize && len >= 1 && int64_t{offset} + len <= fsize;

        switch (kind) {
            case 0: {
                FUZZ_CHECK(dkmgt_file_get_size(path) == fsize);
                break;
            }
            case 1: {  // whole read with a maximum length
                Bytes buf(std::max<size_t>(touched(len, model.size()), 1));
                uint32_t count = 0xFFFFFFFF;
                const int32_t r = dkmgt_file_read(path, buf.data(), len, &count);
                FUZZ_CHECK(r == (len >= 1 ? 0 : -1));
                if (r == 0) {
                    FUZZ_CHECK(count == touched(len, model.size()));
                    FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + count, model.begin()));
                }
                break;
            }
            case 2: {  // read at an offset
                const size_t rest = offset >= 0 && offset < fsize ? model.size() - offset : 0;
                Bytes buf(std::max<size_t>(touched(len, rest), 1));
                uint32_t count = 0xFFFFFFFF;
                const int32_t r = dkmgt_file_read_by_offset(path, offset, buf.data(), len, &count);
                const bool ok = len >= 1 && offset >= 0 && offset < fsize;
                FUZZ_CHECK(r == (ok ? 0 : -1));
                if (r == 0) {
                    FUZZ_CHECK(count == touched(len, rest));
                    FUZZ_CHECK(
                        std::equal(buf.begin(), buf.begin() + count, model.begin() + offset));
                }
                break;
            }
            case 3:
            case 4: {  // write at an offset, plain or in blocks
                const Bytes buf = pattern(touched(len, model.size()), static_cast<uint32_t>(step));
                uint32_t count = 0xFFFFFFFF;
                const int32_t r =
                    kind == 3 ? dkmgt_file_write_by_offset(path, offset, buf.data(), len, &count)
                              : dkmgt_file_write_by_offset_block_mode(path, offset, buf.data(), len,
                                                                      block, &count);
                const bool ok = inside && (kind == 3 || block >= 1);
                FUZZ_CHECK(r == (ok ? 0 : -1));
                if (r == 0) {
                    FUZZ_CHECK(count == static_cast<uint32_t>(len));
                    std::copy(buf.begin(), buf.begin() + len, model.begin() + offset);
                }
                break;
            }
            case 5: {  // replace the whole file (kept small)
                const int32_t n = len % 4096;
                const Bytes buf = pattern(n < 1 ? 0 : static_cast<size_t>(n), 7);
                uint32_t count = 0;
                const int32_t r = dkmgt_file_write(path, buf.data(), n, &count);
                FUZZ_CHECK(r == (n >= 1 ? 0 : -1));
                if (r == 0) {
                    FUZZ_CHECK(count == static_cast<uint32_t>(n));
                    model.assign(buf.begin(), buf.begin() + n);
                }
                break;
            }
            case 6: {  // the whole-file reader the library's callers use
                dkmgt::HeapBytes whole;
                int32_t whole_size = -2;
                const dkmgt::WholeFile r = dkmgt::read_whole_file(path, &whole, &whole_size);
                if (model.empty()) {
                    FUZZ_CHECK(r == dkmgt::WholeFile::no_size);
                } else {
                    FUZZ_CHECK(r == dkmgt::WholeFile::ok && whole_size == fsize);
                    FUZZ_CHECK(std::equal(model.begin(), model.end(), whole.get()));
                }
                break;
            }
        }
        FUZZ_CHECK(dkmgt_fuzz::read_file(path) == model);
    }
    return 0;
}
