/*
 * Runs a fake daemon control socket on one background thread that polls an eventfd, the listening
 * socket and each accepted client, with all state under one mutex shared with the public methods.
 * Public calls change that state (listener, clients, mode, stored state lines) under the lock,
 * then write the eventfd so the thread rebuilds its poll set. A client whose packet starts with
 * "Broadcast " becomes a monitor and is sent the stored state lines in key order; broadcast() then
 * reaches only monitors. The wait methods block on one condition variable that accepts, requests
 * and closes all notify.
 */
#include "peers/MonitorPeer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace peers {

namespace {
// The largest packet read at once; on a sequenced-packet socket a longer packet is cut to this
// size by recv.
constexpr size_t packetLimit = 65536;
}

// The eventfd exists before the thread starts, so run() always has it to poll; with listening
// false the peer starts refused until listen() succeeds.
MonitorPeer::MonitorPeer(std::string path, bool listening) : path_(std::move(path))
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listening) {
        std::lock_guard<std::mutex> lock(mutex_);
        openLocked();
    }
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock and the thread woken, so run() returns at its next check;
// descriptors are closed only after join(), once the thread no longer uses them.
MonitorPeer::~MonitorPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (const auto& c : clients_)
        ::close(c.fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    ::close(wakeFd_);
}

bool MonitorPeer::openLocked()
{
    // Returns true at once when already listening; the stale socket file is unlinked before bind,
    // which would otherwise fail on an existing path.
    if (listenFd_ >= 0)
        return true;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    return true;
}

// Adding 1 makes the eventfd readable, ending the thread's blocking poll; a failed write still
// leaves the counter nonzero, so the result is ignored.
void MonitorPeer::wake()
{
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
}

// Caller holds the mutex; erasing shifts later clients down, so callers stop or restart their walk
// after it.
void MonitorPeer::closeClientLocked(size_t index)
{
    ::close(clients_[index].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    changed_.notify_all();
}

// The result is ignored: a state line that cannot be sent is lost to that client only.
void MonitorPeer::sendLocked(Client& client, const std::string& packet)
{
    // A client that does not read for seconds is given up on (the send times out).
    (void)::send(client.fd, packet.data(), packet.size(), MSG_NOSIGNAL);
}

// The poll set is built from a snapshot under the lock and poll runs unlocked, so public methods
// are not blocked; results are handled after relocking. In NeverRead mode clients are left out of
// the poll set, so neither their packets nor their hang-ups are seen.
void MonitorPeer::run()
{
    std::vector<char> buffer(packetLimit);
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            fds.push_back({wakeFd_, POLLIN, 0});
            if (listenFd_ >= 0)
                fds.push_back({listenFd_, POLLIN, 0});
            if (mode_ != Mode::NeverRead)
                for (const auto& c : clients_)
                    fds.push_back({c.fd, POLLIN, 0});
        }
        // A timeout of -1 waits indefinitely, so every change of state must be followed by wake();
        // an error other than EINTR ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        for (const auto& p : fds) {
            if (p.revents == 0)
                continue;
            // Reading resets the counter so the next poll blocks again.
            if (p.fd == wakeFd_) {
                uint64_t value;
                (void)!::read(wakeFd_, &value, sizeof(value));
                continue;
            }
            if (p.fd == listenFd_) {
                // The accepted socket is blocking, so SO_SNDTIMEO limits each send to a
                // non-reading client to five seconds; recv uses MSG_DONTWAIT instead. accepted_
                // counts CloseAtOnce connections too, so waitForAccepted sees flapping.
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                ++accepted_;
                if (mode_ == Mode::CloseAtOnce) {
                    ::close(fd);
                } else {
                    timeval timeout{5, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
                    clients_.push_back({fd, false});
                }
                changed_.notify_all();
                continue;
            }
            // A client's request, or its end. Descriptors closed meanwhile are not ours.
            for (size_t i = 0; i < clients_.size(); ++i) {
                // Matched by descriptor rather than index, because closeClients may have removed
                // clients while poll ran unlocked.
                if (clients_[i].fd != p.fd)
                    continue;
                const ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    const std::string request(buffer.data(), static_cast<size_t>(n));
                    requests_.push_back(request);
                    // The first ten bytes are compared, the length of "Broadcast ". "Broadcast
                    // all" from a new client marks it and sends every state line; a repeat from a
                    // monitor, or "Status", is only recorded.
                    if (request.compare(0, 10, "Broadcast ") == 0 && !clients_[i].monitor) {
                        clients_[i].monitor = true;
                        for (const auto& state : states_)
                            sendLocked(clients_[i], state.second);
                    }
                    changed_.notify_all();
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closeClientLocked(i);
                }
                break;
            }
        }
    }
}

