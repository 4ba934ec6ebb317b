// The upgrade transaction's journal file: written whole and committed by a
// rename, then grown only by step records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "firmware/dkmgt_firmware_txn_internal.h"

namespace dkmgt::txn {
namespace {

namespace L = dkmgt::layout;

constexpr char kMagic[8] = {'D', 'K', 'M', 'G', 'T', 'J', 'N', 'L'};
constexpr char kStepMagic[8] = {'D', 'K', 'M', 'G', 'S', 'T', 'E', 'P'};
constexpr uint32_t kVersionLegacy = 1;  // no SHA-512: the policy was off
constexpr uint32_t kVersionStrong = 2;  // the image's SHA-512 ends the header
constexpr uint32_t kExtentSize = 40;
constexpr uint32_t kHeaderSizeLegacy = 8 + 4 + 4 + 4 + 4 + 8 + 8 + 16 + 128 + 8 + 256 +
                                       L::kQvHeadBytes + 8 + update::kMaxExtents * kExtentSize + 8;
constexpr uint32_t kHeaderSizeStrong = kHeaderSizeLegacy + 64;

uint32_t header_size_of(uint32_t version) {
    return version == kVersionStrong ? kHeaderSizeStrong : kHeaderSizeLegacy;
}
constexpr uint32_t kDigest = 16;
constexpr uint32_t kRecordSize = 32;
// Zeroed record slots written with the journal: a step record then
// overwrites bytes already allocated and synced, so its fdatasync flushes
// one block instead of committing a new file size. A zero slot does not
// match its digest, so it ends the list like a torn record.
constexpr uint32_t kSpareRecords = 4;

void put64(uint8_t *p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}
uint64_t get64(const uint8_t *p) {
    return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}

// The moves' bytes are checked by a fast 64-bit sum (damage, not forgery, is
// what it must find: a digest of tens of MiB would double the journal's
// cost); the header and that sum are then digested with MD5.
class DataSum {
public:
    void update(const uint8_t *p, size_t n) {
        total_ += n;
        while (n > 0 && (pending_ > 0 || n < sizeof block_)) {
            const size_t take = std::min(n, sizeof block_ - pending_);
            std::memcpy(block_ + pending_, p, take);
            pending_ += take;
            p += take;
            n -= take;
            if (pending_ == sizeof block_) {
                mix_block(block_);
                pending_ = 0;
            }
        }
        for (; n >= sizeof block_; p += sizeof block_, n -= sizeof block_) mix_block(p);
        if (n > 0) {
            std::memcpy(block_, p, n);
            pending_ = n;
        }
    }
    void final(uint8_t out[8]) {
        if (pending_ > 0) {
            std::memset(block_ + pending_, 0, sizeof block_ - pending_);
            mix_block(block_);
        }
        uint64_t v = total_;
        for (uint64_t lane : h_) v = mix(v, lane);
        put64(out, v);
    }

private:
    static uint64_t mix(uint64_t h, uint64_t w) {
        h ^= w * 0x9E3779B97F4A7C15ull;
        h = (h << 31) | (h >> 33);
        return h * 0xC2B2AE3D27D4EB4Full;
    }
    void mix_block(const uint8_t *p) {
        for (int i = 0; i < 4; ++i) {
            uint64_t w;
            std::memcpy(&w, p + 8 * i, sizeof w);
            h_[i] = mix(h_[i], w);
        }
    }
    uint64_t h_[4] = {1, 2, 3, 4};
    uint8_t block_[32];
    size_t pending_ = 0;
    uint64_t total_ = 0;
};

// A cursor over the header bytes, the same for writing and reading.
struct Cursor {
    uint8_t *p;
    bool write;
    void bytes(void *v, size_t n) {
        if (write)
            std::memcpy(p, v, n);
        else
            std::memcpy(v, p, n);
        p += n;
    }
    void u8(uint8_t &v) { bytes(&v, 1); }
    void u32(uint32_t &v) {
        if (write)
            store_be32(p, v);
        else
            v = load_be32(p);
        p += 4;
    }
    void u64(uint64_t &v) {
        if (write)
            put64(p, v);
        else
            v = get64(p);
        p += 8;
    }
};

// One walk of the header for both directions keeps the two in step.
void walk_header(Cursor &c, Journal &j, uint32_t &version, uint32_t &header_size) {
    char magic[8];
    std::memcpy(magic, kMagic, sizeof magic);
    c.bytes(magic, sizeof magic);
    if (!c.write && std::memcmp(magic, kMagic, sizeof magic) != 0) version = 0;
    c.u32(version);
    c.u32(header_size);
    c.u32(j.offset);
    c.u32(j.heads_at);
    c.u64(j.flash_len);
    c.u64(j.image.image_len);
    c.bytes(j.image.md5, sizeof j.image.md5);
    c.bytes(j.image.signature, sizeof j.image.signature);
    uint8_t checks[8] = {j.checks_passed,     j.options.skip_all,  j.options.skip_rsa,
                         j.options.skip_fwid, j.options.skip_hwid, j.options.skip_fl_bl};
    c.bytes(checks, sizeof checks);
    j.checks_passed = checks[0];
    j.options = check_options{checks[1], checks[2], checks[3], checks[4], checks[5]};
    c.bytes(j.up_path, sizeof j.up_path);
    c.bytes(j.new_heads, sizeof j.new_heads);
    uint64_t extent_num = j.extent_num;
    c.u64(extent_num);
    j.extent_num =
        uint32_t(extent_num > update::kMaxExtents ? update::kMaxExtents + 1 : extent_num);
    for (uint32_t i = 0; i < update::kMaxExtents; ++i) {
        update::Extent &e = j.extents[i];
        uint8_t kind[2] = {uint8_t(e.source), uint8_t(e.heads)};
        c.bytes(kind, sizeof kind);
        e.source = kind[0] ? update::Extent::image : update::Extent::old_flash;
        e.heads = kind[1] != 0;
        c.bytes(e.name, sizeof e.name);
        uint8_t pad = 0;
        c.u8(pad);
        c.u32(e.from);
        c.u32(e.to);
        c.u32(e.len);
        uint32_t reserved = 0;
        c.u32(reserved);
        c.u64(j.data_at[i]);
    }
    c.u64(j.data_len);
    j.image.has_sha512 = version == kVersionStrong;
    if (j.image.has_sha512) c.bytes(j.image.sha512, sizeof j.image.sha512);
}

// The moves' old bytes, from the flash into the journal at their offsets,
// digested on the way and sent on to the device.
bool copy_moves(int fd, int flash_fd, const Journal &j, uint8_t data_sum[8],
                void (*progress)(void *, uint64_t, uint64_t), void *ctx) {
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!buf) return false;
    DataSum sum;
    uint64_t done = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i) {
        const update::Extent &e = j.extents[i];
        if (e.source != update::Extent::old_flash) continue;
        for (uint64_t k = 0; k < e.len;) {
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            if (!pread_full(flash_fd, buf.get(), n, e.from + k)) return false;
            sum.update(buf.get(), n);
            if (!pwrite_full(fd, buf.get(), n, j.data_at[i] + k)) return false;
            start_writeback(fd, j.data_at[i] + k, n);
            k += n;
            done += n;
            if (progress) progress(ctx, done, j.data_len);
        }
    }
    sum.final(data_sum);
    return true;
}

