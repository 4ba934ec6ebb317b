// Failure injection for cJSON: while an object lives, cJSON's allocations fail
// from the n-th one on (counted from 0), and the blocks still allocated are
// counted, so a test can show that a failed build leaves nothing behind.
#pragma once

namespace dkmgt_test {

class CjsonAllocFaults {
public:
    explicit CjsonAllocFaults(int fail_from);
    ~CjsonAllocFaults();  // restores cJSON's default allocator
    CjsonAllocFaults(const CjsonAllocFaults &) = delete;
    CjsonAllocFaults &operator=(const CjsonAllocFaults &) = delete;

    long live() const;    // blocks allocated through the hooks and not yet freed
    int refused() const;  // allocations that were made to fail
};

}  // namespace dkmgt_test
