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
#include "update/txn_internal.h"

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
// Version 3: flags, SHA-512, transaction id, old heads, marker place and
// saved bytes, chunk count; then the chunk digests (16 bytes each).
constexpr uint32_t kHeaderSizeBound =
    kHeaderSizeLegacy + 4 + 64 + 16 + L::kQvHeadBytes + 8 + 4 + kMarkerSize + 4;
constexpr uint32_t kFlagSha512 = 1;
// At most 16 moves of at most 4 GiB each.
constexpr uint64_t kMaxChunks = 16 * ((uint64_t(1) << 32) / kChunk);

uint64_t header_size_of(uint32_t version, uint32_t chunks) {
    if (version == kVersionCurrent) return uint64_t(kHeaderSizeBound) + 16 * uint64_t(chunks);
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

// The digest of one chunk of moved data: four lanes of a multiply-rotate
// mix over little-endian words, folded to 128 bits. It finds damage (a lost
// or torn write, a bit gone wrong) at the speed of memory: the data is
// digested three times on an upgrade's way. Forgery is kept out by who may
// write a journal, not by this digest, which has no secret.
}  // namespace

void chunk_sum(const uint8_t *p, size_t n, uint8_t out[16]) {
    auto mix = [](uint64_t h, uint64_t w) {
        h ^= w * 0x9E3779B97F4A7C15ull;
        h = (h << 31) | (h >> 33);
        return h * 0xC2B2AE3D27D4EB4Full;
    };
    auto le64 = [](const uint8_t *q) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | q[i];
        return v;
    };
    uint64_t h[4] = {1, 2, 3, 4};
    size_t k = 0;
    for (; k + 32 <= n; k += 32)
        for (int i = 0; i < 4; ++i) h[i] = mix(h[i], le64(p + k + 8 * i));
    if (k < n) {
        uint8_t last[32] = {};
        std::memcpy(last, p + k, n - k);
        for (int i = 0; i < 4; ++i) h[i] = mix(h[i], le64(last + 8 * i));
    }
    uint64_t a = n, b = ~uint64_t(n);
    for (int i = 0; i < 4; ++i) {
        a = mix(a, h[i]);
        b = mix(b, h[3 - i]);
    }
    put64(out, a);
    put64(out + 8, b);
}

namespace {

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
    if (c.write) version = j.version;
    char magic[8];
    std::memcpy(magic, kMagic, sizeof magic);
    c.bytes(magic, sizeof magic);
    const bool foreign = !c.write && std::memcmp(magic, kMagic, sizeof magic) != 0;
    c.u32(version);
    if (foreign) version = 0;  // no journal, whatever follows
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
    if (version == kVersionStrong) {
        j.image.has_sha512 = true;
        c.bytes(j.image.sha512, sizeof j.image.sha512);
    } else if (version == kVersionCurrent) {
        uint32_t flags = j.image.has_sha512 ? kFlagSha512 : 0;
        c.u32(flags);
        j.image.has_sha512 = (flags & kFlagSha512) != 0;
        c.bytes(j.image.sha512, sizeof j.image.sha512);
        c.bytes(j.txn_id, sizeof j.txn_id);
        c.bytes(j.old_heads, sizeof j.old_heads);
        c.u64(j.marker_at);
        uint32_t covered = j.marker_covered ? 1 : 0;
        c.u32(covered);
        j.marker_covered = covered != 0;
        c.bytes(j.marker_saved, sizeof j.marker_saved);
        uint32_t chunks = uint32_t(j.chunk_sums.size() / 16);
        c.u32(chunks);
        if (!c.write) j.chunk_sums.assign(size_t(chunks <= kMaxChunks ? chunks : 0) * 16, 0);
        j.has_binding = true;
    } else {
        j.image.has_sha512 = false;
    }
}

// The moves' old bytes, from the flash into the journal at their offsets,
// each chunk digested as the flash gave it and sent on to the device.
bool copy_moves(int fd, int flash_fd, Journal &j, void (*progress)(void *, uint64_t, uint64_t),
                void *ctx) {
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!buf) return false;
    uint64_t done = 0;
    uint32_t chunk = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i) {
        const update::Extent &e = j.extents[i];
        if (e.source != update::Extent::old_flash) continue;
        for (uint64_t k = 0; k < e.len; ++chunk) {
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            if (!pread_full(flash_fd, buf.get(), n, e.from + k)) return false;
            chunk_sum(buf.get(), n, &j.chunk_sums[size_t(chunk) * 16]);
            if (!pwrite_full(fd, buf.get(), n, j.data_at[i] + k)) return false;
            start_writeback(fd, j.data_at[i] + k, n);
            k += n;
            done += n;
            if (progress) progress(ctx, done, j.data_len);
        }
    }
    return true;
}

