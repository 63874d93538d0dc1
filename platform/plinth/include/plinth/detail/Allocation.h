#pragma once

// Memory for the log batches' buffers. Each allocation first asks this thread's
// FailingAllocations, which a test arms to make one of them throw std::bad_alloc: fault
// injection that proves the path taken without memory (the sanitizers the tests run under
// keep operator new to themselves, so it cannot be replaced there).
#include <cstddef>
#include <new>

namespace plinth {
namespace detail {

// While armed, this thread's buffer allocations are counted from 1 and the `nth` fails
// (0: none).
struct FailingAllocations {
    bool armed = false;
    size_t nth = 0;
    size_t seen = 0;
    bool fired = false;
};
FailingAllocations& failingAllocations() noexcept;

void* allocateBuffer(size_t bytes);

template <typename T>
struct BufferAllocator {
    using value_type = T;

    BufferAllocator() = default;
    template <typename U>
    BufferAllocator(const BufferAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(allocateBuffer(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

    template <typename U>
    bool operator==(const BufferAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const BufferAllocator<U>&) const noexcept
    {
        return false;
    }
};

} // namespace detail
} // namespace plinth
