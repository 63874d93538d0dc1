/*
 * Runs a single-threaded poll loop over an eventfd and the watched descriptors. Between polls it
 * runs jobs that any thread may post under jobsMutex_. Each job carries a generation, and
 * outstanding_ counts the unrun jobs of each generation. A barrier runs only once no generation up
 * to its own has jobs left. finish runs the finish hooks and then drops whatever is still queued.
 */
#include "oam/detail/EventLoop.h"

#include "oam/detail/Syslog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace oam {
namespace detail {

namespace {
// The innermost loop constructed on this thread. Constructors push onto this chain through
// previous_, and destructors pop.
thread_local EventLoop* currentLoop = nullptr;
// The loop whose job this thread runs now, and that job's generation.
thread_local EventLoop const* jobLoop = nullptr;
thread_local std::uint64_t jobGeneration = 0;
// The module number handed to PrintToSyslog, which prints it in front of each record as six
// hexadecimal digits.
constexpr unsigned frameworkModule = 0x100000;
} // namespace

// Runs f and turns any exception into an error record "<where>: uncaught exception", followed by
// ": what" when there is one, so nothing thrown by a callback, job or hook leaves the loop.
void guarded(char const* where, std::function<void()> const& f)
{
    try {
        f();
    } catch (std::exception const& e) {
        std::string text = std::string(where) + ": uncaught exception: " + e.what();
        PrintToSyslog(ESeverityLevel_Error, frameworkModule, "[EventLoop] ", text.c_str());
    } catch (...) {
        std::string text = std::string(where) + ": uncaught exception";
        PrintToSyslog(ESeverityLevel_Error, frameworkModule, "[EventLoop] ", text.c_str());
    }
}

EventLoop::EventLoop()
{
    // Non-blocking, so draining the counter in runOnce cannot stall a pass. If eventfd fails, the
    // constructor throws before this loop becomes current.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        throw std::runtime_error("event loop: eventfd failed");
    previous_ = currentLoop;
    currentLoop = this;
}

EventLoop::~EventLoop()
{
    // If a loop made after this one still lives, currentLoop is left as it is.
    if (currentLoop == this)
        currentLoop = previous_;
    ::close(wakeFd_);
}

EventLoop* EventLoop::current()
{
    return currentLoop;
}

int EventLoop::watch(int fd, short events, std::function<void(short)> callback)
{
    const int id = nextId_++;
    watches_.push_back(Watch{id, fd, events, std::move(callback), true});
    return id;
}

void EventLoop::modify(int watchId, short events)
{
    for (auto& w : watches_)
        if (w.id == watchId && w.alive)
            w.events = events;
}

void EventLoop::unwatch(int watchId)
{
    // Marked only: the dispatch pass in progress may still hold the vector.
    for (auto& w : watches_)
        if (w.id == watchId)
            w.alive = false;
}

void EventLoop::wake()
{
    // Adds one to the eventfd counter. This makes the wake descriptor readable and ends a blocking
    // poll.
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
}

void EventLoop::post(Job job)
{
    if (!job)
        return;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        // A job posted from inside a job of this loop inherits that job's generation. Any other
        // post gets generation_. For example, a generation-3 job that posts gets 3 again, and so
        // holds back a barrier of generation 3.
        const std::uint64_t generation = jobLoop == this ? jobGeneration : generation_;
        wasEmpty = jobs_.empty();
        jobs_.push_back(QueuedJob{std::move(job), generation});
        ++outstanding_[generation];
    }
    // Only a post into an empty queue writes to the eventfd, since the loop is then already woken
    // for the jobs behind it.
    if (wasEmpty)
        wake();
}

// Example: with generation_ at 0, a post gets 0, and a barrier gets 0 and raises generation_ to 1.
// A later outside post gets 1. The barrier runs once every generation-0 job has run, including the
// jobs those post in turn.
void EventLoop::postBarrier(Job job)
{
    if (!job)
        return;
    std::lock_guard<std::mutex> lock(jobsMutex_);
    const std::uint64_t generation = jobLoop == this ? jobGeneration : generation_;
    barriers_.push_back(QueuedJob{std::move(job), generation});
    // What is queued from now on, outside the jobs it waits for, is not waited for.
    generation_ = std::max(generation_, generation) + 1;
}

std::size_t EventLoop::pendingJobs() const
{
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return jobs_.size();
}

bool EventLoop::runJobs()
{
    // Only the jobs queued before this pass: what they post runs in a later pass.
    std::deque<QueuedJob> batch;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        // Swapping takes the whole queue in one step. The mutex is held only briefly, and other
        // threads can post while the batch runs.
        batch.swap(jobs_);
    }
    // Counted off together after the batch: barriers are looked at only then.
    std::vector<std::pair<std::uint64_t, std::size_t>> done;
    for (auto& queued : batch) {
        jobLoop = this;
        jobGeneration = queued.generation;
        guarded("loopback job", queued.job);
        // The job is released before jobLoop is cleared. Anything its captures post while being
        // destroyed therefore gets the job's generation too.
        queued.job = nullptr;
        jobLoop = nullptr;
        // Consecutive jobs of one generation share an entry; for example, generations 0, 0, 1 give
        // {(0,2), (1,1)}.
        if (!done.empty() && done.back().first == queued.generation)
            ++done.back().second;
        else
            done.emplace_back(queued.generation, 1);
    }
    std::lock_guard<std::mutex> lock(jobsMutex_);
    for (auto const& generation : done) {
        auto it = outstanding_.find(generation.first);
        // std::min keeps the count from wrapping below zero. Erasing a generation whose count
        // reaches zero is what lets runBarriers treat it as finished.
        if (it != outstanding_.end() && (it->second -= std::min(it->second, generation.second)) == 0)
            outstanding_.erase(it);
    }
    return !batch.empty();
}

