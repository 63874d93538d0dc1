#include "oam/tolk/CommunicationPoint.h"

#include "oam/detail/EventLoop.h"
#include "oam/detail/Syslog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace oam {
namespace tolk {

namespace {

constexpr unsigned frameworkModule = 0x100000;
// Messages read per wake-up of one connection, so one busy peer cannot starve the loop.
constexpr int readsPerWake = 64;
// What a waiting packet costs beyond its bytes (its string and shared count), and what
// each place in a queue costs.
constexpr std::size_t packetOverhead = 64;
constexpr std::size_t placeOverhead = 16;
// How long the listening socket rests when a pending connection can be neither taken nor
// turned away.
constexpr std::chrono::milliseconds restTime{100};
// How often, while messages wait, the peers are looked at for the stall limit.
constexpr std::chrono::seconds stallCheck{1};

std::mutex registryMutex;
std::map<std::uint32_t, CommunicationPoint*>& registry()
{
    static std::map<std::uint32_t, CommunicationPoint*> points;
    return points;
}

void logLine(oam::detail::ESeverityLevel level, std::string const& text)
{
    oam::detail::PrintToSyslog(level, frameworkModule, "[tolk] ", text.c_str());
}

// The kernel refuses a packet longer than the send buffer less 32 bytes (EMSGSIZE): with
// the default buffer (net.core.wmem_default, 212,992 bytes on Debian 12) any message over
// 212,960 bytes. Only for such a message is the buffer raised, to just fit it, and set
// back once it is sent: what the kernel holds for a peer that does not read, also after
// it was dropped while it keeps its end open, stays what any local socket may hold.
bool setSendBuffer(int fd, int bytes)
{
    // The kernel doubles what it is given; the forced form passes wmem_max, for root.
    const int value = bytes / 2 + 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &value, sizeof(value)) == 0 ||
           ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) == 0;
}

std::string hex16(unsigned short id)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", id);
    return text;
}

enum class Listener { Gone, Live, Unknown };

// Whether anyone accepts on the socket file at addr: a file left by an instance that
// ended refuses the connection; a running one takes it (or its backlog is full).
Listener probe(sockaddr_un const& addr)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Listener::Unknown;
    const int result = ::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof(addr));
    const int error = errno;
    ::close(fd);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS)
        return Listener::Live;
    return error == ECONNREFUSED ? Listener::Gone : Listener::Unknown;
}

// After a read of 0 bytes: whether that was the end of the connection, not an empty
// message (a sequenced packet may be empty). A peer still connected sent one; one that
// has shut down did so only when more is queued behind it.
bool peerLeft(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP)))
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

} // namespace

// One message's bytes, shared by the queues it waits in: counted in the point's total
// once, from when it first waits until the last queue lets it go.
class CommunicationPoint::Packet {
public:
    Packet(std::size_t& total, std::string packetBytes, bool toAll)
        : bytes(std::move(packetBytes)), shared(toAll), total_(total)
    {
    }
    ~Packet()
    {
        if (counted)
            total_ -= cost();
    }
    Packet(Packet const&) = delete;
    Packet& operator=(Packet const&) = delete;
    std::size_t cost() const { return bytes.size() + packetOverhead; }

    std::string const bytes;
    bool const shared; // a broadcast; otherwise meant for one peer alone
    bool counted = false;

private:
    std::size_t& total_;
};

bool Message::reply(unsigned short id, std::string const& data) const
{
    return point_ && point_->send(source_, id, data);
}

CommunicationPoint::CommunicationPoint(oam::detail::EventLoop& loop, std::string const& path, std::uint32_t pelad)
    : loop_(loop), address_(pelad, path), receiveBuffer_(maxPayload + 3)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("communication point: bad path \"" + path + "\"");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Only a socket file that nobody accepts on is taken over: never another instance's
    // live socket, never another kind of file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("communication point: \"" + path + "\" exists and is not a socket");
        const Listener listener = probe(addr);
        if (listener == Listener::Live)
            throw std::runtime_error("communication point: \"" + path + "\" is in use by a running instance");
        if (listener == Listener::Gone)
            ::unlink(path.c_str());
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("communication point: socket: " + std::string(std::strerror(errno)));
    const bool bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!bound || ::listen(listenFd_, 16) != 0) {
        const std::string why = std::strerror(errno);
        if (bound)   // only what this point made
            ::unlink(path.c_str());
        ::close(listenFd_);
        throw std::runtime_error("communication point: bind " + path + ": " + why);
    }
    // The socket file this point made: close() removes the path only while it is still this one.
    if (::lstat(path.c_str(), &st) == 0) {
        boundDevice_ = st.st_dev;
        boundInode_ = st.st_ino;
    }
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Made now: out of descriptors is when the rest needs it.
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd_ < 0) {
        const std::string why = std::strerror(errno);
        close();
        throw std::runtime_error("communication point: timerfd: " + why);
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry()[pelad] = this;
    }
    listenWatch_ = loop_.watch(listenFd_, POLLIN, [this](short) { accept(); });
    timerWatch_ = loop_.watch(timerFd_, POLLIN, [this](short) {
        std::uint64_t expirations;
        (void)!::read(timerFd_, &expirations, sizeof(expirations));
        timerExpired();
    });
}

