// The verdict and the plan of an upgrade from open files, read in bounded
// pieces: a device with a flash image of any size can ask whether an upgrade
// image fits and what the update would do, without either image in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "crypto/dkmgt_crypto_internal.h"
#include "crypto/dkmgt_strong_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/heads.h"
#include "image/pass_internal.h"
#include "image/records_internal.h"
#include "judge/accept_internal.h"
#include "judge/verdict_internal.h"

#define DKMGT_UNIT "judge/verdict.cpp"
#include "dkmgt_catalog.h"
#include "dkmgt_trace.h"

namespace dkmgt::verdict {
namespace {

namespace L = layout;

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kSignatureEnd = L::up::kSignature + L::up::kSignatureSize;
// The factoryInfo content handed to the option parser: its list holds 16
// options of at most 515 bytes, so a longer partition is read in its first MiB.
constexpr uint32_t kFactoryInfoMax = 1u << 20;

// A line of this unit, kept as the verdict's latest line; NAY_SEQ and PFAIL
// refuse: the line is also the call's message (PFAIL: with its reason).
#define SAY_SEQ(fmt, ...)                                              \
    ::dkmgt::accept::say_in(DKMGT_UNIT, __func__, __LINE__, -1, false, \
                            fmt __VA_OPT__(, ) __VA_ARGS__)
#define PFAIL(reason, fmt, ...)                                  \
    ::dkmgt::accept::say_refusal(DKMGT_UNIT, __func__, __LINE__, \
                                 ::dkmgt::refusal((reason), fmt __VA_OPT__(, ) __VA_ARGS__))
#define NAY_SEQ(fmt, ...) PFAIL(DKMGT_OK, fmt __VA_OPT__(, ) __VA_ARGS__)

// The judge's lines under this unit's names: the sequence's as judge_files,
// the single steps' after what they judge.
const char *owner_name(accept::Owner owner) {
    // clang-format off
    switch (owner) {
        case accept::Owner::identity: return "device_identity";
        case accept::Owner::hwid_reader: return "device_hwid";
        case accept::Owner::signature: return "signature_check";
        case accept::Owner::hwid_list: return "hwid_list_check";
        case accept::Owner::forward_list: return "forward_list_check";
        case accept::Owner::backward_list: return "backward_list_check";
        case accept::Owner::sequence: break;
    }
    // clang-format on
    return "judge_files";
}

// Prints the judge's lines in order, with the reasons and messages they give
// the call; out (may be null) keeps the lines the judge marks for it.
void tell(const accept::Outcome &judged, dkmgt_verdict *out) {
    dkmgt_verdict *const outer = accept::filling();
    accept::set_verdict(out);
    for (const accept::Line &l : judged) {
        if (l.reason != DKMGT_OK) reason_set(l.reason);
        const char *func = owner_name(accept::owner_of(l.step));
        if (l.kept && l.message)
            accept::say_refusal(DKMGT_UNIT, func, __LINE__,
                                refusal_at(l.row, DKMGT_OK, "%s", l.text));
        else if (l.kept)
            accept::say_in(DKMGT_UNIT, func, __LINE__, l.row, false, "%s", l.text);
        else if (l.message)
            DKMGT_FAULT_AT(__LINE__, func, kNoReason, l.err, "%s", l.text);
        else
            DKMGT_TRACE_AT(__LINE__, func, "%s", l.text);
    }
    accept::set_verdict(outer);
}

// The rows the judge decided (all but the strong signature's, which is this
// unit's own).
void take_rows(const accept::Outcome &judged, dkmgt_verdict *out) {
    if (out == nullptr) return;
    for (int row = 0; row < DKMGT_CHECK_COUNT; ++row)
        if (row != DKMGT_CHECK_STRONG_SIGNATURE) out->checks[row] = judged.row(row);
}

struct FdFlash {
    int fd;
    HeapBytes content;
};

const uint8_t *read_factory_info(void *ctx, uint32_t base, uint32_t size) {
    auto *f = static_cast<FdFlash *>(ctx);
    const uint32_t want = size < kFactoryInfoMax ? size : kFactoryInfoMax;
    f->content.reset(static_cast<uint8_t *>(std::malloc(want > 0 ? want : 1)));
    if (!f->content || !pread_full(f->fd, f->content.get(), want, base)) return nullptr;
    return f->content.get();
}

// The device's identity from the flash heads into li, with the lines of the
// format's file check.
bool learn_device(int fd, const char *path, uint32_t offset, dkmgt_verdict *out, local_info &li) {
    const int64_t size = fd_size(fd);
    if (out) out->flash_size = size;
    if (size <= 0) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        NAY_SEQ(DKMGT_MSG_NO_FILE_SIZE_OF, path);
        return false;
    }
    uint8_t heads[L::kQvHeadBytes];
    const bool inside = heads::QvHeads::fit(uint64_t(size), offset);
    if (inside && !pread_full(fd, heads, sizeof heads, offset)) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        NAY_SEQ(DKMGT_MSG_READ_FILE, path);
        return false;
    }
    SAY_SEQ(DKMGT_MSG_FLASH_BUF, static_cast<void *>(heads));
    if (size <= INT32_MAX)
        SAY_SEQ(DKMGT_MSG_FLASH_SIZE, int32_t(size), uint32_t(size));
    else
        SAY_SEQ(DKMGT_MSG_FLASH_SIZE_LL, static_cast<long long>(size),
                static_cast<unsigned long long>(size));
    FdFlash flash{fd, nullptr};
    accept::Outcome read;
    const int32_t got = accept::read_identity(inside ? heads : nullptr, size, offset,
                                              read_factory_info, &flash, li, read);
    tell(read, out);
    if (got != 0) {
        reason_set(DKMGT_REASON_NO_LOCAL_IDENTITY, true);
        NAY_SEQ(DKMGT_MSG_NO_LOCAL_IDENTITY, path);
        return false;
    }
    return true;
}

