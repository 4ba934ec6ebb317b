// The reason, message and errno of the last refusal or failure, kept per
// thread for dkmgt_last_reason(), dkmgt_last_message() and dkmgt_last_errno().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dkmgt.h"

namespace dkmgt {

// Clears the reason (an inner failure the caller recovered from).
void reason_clear();
// Records why the current call refuses or fails; the first reason set in a
// call wins unless overwrite is true, so an inner step's precise reason is not
// hidden by its caller's generic one.
void reason_set(int32_t reason, bool overwrite = false);
int32_t reason_get();

// Records a failure in one step: its reason (as reason_set), its message (the
// text its trace line shows, without line end) and the errno of the system call
// behind it (0 when it was not a system call's; an errno recorded earlier in
// the call then stays, as the caller's line reports that failure). A later failure's message
// replaces an earlier one of the same call, as its line follows the earlier
// line; a nested exported call's never replaces one the outermost call set.
void failure_set(int32_t reason, const char *message, int err = 0, bool overwrite = false);
// The message and errno alone, for a failure whose reason is set apart.
void message_set(const char *message, int err = 0);
// -1 after a failed system call whose failure prints nothing: the reason and
// its errno.
int32_t fail_silently_os(int32_t reason);
const char *message_get();
int errno_get();

// A refusal as the core gives it: why (a public reason; DKMGT_OK when the
// caller sets the reason apart), what it says, where (the check row it
// concerns, -1: none) and the errno of the system call behind it (0: none).
// The core fills it and prints nothing; the call that refuses records it
// (refusal_record, or fail_line to print it as a trace line too) and copies
// the message into its own record.
struct Refusal {
    int32_t reason = DKMGT_OK;
    int where = -1;
    int err = 0;
    char message[512] = "";

    // The message into a record's room of size bytes, cut as snprintf cuts.
    void copy_message(char *to, size_t size) const;
};

__attribute__((format(printf, 2, 3))) Refusal refusal(int32_t reason, const char *fmt, ...);
__attribute__((format(printf, 3, 4))) Refusal refusal_at(int where, int32_t reason, const char *fmt,
                                                         ...);
Refusal refusal_v(int where, int32_t reason, const char *fmt, va_list ap);
// Records the refusal's reason (as reason_set) and returns the call's reason.
int32_t refusal_record(const Refusal &r);

// One per exported call, first thing in its body. The outermost call clears
// the reason on entry and again on exit unless it (or a step of its own, not
// a nested exported call) set one: a call that recovered from an inner
// failure and succeeded leaves DKMGT_OK. Nested exported calls neither clear
// nor hide their caller's reason.
class ApiCall {
public:
    ApiCall();
    ~ApiCall();
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;
};

// Keeps this thread's reason, message and errno as they were across work whose failure is not the
// call's own (work done ahead of its turn).
class ReasonKept {
public:
    ReasonKept();
    ~ReasonKept();
    ReasonKept(const ReasonKept &) = delete;
    ReasonKept &operator=(const ReasonKept &) = delete;

private:
    int32_t reason_;
    bool outer_failed_;
    int errno_;
    char message_[512];
};

}  // namespace dkmgt

#define DKMGT_API_CALL() const ::dkmgt::ApiCall dkmgt_api_call_