CommunicationPoint::~CommunicationPoint()
{
    close();
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry().find(address_.pelad());
    if (it != registry().end() && it->second == this)
        registry().erase(it);
}

CommunicationPoint* CommunicationPoint::find(std::uint32_t pelad)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry().find(pelad);
    return it == registry().end() ? nullptr : it->second;
}

void CommunicationPoint::close()
{
    while (!connections_.empty())
        drop(connections_.begin()->first, nullptr);
    if (listenFd_ >= 0) {
        loop_.unwatch(listenWatch_);
        ::close(listenFd_);
        listenFd_ = -1;
        // A newer instance may have taken the path meanwhile: its socket stays.
        struct stat st {};
        if (boundInode_ != 0 && ::lstat(address_.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_dev == boundDevice_ && st.st_ino == boundInode_)
            ::unlink(address_.path().c_str());
    }
    if (reserveFd_ >= 0) {
        ::close(reserveFd_);
        reserveFd_ = -1;
    }
    if (timerFd_ >= 0) {
        loop_.unwatch(timerWatch_);
        ::close(timerFd_);
        timerFd_ = -1;
    }
}

CommunicationPoint::TurnAway CommunicationPoint::turnAway()
{
    // The descriptor kept for this: freed, it lets the pending connection be accepted
    // and closed, so the peer hears of it and poll stops reporting it.
    if (reserveFd_ < 0)
        reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserveFd_ < 0)
        return TurnAway::Failed;
    ::close(reserveFd_);
    int fd;
    do
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        return TurnAway::Done;
    return error == EAGAIN || error == EWOULDBLOCK ? TurnAway::NonePending : TurnAway::Failed;
}

void CommunicationPoint::rest()
{
    restUntil_ = Clock::now() + restTime;
    if (armTimer())
        loop_.modify(listenWatch_, 0);
    else
        restUntil_ = Clock::time_point();
}

bool CommunicationPoint::armTimer()
{
    Clock::time_point next = Clock::time_point::max();
    if (restUntil_ != Clock::time_point())
        next = restUntil_;
    if (stallCheckAt_ != Clock::time_point())
        next = std::min(next, stallCheckAt_);
    itimerspec when{};
    if (next != Clock::time_point::max()) {
        const auto wait = std::max<Clock::duration>(next - Clock::now(), std::chrono::microseconds(1));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        when.it_value.tv_sec = static_cast<time_t>(seconds.count());
        when.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - seconds).count());
    }
    return timerFd_ >= 0 && ::timerfd_settime(timerFd_, 0, &when, nullptr) == 0;
}

void CommunicationPoint::timerExpired()
{
    const auto now = Clock::now();
    if (restUntil_ != Clock::time_point() && now >= restUntil_) {
        restUntil_ = Clock::time_point();
        if (listenFd_ >= 0)
            loop_.modify(listenWatch_, POLLIN);
    }
    if (stallCheckAt_ != Clock::time_point() && now >= stallCheckAt_) {
        stallCheckAt_ = now + stallCheck;
        checkStalls();
    }
    armTimer();
}

void CommunicationPoint::refused(Refusal why, std::string const& line)
{
    if (told_ & why)
        return;
    told_ |= why;
    logLine(oam::detail::ESeverityLevel_Error, line);
}

void CommunicationPoint::accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Otherwise the connection stays pending and poll reports it again at once:
            // the loop would spin and the peer hang.
            if (error == EMFILE || error == ENFILE) {
                const TurnAway outcome = turnAway();
                if (outcome == TurnAway::NonePending)
                    return;
                if (outcome == TurnAway::Done) {
                    refused(OutOfDescriptors, "out of file descriptors: a connecting peer was turned away");
                    continue;
                }
                refused(OutOfDescriptors, "out of file descriptors: connecting peers wait until descriptors are free");
            } else {
                refused(AcceptFails, std::string("accept failed: ") + std::strerror(error));
            }
            rest();
            return;
        }
        if (connections_.size() >= maxConnections) {
            ::close(fd);
            refused(Full, std::to_string(maxConnections) + " peers are connected: a connecting peer was turned away");
            continue;
        }
        told_ = 0;
        if (reserveFd_ < 0)
            reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const ConnectionId id = nextConnection_++;
        Connection connection;
        connection.fd = fd;
        socklen_t length = sizeof(connection.defaultSendBuffer);
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &connection.defaultSendBuffer, &length);
        connection.watchId = loop_.watch(fd, POLLIN, [this, id](short revents) {
            if (revents & POLLOUT)
                writable(id);
            if (revents & (POLLIN | POLLHUP | POLLERR))
                readable(id);
        });
        connections_.emplace(id, std::move(connection));
        auto observers = observers_;
        for (auto& observer : observers)
            oam::detail::guarded("connection observer", [&] { observer.second(id, true); });
    }
}

