#pragma once

// Fault injection for the paths the log buffers take without memory. While one lives,
// the `nth` allocation of a log buffer on its thread, counted from 1, throws
// std::bad_alloc (0: none, only counted), and fired() tells whether it did, so that a test
// proves the path it meant was taken.
#include "plinth/detail/Allocation.h"

#include <cstddef>

namespace testfault {

class FailingAllocation {
public:
    explicit FailingAllocation(size_t nth) { faults() = {true, nth, 0, false}; }
    ~FailingAllocation() { faults().armed = false; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    bool fired() const { return faults().fired; }
    // Allocations counted so far.
    size_t seen() const { return faults().seen; }

private:
    static plinth::detail::FailingAllocations& faults() { return plinth::detail::failingAllocations(); }
};

} // namespace testfault