// Only monitors that ask after this call get the line; existing monitors are not sent it. Setting
// a key again replaces its line.
void MonitorPeer::setState(const std::string& key, const std::string& packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    states_[key] = packet;
}

// A monitor counts as reached only when the whole packet went in one send; sends happen under the
// lock, so a client that does not read can hold every other call for its five-second send timeout.
size_t MonitorPeer::broadcast(const std::string& packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t reached = 0;
    for (auto& c : clients_) {
        if (!c.monitor)
            continue;
        if (::send(c.fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size()))
            ++reached;
    }
    return reached;
}

// Removing from the back avoids shifting; wake() makes the thread drop the closed descriptors from
// its poll set.
void MonitorPeer::closeClients()
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!clients_.empty())
        closeClientLocked(clients_.size() - 1);
    wake();
}

// Unlinking the file makes later connects fail at once instead of queueing.
void MonitorPeer::refuse()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }
    wake();
}

bool MonitorPeer::listen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ok = openLocked();
    wake();
    return ok;
}

// Also applies to clients already connected: switching to NeverRead stops reading them on the next
// poll pass.
void MonitorPeer::setMode(Mode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    wake();
}

// Each bool adds 0 or 1.
size_t MonitorPeer::monitors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& c : clients_)
        count += c.monitor;
    return count;
}

size_t MonitorPeer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

size_t MonitorPeer::accepted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::vector<std::string> MonitorPeer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The predicate recounts on every notification; false means fewer than count monitors when the
// timeout ended.
bool MonitorPeer::waitForMonitors(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& c : clients_)
            n += c.monitor;
        return n >= count;
    });
}

bool MonitorPeer::waitForAccepted(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

std::string triggerEvent(const std::string& id, int state)
{
    // triggerEvent("t1", 1) gives "[EVENT] triggerId: t1 , state: 1".
    return "[EVENT] triggerId: " + id + " , state: " + std::to_string(state);
}

std::string triggerState(const std::string& id, int state)
{
    return "[STATE] triggerId: " + id + " , state: " + std::to_string(state);
}

// Reads until end of input; blank lines and lines starting with '#' are skipped before packetOf,
// so packetOf always gets a nonempty line. The three control words match only exactly, so " close"
// goes to packetOf. Always returns 0.
int runInteractive(const std::string& name, const std::string& path, MonitorPeer& peer,
                   std::string (*packetOf)(MonitorPeer& peer, const std::string& line))
{
    std::cout << name << ": listening on " << path << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "close") {
            peer.closeClients();
            std::cout << name << ": closed every connection" << std::endl;
        } else if (line == "refuse") {
            peer.refuse();
            std::cout << name << ": stopped listening" << std::endl;
        } else if (line == "listen") {
            std::cout << name << (peer.listen() ? ": listening again" : ": cannot listen") << std::endl;
        } else {
            const std::string packet = packetOf(peer, line);
            if (packet.empty()) {
                std::cout << name << ": not understood: " << line << std::endl;
                continue;
            }
            const size_t reached = peer.broadcast(packet);
            std::cout << name << ": sent \"" << packet << "\" to " << reached << " monitor"
                      << (reached == 1 ? "" : "s") << std::endl;
        }
    }
    return 0;
}

} // namespace peers
