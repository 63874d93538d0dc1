#include "plinth/LogBatch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <paths.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace plinth {
namespace {

// Lines packed one after the other in one buffer, each its priority, its length and its
// text: a run of them is queued, and sent, without an allocation per line.
class Lines {
public:
    Lines() = default;
    Lines(Lines&& other) noexcept : bytes_(std::move(other.bytes_)), count_(std::exchange(other.count_, 0))
    {
        other.bytes_.clear();
    }
    Lines& operator=(Lines&& other) noexcept
    {
        bytes_.swap(other.bytes_);
        std::swap(count_, other.count_);
        other.clear();
        return *this;
    }

    size_t count() const { return count_; }
    size_t bytes() const { return bytes_.size(); }
    bool empty() const { return count_ == 0; }

    // Room for a line of `length` bytes, to be filled by the caller; may throw.
    char* add(int priority, size_t length)
    {
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof(Head) + length);
        const Head head{priority, length};
        std::memcpy(&bytes_[at], &head, sizeof(head));
        ++count_;
        return &bytes_[at + sizeof(Head)];
    }
    void add(int priority, const std::string& text)
    {
        std::memcpy(add(priority, text.size()), text.data(), text.size());
    }

    template <typename F>
    void forEach(F&& f) const
    {
        for (size_t at = 0; at < bytes_.size();) {
            Head head;
            std::memcpy(&head, &bytes_[at], sizeof(head));
            at += sizeof(Head);
            f(head.priority, &bytes_[at], head.length);
            at += head.length;
        }
    }

    void clear()
    {
        bytes_.clear();
        count_ = 0;
    }

private:
    struct Head {
        int priority;
        size_t length;
    };
    std::vector<char> bytes_;
    size_t count_ = 0;
};

thread_local int batchDepth = 0;
// The place in the queue of this thread's last queued line (0: none yet).
thread_local unsigned long long lastQueued = 0;
// This thread's deferred lines not yet queued: they go to the writer a few dozen at a
// time, its lock taken once for them (pellard_deferred_bench: a retry logs two lines
// per route, and a lock taken for each line costs the retry as much as building them).
thread_local Lines held;
constexpr size_t heldLines = 64;

// The writer's own connection to the syslog daemon, sending each line as syslog(3)
// does (without openlog: "<PRI>Mmm dd hh:mm:ss TAG: TEXT", the facility LOG_USER unless
// the priority names one). syslog(3) holds one lock of the process while it sends, and a
// send waits while the daemon is behind: through it, the writer would keep every direct
// syslog call of the daemon's other threads waiting behind a batch's lines
// (pellard_deferred_bench: a reload during a retry within 1.5x its idle time).
class SyslogSocket {
public:
    SyslogSocket()
    {
        messages_.reserve(perCall);
        buffer_.reserve(perCall * 256);
    }
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    // Sends the run's lines in their order, a few dozen to a system call; a line that
    // cannot be sent this way is handed to syslog(3). Never throws.
    void send(const Lines& lines) noexcept
    {
        lines.forEach([&](int priority, const char* text, size_t length) {
            if ((priority & LOG_FACMASK) == 0)
                priority |= LOG_USER;
            Message m{priority, buffer_.size(), 0, 0};
            try {
                char head[64];
                const int headLength = std::snprintf(head, sizeof(head), "<%d>", priority);
                buffer_.append(head, static_cast<size_t>(headLength));
                buffer_.append(timestamp());
                m.textStart = buffer_.size() + std::strlen(program_invocation_short_name) + 2;
                buffer_.append(program_invocation_short_name).append(": ").append(text, length);
            } catch (...) {
                // No memory for the line here: after those before it, it goes directly.
                buffer_.resize(m.start);
                flush();
                syslog(priority, "%.*s", static_cast<int>(length), text);
                return;
            }
            m.end = buffer_.size();
            messages_.push_back(m); // within the room reserved
            if (messages_.size() == perCall)
                flush();
        });
        flush();
    }

private:
    static constexpr size_t perCall = 64;
    struct Message {
        int priority;
        size_t start, textStart, end;
    };