// The one pass over the image, in 1 MiB pieces: the MD5 of the image with
// its signature field zeroed (md5 null: not wanted) and the SHA-512 of the
// file as shipped (sha512 null: the strong-key policy is off).
bool image_digest(int fd, uint64_t len, uint8_t *md5, uint8_t *sha512) {
    // Both wanted: each digest on a thread of its own while this one reads
    // the chunks, once.
    if (md5 && sha512) return pass::md5_and_sha512(fd, len, L::up::kSignature, 128, md5, sha512);
    HeapBytes chunk(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!chunk) return false;
    md5_ctx ctx;
    md5_init(&ctx);
    sha512_ctx sha;
    if (sha512) sha512_init(&sha);
    for (uint64_t at = 0; at < len; at += kChunk) {
        const size_t n = size_t(len - at < kChunk ? len - at : kChunk);
        if (!pread_full(fd, chunk.get(), n, at)) return false;
        // The SHA-512 covers the signature field, so it takes the head first.
        const size_t head = at == 0 ? std::min(kSignatureEnd, n) : 0;
        if (sha512) sha512_update(&sha, chunk.get(), head);
        if (md5 && head > 0) {
            std::memset(chunk.get() + L::up::kSignature, 0, L::up::kSignatureSize);
            md5_update(&ctx, chunk.get(), uint32_t(head));
        }
        // Then the rest, to the one digest wanted (the two together take the
        // pass above).
        if (sha512) sha512_update(&sha, chunk.get() + head, n - head);
        if (md5) md5_update(&ctx, chunk.get() + head, uint32_t(n - head));
    }
    if (md5) md5_final(md5, &ctx);
    if (sha512) sha512_final(&sha, sha512);
    return true;
}

// The first bytes of the image that the checks read: the two heads, and the
// HwID list and FL wherever they lie inside the image.
uint64_t head_extent(const uint8_t *up, uint64_t len) {
    const heads::UpgradeHead head = heads::UpgradeHead::of(up, len);
    const uint64_t fl_num = head.fl_num();
    uint64_t want = head.fl_offset();
    if (fl_num <= L::up::kFlBitmapBits) want += L::kDigestSize * fl_num;
    if (want < L::kUpgradeDataOffset) want = L::kUpgradeDataOffset;
    return want < len ? want : len;
}

struct UpImage {
    HeapBytes head;
    uint64_t len = 0;
    uint8_t qv[L::qv::kFwid + L::kDigestSize] = {};
    bool has_qv = false;
    uint8_t digest[L::kDigestSize] = {};
};

