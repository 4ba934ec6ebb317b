// A journal as a person sees it: its fields, its plan and steps, which
// digests hold, and the moved partitions' old bytes taken out as files. A
// damaged journal may hold the only copy of a device's settings, so these
// read it whatever its digests say, and change nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dkmgt_catalog.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "dkmgt_reason.h"
#include "update/txn_internal.h"

namespace dkmgt::txn {
namespace {

namespace L = dkmgt::layout;
namespace U = dkmgt::update;

// out takes 33 bytes: two hex digits for each of the 16 digest bytes, and a NUL.
void md5_hex(const uint8_t *p, size_t n, char out[33]) {
    uint8_t d[16];
    md5_digest(p, n, d);
    to_hex(d, sizeof d, out);
}

// The survey of the journal at path into info; -1, 0 or 1 as dkmgt_journal_read.
int32_t read_info(const char *path, dkmgt_journal_info *info, Journal *j, Survey *s) {
    // The caller's size outlives the memset, so info still passes the size check of a later call.
    const uint32_t size = info->size;
    std::memset(info, 0, sizeof *info);
    info->size = size;
    // Set first, so that both early returns of -1 leave this state behind; only a header that
    // could be read replaces it.
    info->state = DKMGT_JOURNAL_UNREADABLE;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before S_ISREG can turn it
    // down, and O_NOFOLLOW makes a symbolic link as the last part of path fail here.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(info->message, sizeof info->message, "%s",
                      fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        reason_set(fd < 0 ? DKMGT_REASON_UNREADABLE_FILE : DKMGT_REASON_JOURNAL_NOT_A_FILE);
        return -1;
    }
    survey_journal(fd, j, s);
    ::close(fd);
    info->file_size = s->file_size;
    // Without a header nothing in j is copied out: info then holds just the file size and the
    // message.
    if (!s->header_read) {
        std::snprintf(info->message, sizeof info->message, DKMGT_MSG_NO_JOURNAL_HEADER_THAT_MAKES,
                      (unsigned long long)s->file_size);
        reason_set(DKMGT_REASON_JOURNAL_DAMAGED);
        return -1;
    }
    info->version = j->version;
    info->header_intact = s->header_matches ? 1 : 0;
    info->offset = j->offset;
    info->flash_len = j->flash_len;
    std::memcpy(info->image.md5, j->image.md5, sizeof info->image.md5);
    std::memcpy(info->image.signature, j->image.signature, sizeof info->image.signature);
    info->image.image_len = j->image.image_len;
    info->image.has_sha512 = j->image.has_sha512 ? 1 : 0;
    std::memcpy(info->image.sha512, j->image.sha512, sizeof info->image.sha512);
    to_hex(j->image.md5, sizeof j->image.md5, info->identity);
    std::snprintf(info->image_path, sizeof info->image_path, "%s", j->up_path);
    md5_hex(j->new_heads, sizeof j->new_heads, info->new_heads_md5);
    // Without a binding these fields keep the zeros of the memset, so the strings are empty.
    if (j->has_binding) {
        to_hex(j->txn_id, sizeof j->txn_id, info->transaction_id);
        md5_hex(j->old_heads, sizeof j->old_heads, info->old_heads_md5);
        to_hex(j->old_heads + L::qv::kFactoryInfoMd5, 16, info->factory_info_md5);
        info->marker_at = j->marker_at;
    }
    info->step_num = j->record_num;
    info->steps_done = j->steps_done;
    info->data_len = j->data_len;
    uint32_t bad = 0;
    // The header may fail its digest and still be read, so its count is capped here as well; 32 is
    // also kMaxExtents.
    for (uint32_t i = 0; i < j->extent_num && i < 32; ++i) {
        const U::Extent &e = j->extents[i];
        dkmgt_journal_range &r = info->ranges[info->range_num++];
        std::snprintf(r.name, sizeof r.name, "%s", e.name);
        r.moved = e.source == U::Extent::old_flash ? 1 : 0;
        r.heads = e.heads ? 1 : 0;
        r.from = e.from;
        r.to = e.to;
        r.bytes = e.len;
        // Content comes from the upgrade image, so such a range has no journal offset and no
        // chunks: both stay 0.
        if (!r.moved) continue;
        r.journal_offset = j->data_at[i];
        // Without a binding no chunk is looked up, so the header digest alone decides the state.
        if (!j->has_binding) continue;
        const uint32_t first = first_chunk(*j, i);
        // Rounds up: a length of kChunk + 1 gives 2 chunks. The sum is made in 64 bits because a
        // length near 4 GiB would wrap in 32.
        r.chunk_num = uint32_t((uint64_t(e.len) + kChunk - 1) / kChunk);
        // chunk_ok is one run over the chunks of all moved ranges, so c counts from this range's
        // first chunk, not from 0.
        for (uint32_t c = first; c < first + r.chunk_num && c < s->chunk_ok.size(); ++c)
            if (!s->chunk_ok[c]) ++r.bad_chunk_num;
        bad += r.bad_chunk_num;
    }
    if (s->header_matches && bad == 0) {
        info->state = DKMGT_JOURNAL_INTACT;
        return 0;
    }
    info->state = DKMGT_JOURNAL_DAMAGED;
    // A header mismatch takes the message even when chunks are bad too; their counts are still in
    // the ranges.
    if (!s->header_matches)
        std::snprintf(info->message, sizeof info->message, DKMGT_MSG_JOURNAL_HEADER_DIGEST);
    else
        std::snprintf(info->message, sizeof info->message, DKMGT_MSG_JOURNAL_CHUNKS_DIGEST, bad);
    reason_set(DKMGT_REASON_JOURNAL_DAMAGED);
    return 1;
}

// One moved partition's old bytes into out_dir/NAME.bin, never over a file.
bool extract_range(int in, int dir, const dkmgt_journal_range &r, uint8_t *buf) {
    const std::string name = std::string(r.name) + ".bin";
    // The name may come from a damaged journal: a slash could lead out of out_dir, and an empty
    // name would become ".bin".
    if (r.name[0] == '\0' || std::strchr(r.name, '/') != nullptr || name[0] == '.') return false;
    // O_EXCL fails on a name already there, so a second extraction into the same folder stops at
    // its first moved range.
    const int out =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    bool ok = true;
    for (uint64_t k = 0; ok && k < r.bytes; k += kChunk) {
        // The last piece may be short: 2.5 chunks go as 1, 1 and 0.5. A range of 0 bytes skips the
        // loop and leaves an empty file.
        const size_t n = size_t(r.bytes - k < kChunk ? r.bytes - k : kChunk);
        ok = pread_full(in, buf, n, r.journal_offset + k) && pwrite_full(out, buf, n, k);
    }
    // fsync stands first so that it runs even after a failed copy; either failure removes the
    // file.
    ok = ::fsync(out) == 0 && ok;
    ::close(out);
    // A file cut short would pass for the partition's bytes.
    if (!ok) ::unlinkat(dir, name.c_str(), 0);
    return ok;
}

}  // namespace
}  // namespace dkmgt::txn

