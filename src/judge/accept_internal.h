// The judge: the acceptance checks, the sequence that runs them and the
// reader of the device's identity, as values. They read the device identity,
// the image and the options they are given, print nothing and set no reason:
// each gives back an Outcome (the rows, the refusal, the ordered lines) that
// its caller prints under its own names. So calls on different flashes may
// run at once, and every way into the judge decides alike.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dkmgt.h"
#include "dkmgt_internal.h"
#include "dkmgt_reason.h"

namespace dkmgt::accept {

// Whose line it is: the step of the judgement that gives it. Callers name
// their lines after these.
enum class Owner : uint8_t {
    identity,       // the device identity from the flash heads
    hwid_reader,    // the HwID from the factoryInfo partition
    signature,      // the legacy signature
    hwid_list,      // the image's HwID list
    forward_list,   // the image's FL
    backward_list,  // the device's BL
    sequence,       // the checks in their order
};

// Every line the judge can give, one per place that gives it.
enum class Step : uint8_t {
    identity_short,
    heads_outside,
    ptn_num_too_big,
    bl_num_too_big,
    factory_info_outside,
    factory_info_outside_ll,
    identity_failed,
    no_factory_info,
    factory_info_unread,
    hwid_no_memory,
    no_hwid_option,
    hwid_text,
    no_vendor_key,
    signature_valid,
    signature_invalid,
    signature_too_short,
    hwid_outside,
    hwid_listed,
    hwid_not_listed,
    fl_outside_short,
    fl_too_long,
    fl_outside,
    fl_listed,
    fl_not_listed,
    bl_listed,
    bl_not_listed,
    signature_refused,
    hwid_refused,
    vendor_refused,
    vendor_ok,
    zone_refused,
    zone_ok,
    same_fwid,
    no_upgrade_path,
    no_qv_head,
    finished,
    count
};

Owner owner_of(Step step);

constexpr int kNoRow = -1;

struct Line {
    Step step;
    int row;         // the check row it concerns; kNoRow: none
    int32_t reason;  // the reason it gives the call (the first one stays); DKMGT_OK: none
    bool message;    // the call's message: a refusal's or a failure's line
    bool kept;       // a verdict keeps it as its latest line and its row's first
    int err;         // errno of the failed system call behind it; 0: none
    char text[512];  // as printed, line end included
};

// Why the judgement refused: the first reason given, the latest message, the
// row that failed (where; kNoRow: none) and the errno behind the message.
using Refusal = ::dkmgt::Refusal;

class Outcome {
public:
    static constexpr size_t kMaxLines = 16;

    Outcome();
    Outcome(const Outcome &) = delete;
    Outcome &operator=(const Outcome &) = delete;

    size_t size() const { return count_; }
    const Line &operator[](size_t i) const { return lines_[i]; }
    const Line *begin() const { return lines_; }
    const Line *end() const { return lines_ + count_; }
    const dkmgt_check_row &row(int r) const { return rows_[r]; }
    const Refusal &refusal() const { return refusal_; }

    // A line of step; the text is formatted here, never printed.
    __attribute__((format(printf, 7, 8))) void add(Step step, int row, int32_t reason, bool message,
                                                   bool kept, const char *fmt, ...);
    // How row ended; a failed one takes the judgement's reason so far.
    void row_done(int row, int32_t status);

private:
    size_t count_ = 0;
    Line lines_[kMaxLines];
    dkmgt_check_row rows_[DKMGT_CHECK_COUNT];
    Refusal refusal_;
};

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

// The one judgement, whichever way the image came in: the checks in their
// order against the device li, as opt leaves them. 1 accepted, 0 refused.
int32_t judge(const UpView &up, const check_options &opt, const local_info &li, Outcome &out);

// The single checks the judgement runs, each adding its lines to out.
// The signature of an image whose first bytes are at head under its vendor's
// keys (digest null: head holds the whole image, and the digest is taken there
// with the signature field zeroed, as it stays); 1 or 0.
int32_t signature(uint8_t *head, uint64_t len, const uint8_t *digest, Outcome &out);
// The same for a whole image of len bytes, refused when too short for its head.
int32_t signature_of_image(uint8_t *up, uint64_t len, Outcome &out);
// 1 when li.hwid is in the image's HwID list, 0 when not, -1 when the list is
// not inside the len bytes of the image.
int32_t hwid_list(const local_info &li, const uint8_t *up, uint64_t len, Outcome &out);
// 1 when li.fwid is an enabled FL entry, 0 when not, -1 when the FL is not
// inside the image or longer than its bitmap.
int32_t forward_list(const local_info &li, const uint8_t *up, uint64_t len, Outcome &out);
// 1 when the FwID 176 bytes into qv_head (the image's qv head, whose first 192
// bytes the caller has found inside the image) is in li's BL, else 0.
int32_t backward_list(const local_info &li, const uint8_t *qv_head, Outcome &out);

// The qv head of the new firmware in an image held whole: null when none.
const uint8_t *image_qv_head(const uint8_t *up, uint64_t len);

// Reads size bytes of the flash image at base; null when they cannot be had.
using FactoryRead = const uint8_t *(*)(void *ctx, uint32_t base, uint32_t size);

// The device identity into li from the flash image's heads alone: heads are
// the 1536 bytes at offset of a flash image of len bytes (null when they are
// not inside it), the factoryInfo content comes through read. 0, or -1 with
// li untouched when the heads are refused, or with its HwID and BL as they
// were when the factory data are.
int32_t read_identity(const uint8_t *heads, int64_t len, uint32_t offset, FactoryRead read,
                      void *ctx, local_info &li, Outcome &out);
// The factoryInfo entry of li; null (with its line) when none.
const custom_ptn_entry *factory_info_of(const local_info &li, Outcome &out);
// The HwID of a factoryInfo content into li.hwid; 0 or -1.
int32_t hwid_from_content(const uint8_t *content, uint32_t size, local_info &li, Outcome &out);

// ---- The line recorder of the 1.1 calls ----
// Prints a trace line under unit and func and, while a verdict is being
// filled on this thread, keeps it as the verdict's latest line and as the
// message of row when that row has none yet (row -1: no row). A refusal's
// line is also the call's message.
void say_line(dkmgt_verdict *v, const char *unit, const char *func, int line, int row, bool refusal,
              const char *fmt, va_list ap);
__attribute__((format(printf, 6, 7))) void say_in(const char *unit, const char *func, int line,
                                                  int row, bool refusal, const char *fmt, ...);
// A refusal's line: recorded and printed by fail_line, and kept as say_in
// keeps a refusal's line (its row: r.where).
void say_refusal(const char *unit, const char *func, int line, const Refusal &r);
// The verdict that say_in fills on this thread (null: none).
void set_verdict(dkmgt_verdict *v);
dkmgt_verdict *&filling();

}  // namespace dkmgt::accept
