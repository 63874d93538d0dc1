#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace quillet {

// What is still to go to the sub-module on its connection, in order. A message goes out
// whole and never inside another: once the socket has taken only part of one, the rest
// and every later message wait here, and only the loop's flush sends them. A message
// that would make it hold more than `limit` bytes is dropped and the outbox is stalled
// at once; it is also stalled when what waits has not moved for `stallLimit`. A stalled
// outbox costs the connection.
//
// No lock of its own and no socket: the handler holds its socket lock around every
// call and hands in the socket's send. A send (`send(data, length)`) is non-blocking and
// returns the bytes taken, 0 when the socket would block, or -1 when the connection is
// broken.
class SubmoduleOutbox {
public:
    using Clock = std::chrono::steady_clock;

    SubmoduleOutbox(size_t limit, std::chrono::milliseconds stallLimit) : limit_(limit), stallLimit_(stallLimit) {}

    // One message: sent at once when nothing waits, its rest kept. A broken connection
    // loses it (the loop sees the connection's end). True when the loop has to look:
    // something waits, or the outbox is full.
    template <typename Send>
    bool offer(const std::string& message, Clock::time_point now, Send&& send)
    {
        size_t sent = 0;
        if (bytes_.empty()) {
            const ssize_t n = send(message.data(), message.size());
            if (n < 0)
                return false;
            sent = static_cast<size_t>(n);
            if (sent == message.size())
                return false;
            lastProgress_ = now;
        }
        keep(message, sent);
        return true;
    }

    // Hands what waits to the socket.
    template <typename Send>
    void flush(Clock::time_point now, Send&& send)
    {
        if (bytes_.empty())
            return;
        const ssize_t n = send(bytes_.data(), bytes_.size());
        if (n > 0)
            took(static_cast<size_t>(n), now);
    }

    bool empty() const { return bytes_.empty(); }
    size_t size() const { return bytes_.size(); }
    bool stalled(Clock::time_point now) const;
    // When stalled() turns true if nothing moves; time_point::max() while nothing waits.
    Clock::time_point stallAt() const;
    // A new connection, or none: nothing waits and nothing was dropped.
    void clear();

private:
    void keep(const std::string& message, size_t sent);
    void took(size_t n, Clock::time_point now);

    size_t limit_;
    std::chrono::milliseconds stallLimit_;
    std::string bytes_;
    Clock::time_point lastProgress_{};
    bool overflow_ = false;
};

} // namespace quillet