bool EventLoop::hasBarriers() const
{
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return !barriers_.empty();
}

bool EventLoop::runBarriers()
{
    bool ran = false;
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(jobsMutex_);
            if (barriers_.empty())
                return ran;
            const std::uint64_t generation = barriers_.front().generation;
            // The first entry of outstanding_ is taken as the oldest generation with jobs left.
            // While it is at or below the front barrier's generation, that barrier and all
            // barriers behind it wait, which keeps them in order.
            if (!outstanding_.empty() && outstanding_.begin()->first <= generation)
                return ran;
            job = std::move(barriers_.front().job);
            barriers_.pop_front();
        }
        // The barrier runs outside the lock, so it may post jobs or add barriers.
        guarded("barrier", job);
        ran = true;
    }
}

bool EventLoop::runOnce(int timeoutMs)
{
    // With work already queued, poll must not block; it only collects descriptors that are ready
    // now.
    if (pendingJobs() > 0 || hasBarriers())
        timeoutMs = 0;
    std::vector<pollfd> fds;
    std::vector<int> ids;
    // Slot 0 is the wake descriptor. ids records each slot's watch id, because callbacks may
    // change watches_ during the pass.
    fds.push_back({wakeFd_, POLLIN, 0});
    ids.push_back(0);
    for (auto const& w : watches_) {
        if (!w.alive)
            continue;
        fds.push_back({w.fd, w.events, 0});
        ids.push_back(w.id);
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    ++passes_;
    if (n < 0 && errno != EINTR)
        throw std::runtime_error("event loop: poll failed");
    bool worked = false;
    if (n > 0) {
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // The watch may have gone in an earlier callback of this pass.
            for (size_t k = 0; k < watches_.size(); ++k) {
                if (watches_[k].id != ids[i] || !watches_[k].alive)
                    continue;
                // The callback is copied before it runs, so a watch() call inside it that grows
                // watches_ cannot destroy the function being called.
                auto callback = watches_[k].callback;
                const short revents = fds[i].revents;
                guarded("descriptor callback", [&] { callback(revents); });
                worked = true;
                break;
            }
        }
        // Reading resets the eventfd counter to zero, so the next poll blocks again until a new
        // wake.
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            (void)!::read(wakeFd_, &value, sizeof(value));
        }
    }
    if (runJobs())
        worked = true;
    if (runBarriers())
        worked = true;
    // Dead watches are erased only here, after the pass's callbacks, so the index scan above never
    // has entries removed under it.
    for (auto it = watches_.begin(); it != watches_.end();)
        it = it->alive ? it + 1 : watches_.erase(it);
    return worked;
}

void EventLoop::run()
{
    while (!stopRequested_.load(std::memory_order_acquire))
        runOnce(-1);
}

void EventLoop::stop()
{
    // Set before the wake-up, so the loop sees it when poll returns.
    stopRequested_.store(true, std::memory_order_release);
    wake();
}

bool EventLoop::runUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return done();
        // Waits last at most 50 ms, so done is checked again even when nothing wakes the loop. For
        // example, a 120 ms timeout allows waits of 50, 50 and 20 ms.
        runOnce(static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

int EventLoop::atFinish(std::function<void()> hook)
{
    const int id = nextId_++;
    finishHooks_.emplace_back(id, std::move(hook));
    return id;
}

void EventLoop::cancelFinish(int hookId)
{
    for (auto it = finishHooks_.begin(); it != finishHooks_.end(); ++it)
        if (it->first == hookId) {
            finishHooks_.erase(it);
            return;
        }
}

void EventLoop::finish()
{
    // The hooks are moved out first, so a hook may call atFinish or cancelFinish without touching
    // the vector being walked.
    auto hooks = std::move(finishHooks_);
    finishHooks_.clear();
    for (auto& hook : hooks)
        guarded("finish hook", hook.second);
    // Dropping a job may release objects whose destructors post again; a few rounds
    // empty the queue.
    for (int round = 0; round < 16; ++round) {
        std::deque<QueuedJob> batch;
        {
            std::lock_guard<std::mutex> lock(jobsMutex_);
            batch.swap(jobs_);
            batch.insert(batch.end(), std::make_move_iterator(barriers_.begin()),
                         std::make_move_iterator(barriers_.end()));
            barriers_.clear();
            outstanding_.clear();
        }
        if (batch.empty())
            break;
        // Clearing destroys the jobs and barriers without running them. A throwing destructor is
        // logged and ends that round.
        guarded("dropping queued jobs", [&] { batch.clear(); });
    }
}

} // namespace detail
} // namespace oam