// Where the moves' bytes go: after the header, in extent order; the chunk
// digest table sized for them.
// A journal asked for as version 1 or 2 is laid out as 1.1 wrote it (the
// project's tests make such journals to prove they are still finished).
void lay_out(Journal *j) {
    const bool legacy = j->version == kVersionLegacy || j->version == kVersionStrong;
    j->version = legacy ? (j->image.has_sha512 ? kVersionStrong : kVersionLegacy) : kVersionCurrent;
    j->has_binding = !legacy;
    j->chunk_sums.assign(size_t(chunk_count(*j)) * 16, 0);
    const uint64_t header_size = header_size_of(j->version, chunk_count(*j));
    j->data_len = 0;
    for (uint32_t i = 0; i < j->extent_num; ++i) {
        j->data_at[i] = 0;
        if (j->extents[i].source != update::Extent::old_flash) continue;
        j->data_at[i] = header_size + j->data_len;
        j->data_len += j->extents[i].len;
    }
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

// Made anew, never reusing or following anything at the name: a name that
// another user planted is refused, never written through.
int create_temporary(const Place &place) {
    return ::openat(place.dir, place.tmp.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Removes the temporary journal behind fd, keeping the errno that failed it
// (the caller names it: a full disk, a size limit).
void abandon(int fd, const Place &place) {
    const int why = errno;
    ::close(fd);
    ::unlinkat(place.dir, place.tmp.c_str(), 0);
    errno = why;
}

// A version 3 journal's header (with its chunk digests) against its digest.
bool header_matches(int fd, const Journal &j, uint64_t header_size, uint8_t *buf) {
    md5_ctx md5;
    md5_init(&md5);
    for (uint64_t at = 0; at < header_size;) {
        const size_t n = size_t(header_size - at < kChunk ? header_size - at : kChunk);
        if (!pread_full(fd, buf, n, at)) return false;
        md5_update(&md5, buf, uint32_t(n));
        at += n;
    }
    uint8_t want[kDigest], got[kDigest];
    md5_final(want, &md5);
    return pread_full(fd, got, kDigest, header_size + j.data_len) &&
           std::memcmp(want, got, kDigest) == 0;
}

// The data as the device gives it back (its cached pages dropped: they are
// clean after the fsync), against the digests taken from the flash: a write
// the device acknowledged but did not keep is found before the flash is
// touched.
bool data_reads_back(int fd, const Journal &j) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!buf) return false;
    for (uint32_t i = 0; i < j.extent_num; ++i) {
        const update::Extent &e = j.extents[i];
        if (e.source != update::Extent::old_flash) continue;
        for (uint64_t k = 0; k < e.len; k += kChunk) {
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            if (!pread_full(fd, buf.get(), n, j.data_at[i] + k) ||
                !chunk_matches(j, i, k, buf.get(), n))
                return false;
        }
    }
    return true;
}

// The header and its digest, fsync, the data read back, then the rename and
// the folder's fsync: only then is the journal committed.
// The digest of a 1.1 journal: MD5 of the header and of the data's sum.
bool legacy_digest(int fd, const Journal &j, const std::vector<uint8_t> &header, uint8_t out[16]) {
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (!buf) return false;
    DataSum sum;
    for (uint64_t at = 0; at < j.data_len;) {
        const size_t n = size_t(j.data_len - at < kChunk ? j.data_len - at : kChunk);
        if (!pread_full(fd, buf.get(), n, header.size() + at)) return false;
        sum.update(buf.get(), n);
        at += n;
    }
    uint8_t data_sum[8];
    sum.final(data_sum);
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, header.data(), uint32_t(header.size()));
    md5_update(&md5, data_sum, sizeof data_sum);
    md5_final(out, &md5);
    return true;
}

