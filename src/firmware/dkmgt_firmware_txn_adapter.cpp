// TEMPORARY ADAPTER (to be removed with dkmgt_firmware_txn_adapter_internal.h):
// the acceptance checks over the existing single checks, without reading
// either image whole. The flash is mapped and only its heads and factory data
// are touched; the image is digested in chunks and mapped for the checks that
// read its heads.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "crypto/dkmgt_vendor_keys_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "firmware/dkmgt_firmware_txn_adapter_internal.h"

// Gives two entry points over a flash and an image, both passed as open descriptors. One gathers
// what an upgrade plan needs: the heads, partition tables and index, with lengths bounded by the
// image's own header. The other decides whether the image is accepted: it digests the file, reads
// the device's identity from the mapped flash, tries the vendor keys against the digest, then
// hands the mapped image to checkFirmware. Both return false on the first failed step and set a
// reason for it.
#define DKMGT_UNIT "dkmgt_firmware_txn.cpp"
#include "dkmgt_trace.h"

namespace dkmgt::verdict {
namespace {

namespace L = dkmgt::layout;
// The signature is cut out in the first chunk only, so a chunk must stay large enough to hold the
// whole signature field.
constexpr size_t kChunk = size_t(1) << 20;

// Moves the descriptor's file offset to the end. The reads here use pread or a mapping, so they
// don't depend on that offset.
int64_t fd_length(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : int64_t(end);
}

// Goes on after a short read until len bytes are in. End of file counts as failure like an error
// does, and buf may then be partly filled.
bool pread_full(int fd, void *buf, size_t len, uint64_t at) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        const ssize_t n = ::pread(fd, p, len, off_t(at));
        if (n <= 0) return false;
        p += n;
        at += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

// Owns one mapping from offset 0 and unmaps it at the end of its scope; the descriptor stays the
// caller's. A failed mmap leaves get() null, so callers test it before use.
class Mapping {
public:
    Mapping(int fd, size_t len, bool writable_copy) : len_(len) {
        // With writable_copy, writes land in private copy-on-write pages and never reach the file.
        void *p = ::mmap(nullptr, len, writable_copy ? PROT_READ | PROT_WRITE : PROT_READ,
                         writable_copy ? MAP_PRIVATE : MAP_SHARED, fd, 0);
        addr_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~Mapping() {
        if (addr_) ::munmap(addr_, len_);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    uint8_t *get() const { return addr_; }

private:
    uint8_t *addr_ = nullptr;
    size_t len_;
};

// MD5 of the whole image with its signature field zeroed, in chunks.
bool digest_image(int up_fd, uint64_t len, ImageIdentity *id) {
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!buf) return false;
    md5_ctx ctx;
    md5_init(&ctx);
    for (uint64_t at = 0; at < len;) {
        // The last chunk may be short: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
        const size_t n = size_t(len - at < kChunk ? len - at : kChunk);
        if (!pread_full(up_fd, buf.get(), n, at)) return false;
        // The signature is saved before its field is zeroed, and both come before md5_update,
        // since the digest must not cover the signature itself.
        if (at == 0) {
            std::memcpy(id->signature, buf.get() + L::up::kSignature, L::up::kSignatureSize);
            std::memset(buf.get() + L::up::kSignature, 0, L::up::kSignatureSize);
        }
        md5_update(&ctx, buf.get(), uint32_t(n));
        at += n;
    }
    md5_final(id->md5, &ctx);
    id->image_len = len;
    return true;
}

// One matching key is enough. Having no key for the vendor and having none that matches print the
// same text, but set different reasons.
bool signature_verifies(uint16_t vendor_id, const ImageIdentity &id) {
    const VendorKeys keys = vendor_keys(vendor_id);
    if (keys.count == 0) {
        DKMGT_TRACE_AS("checkFirmware", "RSA Check failed\n");
        reason_set(DKMGT_REASON_NO_VENDOR_KEY);
        return false;
    }
    for (size_t i = 0; i < keys.count; ++i)
        if (rsaVerifySignByBase64EncodePublicKeyBlob(keys.texts[i], std::strlen(keys.texts[i]),
                                                     id.md5, sizeof id.md5, id.signature,
                                                     sizeof id.signature) != 0)
            return true;
    DKMGT_TRACE_AS("checkFirmware", "RSA Check failed\n");
    reason_set(DKMGT_REASON_BAD_SIGNATURE);
    return false;
}

}  // namespace

// Fills *in step by step, so after a false return it may be partly filled and must not be used.
bool load_plan_inputs(int flash_fd, uint32_t offset, int up_fd, PlanInputs *in) {
    *in = PlanInputs{};
    in->offset = offset;
    in->flash_len = fd_length(flash_fd);
    in->up_len = fd_length(up_fd);
    if (in->flash_len < 0 || in->up_len < 0) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return false;
    }
    // The order matters: the range is tested before the read, and the magic is compared only once
    // the bytes are there.
    if (!range_inside(offset, L::kQvHeadBytes, uint64_t(in->flash_len)) ||
        !pread_full(flash_fd, in->flash_heads, L::kQvHeadBytes, offset) ||
        std::memcmp(in->flash_heads + L::kMagicOffset, qvHeaderMagicNumber, L::kMagicSize) != 0) {
        DKMGT_TRACE("can't find QV HEAD in flash\n");
        reason_set(DKMGT_REASON_NO_QV_HEAD_IN_FLASH);
        return false;
    }
    if (in->up_len < int64_t(L::kUpgradeDataOffset) ||
        !pread_full(up_fd, in->up_heads, L::kUpgradeDataOffset, 0)) {
        DKMGT_TRACE("Invalid up.bin bcos len[%lld].\n", (long long)in->up_len);
        reason_set(DKMGT_REASON_UPGRADE_TOO_SHORT);
        return false;
    }
    if (std::memcmp(in->up_heads + L::cu::kMagic, customUpgradeHeaderMagicNumber, L::kMagicSize) !=
        0) {
        DKMGT_TRACE("can't find CUSTOM UPGRADE HEAD\n");
        reason_set(DKMGT_REASON_NO_CUSTOM_UPGRADE_HEAD);
        return false;
    }
    const uint32_t total_size = load_be32(in->up_heads + L::cu::kTotalSize);
    if (total_size > uint64_t(in->up_len)) {
        DKMGT_TRACE("Invalid up.bin bcos total size[%u] is beyond len[%lld].\n", total_size,
                    (long long)in->up_len);
        reason_set(DKMGT_REASON_TOTAL_SIZE_BEYOND_FILE);
        return false;
    }
    // From here the header's total size stands for the image length: a 9 MiB file whose header
    // says 8 MiB is planned as 8 MiB, and the QV head must end inside those 8 MiB.
    in->up_len = total_size;
    uint32_t qv = 0;
    if (!find_upgrade_qv_head(in->up_heads, L::kUpgradeDataOffset, &qv) ||
        !range_inside(qv, L::kQvHeadBytes, total_size) ||
        !pread_full(up_fd, in->new_heads, L::kQvHeadBytes, qv) ||
        std::memcmp(in->new_heads + L::kMagicOffset, qvHeaderMagicNumber, L::kMagicSize) != 0) {
        DKMGT_TRACE("can't find QV HEAD in firmware\n");
        reason_set(DKMGT_REASON_NO_QV_HEAD_IN_FIRMWARE);
        return false;
    }
    ptn_table *old_table = read_flash_ptn_table(in->flash_heads, L::kQvHeadBytes, 0);
    ptn_table *new_table = read_flash_ptn_table(in->new_heads, L::kQvHeadBytes, 0);
    ptn_index *index = read_upgrade_ptn_index(in->up_heads, L::kUpgradeDataOffset);
    // The structs are copied into *in and the parsed objects destroyed on success and failure
    // alike. If several are missing, the flash's table decides the reason.
    const bool ok = old_table && new_table && index;
    if (old_table) in->old_table = *old_table;
    if (new_table) in->new_table = *new_table;
    if (index) in->index = *index;
    if (old_table) dkmgt_ptn_destroy(old_table);
    if (new_table) dkmgt_ptn_destroy(new_table);
    if (index) dkmgt_ptn_index_destroy(index);
    if (!ok) {
        reason_set(!old_table ? DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FLASH
                              : DKMGT_REASON_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
        return false;
    }
    return true;
}

// Cheap length tests come first, then the digest, the device identity, the signature and the
// remaining checks.
bool judge(int flash_fd, uint32_t offset, int up_fd, const check_options &opts, Verdict *,
           ImageIdentity *identity) {
    const int64_t flash_len = fd_length(flash_fd);
    const int64_t up_len = fd_length(up_fd);
    // Lengths above INT32_MAX are refused because the checks below take them as int32_t.
    if (flash_len <= 0 || flash_len > INT32_MAX || up_len < int64_t(L::up::kSize) ||
        up_len > INT32_MAX) {
        reason_set(flash_len <= 0 ? DKMGT_REASON_UNREADABLE_FILE : DKMGT_REASON_UPGRADE_TOO_SHORT);
        return false;
    }
    ImageIdentity id{};
    if (!digest_image(up_fd, uint64_t(up_len), &id)) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return false;
    }
    // Handed out before the verdict, so a caller has the identity even when a later check refuses
    // the image.
    if (identity) *identity = id;
    {
        Mapping flash(flash_fd, size_t(flash_len), false);
        // skip_all forgives a failed localInfoInit, but not a flash that can't be mapped.
        if (!flash.get() ||
            (localInfoInit(flash.get(), int32_t(flash_len), offset) != 0 && !opts.skip_all)) {
            reason_set(DKMGT_REASON_NO_LOCAL_IDENTITY);
            return false;
        }
    }
    Mapping up(up_fd, size_t(up_len), true);
    if (!up.get()) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        return false;
    }
    const bool rsa = !opts.skip_all && !opts.skip_rsa;
    if (rsa && !signature_verifies(load_be16(up.get() + L::up::kVendorId), id)) return false;
    // The signature was settled above from the chunked digest, so a copy of the options turns that
    // check off for checkFirmware and leaves the caller's options as they were.
    check_options rest = opts;
    rest.skip_rsa = 1;
    if (checkFirmware(up.get(), int32_t(up_len), rest) != 1) {
        // The single checks name no reason of their own yet.
        reason_set(DKMGT_REASON_NO_UPGRADE_PATH);
        return false;
    }
    return true;
}

}  // namespace dkmgt::verdict