void CommunicationPoint::readable(ConnectionId id)
{
    for (int i = 0; i < readsPerWake; ++i) {
        auto it = connections_.find(id);
        if (it == connections_.end() || it->second.holds > 0)
            return;
        iovec iov{receiveBuffer_.data(), receiveBuffer_.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(it->second.fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            drop(id, "receive failed");
            return;
        }
        if (n == 0 && peerLeft(it->second.fd)) {
            drop(id, nullptr);
            return;
        }
        if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > maxPayload + 2) {
            logLine(oam::detail::ESeverityLevel_Error, "message longer than " + std::to_string(maxPayload) +
                                                      " bytes refused from connection " + std::to_string(id));
            continue;
        }
        if (n < 2) {
            logLine(oam::detail::ESeverityLevel_Error, "message of " + std::to_string(n) +
                                                      " bytes without identifier refused from connection " +
                                                      std::to_string(id));
            continue;
        }
        const unsigned short messageId = static_cast<unsigned short>(
            (static_cast<unsigned char>(receiveBuffer_[0]) << 8) | static_cast<unsigned char>(receiveBuffer_[1]));
        Message message(messageId, std::string(receiveBuffer_.data() + 2, static_cast<size_t>(n) - 2), id, this);
        if (!dispatcher_.dispatch(message))
            logLine(oam::detail::ESeverityLevel_Warning, "no handler for message " + hex16(messageId) + ", dropped");
    }
}

ssize_t CommunicationPoint::transmit(Connection& connection, Packet const& packet)
{
    ssize_t n = ::send(connection.fd, packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EMSGSIZE && !connection.sendBufferRaised &&
        setSendBuffer(connection.fd, static_cast<int>(packet.bytes.size() + 64))) {
        connection.sendBufferRaised = true;
        n = ::send(connection.fd, packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n >= 0 && connection.sendBufferRaised) {
        setSendBuffer(connection.fd, connection.defaultSendBuffer);
        connection.sendBufferRaised = false;
    }
    return n;
}

void CommunicationPoint::watchFor(Connection& connection)
{
    loop_.modify(connection.watchId,
                 static_cast<short>((connection.holds > 0 ? 0 : POLLIN) | (connection.queue.empty() ? 0 : POLLOUT)));
}

bool CommunicationPoint::sendPacket(ConnectionId id, Connection& connection, std::shared_ptr<Packet> const& packet)
{
    if (connection.queue.empty()) {
        if (transmit(connection, *packet) >= 0)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            drop(id, "send failed");
            return false;
        }
        connection.waitingSince = Clock::now();
        connection.waitingPass = loop_.passes();
    }
    const std::size_t cost = (packet->counted ? 0 : packet->cost()) + placeOverhead;
    // Dropping others leaves `connection` in place.
    if (!makeRoom(id, cost, !packet->shared))
        return false;
    if (!packet->counted) {
        packet->counted = true;
        queuedBytes_ += packet->cost();
    }
    queuedBytes_ += placeOverhead;
    if (!packet->shared)
        connection.ownBytes += packet->cost();
    connection.queue.push_back(packet);
    watchFor(connection);
    if (stallCheckAt_ == Clock::time_point()) {
        stallCheckAt_ = Clock::now() + stallCheck;
        armTimer();
    }
    return true;
}

bool CommunicationPoint::makeRoom(ConnectionId id, std::size_t cost, bool own)
{
    // While the queues hold less than the bound, any peer may be slow. At the bound, a
    // peer whose own answers (hello, sync, executions) hold more than its share goes
    // first: it asks faster than it reads. Else the peer that has taken nothing for
    // longest, once that is long enough to tell it from one in the middle of a large
    // commit. A peer that keeps taking messages is not dropped for the bound.
    for (;;) {
        if (connections_.find(id) == connections_.end())
            return false;
        if (queuedBytes_ + cost <= maxQueuedBytes)
            return true;
        const std::size_t share = maxQueuedBytes / connections_.size();
        ConnectionId victim = 0;
        std::size_t most = share;
        for (auto const& c : connections_) {
            const std::size_t bytes = c.second.ownBytes + (c.first == id && own ? cost : 0);
            if (bytes > most) {
                most = bytes;
                victim = c.first;
            }
        }
        if (victim == 0) {
            auto since = Clock::now() - boundGrace;
            for (auto const& c : connections_)
                if (tookNothingSince(c.second, since)) {
                    since = c.second.waitingSince;
                    victim = c.first;
                }
        }
        if (victim == 0)
            return true;
        drop(victim, "peer does not read its messages");
        if (victim == id)
            return false;
    }
}