int commit(int fd, const Place &place, Journal *j, bool data_checked, WriteFailure *why) {
    uint32_t version = j->version;
    const uint64_t header_size = header_size_of(version, chunk_count(*j));
    std::vector<uint8_t> header(size_t(header_size), 0);
    uint32_t stored_size = uint32_t(header_size);
    Cursor c{header.data(), true};
    walk_header(c, *j, version, stored_size);
    if (j->has_binding && !j->chunk_sums.empty())
        std::memcpy(c.p, j->chunk_sums.data(), j->chunk_sums.size());
    uint8_t tail[kDigest + kSpareRecords * kRecordSize] = {};
    if (j->has_binding)
        md5_digest(header.data(), header.size(), tail);
    else if (!legacy_digest(fd, *j, header, tail)) {
        abandon(fd, place);
        return -1;
    }
    *why = WriteFailure::io;
    if (!pwrite_full(fd, header.data(), header.size(), 0) ||
        !pwrite_full(fd, tail, sizeof tail, header_size + j->data_len) || ::fsync(fd) != 0) {
        abandon(fd, place);
        return -1;
    }
    // The header and its digest as the device gives them back (their cached
    // pages dropped), and the data unless its draft was read back already.
    (void)::posix_fadvise(fd, 0, off_t(header_size), POSIX_FADV_DONTNEED);
    (void)::posix_fadvise(fd, off_t(header_size + j->data_len), sizeof tail, POSIX_FADV_DONTNEED);
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (j->has_binding && (!buf || !header_matches(fd, *j, header_size, buf.get()) ||
                           (!data_checked && !data_reads_back(fd, *j)))) {
        *why = WriteFailure::data_lost;
        abandon(fd, place);
        return -1;
    }
    if (::renameat(place.dir, place.tmp.c_str(), place.dir, place.name.c_str()) != 0) {
        abandon(fd, place);
        return -1;
    }
    j->records_at = header_size + j->data_len + kDigest;
    j->record_num = 0;
    j->steps_done = 0;
    // Committed only once the rename itself is durable.
    if (!sync_place(place)) {
        ::close(fd);
        return -1;
    }
    *why = WriteFailure::none;
    return fd;
}

bool extents_sane(const Journal &j, uint64_t header_size) {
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
    if (j.has_binding &&
        (j.chunk_sums.size() != size_t(chunk_count(j)) * 16 ||
         (j.marker_at != 0 && !range_inside(j.marker_at, kMarkerSize, j.flash_len))))
        return false;
    return std::memchr(j.up_path, 0, sizeof j.up_path) != nullptr;
}

// A version 1 or 2 journal: the header and data against their digest, read
// in chunks.
bool legacy_body_matches(int fd, uint32_t header_size, uint64_t body_len, uint8_t *buf) {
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

// Every chunk of data against its own digest; chunk_ok (may be null) gets
// each result, else the first failure ends the walk.
bool chunks_match(int fd, const Journal &j, uint8_t *buf, std::vector<uint8_t> *chunk_ok) {
    bool all = true;
    if (chunk_ok) chunk_ok->assign(chunk_count(j), 0);
    uint32_t c = 0;
    for (uint32_t i = 0; i < j.extent_num; ++i) {
        const update::Extent &e = j.extents[i];
        if (e.source != update::Extent::old_flash) continue;
        for (uint64_t k = 0; k < e.len; k += kChunk, ++c) {
            const size_t n = size_t(e.len - k < kChunk ? e.len - k : kChunk);
            const bool ok =
                pread_full(fd, buf, n, j.data_at[i] + k) && chunk_matches(j, i, k, buf, n);
            if (chunk_ok) (*chunk_ok)[c] = ok ? 1 : 0;
            all = all && ok;
            if (!all && !chunk_ok) return false;
        }
    }
    return all;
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

// As many bytes as the largest fixed header has are read (a shorter file
// leaves the rest of the buffer zeroed).
bool read_header(int fd, uint64_t file_size, uint8_t *buf) {
    std::memset(buf, 0, kHeaderSizeBound);
    return pread_full(fd, buf, size_t(std::min<uint64_t>(file_size, kHeaderSizeBound)), 0);
}

}  // namespace

uint32_t chunk_count(const Journal &j) {
    return first_chunk(j, j.extent_num);
}

uint32_t first_chunk(const Journal &j, uint32_t extent) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < extent && i < j.extent_num; ++i)
        if (j.extents[i].source == update::Extent::old_flash)
            n += uint32_t((uint64_t(j.extents[i].len) + kChunk - 1) / kChunk);
    return n;
}

bool chunk_matches(const Journal &j, uint32_t extent, uint64_t k, const uint8_t *buf, size_t n) {
    if (!j.has_binding) return true;
    const size_t at = size_t(first_chunk(j, extent) + k / kChunk) * 16;
    if (at + 16 > j.chunk_sums.size()) return false;
    uint8_t got[16];
    chunk_sum(buf, n, got);
    return std::memcmp(got, &j.chunk_sums[at], sizeof got) == 0;
}

