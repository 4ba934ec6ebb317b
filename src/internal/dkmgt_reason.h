// The reason of the last refusal or failure, kept per thread for
// dkmgt_last_reason().
#pragma once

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

// Keeps this thread's reason as it was across work whose failure is not the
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
};

}  // namespace dkmgt

#define DKMGT_API_CALL() const ::dkmgt::ApiCall dkmgt_api_call_
