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
//     bytes when it is a move), the data length; version 2 only: the image's
//     SHA-512 (an upgrade begun under the strong-key policy). Version 1 is
//     written without the policy, so such a journal is byte for byte the
//     earlier one, and both are read.
//   data: the old bytes of every moved extent, in extent order
//   MD5 of the header and of a fast 64-bit sum of the data (16 bytes)
//   step records (32 bytes each): "DKMGSTEP", kind, sequence, MD5 of those 16;
//     the first few slots are written as zeros with the journal
//
// A journal whose header or data do not match their digest is damaged; a
// step record that does not match its own digest (a torn append) ends the
// list of records.
#pragma once

#include <cstdint>
#include <string>

#include "dkmgt.h"
#include "firmware/dkmgt_firmware_update_internal.h"
#include "firmware/dkmgt_firmware_verdict_internal.h"

namespace dkmgt::txn {

// Every piece of an image, a journal or a flash is read and written in
// chunks of this size: memory stays the same whatever the image size.
constexpr size_t kChunk = size_t(1) << 20;

enum StepKind : uint32_t {
    kStepBody = 1,   // every extent but the heads written and synced
    kStepHeads = 2,  // the heads written and synced
    kStepRedo = 3,   // the written ranges did not read back as meant: write all again
};

struct Journal {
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

    // Known once written or loaded.
    uint64_t records_at = 0;  // where the step records begin
    uint32_t record_num = 0;
    uint8_t steps_done = 0;  // 0, 1 (body) or 2 (body and heads)
};

enum class Load { ok, missing, damaged, unreadable };

// Reads and checks a committed journal, and its step records.
Load load_journal(const char *path, Journal *j);

// The journal's data written ahead of its turn: the moves' old bytes of a
// plan made before the image is judged, copied to the temporary journal and
// synced while the image is digested, so the commit after the check has only
// the header left to sync.
struct JournalDraft {
    int fd = -1;  // the temporary journal, or -1
    Journal j;    // the plan the data is laid out for
    uint8_t data_sum[8] = {};
};

// Writes and fdatasyncs the data of d->j (its extents and image.has_sha512
// set) under path + ".tmp". False, with nothing left behind, when it cannot
// or there are no moves; no trace line, no reason.
bool draft_journal(const std::string &path, int flash_fd, JournalDraft *d);

// Closes the draft and removes its temporary file (errno kept).
void drop_draft(const std::string &path, JournalDraft *d);

// Writes j (its data copied from the flash in chunks) under path + ".tmp",
// fsyncs it, renames it to path and fsyncs the folder. Returns the open
// descriptor of the committed journal, or -1 (the temporary file removed).
// progress is called with the data bytes written. A draft (may be null)
// whose data is laid out as j's is taken as written; any other is dropped.
int write_journal(const std::string &path, Journal *j, int flash_fd,
                  void (*progress)(void *ctx, uint64_t done, uint64_t total), void *ctx,
                  JournalDraft *draft);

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

// For the calls that only read a flash: true when they must refuse it, with
// the reason set and the line traced under func and copied to message: a
// committed journal (interrupted-upgrade, "interrupted upgrade of
// <identity>; rerun the same upgrade to finish it"), a damaged one
// (journal-damaged), one that cannot be read, or no journal path at all.
bool refuse_interrupted(const char *func, const char *flash_path, int flash_fd,
                        const char *journal_path, char *message, size_t message_size);

// fsync of the folder that holds path.
bool sync_folder_of(const std::string &path);

// Asks the kernel to start writing back n bytes at at now, so that the
// device works while the next chunk is copied and the fdatasync that follows
// finds little left to do. Durability still comes from that fdatasync alone.
void start_writeback(int fd, uint64_t at, size_t n);

}  // namespace dkmgt::txn