void start_writeback(int fd, uint64_t at, size_t n) {
    (void)::sync_file_range(fd, off64_t(at), off64_t(n), SYNC_FILE_RANGE_WRITE);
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

bool draft_journal(const Place &place, int flash_fd, JournalDraft *d) {
    lay_out(&d->j);
    if (d->j.data_len == 0) return false;  // nothing to send ahead
    d->fd = create_temporary(place);
    if (d->fd < 0) return false;
    // Read back at once, while the image is still being digested.
    if (copy_moves(d->fd, flash_fd, d->j, nullptr, nullptr) && ::fdatasync(d->fd) == 0 &&
        data_reads_back(d->fd, d->j))
        return true;
    drop_draft(place, d);
    return false;
}

void drop_draft(const Place &place, JournalDraft *d) {
    if (d->fd < 0) return;
    abandon(d->fd, place);
    d->fd = -1;
}

int write_journal(const Place &place, Journal *j, int flash_fd,
                  void (*progress)(void *, uint64_t, uint64_t), void *ctx, JournalDraft *draft,
                  WriteFailure *why) {
    lay_out(j);
    *why = WriteFailure::io;
    if (draft != nullptr && draft->fd >= 0 && same_layout(draft->j, *j)) {
        const int fd = draft->fd;
        draft->fd = -1;
        j->chunk_sums = draft->j.chunk_sums;
        if (progress) progress(ctx, j->data_len, j->data_len);
        return commit(fd, place, j, true, why);
    }
    if (draft != nullptr) drop_draft(place, draft);
    const int fd = create_temporary(place);
    if (fd < 0) {
        if (errno == EEXIST) *why = WriteFailure::untrusted_name;
        return -1;
    }
    if (!copy_moves(fd, flash_fd, *j, progress, ctx)) {
        abandon(fd, place);
        return -1;
    }
    return commit(fd, place, j, false, why);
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

namespace {

// The header's fields, read and made sense of; the caller checks digests.
Load read_fields(int fd, uint64_t size, uint8_t *buf, Journal *j, uint64_t *header_size) {
    if (size < kHeaderSizeLegacy + kDigest || !read_header(fd, size, buf)) return Load::damaged;
    *j = Journal{};
    uint32_t version = 0, stored_size = 0;
    Cursor c{buf, false};
    walk_header(c, *j, version, stored_size);
    j->version = version;
    if (version != kVersionLegacy && version != kVersionStrong && version != kVersionCurrent)
        return Load::damaged;
    *header_size = header_size_of(version, uint32_t(j->chunk_sums.size() / 16));
    if (stored_size != *header_size || *header_size + kDigest > size) return Load::damaged;
    if (j->has_binding &&
        !pread_full(fd, j->chunk_sums.data(), j->chunk_sums.size(), kHeaderSizeBound))
        return Load::damaged;
    const uint64_t body = *header_size + j->data_len;
    if (j->data_len >= size || body + kDigest > size || !extents_sane(*j, *header_size))
        return Load::damaged;
    j->records_at = body + kDigest;
    return Load::ok;
}

}  // namespace

Load load_journal_fd(int fd, Journal *j) {
    struct stat st;
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (::fstat(fd, &st) != 0 || !buf || !S_ISREG(st.st_mode)) return Load::unreadable;
    const uint64_t size = uint64_t(st.st_size);
    uint64_t header_size = 0;
    if (read_fields(fd, size, buf.get(), j, &header_size) != Load::ok) return Load::damaged;
    const bool matches = j->has_binding ? header_matches(fd, *j, header_size, buf.get()) &&
                                              chunks_match(fd, *j, buf.get(), nullptr)
                                        : legacy_body_matches(fd, uint32_t(header_size),
                                                              header_size + j->data_len, buf.get());
    if (!matches) return Load::damaged;
    read_records(fd, size, j);
    return Load::ok;
}

void survey_journal(int fd, Journal *j, Survey *s) {
    *s = Survey{};
    struct stat st;
    HeapBytes buf(static_cast<uint8_t *>(std::malloc(kChunk)));
    if (::fstat(fd, &st) != 0 || !buf || !S_ISREG(st.st_mode)) return;
    s->file_size = uint64_t(st.st_size);
    uint64_t header_size = 0;
    if (read_fields(fd, s->file_size, buf.get(), j, &header_size) != Load::ok) return;
    s->header_read = true;
    if (j->has_binding) {
        s->header_matches = header_matches(fd, *j, header_size, buf.get());
        (void)chunks_match(fd, *j, buf.get(), &s->chunk_ok);
    } else {
        s->header_matches =
            legacy_body_matches(fd, uint32_t(header_size), header_size + j->data_len, buf.get());
    }
    read_records(fd, s->file_size, j);
}

Load load_journal(const char *path, Journal *j) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Load::missing : Load::unreadable;
    const Load result = load_journal_fd(fd, j);
    ::close(fd);
    return result;
}

}  // namespace dkmgt::txn
