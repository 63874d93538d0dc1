#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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
    // Queues a job to run once the loop has no other job queued (a barrier: everything
    // posted before it, and what that posts in turn, has run). Loop thread only.
    void postIdle(Job job);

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

    bool runJobs();
    void wake();

    int wakeFd_ = -1;
    int nextId_ = 1;
    std::vector<Watch> watches_;
    std::atomic<bool> stopRequested_{false};   // written by stop() on any thread
    mutable std::mutex jobsMutex_;
    std::deque<Job> jobs_;
    std::deque<Job> idleJobs_;
    std::vector<std::pair<int, std::function<void()>>> finishHooks_;
    EventLoop* previous_ = nullptr;
};

// Runs `f`, logging what it throws instead of letting it cross the loop.
void guarded(char const* where, std::function<void()> const& f);

} // namespace detail
} // namespace oam