// The upgrade image's pieces, with the lines of the format's file check.
bool read_upgrade(int fd, const char *path, UpImage *up, dkmgt_verdict *out) {
    const int64_t size = fd_size(fd);
    if (out) out->up_size = size;
    if (size <= 0) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        NAY_SEQ(DKMGT_MSG_NO_FILE_SIZE_OF, path);
        return false;
    }
    up->len = uint64_t(size);
    uint8_t first[L::kUpgradeDataOffset] = {};
    const size_t first_len = size_t(up->len < sizeof first ? up->len : sizeof first);
    if (!pread_full(fd, first, first_len, 0)) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        NAY_SEQ(DKMGT_MSG_READ_FILE, path);
        return false;
    }
    SAY_SEQ(DKMGT_MSG_UP_BUF, static_cast<void *>(first));
    SAY_SEQ(DKMGT_MSG_UP_SIZE, int32_t(size), uint32_t(size));
    if (size < int64_t(L::up::kSize)) {
        reason_set(DKMGT_REASON_UPGRADE_TOO_SHORT);
        NAY_SEQ(DKMGT_MSG_UPGRADE_TOO_SHORT, int32_t(size));
        return false;
    }
    const uint64_t extent = head_extent(first, up->len);
    up->head.reset(static_cast<uint8_t *>(std::malloc(size_t(extent))));
    if (!up->head || !pread_full(fd, up->head.get(), size_t(extent), 0)) {
        reason_set(DKMGT_REASON_UNREADABLE_FILE);
        NAY_SEQ(DKMGT_MSG_READ_FILE, path);
        return false;
    }
    uint32_t qv_offset = 0;
    // Only the FwID of the new firmware's qv head is read (the checks need no more).
    up->has_qv =
        find_upgrade_qv_head(up->head.get(), up->len, &qv_offset) &&
        heads::QvHead::fit(up->len, qv_offset, heads::QvHead::kIdentityExtent) &&
        pread_full(fd, up->qv + L::qv::kFwid, L::kDigestSize, uint64_t(qv_offset) + L::qv::kFwid);
    return true;
}

// skip_all: every legacy row; the strong signature is never skipped.
void rows_skipped(dkmgt_verdict *out) {
    if (out == nullptr) return;
    for (int row = 0; row < DKMGT_CHECK_COUNT; ++row)
        if (row != DKMGT_CHECK_STRONG_SIGNATURE) out->checks[row].status = DKMGT_CHECK_SKIPPED;
}

constexpr const char *kStrong = "dkmgt_strong_signature";
constexpr size_t kSigReadMax = kStrongSigSize + 1;  // one byte more tells a longer file

void key_id_hex(const uint8_t id[kStrongKeyIdSize], char out[2 * kStrongKeyIdSize + 1]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kStrongKeyIdSize; ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 15];
    }
    out[2 * kStrongKeyIdSize] = '\0';
}

enum class SigFile { read, missing, unreadable };

// At most kSigReadMax bytes of the ".sig" at path.
SigFile read_sig(const char *path, uint8_t *buf, size_t *len) {
    *len = 0;
    const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return path == nullptr || errno == ENOENT || errno == ENOTDIR ? SigFile::missing
                                                                      : SigFile::unreadable;
    SigFile result = SigFile::read;
    while (*len < kSigReadMax) {
        const ssize_t n = ::read(fd, buf + *len, kSigReadMax - *len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = SigFile::unreadable;
        if (n <= 0) break;
        *len += size_t(n);
    }
    ::close(fd);
    return result;
}

// The strong-signature row: the ".sig" against the image's SHA-512 and the
// strong-key table. Its line names the key id that signed, or why not.
bool strong_row(const char *sig_path, const uint8_t sha512[64], dkmgt_verdict *out) {
    constexpr int kRow = DKMGT_CHECK_STRONG_SIGNATURE;
    const char *shown = sig_path ? sig_path : "";
    uint8_t file[kSigReadMax];
    size_t len = 0;
    const SigFile got = read_sig(sig_path, file, &len);
    int32_t reason = DKMGT_REASON_UNREADABLE_FILE;
    if (got != SigFile::unreadable)
        reason = strong_signature_check(got == SigFile::read ? file : nullptr, len, sha512);
    StrongSig sig{};
    const bool parsed = got == SigFile::read && strong_sig_parse(file, len, &sig);
    char id[2 * kStrongKeyIdSize + 1];
    key_id_hex(sig.key_id, id);
    accept::set_verdict(out);
    if (reason == DKMGT_OK)
        accept::say_in(DKMGT_UNIT, kStrong, __LINE__, kRow, false,
                       DKMGT_MSG_STRONG_SIGNATURE_KEY_VERIFIED, id);
    else if (reason == DKMGT_REASON_UNREADABLE_FILE)
        accept::say_refusal(
            DKMGT_UNIT, kStrong, __LINE__,
            refusal_at(kRow, DKMGT_OK, DKMGT_MSG_FAILED_READ_STRONG_SIGNATURE, shown));
    else if (reason == DKMGT_REASON_STRONG_SIGNATURE_MISSING)
        accept::say_refusal(
            DKMGT_UNIT, kStrong, __LINE__,
            refusal_at(kRow, DKMGT_OK, DKMGT_MSG_NO_STRONG_SIGNATURE_THIS_DEVICE, shown));
    else if (!parsed)
        accept::say_refusal(
            DKMGT_UNIT, kStrong, __LINE__,
            refusal_at(kRow, DKMGT_OK, DKMGT_MSG_STRONG_SIGNATURE_SIGNATURE_FILE_BYTES, shown,
                       len));
    else if (reason == DKMGT_REASON_STRONG_KEY_UNKNOWN)
        accept::say_refusal(
            DKMGT_UNIT, kStrong, __LINE__,
            refusal_at(kRow, DKMGT_OK, DKMGT_MSG_STRONG_SIGNATURE_KEY_WHICH_THIS, shown, id));
    else
        accept::say_refusal(
            DKMGT_UNIT, kStrong, __LINE__,
            refusal_at(kRow, DKMGT_OK, DKMGT_MSG_STRONG_SIGNATURE_KEY_DOES_VERIFY, shown, id));
    accept::set_verdict(nullptr);
    if (out) {
        out->checks[kRow].status = reason == DKMGT_OK ? DKMGT_CHECK_PASSED : DKMGT_CHECK_FAILED;
        out->checks[kRow].reason = reason;
    }
    if (reason == DKMGT_OK) return true;
    reason_set(reason);
    return false;
}

}  // namespace