using namespace dkmgt;

extern "C" {

// Comes before the other two calls, which refuse an info whose size is below the struct's.
DKMGT_API void dkmgt_journal_info_init(dkmgt_journal_info *info) {
    reason_clear();
    if (info == nullptr) return;
    std::memset(info, 0, sizeof *info);
    info->size = sizeof *info;
}

DKMGT_API int32_t dkmgt_journal_read(const char *path, dkmgt_journal_info *info) {
    DKMGT_API_CALL();
    if (path == nullptr || info == nullptr || info->size < sizeof *info)
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    auto j = std::make_unique<txn::Journal>();
    txn::Survey s;
    return txn::read_info(path, info, j.get(), &s);
}

DKMGT_API int32_t dkmgt_journal_extract(const char *path, const char *out_dir,
                                        dkmgt_journal_info *info) {
    DKMGT_API_CALL();
    if (path == nullptr || out_dir == nullptr || info == nullptr || info->size < sizeof *info)
        return fail_silently(DKMGT_REASON_INVALID_ARGUMENT);
    auto j = std::make_unique<txn::Journal>();
    txn::Survey s;
    // Only -1 ends the call. A damaged journal (1) is still extracted and can return 0, so the
    // caller learns of the damage from info->state.
    if (txn::read_info(path, info, j.get(), &s) < 0) return -1;
    // read_info sets a reason for a damaged journal, which would otherwise remain after a
    // successful extraction.
    reason_clear();
    const int in = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int dir = ::open(out_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(txn::kChunk)));
    // Checked together without an early return, so that whichever descriptor did open is closed
    // below.
    bool ok = in >= 0 && dir >= 0 && buf;
    // The first failure ends the loop; files finished before it stay in out_dir.
    for (uint32_t i = 0; ok && i < info->range_num; ++i)
        if (info->ranges[i].moved) ok = txn::extract_range(in, dir, info->ranges[i], buf.get());
    // Each file's fsync covers its bytes; the new names need the folder's own fsync.
    if (ok && ::fsync(dir) != 0) ok = false;
    if (in >= 0) ::close(in);
    if (dir >= 0) ::close(dir);
    if (!ok) return fail_silently(DKMGT_REASON_UNWRITABLE_FILE);
    return 0;
}

}  // extern "C"
