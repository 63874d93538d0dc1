#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace oam {
namespace detail {

// The framework's single-threaded event loop: poll(2) over the watched descriptors and
// an eventfd that wakes it for posted jobs. Everything but post() and stop() must be
// called on the loop's thread. Exceptions thrown by a callback or a job are caught here,
// logged once and the loop goes on.
class EventLoop {
public:
    using Job = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(EventLoop const&) = delete;
    EventLoop& operator=(EventLoop const&) = delete;

    // The loop made on the calling thread (the last one still alive), or null.
    static EventLoop* current();

    // Calls `callback(revents)` whenever poll reports `events` (or an error) on `fd`.
    int watch(int fd, short events, std::function<void(short)> callback);
    void modify(int watchId, short events);
    void unwatch(int watchId);

    // Queues a job to run later on the loop's thread, once, after the jobs queued before
    // it; never inside the call that posts it. Safe from any thread.
    void post(Job job);
    std::size_t pendingJobs() const;
    // How many times the loop has polled its descriptors. Loop thread only.
    std::uint64_t passes() const { return passes_; }
    // Queues a barrier: a job that runs once every job queued before it, and what those
    // queue in turn, has run. Jobs queued after it by anything else do not hold it up, so
    // a busy loop still reaches it. Loop thread only.
    void postBarrier(Job job);

    // Runs until stop(). stop() is safe from any thread and from inside a callback.
    void run();
    void stop();
    bool stopped() const { return stopRequested_.load(std::memory_order_acquire); }

    // One wait (at most timeoutMs; 0 does not block) and the work it found. True when
    // something was done.
    bool runOnce(int timeoutMs);
    // Runs until `done` holds or the time is up; the result of `done`.
    bool runUntil(std::function<bool()> const& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Hooks run by finish(), in registration order.
    int atFinish(std::function<void()> hook);
    void cancelFinish(int hookId);
    // The end of the loop's working life: runs the hooks, then drops every queued job
    // (and what dropping them posts) without running it.
    void finish();

private:
    struct Watch {
        int id;
        int fd;
        short events;
        std::function<void(short)> callback;
        bool alive;
    };

    // A queued job and the barrier generation it belongs to: a job queued by a running
    // job takes that job's generation, any other the current one.
    struct QueuedJob {
        Job job;
        std::uint64_t generation;
    };

    bool runJobs();
    bool runBarriers();
    bool hasBarriers() const;
    void wake();

    int wakeFd_ = -1;
    int nextId_ = 1;
    std::vector<Watch> watches_;
    std::atomic<bool> stopRequested_{false};   // written by stop() on any thread
    mutable std::mutex jobsMutex_;
    std::deque<QueuedJob> jobs_;
    // Jobs queued or running, per generation; a barrier of generation g waits while any
    // of generation g or older is left.
    std::map<std::uint64_t, std::size_t> outstanding_;
    std::uint64_t generation_ = 0;
    std::uint64_t passes_ = 0;
    // In the order posted: one posted by a job of an older generation waits behind newer ones.
    std::deque<QueuedJob> barriers_;
    std::vector<std::pair<int, std::function<void()>>> finishHooks_;
    EventLoop* previous_ = nullptr;
};

// Runs `f`, logging what it throws instead of letting it cross the loop.
void guarded(char const* where, std::function<void()> const& f);

} // namespace detail
} // namespace oam
