/*
 * Builds each line's datagram in one buffer, noting where it starts, where its text starts and
 * where it ends, and sends up to mostPerCall of them per sendmmsg call. send appends through
 * forEach and flushes whenever mostPerCall are held and at the end; flush clears buffer and
 * messages whatever happened, so offsets hold only within one flush. A line that cannot be built
 * or sent goes through syslog(3) in its place in the order. The stamp is formatted again only when
 * the second changes.
 */
#include "plinth/detail/SyslogClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <paths.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace plinth {
namespace detail {

SyslogStamp::SyslogStamp(const tm& local)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // % 12 keeps any tm_mon in range; %2d pads the day with a space: 5 March at 09:07:03 gives
    // "Mar  5 09:07:03 ", 16 characters.
    const int n = std::snprintf(text, sizeof(text), "%s %2d %02d:%02d:%02d ", months[local.tm_mon % 12], local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    length = n > 0 ? static_cast<size_t>(n) : 0;
}

int syslogPriority(int priority)
{
    // LOG_ERR (3) alone becomes LOG_USER|3, that is 11; LOG_LOCAL3|LOG_ERR keeps its own facility.
    return (priority & LOG_FACMASK) == 0 ? priority | LOG_USER : priority;
}

size_t appendSyslogLine(SyslogBuffer& out, int priority, const SyslogStamp& stamp, const char* tag, const char* text,
                        size_t length)
{
    char head[16];
    // The longest int, its sign included, with "<>" and the terminator fits in 16.
    const int headLength = std::snprintf(head, sizeof(head), "<%d>", syslogPriority(priority));
    out.append(head, static_cast<size_t>(headLength)).append(stamp.text, stamp.length).append(tag).append(": ");
    const size_t textStart = out.size();
    out.append(text, length);
    return textStart;
}

bool DevLog::connect() noexcept
{
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte short, so the zeroed address keeps its terminator.
    std::strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        disconnect();
        return false;
    }
    return true;
}

void DevLog::disconnect() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int DevLog::send(const iovec* datagrams, size_t count) noexcept
{
    // count is at most mostPerCall by the link's rule, so the headers fit.
    mmsghdr headers[mostPerCall];
    for (size_t i = 0; i < count; ++i) {
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i]);
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The count that went may be fewer than
    // asked; flush goes on from there.
    return ::sendmmsg(fd_, headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
}

void sendThroughSyslog(int priority, const char* text, size_t length) noexcept
{
    syslog(priority, "%.*s", static_cast<int>(length), text);
}

void DevLog::direct(int priority, const char* text, size_t length) noexcept
{
    sendThroughSyslog(priority, text, length);
}

SyslogClient::SyslogClient(SyslogLink& link, const char* tag) : link_(link), tag_(tag)
{
    // messages_ never passes mostPerCall, since send flushes at that size, so push_back allocates
    // no more; buffer_ may still grow for long lines, and that may throw.
    messages_.reserve(SyslogLink::mostPerCall);
    buffer_.reserve(SyslogLink::mostPerCall * 256);
}

void SyslogClient::send(const Lines& lines) noexcept
{
    lines.forEach([&](int priority, const char* text, size_t length) {
        // start is where this datagram begins: on failure the buffer is cut back to it.
        Message m{syslogPriority(priority), buffer_.size(), 0, 0};
        try {
            m.textStart = appendSyslogLine(buffer_, m.priority, stamp(), tag_, text, length);
        } catch (...) {
            // No memory for the line here: after those before it, it goes directly.
            buffer_.resize(m.start);
            flush();
            link_.direct(m.priority, text, length);
            return;
        }
        m.end = buffer_.size();
        messages_.push_back(m); // within the room reserved
        if (messages_.size() == SyslogLink::mostPerCall)
            flush();
    });
    flush();
}

void SyslogClient::flush() noexcept
{
    // Connects only when not yet connected; a failure leaves every line to go direct.
    bool usable = connected_ || (connected_ = link_.connect());
    bool reconnected = false;
    size_t next = 0;
    while (next < messages_.size()) {
        int sent = -1;
        if (usable) {
            const size_t count = messages_.size() - next;
            iovec datagrams[SyslogLink::mostPerCall];
            for (size_t i = 0; i < count; ++i) {
                const Message& m = messages_[next + i];
                datagrams[i] = {&buffer_[m.start], m.end - m.start};
            }
            // A send cut short by a signal is tried again.
            do
                sent = link_.send(datagrams, count);
            while (sent < 0 && errno == EINTR);
            // The daemon may have been restarted: connect once more, as syslog(3) does.
            if (sent < 0 && (errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET)) {
                link_.disconnect();
                // One reconnect per flush: after it, a second refusal leaves usable false and each
                // remaining line goes direct.
                usable = connected_ = !reconnected && link_.connect();
                reconnected = true;
                if (usable)
                    continue;
            }
        }
        // A partial send moves on past the datagrams that went and sends the rest in the next
        // round.
        if (sent > 0) {
            next += static_cast<size_t>(sent);
            continue;
        }
        // This line cannot go this way (too long for a datagram, or no connection).
        const Message& m = messages_[next++];
        // Only the text: syslog(3) puts its own priority, stamp and tag before it.
        link_.direct(m.priority, &buffer_[m.textStart], m.end - m.textStart);
    }
    messages_.clear();
    buffer_.clear();
}

const SyslogStamp& SyslogClient::stamp()
{
    // Lines within the same second share one stamp, without calling localtime_r for each.
    const time_t now = std::time(nullptr);
    if (now != stamped_) {
        tm local{};
        localtime_r(&now, &local);
        stamp_ = SyslogStamp(local);
        stamped_ = now;
    }
    return stamp_;
}

} // namespace detail
} // namespace plinth