std::string strong_sig_path(const char *up_path, const char *sig_path) {
    if (sig_path != nullptr) return sig_path;
    return std::string(up_path ? up_path : "") + ".sig";
}

namespace {

// The one pass over the image (skipped when nothing needs it) and the
// identity it gives.
bool digest_pass(int up_fd, const char *up_path, const UpImage &up, bool want_md5, bool strong,
                 const ImageDigests *ahead, uint8_t md5[16], uint8_t sha512[64],
                 dkmgt_verdict *out) {
    if (!want_md5 && !strong) return true;
    if (ahead != nullptr && ahead->taken && ahead->len == up.len &&
        (!strong || ahead->has_sha512)) {
        std::memcpy(md5, ahead->md5, sizeof ahead->md5);
        if (strong) std::memcpy(sha512, ahead->sha512, sizeof ahead->sha512);
        return true;
    }
    if (image_digest(up_fd, up.len, want_md5 ? md5 : nullptr, strong ? sha512 : nullptr))
        return true;
    accept::set_verdict(out);
    reason_set(DKMGT_REASON_UNREADABLE_FILE);
    NAY_SEQ(DKMGT_MSG_READ_FILE, up_path);
    accept::set_verdict(nullptr);
    return false;
}

bool refused(dkmgt_verdict *out) {
    if (out) out->reason = reason_get();
    return false;
}

bool fail_row(dkmgt_verdict *out, int32_t reason) {
    reason_set(reason);
    return refused(out);
}

}  // namespace

void take_digests(int up_fd, bool with_sha512, ImageDigests *out) {
    const int64_t len = fd_size(up_fd);
    out->taken = len > 0 &&
                 image_digest(up_fd, uint64_t(len), out->md5, with_sha512 ? out->sha512 : nullptr);
    out->len = uint64_t(len);
    out->has_sha512 = with_sha512;
}

