// The acceptance checks and the plan's inputs read from open files in bounded
// pieces, for the public verdict and plan calls and the upgrade transaction.
#pragma once

#include <cstdint>
#include <string>

#include "dkmgt.h"
#include "image/records_internal.h"

namespace dkmgt::verdict {

// Identity of an upgrade image: the MD5 the RSA check takes (over the image with its 128-byte
// signature field zeroed), the 128 signature bytes as stored and, under the strong-key policy,
// the SHA-512 of the file as shipped that its ".sig" signs.
struct ImageIdentity {
    uint8_t md5[16];
    uint8_t signature[128];
    uint64_t image_len;
    bool has_sha512;
    uint8_t sha512[64];
};

// The ".sig" a call reads: sig_path, or up_path + ".sig" when it is null.
std::string strong_sig_path(const char *up_path, const char *sig_path);

// Everything the plan needs, read in bounded pieces: the flash heads (1536 bytes at offset), the
// upgrade image's first 1024 bytes and its new "qvHead" 1536 bytes, the decoded tables and the
// lengths. up_len is the length the update reads of the upgrade image (its total_size, which
// load_plan_inputs has checked against the file).
using PlanInputs = records::Update;

// Reads PlanInputs through the record loader from two open descriptors; false with the reason set
// (and one line of this unit) when a head is missing, damaged or outside its file. The refusals
// come in the order dkmgt_firmware_upgrade makes them.
// device_heads (may be null): the device's 1536 head bytes as they were
// before an upgrade began, in place of the flash's own.
bool load_plan_inputs(int flash_fd, uint32_t offset, int up_fd, PlanInputs *in,
                      const uint8_t *device_heads = nullptr);

// The digests of an image taken ahead of its judgement (on another thread,
// while the caller writes): judge uses them when they are of the length it
// reads and include the SHA-512 it needs, and digests the image itself
// otherwise.
struct ImageDigests {
    bool taken = false;
    uint64_t len = 0;
    bool has_sha512 = false;
    uint8_t md5[16] = {};
    uint8_t sha512[64] = {};
};

// The MD5 the RSA check takes and, when with_sha512, the SHA-512, in one pass
// over the file at its present length. Only reads: no trace line, no reason.
void take_digests(int up_fd, bool with_sha512, ImageDigests *out);

// The acceptance checks, streaming: reads the image with pread in chunks of 1 MiB (never the
// whole image), the flash only at its heads and "factoryInfo". Fills out (may be null) and, when
// identity is not null, the identity (taken in the same pass). True when the image is accepted;
// false with the deciding reason set. While the strong-key table is empty, gives the same
// decision, reason and trace lines as checkFirmware2 on the same files (buffer addresses aside).
// While it is not, the SHA-512 is taken in the same pass and the ".sig" at sig_path (null: none)
// is judged first, whatever opts says. ahead (may be null): digests taken
// ahead, used in place of the pass when they fit.
bool judge(int flash_fd, uint32_t offset, int up_fd, const char *sig_path,
           const check_options &opts, dkmgt_verdict *out, ImageIdentity *identity,
           const ImageDigests *ahead = nullptr);

// judge, with the files' paths for its messages.
bool judge_files(int flash_fd, const char *flash_path, uint32_t offset, int up_fd,
                 const char *up_path, const char *sig_path, const check_options &opts,
                 dkmgt_verdict *out, ImageIdentity *identity, const ImageDigests *ahead = nullptr);

// The image's signatures alone, for an upgrade whose device heads are gone
// already: the strong ".sig" while the strong-key table holds a key, then the
// legacy signature unless opts leaves it out. id is the image's identity (its
// SHA-512 taken when the table holds a key). Lines and reasons as judge's.
bool judge_signatures(int up_fd, const char *sig_path, const check_options &opts,
                      const ImageIdentity &id, dkmgt_verdict *out);

}  // namespace dkmgt::verdict
