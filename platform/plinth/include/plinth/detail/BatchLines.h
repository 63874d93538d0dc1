#pragma once

// One thread's log batches: the lines it holds for the log writer, and the place in the
// writer's queue of the last line it queued there.
#include "plinth/detail/RunQueue.h"

#include <cstddef>
#include <memory>

namespace plinth {
namespace detail {

// Where batched lines go: the writer's queue, and syslog(3) for a line that goes at once.
class LineSink {
public:
    // Queues `run` (waiting while there is no room for it) and leaves a spare buffer, or
    // null, in its place; the place in the queue of its last line.
    virtual unsigned long long queue(std::unique_ptr<Run>& run) noexcept = 0;
    // Returns once the line at `place`, and every line queued before it, has been sent.
    virtual void drain(unsigned long long place) noexcept = 0;
    virtual void direct(int priority, const char* text, size_t length) noexcept = 0;

protected:
    ~LineSink() = default;
};

// A line as handOn takes it:
//   long length() noexcept               its length; < 0 when it cannot be held
//   void write(char* room, size_t size)  puts it in `size` bytes (its length and a NUL)
//   void sendNow(int priority) noexcept  sends it through syslog(3)
class BatchLines {
public:
    // A thread holds this many lines before it queues them: a run of them takes the
    // writer's lock once (pellard_deferred_bench: a retry logs two lines per route, and a
    // lock taken for each line costs the retry as much as building them).
    static constexpr size_t heldLines = 64;

    BatchLines() = default;
    BatchLines(const BatchLines&) = delete;
    BatchLines& operator=(const BatchLines&) = delete;

    // Batches nest; the outermost one names where their lines go (null: nowhere to hold
    // them, so they go at once).
    void begin(LineSink* sink) noexcept
    {
        if (depth_++ == 0)
            sink_ = sink;
    }

    // Every batch's end queues what this thread holds: a batch that ends under a lock
    // queues its lines before another thread that takes the lock next queues its own. Only
    // the outermost end waits, and only for this thread's lines (with those queued before
    // them): a batch that deferred none, as a reload that changes nothing, does not wait
    // for another thread's (pellard_deferred_bench: a reload during a retry within 1.5x
    // its idle time).
    void end() noexcept
    {
        queueHeld();
        if (--depth_ == 0 && sink_ != nullptr)
            sink_->drain(lastQueued_);
    }

    // The one step of every line: held for the writer while this thread is in a batch;
    // otherwise, or when there is no memory to hold it, sent at once, after every line this
    // thread handed on before it.
    template <typename Line>
    void handOn(int priority, Line& line) noexcept
    {
        if (depth_ > 0) {
            if (hold(priority, line))
                return;
            sendHeldNow();
        }
        line.sendNow(priority);
    }

private:
    template <typename Line>
    bool hold(int priority, Line& line) noexcept
    {
        if (sink_ == nullptr)
            return false;
        const long length = line.length();
        if (length < 0)
            return false;
        try {
            if (!held_)
                held_.reset(new Run);
            const size_t size = static_cast<size_t>(length);
            held_->lines.add(priority, size, [&](char* room) { line.write(room, size + 1); });
        } catch (...) {
            return false; // no memory for it
        }
        if (held_->lines.count() >= heldLines)
            queueHeld();
        return true;
    }

    void queueHeld() noexcept
    {
        if (held_ && !held_->lines.empty())
            lastQueued_ = sink_->queue(held_);
    }

    void sendHeldNow() noexcept
    {
        if (sink_ == nullptr)
            return;
        sink_->drain(lastQueued_);
        if (held_) {
            held_->lines.forEach([&](int priority, const char* text, size_t length) {
                sink_->direct(priority, text, length);
            });
            held_->lines.clear();
        }
    }

    int depth_ = 0;
    LineSink* sink_ = nullptr;
    std::unique_ptr<Run> held_;
    // 0: none queued yet.
    unsigned long long lastQueued_ = 0;
};

} // namespace detail
} // namespace plinth