// Where the moves' bytes go: after a header of the version's size, in extent
// order. Returns the version.
uint32_t lay_out(Journal *j) {
    const uint32_t version = j->image.has_sha512 ? kVersionStrong : kVersionLegacy;
    const uint32_t header_size = header_size_of(version);
    j->data_len = 0;
    for (uint32_t i = 0; i < j->extent_num; ++i) {
        j->data_at[i] = 0;
        if (j->extents[i].source != update::Extent::old_flash) continue;
        j->data_at[i] = header_size + j->data_len;
        j->data_len += j->extents[i].len;
    }
    return version;
}

// True when a and b put the same flash bytes at the same journal offsets.
bool same_layout(const Journal &a, const Journal &b) {
    if (a.image.has_sha512 != b.image.has_sha512 || a.extent_num != b.extent_num ||
        a.data_len != b.data_len)
        return false;
    for (uint32_t i = 0; i < a.extent_num; ++i) {
        const update::Extent &x = a.extents[i], &y = b.extents[i];
        if (x.source != y.source || x.heads != y.heads || x.from != y.from || x.to != y.to ||
            x.len != y.len || a.data_at[i] != b.data_at[i] ||
            std::strncmp(x.name, y.name, sizeof x.name) != 0)
            return false;
    }
    return true;
}

