#pragma once

// The runs of lines waiting for the log writer, bounded in bytes, and the places of their
// lines: the queue's rules, without the lock and the thread around them (LineWriter).
#include "plinth/detail/Lines.h"

#include <cstddef>
#include <memory>

namespace plinth {
namespace detail {

// A run of lines with its own link in the queue: queueing it allocates nothing, so it
// cannot fail.
struct Run {
    Lines lines;
    std::unique_ptr<Run> next;

    static void* operator new(size_t size) { return allocateBuffer(size); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
};

class RunQueue {
public:
    // At most `capacity` bytes of lines waiting (one run larger than that still goes, alone);
    // the buffers of up to `spares` sent runs kept for the runs to come.
    RunQueue(size_t capacity, size_t spares) : capacity_(capacity), spares_(spares) {}
    ~RunQueue();
    RunQueue(const RunQueue&) = delete;
    RunQueue& operator=(const RunQueue&) = delete;

    bool hasRoomFor(size_t bytes) const { return bytes_ == 0 || bytes_ + bytes <= capacity_; }
    bool empty() const { return !head_; }

    // Queues `run`, leaving a spare buffer (or null) in its place; the place of its last line
    // (lines queued since the start, this one included).
    unsigned long long push(std::unique_ptr<Run>& run) noexcept;
    // The first run, out of the queue: its bytes count no more against the bound.
    std::unique_ptr<Run> pop() noexcept;
    // `run`'s lines have been sent: they count as done, and its buffer may serve again.
    void sent(std::unique_ptr<Run> run) noexcept;
    // Whether the line at `place`, and so every line queued before it, has been sent.
    bool done(unsigned long long place) const { return done_ >= place; }

private:
    const size_t capacity_;
    const size_t spares_;
    std::unique_ptr<Run> head_;
    Run* tail_ = nullptr;
    std::unique_ptr<Run> spare_;
    size_t spareCount_ = 0;
    size_t bytes_ = 0;
    unsigned long long queued_ = 0;
    unsigned long long done_ = 0;
};

} // namespace detail
} // namespace plinth
