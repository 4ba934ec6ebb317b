// The marker a flash carries while an upgrade rewrites it: the flash itself
// says so, whatever became of the journal. It lies right after the old heads
// in the "qvHead" partition, in bytes a built flash fills with 0xFF and the
// heads never describe, so a bootloader keeps finding v1's heads until the
// heads step. Layout (integers big-endian, kMarkerSize bytes):
//
//   "DKMGTMRK", version 1, size, transaction id (16), image MD5 (16), image
//   length (8), journal path length, reserved, the journal's absolute path
//   (kMarkerPathRoom bytes, NUL-padded), zeros, MD5 of everything before it
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dkmgt_bytes.h"
#include "dkmgt_internal.h"
#include "dkmgt_layout.h"
#include "image/heads.h"
#include "update/txn_internal.h"

namespace dkmgt::txn {
namespace {

namespace L = dkmgt::layout;
constexpr char kMagic[8] = {'D', 'K', 'M', 'G', 'T', 'M', 'R', 'K'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kPathAt = 64;
constexpr uint32_t kDigestAt = kMarkerSize - 16;

void put64(uint8_t *p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

bool overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
    return a < b + blen && b < a + alen;
}

bool encode(const Journal &j, const std::string &journal_path, uint8_t out[kMarkerSize]) {
    if (journal_path.size() >= kMarkerPathRoom) return false;
    std::memset(out, 0, kMarkerSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    store_be32(out + 8, kVersion);
    store_be32(out + 12, kMarkerSize);
    std::memcpy(out + 16, j.txn_id, 16);
    std::memcpy(out + 32, j.image.md5, 16);
    put64(out + 48, j.image.image_len);
    store_be32(out + 56, uint32_t(journal_path.size()));
    std::memcpy(out + kPathAt, journal_path.data(), journal_path.size());
    md5_digest(out, kDigestAt, out + kDigestAt);
    return true;
}

bool decode(const uint8_t in[kMarkerSize], Marker *m) {
    *m = Marker{};
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0 || load_be32(in + 8) != kVersion ||
        load_be32(in + 12) != kMarkerSize)
        return false;
    uint8_t digest[16];
    md5_digest(in, kDigestAt, digest);
    const uint32_t path_len = load_be32(in + 56);
    if (std::memcmp(digest, in + kDigestAt, 16) != 0 || path_len >= kMarkerPathRoom) return false;
    m->present = true;
    std::memcpy(m->txn_id, in + 16, 16);
    std::memcpy(m->md5, in + 32, 16);
    m->image_len = (uint64_t(load_be32(in + 48)) << 32) | load_be32(in + 52);
    std::memcpy(m->journal, in + kPathAt, path_len);
    m->journal[path_len] = '\0';
    return true;
}

// Writes bytes over the marker's place unless they are there already, and
// reads them back from the device: a marker the device did not keep, or one
// not put back, would leave the flash saying the wrong thing.
MarkerWrite put_in_place(int flash_fd, uint64_t at, const uint8_t *bytes) {
    uint8_t now[kMarkerSize];
    if (pread_full(flash_fd, now, sizeof now, at) && std::memcmp(now, bytes, sizeof now) == 0)
        return MarkerWrite::ok;
    if (!pwrite_full(flash_fd, bytes, kMarkerSize, at) || ::fdatasync(flash_fd) != 0)
        return MarkerWrite::io;
    (void)::posix_fadvise(flash_fd, off_t(at), kMarkerSize, POSIX_FADV_DONTNEED);
    if (!pread_full(flash_fd, now, sizeof now, at)) return MarkerWrite::io;
    return std::memcmp(now, bytes, sizeof now) == 0 ? MarkerWrite::ok : MarkerWrite::mismatch;
}

}  // namespace

bool read_marker(int flash_fd, uint64_t offset, Marker *m) {
    *m = Marker{};
    uint8_t bytes[kMarkerSize];
    const int64_t len = fd_size(flash_fd);
    const uint64_t at = offset + L::kQvHeadBytes;
    return len > 0 && range_inside(at, kMarkerSize, uint64_t(len)) &&
           pread_full(flash_fd, bytes, sizeof bytes, at) && decode(bytes, m);
}

// At the first step with a qv head, or with a marker: heads torn by the heads
// step lose their magic, and the marker after them still tells.
bool find_marker(int flash_fd, Marker *m, uint64_t *offset) {
    *m = Marker{};
    const int64_t len = fd_size(flash_fd);
    uint8_t head[L::kMagicOffset + L::kMagicSize], magic[sizeof kMagic];
    // A qv head offset has 32 bits: the first 4 GiB of a larger flash hold it.
    const uint64_t room = std::min<uint64_t>(len > 0 ? uint64_t(len) : 0, uint64_t(1) << 32);
    for (uint64_t pos = 0; range_inside(pos, L::kQvHeadBytes, room);
         pos += DKMGT_QV_HEAD_SEARCH_STEP) {
        if (!pread_full(flash_fd, head, sizeof head, pos)) return false;
        const bool heads_here = heads::QvHead::at(head, sizeof head, 0, sizeof head).has_magic();
        const bool marker_here = !heads_here &&
                                 range_inside(pos + L::kQvHeadBytes, sizeof magic, uint64_t(len)) &&
                                 pread_full(flash_fd, magic, sizeof magic, pos + L::kQvHeadBytes) &&
                                 std::memcmp(magic, kMagic, sizeof magic) == 0;
        if (heads_here || marker_here) {
            *offset = pos;
            return read_marker(flash_fd, pos, m);
        }
    }
    return false;
}

bool place_marker(int flash_fd, uint32_t old_qvhead_size, Journal *j) {
    j->marker_at = 0;
    j->marker_covered = false;
    const uint64_t at = uint64_t(j->offset) + L::kQvHeadBytes;
    if (old_qvhead_size < L::kQvHeadBytes + kMarkerSize ||
        !range_inside(at, kMarkerSize, j->flash_len))
        return true;  // no room: the journal alone tells
    bool covered = false;
    for (uint32_t i = 0; i < j->extent_num; ++i) {
        const update::Extent &e = j->extents[i];
        // A body write over it would wipe it while the body is half done, and
        // a move out of it would copy it.
        if (!e.heads && overlaps(e.to, e.len, at, kMarkerSize)) return true;
        if (e.source == update::Extent::old_flash && overlaps(e.from, e.len, at, kMarkerSize))
            return true;
        if (e.heads && overlaps(e.to, e.len, at, kMarkerSize)) covered = true;
    }
    if (!pread_full(flash_fd, j->marker_saved, kMarkerSize, at)) return false;
    j->marker_at = at;
    j->marker_covered = covered;
    return true;
}

MarkerWrite write_marker(int flash_fd, const Journal &j, const std::string &journal_path) {
    if (j.marker_at == 0) return MarkerWrite::ok;
    uint8_t bytes[kMarkerSize];
    if (!encode(j, journal_path, bytes)) return MarkerWrite::io;
    return put_in_place(flash_fd, j.marker_at, bytes);
}

MarkerWrite clear_marker(int flash_fd, const Journal &j) {
    if (j.marker_at == 0 || j.marker_covered) return MarkerWrite::ok;
    return put_in_place(flash_fd, j.marker_at, j.marker_saved);
}

MarkerWrite erase_marker(int flash_fd, uint64_t offset) {
    uint8_t blank[kMarkerSize];
    std::memset(blank, 0xFF, sizeof blank);
    return put_in_place(flash_fd, offset + L::kQvHeadBytes, blank);
}

}  // namespace dkmgt::txn
