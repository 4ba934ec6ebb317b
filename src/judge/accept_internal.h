// The single acceptance checks, the device identity reader and the sequence
// that runs the checks, for checkFirmware, checkFirmware2, the streaming
// judge and the project's tests. localInfoInit and checkFirmware are declared
// in dkmgt_internal.h. The checks read the device's identity from the record
// they are given: the 1.0 calls give g_local_info, the others a record of
// their own, so that calls on different flashes may run at once.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "dkmgt.h"
#include "dkmgt_internal.h"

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

// Reads an image file whole (read_whole_file) for the entry func, with its
// lines: the messages name the path of the file that failed.
bool read_image_file(const char *func, const char *path, HeapBytes *buf, int32_t *size);

// What the checks read of an upgrade image of len bytes: its first bytes at
// head (at least the upgrade head, and its HwID list and FL wherever they lie
// inside the image), the MD5 that the signature covers when the caller has
// taken it already (else head holds the whole image and the digest is taken
// there, zeroing its signature field), and the image's qv head (its first 192
// bytes), or null when the index names none inside the image.
struct UpView {
    uint8_t *head = nullptr;
    uint64_t len = 0;
    const uint8_t *digest = nullptr;
    const uint8_t *qv_head = nullptr;
};

// The acceptance steps under the sequence name seq against the device li,
// with its messages and reasons; fills the rows of v (may be null). 1
// accepted, 0 refused.
int32_t run_acceptance(const char *seq, const UpView &up, const check_options &opt,
                       dkmgt_verdict *v, const local_info &li);

// The legacy signature of an image of len bytes whose first bytes are at
// head and whose signed digest is known; 1 or 0, with checkFirmwareRSA's line.
int32_t signature_check(uint8_t *head, uint64_t len, const uint8_t digest[16]);

// The qv head of the new firmware in an image held whole: null when none.
const uint8_t *image_qv_head(const uint8_t *up, uint64_t len);

// Reads size bytes of the flash image at base; null when they cannot be had.
using FactoryRead = const uint8_t *(*)(void *ctx, uint32_t base, uint32_t size);

// localInfoInit into li over the flash image's heads alone: heads are the
// 1536 bytes at offset of a flash image of len bytes (null when they are not
// inside it), the factoryInfo content comes through read. Messages and
// results as localInfoInit.
int32_t local_info_init(const uint8_t *heads, int64_t len, uint32_t offset, FactoryRead read,
                        void *ctx, local_info &li);

// Prints a line of a check under func (as DKMGT_TRACE_AS does) and, while a
// verdict is being filled, keeps it as the message of row (when that row has
// none yet; row -1: no row) and as the verdict's latest line.
__attribute__((format(printf, 4, 5))) void say(const char *func, int line, int row, const char *fmt,
                                               ...);
// The same for the line of a refusal, also recorded as the call's message.
__attribute__((format(printf, 4, 5))) void say_refusal(const char *func, int line, int row,
                                                       const char *fmt, ...);
// The same for the line of a refusal, also recorded as the call's message.
__attribute__((format(printf, 4, 5))) void say_refusal(const char *func, int line, int row,
                                                       const char *fmt, ...);
// The printer behind both, under unit: v (may be null) keeps the line as its
// latest and as the message of row when that row has none yet.
void say_line(dkmgt_verdict *v, const char *unit, const char *func, int line, int row, bool refusal,
              const char *fmt, va_list ap);
// The same under unit, for the judge's callers of 1.1 and later.
__attribute__((format(printf, 6, 7))) void say_in(const char *unit, const char *func, int line,
                                                  int row, bool refusal, const char *fmt, ...);
// The verdict that say() fills on this thread (null: none).
void set_verdict(dkmgt_verdict *v);
dkmgt_verdict *&filling();
// The unit the judge's lines name: "dkmgt_firmware.cpp", as the 1.0 entry
// points print it, unless a JudgeNamed of this thread names another.
const char *judge_unit();
// While one lives, the judge's lines on this thread name unit: a 1.1 caller's
// judgement prints under its own names, never as a 1.0 entry point's.
class JudgeNamed {
public:
    explicit JudgeNamed(const char *unit);
    ~JudgeNamed();
    JudgeNamed(const JudgeNamed &) = delete;
    JudgeNamed &operator=(const JudgeNamed &) = delete;

private:
    const char *outer_;
};

}  // namespace dkmgt::accept

// A check's refusal line, recorded as the call's message (say_refusal).
#define NAY(row, fmt, ...) \
    ::dkmgt::accept::say_refusal(__func__, __LINE__, row, fmt __VA_OPT__(, ) __VA_ARGS__)
#define NAY_AS(func, row, fmt, ...) \
    ::dkmgt::accept::say_refusal(func, __LINE__, row, fmt __VA_OPT__(, ) __VA_ARGS__)
