/*
 * Parses syslog(3) datagrams and runs a receiver thread that binds a Unix datagram socket, stores
 * each message under a mutex and notifies waiters. The thread polls both the socket and an
 * eventfd. The destructor writes the eventfd, joins the thread and removes the socket file.
 * Readers copy or scan records_ under the same mutex, and waitFor sleeps on the condition variable
 * between scans.
 */
#include "testkit/Syslog.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testkit {

bool parseLogRecord(const std::string& datagram, LogRecord& out)
{
    // <PRI>Mmm dd hh:mm:ss TAG: TEXT   (TAG may carry [pid])
    if (datagram.size() < 3 || datagram[0] != '<')
        return false;
    const size_t close = datagram.find('>');
    // The priority holds one to three digits; for example, "<13>" puts '>' at index 3.
    if (close == std::string::npos || close == 1 || close > 4)
        return false;
    int pri = 0;
    for (size_t i = 1; i < close; ++i) {
        if (datagram[i] < '0' || datagram[i] > '9')
            return false;
        pri = pri * 10 + (datagram[i] - '0');
    }
    size_t pos = close + 1;
    constexpr size_t stampLength = 15; // "Mmm dd hh:mm:ss"
    // Requires the 15-character stamp plus the space after it; the stamp's content is not checked.
    if (datagram.size() < pos + stampLength + 1 || datagram[pos + stampLength] != ' ')
        return false;
    pos += stampLength + 1;
    // The tag ends at the first ": " after the stamp; without one, the whole remainder is the text
    // and the tag is empty.
    const size_t colon = datagram.find(": ", pos);
    out.raw = datagram;
    // PRI packs facility plus severity: 13 gives priority 13 & 7 = 5 and facility 13 & ~7 = 8.
    out.priority = pri & 7;
    out.facility = pri & ~7;
    if (colon == std::string::npos) {
        out.tag.clear();
        out.text = datagram.substr(pos);
    } else {
        out.tag = datagram.substr(pos, colon - pos);
        out.text = datagram.substr(colon + 2);
    }
    // syslog(3) over a stream socket ends with NUL; over a datagram it does not, but be lenient.
    while (!out.text.empty() && (out.text.back() == '\0' || out.text.back() == '\n'))
        out.text.pop_back();
    return true;
}

SyslogReceiver::SyslogReceiver(std::string path) : path_(std::move(path))
{
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("syslog receiver: socket: " + std::string(strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("syslog receiver: path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const std::string why = strerror(errno);
        ::close(fd_);
        throw std::runtime_error("syslog receiver: bind " + path_ + ": " + why);
    }
    // As a system's /dev/log: programs that gave up root log too.
    ::chmod(path_.c_str(), 0666);
    // A 4 MiB receive buffer lets bursts queue while the thread is busy; the result is not
    // checked.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last, once fd_ and stopFd_ exist, because run reads both.
    thread_ = std::thread([this] { run(); });
}

SyslogReceiver::~SyslogReceiver()
{
    // The eventfd write wakes poll in run, which then returns; joining before closing keeps the
    // thread away from closed descriptors.
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof(one));
    thread_.join();
    ::close(stopFd_);
    ::close(fd_);
    ::unlink(path_.c_str());
}

void SyslogReceiver::run()
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            // Drain everything queued before looking at the stop flag, so nothing sent
            // before the stop is lost.
            for (;;) {
                // MSG_DONTWAIT drains without blocking, and the first error, such as an empty
                // queue, ends the batch.
                const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0)
                    break;
                LogRecord record;
                const std::string datagram(buffer.data(), static_cast<size_t>(n));
                // A datagram that does not parse is still kept, with raw and text holding it whole
                // and priority left at -1.
                if (!parseLogRecord(datagram, record)) {
                    record.raw = datagram;
                    record.text = datagram;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back(std::move(record));
                changed_.notify_all();
            }
        }
        if (fds[1].revents & POLLIN)
            return;
    }
}

std::vector<LogRecord> SyslogReceiver::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::string> SyslogReceiver::texts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_)
        out.push_back(r.text);
    return out;
}

void SyslogReceiver::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

bool SyslogReceiver::waitFor(const std::function<bool(const LogRecord&)>& match,
                             std::chrono::milliseconds timeout, LogRecord* found) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < records_.size(); ++seen) {
            if (match(records_[seen])) {
                if (found)
                    *found = records_[seen];
                return true;
            }
        }
        // Records are checked once each, resuming from seen after every wake. It fails only when
        // the deadline has passed and no unchecked record arrived.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == records_.size())
            return false;
    }
}

bool SyslogReceiver::waitFor(int priority, const std::string& text, std::chrono::milliseconds timeout) const
{
    // Text must be equal exactly, after parsing has stripped any trailing NULs and newlines.
    return waitFor([&](const LogRecord& r) { return r.priority == priority && r.text == text; }, timeout);
}

size_t SyslogReceiver::count(int priority, const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : records_)
        n += (r.priority == priority && r.text == text) ? 1 : 0;
    return n;
}

} // namespace testkit