bool CommunicationPoint::tookNothingSince(Connection const& connection, Clock::time_point since) const
{
    // The time counts only once the loop has polled the peer since it last took one: a
    // commit that keeps the loop busy longer is not the peer's slowness.
    return !connection.queue.empty() && connection.waitingSince <= since &&
           loop_.passes() >= connection.waitingPass + 2;
}

void CommunicationPoint::checkStalls()
{
    const auto limit = Clock::now() - stallLimit;
    std::vector<ConnectionId> stalled;
    for (auto const& c : connections_)
        if (tookNothingSince(c.second, limit))
            stalled.push_back(c.first);
    for (auto id : stalled)
        drop(id, "peer does not read its messages");
    // Looked at after the drops: what they set off may have queued messages for others.
    const bool waiting = std::any_of(connections_.begin(), connections_.end(),
                                     [](auto const& c) { return !c.second.queue.empty(); });
    if (!waiting)
        stallCheckAt_ = Clock::time_point();
}

bool CommunicationPoint::send(ConnectionId id, unsigned short messageId, std::string const& payload)
{
    if (payload.size() > maxPayload) {
        logLine(oam::detail::ESeverityLevel_Error,
                "message " + hex16(messageId) + " of " + std::to_string(payload.size()) + " bytes is too long to send");
        return false;
    }
    auto it = connections_.find(id);
    if (it == connections_.end())
        return false;
    std::string bytes;
    bytes.reserve(payload.size() + 2);
    bytes.push_back(static_cast<char>(messageId >> 8));
    bytes.push_back(static_cast<char>(messageId & 0xff));
    bytes += payload;
    return sendPacket(id, it->second, std::make_shared<Packet>(queuedBytes_, std::move(bytes), false));
}

void CommunicationPoint::broadcast(unsigned short id, std::string const& payload)
{
    if (payload.size() > maxPayload) {
        logLine(oam::detail::ESeverityLevel_Error,
                "message " + hex16(id) + " of " + std::to_string(payload.size()) + " bytes is too long to send");
        return;
    }
    std::string bytes;
    bytes.reserve(payload.size() + 2);
    bytes.push_back(static_cast<char>(id >> 8));
    bytes.push_back(static_cast<char>(id & 0xff));
    bytes += payload;
    // One packet for all: it waits once, however many peers have still to take it.
    const auto packet = std::make_shared<Packet>(queuedBytes_, std::move(bytes), true);
    for (auto connection : connections()) {
        auto it = connections_.find(connection);
        if (it != connections_.end())
            sendPacket(connection, it->second, packet);
    }
}

void CommunicationPoint::writable(ConnectionId id)
{
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    auto& connection = it->second;
    while (!connection.queue.empty()) {
        auto const& packet = connection.queue.front();
        if (transmit(connection, *packet) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                break;
            drop(id, "send failed");
            return;
        }
        connection.waitingSince = Clock::now();
        connection.waitingPass = loop_.passes();
        if (!packet->shared)
            connection.ownBytes -= packet->cost();
        queuedBytes_ -= placeOverhead;
        connection.queue.pop_front();
    }
    watchFor(connection);
}

void CommunicationPoint::holdReading(ConnectionId id)
{
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    ++it->second.holds;
    watchFor(it->second);
}

void CommunicationPoint::resumeReading(ConnectionId id)
{
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.holds == 0)
        return;
    --it->second.holds;
    watchFor(it->second);
}

void CommunicationPoint::drop(ConnectionId id, char const* why)
{
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    if (why)
        logLine(oam::detail::ESeverityLevel_Warning, "connection " + std::to_string(id) + " closed: " + why);
    loop_.unwatch(it->second.watchId);
    ::close(it->second.fd);
    // The packets uncount themselves when no other queue holds them.
    queuedBytes_ -= it->second.queue.size() * placeOverhead;
    connections_.erase(it);
    auto observers = observers_;
    for (auto& observer : observers)
        oam::detail::guarded("connection observer", [&] { observer.second(id, false); });
}

std::vector<ConnectionId> CommunicationPoint::connections() const
{
    std::vector<ConnectionId> ids;
    for (auto const& c : connections_)
        ids.push_back(c.first);
    return ids;
}

int CommunicationPoint::observeConnections(std::function<void(ConnectionId, bool)> observer)
{
    const int id = nextObserver_++;
    observers_[id] = std::move(observer);
    return id;
}

void CommunicationPoint::unobserveConnections(int observerId)
{
    observers_.erase(observerId);
}

} // namespace tolk
} // namespace oam