int open_temporary(const std::string &path) {
    const std::string tmp = path + ".tmp";
    return ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Removes the temporary journal behind fd, keeping the errno that failed it
// (the caller names it: a full disk, a size limit).
void abandon(int fd, const std::string &path) {
    const int why = errno;
    ::close(fd);
    ::unlink((path + ".tmp").c_str());
    errno = why;
}

// The header and the digest after the data, then fsync, rename and the
// folder's fsync: only then is the journal committed.
int commit(int fd, const std::string &path, Journal *j, uint32_t version,
           const uint8_t data_sum[8]) {
    uint32_t header_size = header_size_of(version);
    uint8_t header[kHeaderSizeStrong] = {};
    Cursor c{header, true};
    walk_header(c, *j, version, header_size);
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, header, header_size);
    md5_update(&md5, data_sum, 8);
    uint8_t tail[kDigest + kSpareRecords * kRecordSize] = {};
    md5_final(tail, &md5);
    const std::string tmp = path + ".tmp";
    if (!pwrite_full(fd, header, header_size, 0) ||
        !pwrite_full(fd, tail, sizeof tail, header_size + j->data_len) || ::fsync(fd) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        abandon(fd, path);
        return -1;
    }
    j->records_at = header_size + j->data_len + kDigest;
    j->record_num = 0;
    j->steps_done = 0;
    // Committed only once the rename itself is durable.
    if (!sync_folder_of(path)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool extents_sane(const Journal &j, uint32_t header_size) {
    if (j.extent_num > update::kMaxExtents) return false;
    for (uint32_t i = 0; i < j.extent_num; ++i) {
        const update::Extent &e = j.extents[i];
        if (std::memchr(e.name, 0, sizeof e.name) == nullptr) return false;
        if (!range_inside(e.to, e.len, j.flash_len)) return false;
        if (e.source == update::Extent::old_flash &&
            (j.data_at[i] < header_size ||
             !range_inside(j.data_at[i] - header_size, e.len, j.data_len)))
            return false;
        if (e.source == update::Extent::image && !range_inside(e.from, e.len, j.image.image_len))
            return false;
    }
    return std::memchr(j.up_path, 0, sizeof j.up_path) != nullptr;
}

// The header and data against their digest, read in chunks.
bool body_matches(int fd, uint32_t header_size, uint64_t body_len, uint8_t *buf) {
    md5_ctx md5;
    md5_init(&md5);
    DataSum sum;
    for (uint64_t at = 0; at < body_len;) {
        const size_t n = size_t(body_len - at < kChunk ? body_len - at : kChunk);
        if (!pread_full(fd, buf, n, at)) return false;
        // The header is read first, whole (it is smaller than a chunk).
        const size_t head = at < header_size ? size_t(header_size - at) : 0;
        if (head > 0) md5_update(&md5, buf, uint32_t(head));
        sum.update(buf + head, n - head);
        at += n;
    }
    uint8_t want[kDigest], got[kDigest], data_sum[8];
    sum.final(data_sum);
    md5_update(&md5, data_sum, sizeof data_sum);
    md5_final(want, &md5);
    return pread_full(fd, got, kDigest, body_len) && std::memcmp(want, got, kDigest) == 0;
}

void fill_record(uint8_t rec[kRecordSize], uint32_t kind, uint32_t seq) {
    std::memcpy(rec, kStepMagic, sizeof kStepMagic);
    store_be32(rec + 8, kind);
    store_be32(rec + 12, seq);
    md5_digest(rec, 16, rec + 16);
}

void read_records(int fd, uint64_t size, Journal *j) {
    j->record_num = 0;
    j->steps_done = 0;
    for (uint64_t at = j->records_at; at + kRecordSize <= size; at += kRecordSize) {
        uint8_t rec[kRecordSize], want[kRecordSize];
        if (!pread_full(fd, rec, sizeof rec, at)) return;
        const uint32_t kind = load_be32(rec + 8);
        fill_record(want, kind, j->record_num);
        if (std::memcmp(rec, want, sizeof rec) != 0) return;  // torn: ends the list
        ++j->record_num;
        if (kind == kStepBody && j->steps_done < 1) j->steps_done = 1;
        if (kind == kStepHeads) j->steps_done = 2;
        if (kind == kStepRedo) j->steps_done = 0;
    }
}

// A legacy header is a prefix of a strong one: as many bytes as a strong one
// has are read (the file always has them), the rest of the buffer zeroed.
bool read_header(int fd, uint64_t file_size, uint8_t *buf) {
    std::memset(buf, 0, kHeaderSizeStrong);
    return pread_full(fd, buf, size_t(std::min<uint64_t>(file_size, kHeaderSizeStrong)), 0);
}

}  // namespace

void start_writeback(int fd, uint64_t at, size_t n) {
    (void)::sync_file_range(fd, off64_t(at), off64_t(n), SYNC_FILE_RANGE_WRITE);
}

bool sync_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool image_identity(int up_fd, bool with_sha512, verdict::ImageIdentity *id) {
    verdict::ImageDigests d;
    verdict::take_digests(up_fd, with_sha512, &d);
    if (!d.taken || d.len < L::up::kSignature + L::up::kSignatureSize ||
        !pread_full(up_fd, id->signature, L::up::kSignatureSize, L::up::kSignature))
        return false;
    std::memcpy(id->md5, d.md5, sizeof id->md5);
    id->has_sha512 = with_sha512;
    if (with_sha512) std::memcpy(id->sha512, d.sha512, sizeof id->sha512);
    id->image_len = d.len;
    return true;
}

bool draft_journal(const std::string &path, int flash_fd, JournalDraft *d) {
    lay_out(&d->j);
    if (d->j.data_len == 0) return false;  // nothing to send ahead
    d->fd = open_temporary(path);
    if (d->fd < 0) return false;
    if (copy_moves(d->fd, flash_fd, d->j, d->data_sum, nullptr, nullptr) && ::fdatasync(d->fd) == 0)
        return true;
    drop_draft(path, d);
    return false;
}

void drop_draft(const std::string &path, JournalDraft *d) {
    if (d->fd < 0) return;
    abandon(d->fd, path);
    d->fd = -1;
}

int write_journal(const std::string &path, Journal *j, int flash_fd,
                  void (*progress)(void *, uint64_t, uint64_t), void *ctx, JournalDraft *draft) {
    const uint32_t version = lay_out(j);
    uint8_t data_sum[8];
    if (draft != nullptr && draft->fd >= 0 && same_layout(draft->j, *j)) {
        const int fd = draft->fd;
        draft->fd = -1;
        std::memcpy(data_sum, draft->data_sum, sizeof data_sum);
        if (progress) progress(ctx, j->data_len, j->data_len);
        return commit(fd, path, j, version, data_sum);
    }
    if (draft != nullptr) drop_draft(path, draft);
    const int fd = open_temporary(path);
    if (fd < 0) return -1;
    if (!copy_moves(fd, flash_fd, *j, data_sum, progress, ctx)) {
        abandon(fd, path);
        return -1;
    }
    return commit(fd, path, j, version, data_sum);
}

bool append_step(int journal_fd, Journal *j, StepKind kind) {
    uint8_t rec[kRecordSize];
    fill_record(rec, kind, j->record_num);
    if (!pwrite_full(journal_fd, rec, sizeof rec,
                     j->records_at + uint64_t(j->record_num) * kRecordSize) ||
        ::fdatasync(journal_fd) != 0)
        return false;
    ++j->record_num;
    if (kind == kStepBody && j->steps_done < 1) j->steps_done = 1;
    if (kind == kStepHeads) j->steps_done = 2;
    if (kind == kStepRedo) j->steps_done = 0;
    return true;
}

Load load_journal(const char *path, Journal *j) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Load::missing : Load::unreadable;
    struct stat st;
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    Load result = Load::damaged;
    if (::fstat(fd, &st) != 0 || !buf) {
        result = Load::unreadable;
    } else if (uint64_t(st.st_size) >= kHeaderSizeLegacy + kDigest &&
               read_header(fd, uint64_t(st.st_size), buf.get())) {
        *j = Journal{};
        uint32_t version = 0, header_size = 0;
        Cursor c{buf.get(), false};
        walk_header(c, *j, version, header_size);
        const uint64_t body = uint64_t(header_size) + j->data_len;
        if ((version == kVersionLegacy || version == kVersionStrong) &&
            header_size == header_size_of(version) && j->data_len < uint64_t(st.st_size) &&
            body + kDigest <= uint64_t(st.st_size) && extents_sane(*j, header_size) &&
            body_matches(fd, header_size, body, buf.get())) {
            j->records_at = body + kDigest;
            read_records(fd, uint64_t(st.st_size), j);
            result = Load::ok;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace dkmgt::txn