bool judge_files(int flash_fd, const char *flash_path, uint32_t offset, int up_fd,
                 const char *up_path, const char *sig_path, const check_options &opts,
                 dkmgt_verdict *out, ImageIdentity *identity, const ImageDigests *ahead) {
    if (out) *out = dkmgt_verdict{0, DKMGT_OK, -1, -1, {}, ""};
    // Read once: the table may not change halfway through a judgement.
    const bool strong = !strong_keys_empty();
    accept::set_verdict(out);
    UpImage up;
    // The call's own record of the device: never the format's process-wide
    // one, which another thread's call may be filling.
    local_info device{};
    const bool read = learn_device(flash_fd, flash_path, offset, out, device) &&
                      read_upgrade(up_fd, up_path, &up, out);
    accept::set_verdict(nullptr);
    if (!read) return refused(out);
    const bool needs_md5 = identity != nullptr || !(opts.skip_all || opts.skip_rsa);
    uint8_t sha512[64] = {};
    if (!digest_pass(up_fd, up_path, up, needs_md5, strong, ahead, up.digest, sha512, out))
        return refused(out);
    if (identity != nullptr) {
        std::memcpy(identity->md5, up.digest, sizeof identity->md5);
        std::memcpy(identity->signature, heads::UpgradeHead::of(up.head.get(), up.len).signature(),
                    sizeof identity->signature);
        identity->image_len = up.len;
        identity->has_sha512 = strong;
        std::memcpy(identity->sha512, sha512, sizeof identity->sha512);
    }
    // The strong signature first: nothing of an image it refuses is judged further.
    if (strong && !strong_row(sig_path, sha512, out)) return refused(out);
    int32_t accepted = 1;
    if (opts.skip_all) {
        rows_skipped(out);
    } else {
        accept::UpView view;
        view.head = up.head.get();
        view.len = up.len;
        view.digest = up.digest;
        view.qv_head = up.has_qv ? up.qv : nullptr;
        accept::Outcome judged;
        accepted = accept::judge(view, opts, device, judged);
        tell(judged, out);
        take_rows(judged, out);
    }
    if (out) {
        out->accepted = accepted;
        out->reason = accepted ? DKMGT_OK : reason_get();
    }
    return accepted == 1;
}

bool judge(int flash_fd, uint32_t offset, int up_fd, const char *sig_path,
           const check_options &opts, dkmgt_verdict *out, ImageIdentity *identity,
           const ImageDigests *ahead) {
    return judge_files(flash_fd, "", offset, up_fd, "", sig_path, opts, out, identity, ahead);
}

bool judge_signatures(int up_fd, const char *sig_path, const check_options &opts,
                      const ImageIdentity &id, dkmgt_verdict *out) {
    if (out) *out = dkmgt_verdict{0, DKMGT_OK, -1, int64_t(id.image_len), {}, ""};
    if (!strong_keys_empty()) {
        if (!id.has_sha512) return fail_row(out, DKMGT_REASON_UNREADABLE_FILE);
        if (!strong_row(sig_path, id.sha512, out)) return refused(out);
    }
    if (opts.skip_all || opts.skip_rsa) {
        if (out) out->checks[DKMGT_CHECK_SIGNATURE].status = DKMGT_CHECK_SKIPPED;
    } else {
        uint8_t head[L::kUpgradeDataOffset] = {};
        if (id.image_len < sizeof head || !pread_full(up_fd, head, sizeof head, 0))
            return fail_row(out, DKMGT_REASON_UNREADABLE_FILE);
        accept::Outcome judged;
        const bool valid = accept::signature(head, id.image_len, id.md5, judged) == 1;
        tell(judged, out);
        accept::set_verdict(out);
        if (!valid) {
            reason_set(DKMGT_REASON_BAD_SIGNATURE);
            NAY_SEQ(DKMGT_MSG_RSA_CHECK);
        }
        accept::set_verdict(nullptr);
        if (out) {
            out->checks[DKMGT_CHECK_SIGNATURE].status =
                valid ? DKMGT_CHECK_PASSED : DKMGT_CHECK_FAILED;
            out->checks[DKMGT_CHECK_SIGNATURE].reason = valid ? DKMGT_OK : reason_get();
        }
        if (!valid) return refused(out);
    }
    if (out) out->accepted = 1;
    return true;
}

