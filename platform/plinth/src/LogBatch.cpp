#include "plinth/LogBatch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <utility>
#include <vector>

namespace plinth {
namespace {

thread_local int batchDepth = 0;
// The place in the queue of this thread's last queued line (0: none yet).
thread_local unsigned long long lastQueued = 0;
// This thread's deferred lines not yet queued: they go to the writer a few dozen at a
// time, its lock taken once for them (pellard_deferred_bench: a retry logs two lines
// per route, and a lock taken for each line costs the retry as much as building them).
thread_local std::vector<std::pair<int, std::string>> held;
constexpr size_t heldLines = 64;

// The lines waiting for the writer thread, which is started with the first batch and
// lives as long as the process (never destroyed: a line may be logged during exit).
class Writer {
public:
    static Writer& instance()
    {
        static Writer* writer = new Writer;
        return *writer;
    }

    // Moves `lines` (at most a held batch) to the queue. Blocks while there is no room:
    // a writer that cannot keep up slows the batch rather than letting lines pile up in
    // memory. The place in the queue of the last of them.
    unsigned long long push(std::vector<std::pair<int, std::string>>& lines)
    {
        bool wake;
        unsigned long long place;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return queue_.size() + lines.size() <= capacity; });
            // Made before any line moves: when it fails, `lines` is left whole for the
            // caller to send. Grown as push_back would grow it, up to the capacity.
            const size_t needed = queue_.size() + lines.size();
            if (queue_.capacity() < needed)
                queue_.reserve(std::min(capacity, std::max(needed, 2 * queue_.capacity())));
            std::move(lines.begin(), lines.end(), std::back_inserter(queue_));
            queued_ += lines.size();
            place = queued_;
            wake = idle_;
            idle_ = false;
        }
        lines.clear();
        // After the unlock: woken under it, the writer would only block on the lock.
        if (wake)
            work_.notify_one();
        return place;
    }

    // Returns once the line at `place`, and so every line queued before it, has been sent.
    void drain(unsigned long long place)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        sent_.wait(lock, [&] { return done_ >= place; });
    }

private:
    // A retry's worth of lines: a thread that installs routes runs on while the syslog
    // daemon works off their lines, two per route in a retry (pellard_deferred_bench: the
    // retry of 10,000 routes within 1.2x a start's install). Bounded all the same: with
    // the writer's batch, at most twice this many lines (a few MiB) are held. A thread
    // that ends a batch with lines of its own waits for those queued before them, one
    // that logged none does not wait (a reload during a retry within 1.5x its idle time).
    static constexpr size_t capacity = 8192;

    Writer()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::vector<std::pair<int, std::string>> lines;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done_ += lines.size();
                lines.clear();
                sent_.notify_all();
                idle_ = true;
                work_.wait(lock, [&] { return !queue_.empty(); });
                idle_ = false;
                lines.swap(queue_);
                room_.notify_all();
            }
            for (const auto& [priority, text] : lines)
                syslog(priority, "%s", text.c_str());
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::condition_variable sent_;
    std::vector<std::pair<int, std::string>> queue_;
    bool idle_ = false;
    unsigned long long queued_ = 0;
    unsigned long long done_ = 0;
};

// Without memory for the queue: what this thread holds is sent at once, after the lines
// it queued before them.
void sendHeld() noexcept
{
    try {
        Writer::instance().drain(lastQueued);
    } catch (...) {
        // Sent all the same: a line out of order rather than lost.
    }
    for (const auto& [priority, text] : held)
        syslog(priority, "%s", text.c_str());
    held.clear();
}

} // namespace

LogBatch::LogBatch()
{
    if (batchDepth++ == 0)
        Writer::instance();
}

LogBatch::~LogBatch()
{
    // Every batch's end queues what this thread holds: a batch that ends under a lock
    // queues its lines before another thread that takes the lock next queues its own.
    if (!held.empty()) {
        try {
            lastQueued = Writer::instance().push(held);
        } catch (...) {
            sendHeld();
        }
    }
    // Only this thread's lines are waited for (with those queued before them): a batch
    // that deferred none, as a reload that changes nothing, does not wait for another
    // thread's (pellard_deferred_bench: a reload during a retry within 1.5x its idle time).
    if (--batchDepth == 0)
        Writer::instance().drain(lastQueued);
}

namespace {

// Holds a ready line for the writer when this thread is in a batch; false when it is not
// (or there is no memory for it): the caller then sends it at once.
bool deferred(int priority, std::string& text) noexcept
{
    if (batchDepth == 0)
        return false;
    try {
        held.emplace_back(priority, std::move(text));
    } catch (...) {
        sendHeld(); // before the caller sends this line
        return false;
    }
    if (held.size() >= heldLines) {
        try {
            lastQueued = Writer::instance().push(held);
        } catch (...) {
            sendHeld();
        }
    }
    return true;
}

} // namespace

void logLine(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool sent = false;
    if (batchDepth > 0) {
        try {
            char small[512];
            va_list copy;
            va_copy(copy, args);
            const int length = std::vsnprintf(small, sizeof(small), format, copy);
            va_end(copy);
            if (length >= 0) {
                std::string text;
                if (static_cast<size_t>(length) < sizeof(small)) {
                    text.assign(small, static_cast<size_t>(length));
                } else {
                    text.resize(static_cast<size_t>(length));
                    va_copy(copy, args);
                    std::vsnprintf(&text[0], text.size() + 1, format, copy);
                    va_end(copy);
                }
                sent = deferred(priority, text);
            }
        } catch (...) {
            // No memory for the line: it is sent at once, as without a batch.
        }
    }
    if (!sent)
        vsyslog(priority, format, args);
    va_end(args);
}

void logText(int priority, std::string text) noexcept
{
    if (!deferred(priority, text))
        syslog(priority, "%s", text.c_str());
}

} // namespace plinth
