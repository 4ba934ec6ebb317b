// The upgrade transaction's journal: what a resume needs that neither the
// upgrade image nor the half-written flash can give again.
//
// File layout (integers big-endian), written once under a temporary name,
// fsynced and renamed; then only step records are appended:
//
//   header: magic "DKMGTJNL", version, header size, qvHead offset, image
//     offset of the new heads, flash length, image identity (length, MD5,
//     signature), the checks that passed, the image path, the 1536 new head
//     bytes, the extents in write order (each with the journal offset of its
//     bytes when it is a move), the data length;
//     version 2: then the image's SHA-512 (an upgrade begun under the
//     strong-key policy);
//     version 3 (every journal written now): then flags (bit 0: the SHA-512
//     is set), the SHA-512 or zeros, the transaction id, the device's 1536
//     old head bytes, the flash offset of the marker (0: none) and whether the
//     new heads cover it, the flash bytes the marker replaces, the number of
//     data chunks and an MD5 per chunk (each move's bytes in pieces of kChunk)
//   data: the old bytes of every moved extent, in extent order
//   versions 1 and 2: MD5 of the header and of a fast 64-bit sum of the data;
//   version 3: MD5 of the header (the chunk digests cover the data)
//   step records (32 bytes each): "DKMGSTEP", kind, sequence, MD5 of those 16;
//     the first few slots are written as zeros with the journal
//
// A journal whose header or data do not match their digest is damaged; a
// step record that does not match its own digest (a torn append) ends the
// list of records. Versions 1 and 2 (written by 1.1) are still read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dkmgt.h"
#include "judge/verdict_internal.h"
#include "update/update_internal.h"

namespace dkmgt::txn {

// Every piece of an image, a journal or a flash is read and written in
// chunks of this size: memory stays the same whatever the image size.
constexpr size_t kChunk = size_t(1) << 20;

// The marker a flash carries while it is being rewritten: right after the
// old heads, in bytes of the "qvHead" partition the format leaves free.
// Small enough for a 4 KiB partition; the journal's path must fit its room.
constexpr uint32_t kMarkerSize = 1024;
constexpr uint32_t kMarkerPathRoom = 928;

enum StepKind : uint32_t {
    kStepBody = 1,   // every extent but the heads written and synced
    kStepHeads = 2,  // the heads written and synced
    kStepRedo = 3,   // the written ranges did not read back as meant: write all again
};

struct Journal {
    uint32_t version = 0;   // as read; a fresh run writes kVersionCurrent
    uint32_t offset = 0;    // of "qvHead" in the flash
    uint32_t heads_at = 0;  // offset of the new heads in the upgrade image
    uint64_t flash_len = 0;
    verdict::ImageIdentity image{};
    uint8_t checks_passed = 0;
    check_options options{};
    char up_path[256] = "";
    uint8_t new_heads[1536] = {};
    uint32_t extent_num = 0;
    update::Extent extents[update::kMaxExtents] = {};
    uint64_t data_at[update::kMaxExtents] = {};  // journal offset of a move's bytes
    uint64_t data_len = 0;

    // Version 3 only (has_binding false for an older journal).
    bool has_binding = false;
    uint8_t txn_id[16] = {};
    uint8_t old_heads[1536] = {};  // the device's heads before the upgrade
    uint64_t marker_at = 0;        // flash offset of the marker; 0: the layout leaves no room
    bool marker_covered = false;   // the new heads' write covers it (and so clears it)
    uint8_t marker_saved[kMarkerSize] = {};
    std::vector<uint8_t> chunk_sums;  // 16 bytes a chunk (chunk_sum), moves in extent order

