// Declarations that units share and hosts must not see. The project's own
// tests reach them through this header and the static library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dkmgt.h"

namespace dkmgt {

// ---- MD5 (src/crypto) ----
// The library's own calls go through these hidden names, never through the
// exported MD5_* (which another library in the process may also define).
void md5_init(md5_ctx *ctx);
void md5_update(md5_ctx *ctx, const void *data, uint32_t len);
void md5_final(uint8_t *out, md5_ctx *ctx);
// Digest of one contiguous range.
void md5_digest(const void *data, size_t len, uint8_t out[16]);

// ---- Heap buffers and whole files (src/common) ----
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// A malloc'd byte buffer released on every path out of a scope.
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// Sets reason and gives -1: the failure of a call that prints nothing.
int32_t fail_silently(int32_t reason);

// Positioned reads and writes that finish or fail: short counts and signals
// are retried; a read that meets the end of the file fails.
bool pread_full(int fd, void *buf, size_t len, uint64_t at);
bool pwrite_full(int fd, const void *buf, size_t len, uint64_t at);
// A file open for reading for the length of a call: the descriptor the
// caller gave (not closed here), or path opened read-only (-1 when it cannot).
class Opened {
public:
    Opened(int given, const char *path);
    ~Opened();
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
    bool own_;
};

// Size of an open file as a seek to its end reports it (block devices too),
// in 64 bits whatever the host; -1 for an error or a directory.
int64_t fd_size(int fd);

enum class WholeFile { ok, no_size, no_memory, read_failed };
// The one reader of whole files: a new buffer of the file's size
// (dkmgt_file_get_size, then one allocation, in huge pages from 2 MiB up,
// then dkmgt_file_read). A count below the size is a read failure. Callers
// print their own message for each reason.
WholeFile read_whole_file(const char *path, HeapBytes *out, int32_t *size);
// The same for a size above 0 that the caller took (and checked) already.
WholeFile read_whole_file_of_size(const char *path, int32_t size, HeapBytes *out);

// ---- Table readers with lengths (src/legacy, over src/image/tables) ----
// Same results and messages as the exported readers, and they refuse (null,
// one message) any head, index entry or custom qv head that is not inside the
// len bytes they were given, and any count above 16.
ptn_table *read_upgrade_ptn_table(const uint8_t *up, uint64_t up_len);
ptn_table *read_flash_ptn_table(const uint8_t *flash, uint64_t flash_len, uint32_t offset);
ptn_index *read_upgrade_ptn_index(const uint8_t *up, uint64_t up_len);
// The table of 1536 head bytes of a "qvHead" partition, with the messages of
// the flash table reader (of_flash) or of the upgrade table reader.
ptn_table *table_of_heads(const uint8_t *heads, bool of_flash);

// Reads the 1536 head bytes of the "qvHead" partition at offset of a flash
// image file into *heads (the format's partition writer and cloud info
// report). Prints the failure under the name func: no size, offset not inside
// the file, a file that ends before the heads, no memory, a failed or short
// read. False on any of them.
bool read_flash_file_heads(const char *func, const char *flash_path, uint32_t offset,
                           HeapBytes *heads);
// Offset of the new firmware's qv head in an upgrade image: the base of the
// last index entry named "qvHead". False when there is none, when the index
// is not inside up_len bytes or lists more than 16 entries; prints nothing and
// leaves the marker to the caller. The base itself is not checked.
bool find_upgrade_qv_head(const uint8_t *up, uint64_t up_len, uint32_t *qv_offset);

}  // namespace dkmgt

// ---- The format's acceptance calls (src/legacy), over the judge ----
// Their names are those their trace lines show. They read and fill
// g_local_info; the judge itself takes the device identity as a value.
int32_t localInfoInit(const uint8_t *flash, int32_t len, uint32_t offset);
int32_t checkFirmware(uint8_t *up, int32_t len, check_options options);
// HwID of the device from its "factoryInfo" partition (found through
// li.ptns) into li.hwid; 0 or -1. flash_len bounds the partition's extent.
int32_t getHwID(local_info &li, const uint8_t *flash, uint64_t flash_len);
// Signature of the upgrade image under its vendor's keys; 1 or 0. Leaves the
// signature field of the buffer zeroed.
int32_t checkFirmwareRSA(uint8_t *up, uint64_t len);
// 1 when li.hwid is in the image's HwID list, 0 when not, -1 when the list is
// not inside the len bytes of the image.
int32_t checkFirmwareHwList(const local_info &li, const uint8_t *up, uint64_t len);
// 1 when li.fwid is an enabled FL entry, 0 when not, -1 when the FL is not
// inside the image or longer than its bitmap.
int32_t checkFirmwareFL(const local_info &li, const uint8_t *up, uint64_t len);
// 1 when the FwID 176 bytes into qv_head (the image's qv head, whose first 192
// bytes the caller has found inside the image) is in li's BL, else 0.
int32_t checkFirmwareBL(const local_info &li, const uint8_t *qv_head);

namespace dkmgt::accept {
// Reads an image file whole (read_whole_file) for the format's entry func,
// with its lines: the messages name the path of the file that failed.
bool read_image_file(const char *func, const char *path, HeapBytes *buf, int32_t *size);
}  // namespace dkmgt::accept