    void flush() noexcept
    {
        bool usable = fd_ >= 0 || connect();
        bool reconnected = false;
        size_t next = 0;
        while (next < messages_.size()) {
            int sent = -1;
            if (usable) {
                const size_t count = messages_.size() - next;
                mmsghdr headers[perCall];
                iovec pieces[perCall];
                for (size_t i = 0; i < count; ++i) {
                    const Message& m = messages_[next + i];
                    pieces[i] = {&buffer_[m.start], m.end - m.start};
                    headers[i] = {};
                    headers[i].msg_hdr.msg_iov = &pieces[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                do
                    sent = ::sendmmsg(fd_, headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
                while (sent < 0 && errno == EINTR);
                // The daemon may have been restarted: connect once more, as syslog(3) does.
                if (sent < 0 && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET)) {
                    disconnect();
                    usable = !reconnected && connect();
                    reconnected = true;
                    if (usable)
                        continue;
                }
            }
            if (sent > 0) {
                next += static_cast<size_t>(sent);
                continue;
            }
            // This line cannot go this way (too long for a datagram, or no connection).
            const Message& m = messages_[next++];
            syslog(m.priority, "%.*s", static_cast<int>(m.end - m.textStart), &buffer_[m.textStart]);
        }
        messages_.clear();
        buffer_.clear();
    }

    bool connect()
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // "Mmm dd hh:mm:ss " of local time, in the C locale's month names; made once a second.
    // May throw.
    const std::string& timestamp()
    {
        const time_t now = std::time(nullptr);
        if (now != stamped_ || stamp_.empty()) {
            static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            tm local{};
            localtime_r(&now, &local);
            char text[32];
            const int length = std::snprintf(text, sizeof(text), "%s %2d %02d:%02d:%02d ", months[local.tm_mon % 12],
                                             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
            stamp_.assign(text, static_cast<size_t>(length));
            stamped_ = now;
        }
        return stamp_;
    }

    int fd_ = -1;
    std::string buffer_;
    std::vector<Message> messages_;
    std::string stamp_;
    time_t stamped_ = 0;
};

// The lines waiting for the writer thread, which is started with the first batch and
// lives as long as the process (never destroyed: a line may be logged during exit).
class Writer {
public:
    static Writer& instance()
    {
        static Writer* writer = new Writer;
        return *writer;
    }

    // Moves `lines` (a held run) to the queue, leaving them empty. Blocks while there is
    // no room: a writer that cannot keep up slows the batch rather than letting lines
    // pile up in memory. The place in the queue of the last of them.
    unsigned long long push(Lines& lines)
    {
        bool wake;
        unsigned long long place;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + lines.bytes() <= capacity; });
            const size_t bytes = lines.bytes();
            const size_t count = lines.count();
            // When it fails, nothing has moved and nothing is counted: the lines are left
            // whole for the caller, and no later drain waits for a place never queued.
            queue_.push_back(std::move(lines));
            queuedBytes_ += bytes;
            queued_ += count;
            // A buffer the writer is done with, whose room the next run uses.
            if (!spare_.empty()) {
                lines = std::move(spare_.back());
                spare_.pop_back();
            }
            place = queued_;
            wake = idle_;
            idle_ = false;
        }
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
    // Bytes of lines queued: a retry's worth and more (two lines per route, a hundred
    // bytes each), so that a thread that installs routes runs on while the syslog daemon
    // works off their lines, those of the start before it too (pellard_deferred_bench:
    // the retry of 10,000 routes within 1.2x a start's install). Bounded all the same; the
    // writer holds one run more while it sends. A thread that ends a batch with lines of
    // its own waits for those queued before them, one that logged none does not wait (a
    // reload during a retry within 1.5x its idle time).
    static constexpr size_t capacity = 4u << 20;

    // Buffers of runs sent, kept for the runs to come.
    static constexpr size_t spares = 16;

    Writer()
    {
        spare_.reserve(spares);
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        SyslogSocket out;
        Lines lines;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done_ += lines.count();
                lines.clear();
                if (spare_.size() < spares)
                    spare_.push_back(std::move(lines));
                sent_.notify_all();
                idle_ = true;
                work_.wait(lock, [&] { return !queue_.empty(); });
                idle_ = false;
                // One run at a time: the queue's room comes back as each is sent.
                lines = std::move(queue_.front());
                queue_.pop_front();
                queuedBytes_ -= lines.bytes();
                room_.notify_all();
            }
            out.send(lines);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::condition_variable sent_;
    std::deque<Lines> queue_;
    std::vector<Lines> spare_;
    size_t queuedBytes_ = 0;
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
    held.forEach([](int priority, const char* text, size_t length) {
        syslog(priority, "%.*s", static_cast<int>(length), text);
    });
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

// Holds this thread's runs of lines for the writer a few dozen lines at a time.
void queueHeldIfFull() noexcept
{
    if (held.count() >= heldLines) {
        try {
            lastQueued = Writer::instance().push(held);
        } catch (...) {
            sendHeld();
        }
    }
}

// Holds a ready line for the writer when this thread is in a batch; false when it is not
// (or there is no memory for it): the caller then sends it at once.
bool deferred(int priority, const std::string& text) noexcept
{
    if (batchDepth == 0)
        return false;
    try {
        held.add(priority, text);
    } catch (...) {
        sendHeld(); // before the caller sends this line
        return false;
    }
    queueHeldIfFull();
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
                if (static_cast<size_t>(length) < sizeof(small)) {
                    std::memcpy(held.add(priority, static_cast<size_t>(length)), small, static_cast<size_t>(length));
                } else {
                    std::string text(static_cast<size_t>(length), '\0');
                    va_copy(copy, args);
                    std::vsnprintf(&text[0], text.size() + 1, format, copy);
                    va_end(copy);
                    held.add(priority, text);
                }
                sent = true;
            }
        } catch (...) {
            // No memory for the line: what this thread holds, then the line, are sent at
            // once, as without a batch.
            sendHeld();
        }
        if (sent)
            queueHeldIfFull();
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
