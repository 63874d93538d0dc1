#include "plinth/LogBatch.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <utility>
#include <vector>

namespace plinth {
namespace {

thread_local int batchDepth = 0;
// The place in the queue of this thread's last deferred line (0: none yet).
thread_local unsigned long long lastQueued = 0;

// The lines waiting for the writer thread, which is started with the first batch and
// lives as long as the process (never destroyed: a line may be logged during exit).
class Writer {
public:
    static Writer& instance()
    {
        static Writer* writer = new Writer;
        return *writer;
    }

    // Blocks while the queue is full: a writer that cannot keep up slows the batch
    // rather than letting lines pile up in memory. The line's place in the queue.
    unsigned long long push(int priority, std::string&& text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < capacity; });
        queue_.emplace_back(priority, std::move(text));
        if (idle_)
            work_.notify_one();
        return ++queued_;
    }

    // Returns once the line at `place`, and so every line queued before it, has been sent.
    void drain(unsigned long long place)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        sent_.wait(lock, [&] { return done_ >= place; });
    }

private:
    // Small: a thread that ends its batch waits for every line queued before its own
    // (pellard_deferred_bench: a reload sent during a retry of thousands of routes is
    // answered within 1.5x its idle time). Yet a few batches of routes long: a thread
    // that installs routes runs on while a syslog daemon on a busy machine falls behind
    // (the retry of 10,000 routes, two lines each, within 1.2x a start's install).
    static constexpr size_t capacity = 512;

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

} // namespace

LogBatch::LogBatch()
{
    if (batchDepth++ == 0)
        Writer::instance();
}

LogBatch::~LogBatch()
{
    // Only this thread's lines are waited for (with those queued before them): a batch
    // that deferred none, as a reload that changes nothing, does not wait for another
    // thread's (pellard_deferred_bench: a reload during a retry within 1.5x its idle time).
    if (--batchDepth == 0)
        Writer::instance().drain(lastQueued);
}

namespace {

// Queues a ready line when this thread is in a batch; false when it is not (or there is
// no memory for it): the caller then sends it at once.
bool deferred(int priority, std::string& text) noexcept
{
    if (batchDepth == 0)
        return false;
    try {
        lastQueued = Writer::instance().push(priority, std::move(text));
        return true;
    } catch (...) {
        return false;
    }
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