    // Known once written or loaded.
    uint64_t records_at = 0;  // where the step records begin
    uint32_t record_num = 0;
    uint8_t steps_done = 0;  // 0, 1 (body) or 2 (body and heads)
};

constexpr uint32_t kVersionCurrent = 3;

// The chunks of the moves' data: how many in all, and the first of extent i.
uint32_t chunk_count(const Journal &j);
uint32_t first_chunk(const Journal &j, uint32_t extent);
// The digest of a chunk of moved data (16 bytes).
void chunk_sum(const uint8_t *p, size_t n, uint8_t out[16]);
// True when the n bytes at buf are chunk k of extent i's data (true for a
// journal without chunk digests).
bool chunk_matches(const Journal &j, uint32_t extent, uint64_t k, const uint8_t *buf, size_t n);

enum class Load { ok, missing, damaged, unreadable };

// Reads and checks a committed journal open for reading, and its step
// records.
Load load_journal_fd(int fd, Journal *j);
// The same by path (never following a link, never waiting on a FIFO).
Load load_journal(const char *path, Journal *j);

// What a person may see of a journal, damaged ones too: its fields as
// stored once they make sense, whether its digest holds, and each data
// chunk against its own digest. Reads only.
struct Survey {
    uint64_t file_size = 0;
    bool header_read = false;       // j's fields are filled as stored
    bool header_matches = false;    // the header's (1.1: and the data's) digest holds
    std::vector<uint8_t> chunk_ok;  // 1.2: one per chunk
};
void survey_journal(int fd, Journal *j, Survey *s);

// The journal's folder, opened once and judged: every journal file is
// reached through it, so no rename of a folder on the way can swap it after
// the judgement.
struct Place {
    int dir = -1;
    std::string path;  // the journal, absolute
    std::string folder, name, tmp;
    Place() = default;
    ~Place();
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
};

// Opens and judges the folder of journal_path for a flash owned by
// flash_owner; false with the reason set and a line traced under func.
bool open_place(const char *func, const std::string &journal_path, uid_t flash_owner, Place *out);
// Refuses a place on a file system that keeps nothing over a power loss,
// unless allowed.
bool place_durable(const char *func, const Place &place, bool allowed);

enum class Opened { ok, missing, refused };
// Opens the committed journal (read-write when write) without following a
// link or waiting; it must be a regular file of a trusted owner with a safe
// mode. refused: the reason set and a line traced under func.
Opened open_journal(const char *func, const Place &place, uid_t flash_owner, bool write, int *fd);
// Removes a temporary journal never committed (the flash was never touched).
void discard_temporary(const Place &place);
// Removes the committed journal; false when its removal failed (it stays).
bool remove_journal(const Place &place);
// fsync of the journal's folder.
bool sync_place(const Place &place);

// The journal's data written ahead of its turn: the moves' old bytes of a
// plan made before the image is judged, copied to the temporary journal and
// synced while the image is digested, so the commit after the check has only
// the header left to sync.
struct JournalDraft {
    int fd = -1;  // the temporary journal, or -1
    Journal j;    // the plan the data is laid out for
};

// Writes and fdatasyncs the data of d->j (its extents and image.has_sha512
// set) under the place's temporary name, and reads it back from the device
// against its chunk digests. False, with nothing left behind, when it cannot,
// the data does not read back as written, or there are no moves; no trace
// line, no reason.
bool draft_journal(const Place &place, int flash_fd, JournalDraft *d);

// Closes the draft and removes its temporary file (errno kept).
void drop_draft(const Place &place, JournalDraft *d);

// What write_journal could not do.
enum class WriteFailure { none, io, data_lost, untrusted_name };

// Writes j (its data copied from the flash in chunks) under the temporary
// name, fsyncs it, reads its data back from the device against its chunk
// digests, renames it to the journal's name and fsyncs the folder. Returns
// the open descriptor of the committed journal, or -1 (the temporary file
// removed, *why set). progress is called with the data bytes written. A draft
// (may be null) whose data is laid out as j's is taken as written; any other
// is dropped.
int write_journal(const Place &place, Journal *j, int flash_fd,
                  void (*progress)(void *ctx, uint64_t done, uint64_t total), void *ctx,
                  JournalDraft *draft, WriteFailure *why);

// Appends a step record and fdatasyncs the journal; false on an I/O error.
bool append_step(int journal_fd, Journal *j, StepKind kind);

// The identity of an upgrade image, digested in chunks in one pass; its
// SHA-512 too when with_sha512.
bool image_identity(int up_fd, bool with_sha512, verdict::ImageIdentity *id);

// The journal path a call on a flash uses: given when not null or empty,
// else "FLASH.dkmgt-journal" beside a regular flash file whose folder this
// process may write. Without one: false, reason no-journal-path and a trace
// line of func.
bool journal_path_for(const char *func, const char *flash_path, int flash_fd, const char *given,
                      std::string *out);

// ---- The marker in the flash ----

struct Marker {
    bool present = false;
    uint8_t txn_id[16] = {};
    uint8_t md5[16] = {};  // the image identity
    uint64_t image_len = 0;
    char journal[kMarkerPathRoom] = "";
};

// Reads the marker of a flash whose heads are at offset; false when none.
bool read_marker(int flash_fd, uint64_t offset, Marker *m);
// The marker of the first qv head at a 64 KiB step (the one the tools find).
bool find_marker(int flash_fd, Marker *m, uint64_t *offset);
// Where a plan's marker goes (j's extents, offset and flash_len set; old
// qvHead size from the old table), and the bytes it replaces; false on a
// read error.
bool place_marker(int flash_fd, uint32_t old_qvhead_size, Journal *j);
// How a write of the marker's place ended: read back from the device after
// its fdatasync, so a write the device did not keep is found.
enum class MarkerWrite { ok, io, mismatch };
// Writes j's marker naming the journal at journal_path; a marker already in
// place is left alone.
MarkerWrite write_marker(int flash_fd, const Journal &j, const std::string &journal_path);
// Puts back the bytes the marker replaced (nothing when the new heads
// covered it or it is gone already).
MarkerWrite clear_marker(int flash_fd, const Journal &j);
// Overwrites a marker with 0xFF (a person gave up its journal's data).
MarkerWrite erase_marker(int flash_fd, uint64_t offset);

// For the calls that only read a flash: true when they must refuse it, with
// the reason set and the line traced under func and copied to message: a
// marked flash (its journal named, or said missing), a committed journal
// (interrupted-upgrade, "interrupted upgrade of <identity>; rerun the same
// upgrade to finish it"), a damaged one (journal-damaged), one that cannot
// be read or trusted, or no journal path at all.
bool refuse_interrupted(const char *func, const char *flash_path, int flash_fd,
                        const char *journal_path, uint32_t offset, char *message,
                        size_t message_size);

// The exported upgrade entry's refusal of a flash that an upgrade is
// rewriting (its marker at offset, or a journal by the default rule), with a
// line of its own under func; true when refused (reason interrupted-upgrade).
bool firmware_upgrade_refused(const char *func, const char *flash_path, uint32_t offset);

// Lower-case hex of n bytes into out (2n + 1 bytes).
void to_hex(const uint8_t *in, size_t n, char *out);

// Asks the kernel to start writing back n bytes at at now, so that the
// device works while the next chunk is copied and the fdatasync that follows
// finds little left to do. Durability still comes from that fdatasync alone.
void start_writeback(int fd, uint64_t at, size_t n);

}  // namespace dkmgt::txn
