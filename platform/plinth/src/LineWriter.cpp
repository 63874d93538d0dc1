#include "LineWriter.h"

#include "plinth/detail/SyslogClient.h"

#include <cerrno>
#include <thread>

namespace plinth {
namespace detail {

LineWriter* LineWriter::get() noexcept
{
    try {
        static LineWriter* writer = new LineWriter;
        return writer;
    } catch (...) {
        return nullptr; // tried again at the next batch
    }
}

LineWriter::LineWriter()
{
    std::thread([this] { run(); }).detach();
}

unsigned long long LineWriter::queue(std::unique_ptr<Run>& run) noexcept
{
    bool wake;
    unsigned long long place;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return queue_.hasRoomFor(run->lines.bytes()); });
        place = queue_.push(run);
        wake = idle_;
        idle_ = false;
    }
    // After the unlock: woken under it, the writer would only block on the lock.
    if (wake)
        work_.notify_one();
    return place;
}

void LineWriter::drain(unsigned long long place) noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    sent_.wait(lock, [&] { return queue_.done(place); });
}

void LineWriter::direct(int priority, const char* text, size_t length) noexcept
{
    sendThroughSyslog(priority, text, length);
}

void LineWriter::run() noexcept
{
    DevLog link;
    SyslogClient out(link, program_invocation_short_name);
    std::unique_ptr<Run> run;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (run)
                queue_.sent(std::move(run));
            sent_.notify_all();
            idle_ = true;
            work_.wait(lock, [&] { return !queue_.empty(); });
            idle_ = false;
            // One run at a time: the queue's room comes back as each is sent.
            run = queue_.pop();
            room_.notify_all();
        }
        out.send(run->lines);
    }
}

} // namespace detail
} // namespace plinth
