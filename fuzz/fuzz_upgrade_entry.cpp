// The whole upgrade entry on two temporary files: dkmgt_firmware_upgrade
// once with skip_all and once with the input's options (every check that is
// not skipped), the exported update driver on the same images, and
// checkFirmware2 on the same files.
//
// Input: the check options (8 bits, as in fuzz_upgrade_accept; bit 5 signs
// the upgrade image with a key installed for vendor 2, so the checks after
// the signature run too), the "qvHead" offset (32 bits), the flash image
// (32-bit length), then the upgrade image.
//
// Oracle: the upgrade image file never changes; a refused or failed upgrade
// leaves the flash file byte for byte as it was (the engine plans the whole
// update before it writes, and these files have no I/O errors); an upgrade
// that succeeds leaves exactly what the format says: the moved partitions'
// old bytes at their new bases, then every carried partition's data (with
// the device's factory-info digests carried into the new heads) at its new
// base, over the old flash image. The format's signature check zeroes the
// image's signature field in the buffer the contents are then written from, so
// content taken from those bytes lands as zeros when the check ran.
#include <algorithm>
#include <cstring>
#include <string>

#include "dkmgt.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "fuzz_support.h"
#include "signing.h"

using dkmgt_fuzz::Bytes;
namespace L = dkmgt::layout;

namespace {

constexpr uint16_t kSignedVendor = 2;

const dkmgt_test::TestKey &key() {
    static const dkmgt_test::TestKey k;
    return k;
}

std::string name_text(const char *field) {
    return std::string(field, strnlen(field, 12));
}

// The first entry of that name in the first ptn_num entries of a custom qv
// head at cq, or nothing.
const uint8_t *factory_info_entry(const uint8_t *cq) {
    const uint32_t n = std::min<uint32_t>(dkmgt::load_be32(cq + L::cq::kPtnNum), L::kMaxPtns);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *e = cq + L::cq::entry(i);
        if (name_text(reinterpret_cast<const char *>(e + L::cq::kEntryName)) == "factoryInfo")
            return e;
    }
    return nullptr;
}

// The flash file after a successful upgrade, worked out from the two images
// by the format's rules. False when the images do not give the records
// (then the upgrade cannot have succeeded).
bool expected_flash(const Bytes &flash, Bytes up, uint32_t offset, bool signature_zeroed,
                    Bytes *out) {
    // The format's signature check zeroes the image's signature field in the
    // buffer it then writes from: content taken from those bytes lands as zeros.
    if (signature_zeroed && up.size() >= L::up::kSignature + L::up::kSignatureSize)
        std::fill_n(up.begin() + L::up::kSignature, L::up::kSignatureSize, 0);
    ptn_table *old_table = dkmgt::read_flash_ptn_table(flash.data(), flash.size(), offset);
    ptn_table *new_table = dkmgt::read_upgrade_ptn_table(up.data(), up.size());
    ptn_index *index = dkmgt::read_upgrade_ptn_index(up.data(), up.size());
    uint32_t qv = 0;
    const bool ok =
        old_table && new_table && index && dkmgt::find_upgrade_qv_head(up.data(), up.size(), &qv);
    if (ok) {
        // The device's factory-info digests go into the new heads.
        const uint8_t *flash_qv = flash.data() + offset;
        std::memcpy(up.data() + qv + L::qv::kFactoryInfoMd5, flash_qv + L::qv::kFactoryInfoMd5, 16);
        const uint8_t *from = factory_info_entry(flash_qv + L::cq::kOffset);
        uint8_t *to = const_cast<uint8_t *>(factory_info_entry(up.data() + qv + L::cq::kOffset));
        if (from && to) std::memcpy(to + L::cq::kEntryMd5, from + L::cq::kEntryMd5, 16);

        *out = flash;
        for (uint32_t i = 0; i < new_table->ptn_num; ++i) {
            const ptn_entry &e = new_table->ptns[i];
            const std::string name = name_text(e.name);
            const int32_t o = dkmgt_ptn_get_ptn_index(old_table, name.c_str());
            if (o < 0 || old_table->ptns[o].base == e.base) continue;
            if (dkmgt_ptn_check_in_firmware(index, name.c_str())) continue;
            const ptn_entry &old = old_table->ptns[o];
            if (old.size == 0) continue;  // a move of nothing reads and writes nothing
            FUZZ_CHECK(uint64_t{old.base} + old.size <= flash.size());
            FUZZ_CHECK(uint64_t{e.base} + old.size <= flash.size());
            std::copy(flash.begin() + old.base, flash.begin() + old.base + old.size,
                      out->begin() + e.base);
        }
        for (uint32_t i = 0; i < index->ptn_num; ++i) {
            const ptn_index_entry &c = index->ptns[i];
            const int32_t j = dkmgt_ptn_get_ptn_index(new_table, name_text(c.name).c_str());
            FUZZ_CHECK(j >= 0);
            if (c.size == 0) continue;  // nor does an empty content
            const uint32_t base = new_table->ptns[j].base;
            FUZZ_CHECK(uint64_t{c.base} + c.size <= up.size());
            FUZZ_CHECK(uint64_t{base} + c.size <= flash.size());
            std::copy(up.begin() + c.base, up.begin() + c.base + c.size, out->begin() + base);
        }
    }
    if (old_table) dkmgt_ptn_destroy(old_table);
    if (new_table) dkmgt_ptn_destroy(new_table);
    if (index) dkmgt_ptn_index_destroy(index);
    return ok;
}

