/*
 * Allocates log buffers, throwing std::bad_alloc instead when an armed thread reaches its chosen
 * nth allocation.
 */
#include "plinth/detail/Allocation.h"

namespace plinth {
namespace detail {

FailingAllocations& failingAllocations() noexcept
{
    thread_local FailingAllocations faults;
    return faults;
}

void* allocateBuffer(size_t bytes)
{
    FailingAllocations& faults = failingAllocations();
    // With nth 0 it only counts, since ++seen starts at 1.
    if (faults.armed && ++faults.seen == faults.nth) {
        faults.fired = true;
        throw std::bad_alloc();
    }
    return ::operator new(bytes);
}

} // namespace detail
} // namespace plinth