namespace {

namespace R = records;

// The refusal of a record the loader could not take, worded as the upgrade
// entry and its driver word it, the reason the loader's.
bool refuse_load(const R::Result &res, const PlanInputs &in, int64_t up_size) {
    const int32_t reason = res.reason;
    switch (res.where) {
        case R::Where::none:
            return true;
        case R::Where::upgrade_head:
            if (res.fault == R::Fault::unreadable)
                PFAIL(reason, DKMGT_MSG_READ_FILE, "upgrade");
            else if (res.fault == R::Fault::too_short)
                PFAIL(reason, DKMGT_MSG_UPGRADE_TOO_SHORT, int32_t(up_size));
            else
                PFAIL(reason, DKMGT_MSG_NO_UPGRADE_HEAD);
            break;
        case R::Where::custom_upgrade_head:
            if (res.fault == R::Fault::size_beyond)
                PFAIL(reason, DKMGT_MSG_TOTAL_SIZE_BEYOND, uint32_t(in.up_len), int32_t(up_size));
            else
                PFAIL(reason, DKMGT_MSG_NO_CUSTOM_UPGRADE_HEAD);
            break;
        case R::Where::firmware_ptn_table:
            PFAIL(reason, DKMGT_MSG_NO_TABLE_IN_FIRMWARE, "partition-table");
            break;
        case R::Where::flash_ptn_table:
            PFAIL(reason, DKMGT_MSG_NO_TABLE_IN_FLASH, "partition-table");
            break;
        case R::Where::ptn_index:
            PFAIL(reason, DKMGT_MSG_NO_TABLE_IN_FIRMWARE, "partition-index");
            break;
        case R::Where::flash_qv_head:
            PFAIL(reason, DKMGT_MSG_NO_QV_HEAD_IN_FLASH);
            break;
        case R::Where::flash_custom_qv_head:
            PFAIL(reason, DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FLASH);
            break;
        case R::Where::firmware_qv_head:
            PFAIL(reason, DKMGT_MSG_NO_QV_HEAD_IN_FIRMWARE);
            break;
        case R::Where::firmware_custom_qv_head:
            PFAIL(reason, DKMGT_MSG_NO_CUSTOM_QV_HEAD_IN_FIRMWARE);
            break;
    }
    return false;
}

// The records read, dumped in the driver's order: each one the loader got
// past before it stopped.
void dump_records(const PlanInputs &in, R::Where stopped) {
    switch (stopped) {
        case R::Where::upgrade_head:
        case R::Where::custom_upgrade_head:
        case R::Where::firmware_ptn_table:
            return;
        case R::Where::flash_ptn_table:
            dkmgt_ptn_dump(&in.new_table);
            return;
        case R::Where::ptn_index:
            dkmgt_ptn_dump(&in.new_table);
            dkmgt_ptn_dump(&in.old_table);
            return;
        case R::Where::none:
        case R::Where::flash_qv_head:
        case R::Where::flash_custom_qv_head:
        case R::Where::firmware_qv_head:
        case R::Where::firmware_custom_qv_head:
            dkmgt_ptn_dump(&in.new_table);
            dkmgt_ptn_dump(&in.old_table);
            dkmgt_ptn_index_dump(&in.index);
            return;
    }
}

}  // namespace

bool load_plan_inputs(int flash_fd, uint32_t offset, int up_fd, PlanInputs *in,
                      const uint8_t *device_heads) {
    std::memset(in, 0, sizeof *in);
    in->offset = offset;
    const int64_t flash_len = fd_size(flash_fd);
    const int64_t up_size = fd_size(up_fd);
    if (flash_len <= 0 || up_size <= 0) {
        in->flash_len = flash_len;
        PFAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_NO_FILE_SIZE_OF,
              flash_len <= 0 ? "flash" : "upgrade");
        return false;
    }
    R::Result res;
    R::load_update(R::FdSource(up_fd, uint64_t(up_size)),
                   R::FdSource(flash_fd, uint64_t(flash_len)), offset, device_heads, in, &res);
    dump_records(*in, res.where);
    return refuse_load(res, *in, up_size);
}

}  // namespace dkmgt::verdict

namespace {

namespace V = dkmgt::verdict;
using dkmgt::Opened;

}  // namespace

extern "C" {

DKMGT_API int32_t dkmgt_strong_signature_verify(const char *up_path, const char *sig_path,
                                                dkmgt_check_row *row) {
    DKMGT_API_CALL();
    if (row) *row = dkmgt_check_row{};
    if (up_path == nullptr) {
        DKMGT_FAIL(DKMGT_REASON_INVALID_ARGUMENT, DKMGT_MSG_INVALID_PARAMS);
        return -1;
    }
    Opened up(-1, up_path);
    const int64_t len = dkmgt::fd_size(up.fd());
    uint8_t sha512[64];
    if (len < 0 || !V::image_digest(up.fd(), uint64_t(len), nullptr, sha512)) {
        DKMGT_FAIL(DKMGT_REASON_UNREADABLE_FILE, DKMGT_MSG_READ_FILE, up_path);
        return -1;
    }
    dkmgt_verdict v{};
    const std::string sig = V::strong_sig_path(up_path, sig_path);
    const bool ok = V::strong_row(sig.c_str(), sha512, &v);
    if (row) *row = v.checks[DKMGT_CHECK_STRONG_SIGNATURE];
    return ok ? 1 : 0;
}

}  // extern "C"