// The flash file after an upgrade (result r) must be what the format gives.
void check_flash_file(int32_t r, const std::string &flash_path, uint32_t offset, const Bytes &flash,
                      const Bytes &up, bool signature_zeroed) {
    FUZZ_CHECK(r == 0 || r == -1);
    const Bytes now = dkmgt_fuzz::read_file(flash_path);
    if (r == -1) {
        FUZZ_CHECK(now == flash);
        return;
    }
    Bytes want;
    FUZZ_CHECK(expected_flash(flash, up, offset, signature_zeroed, &want));
    FUZZ_CHECK(now == want);
}

void check_upgrade(uint32_t offset, const Bytes &flash, const Bytes &up, check_options opt) {
    const std::string flash_path = dkmgt_fuzz::temp_path("flash.bin");
    const std::string up_path = dkmgt_fuzz::temp_path("up.bin");
    dkmgt_fuzz::write_file(flash_path, flash);
    dkmgt_fuzz::write_file(up_path, up);
    const int32_t r = dkmgt_firmware_upgrade(offset, flash_path.c_str(), up_path.c_str(), opt);
    FUZZ_CHECK(dkmgt_fuzz::read_file(up_path) == up);
    check_flash_file(r, flash_path, offset, flash, up, !opt.skip_all && !opt.skip_rsa);
}

// The exported update driver on the same images in memory, told the upgrade
// image's length as its total size.
void check_driver(uint32_t offset, const Bytes &flash, const Bytes &up) {
    if (flash.empty() || up.empty()) return;
    const std::string flash_path = dkmgt_fuzz::temp_path("flash.bin");
    dkmgt_fuzz::write_file(flash_path, flash);
    Bytes up_buf = up;
    const int32_t r = dkmgt_firmware_update_ptn(flash_path.c_str(), up_buf.data(), flash.data(),
                                                offset, static_cast<uint32_t>(up.size()));
    check_flash_file(r, flash_path, offset, flash, up, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dkmgt_fuzz::quiet_stdout();
    FUZZ_CHECK(dkmgt_vendor_key_set(kSignedVendor, key().blob_text().c_str()) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dkmgt_fuzz::Input in(data, size);
    const uint8_t bits = in.u8();
    const uint32_t offset = in.u32();
    const Bytes flash = in.chunk32();
    Bytes up = in.rest();
    if (flash.size() > (1u << 20) || up.size() > (1u << 20)) return 0;
    if ((bits & 0x20) && up.size() >= L::up::kSize) key().sign_upgrade(up);

    check_options all_skipped = dkmgt_fuzz::options_of(bits);
    all_skipped.skip_all = 1;
    check_upgrade(offset, flash, up, all_skipped);
    check_options checked = dkmgt_fuzz::options_of(bits);
    checked.skip_all = 0;
    check_upgrade(offset, flash, up, checked);
    check_driver(offset, flash, up);

    // checkFirmware2 judges the same files and changes neither.
    const std::string flash_path = dkmgt_fuzz::temp_path("flash.bin");
    const std::string up_path = dkmgt_fuzz::temp_path("up.bin");
    dkmgt_fuzz::write_file(flash_path, flash);
    const int32_t judged = checkFirmware2(up_path.c_str(), flash_path.c_str(), offset);
    FUZZ_CHECK(judged == 0 || judged == 1);
    FUZZ_CHECK(dkmgt_fuzz::read_file(flash_path) == flash && dkmgt_fuzz::read_file(up_path) == up);
    return 0;
}
