/*
 * Plays the remote end of a TCP link that a daemon connects to, plus an optional TFTP receiver on
 * a UDP socket, for tests. One background thread polls an eventfd, the UDP socket, the listener
 * and the current connection; what it records (greetings, frames, violations, uploads, counts)
 * sits under one mutex and one condition variable the wait methods block on. After a fixed-size
 * greeting the inbound stream is cut into fixed-size frames of '$'-separated fields, and relay
 * requests get an answer shaped by relay_. Mode changes are handed to the thread and applied
 * before its next poll.
 */
#include "VarnelPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnelpeer {

namespace {

// Every frame built by command() starts with this; handleFrame records a violation for any frame
// that does not.
constexpr const char* marker = "[ORLA_EVENT]";

// Empty fields are dropped: "a$$b$" yields {"a", "b"}. For "[ORLA_EVENT]17$x$" field 0 is
// "[ORLA_EVENT]17" and field 1 is "x", which is why the type is read from index 1.
std::vector<std::string> splitFields(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('$', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Loops over partial sends and retries EINTR; another error or a zero return gives false, possibly
// after part was sent. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Throws runtime_error carrying errno's text when bind or listen fails; SO_REUSEADDR lets the port
// be bound again right after an earlier listener on it closed.
int tcpListener(int port, int backlog, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Inherited by accepted connections; must be set before listen.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
        const std::string why = strerror(errno);
        ::close(fd);
        throw std::runtime_error("varnel peer: listen on " + std::to_string(port) + ": " + why);
    }
    return fd;
}

} // namespace

std::vector<std::string> Message::fields() const
{
    return splitFields(frame);
}

// resize pads with fill or truncates, so text longer than frameSize loses its tail.
std::string VarnelPeer::padded(std::string text, char fill)
{
    text.resize(frameSize, fill);
    return text;
}

// {"17", "x"} becomes "[ORLA_EVENT]17$x$" followed by fill up to frameSize.
std::string VarnelPeer::command(const std::vector<std::string>& fields, char fill)
{
    std::string text = marker;
    for (size_t i = 0; i < fields.size(); ++i)
        text += (i == 0 ? "" : "$") + fields[i];
    return padded(text + "$", fill);
}

VarnelPeer::VarnelPeer(Mode mode, int port, int tftpPort) : port_(port), mode_(mode)
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a TFTP server the descriptor is a plain unbound socket that never reads.
    udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(tftpPort));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Both this and openListener can throw before the thread is started.
    if (tftpPort != 0 && ::bind(udpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("varnel peer: bind udp " + std::to_string(tftpPort) + ": " + strerror(errno));
    openListener();
    thread_ = std::thread([this] { run(); });
}

// After join() no other thread touches the descriptors, so they are closed without the lock.
VarnelPeer::~VarnelPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    thread_.join();
    closeConnectionLocked();
    closeListener();
    ::close(udpFd_);
    ::close(wakeFd_);
}

void VarnelPeer::openListener()
{
    // Always closes the old listener and holder sockets first, so any mode can follow any other;
    // Absent leaves no listener and connects are refused.
    closeListener();
    if (mode_ == Mode::Absent)
        return;
    if (mode_ == Mode::StopReading) {
        // A small window fills after a few messages.
        listenFd_ = tcpListener(port_, 16, 2048);
        return;
    }
    if (mode_ != Mode::BlackHole) {
        listenFd_ = tcpListener(port_, 16);
        return;
    }
    // A listener that never accepts, its queue filled by our own connections: the
    // kernel then drops further connection requests, as a black-holed route would.
    listenFd_ = tcpListener(port_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, QUILLET_SUBMODULE_ADDRESS, &addr.sin_addr); // where the daemon connects
    // The connects are nonblocking and never accepted, so they stay in the listener's queue until
    // closeListener closes them with the listener.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        holders_.push_back(fd);
    }
}

void VarnelPeer::closeListener()
{
    for (const int fd : holders_)
        ::close(fd);
    holders_.clear();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

void VarnelPeer::setMode(Mode mode, int flaps)
{
    // The peer thread makes the change: a socket it is polling cannot be replaced
    // from here (the port stays taken until its poll returns).
    std::unique_lock<std::mutex> lock(mutex_);
    requestedMode_ = mode;
    requestedFlaps_ = flaps;
    // Each request gets a number and the caller blocks until applyMode reaches it, so the new mode
    // and listener are in place when this returns. Must not be called from the onMessage callback,
    // which runs on the peer thread with the mutex held.
    const unsigned request = ++modeRequests_;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    changed_.wait(lock, [&] { return modeApplied_ >= request; });
}

// Caller holds the mutex; runs on the peer thread.
void VarnelPeer::applyMode()
{
    // Nothing to do when every request is applied, the usual case on each loop pass.
    if (modeApplied_ == modeRequests_)
        return;
    const Mode mode = requestedMode_;
    const auto special = [](Mode m) { return m == Mode::Absent || m == Mode::BlackHole || m == Mode::StopReading; };
    // The listener is rebuilt only when entering or leaving Absent, BlackHole or StopReading:
    // Normal to Flap keeps it, Normal to StopReading rebuilds it with the small buffer.
    const bool relisten = (special(mode_) || special(mode)) && mode != mode_;
    mode_ = mode;
    flapsLeft_ = requestedFlaps_;
    // Any mode other than Normal drops the current connection, so the daemon reconnects under the
    // new behaviour.
    if (mode != Mode::Normal)
        closeConnectionLocked();
    if (relisten)
        openListener();
    modeApplied_ = modeRequests_;
    changed_.notify_all();
}

void VarnelPeer::setRelay(Relay relay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    relay_ = relay;
}

void VarnelPeer::setTftp(Tftp tftp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tftp_ = tftp;
}

// The callback runs on the peer thread inside handleFrame with the mutex held, so it must not call
// methods of this peer that lock it.
void VarnelPeer::onMessage(std::function<void(const Message&)> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

int VarnelPeer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool VarnelPeer::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connFd_ >= 0;
}

// Needs a live connection as well as the count, so a connection closed at once in Refuse mode
// counts but does not end the wait alone.
bool VarnelPeer::waitConnections(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_ >= count && connFd_ >= 0; });
}

std::vector<std::string> VarnelPeer::greetings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return greetings_;
}

std::vector<Message> VarnelPeer::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::string> VarnelPeer::violations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

std::vector<Upload> VarnelPeer::uploads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

std::vector<std::string> VarnelPeer::relayRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return relayRequests_;
}

// Scans every message on each wake, so a match that arrived before the call is found at once;
// found gets the earliest match.
bool VarnelPeer::waitFor(const std::function<bool(const Message&)>& match, std::chrono::milliseconds timeout,
                         Message* found) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& m : messages_) {
            if (match(m)) {
                if (found != nullptr)
                    *found = m;
                return true;
            }
        }
        return false;
    });
}

// Works on the copy from messages(), so the lock is not held while splitting.
std::vector<Message> VarnelPeer::messagesOfType(const std::string& type) const
{
    std::vector<Message> out;
    for (const auto& m : messages()) {
        const auto f = m.fields();
        if (f.size() > 1 && f[1] == type)
            out.push_back(m);
    }
    return out;
}

// Uses the per-type counts kept by handleFrame instead of splitting every frame again.
bool VarnelPeer::waitCount(const std::string& type, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = typeCounts_.find(type);
        return found != typeCounts_.end() && found->second >= count;
    });
}

bool VarnelPeer::waitUploads(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return uploads_.size() >= count; });
}

bool VarnelPeer::writeLocked(const std::string& bytes)
{
    return connFd_ >= 0 && writeAll(connFd_, bytes);
}

bool VarnelPeer::send(const std::string& bytes)
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connFd_ < 0)
            return false;
        // A copy of our own: the peer thread may close the connection meanwhile.
        fd = ::fcntl(connFd_, F_DUPFD_CLOEXEC, 0);
    }
    // Writes without the lock so a blocking send does not stall the peer thread; the duplicate
    // stays open until closed here even if the thread closes connFd_.
    const bool ok = writeAll(fd, bytes);
    ::close(fd);
    return ok;
}

// With at 10, bytes 0 to 9 go first, then the rest after the pause; a connection dropped meanwhile
// makes the second send return false.
bool VarnelPeer::sendSplit(const std::string& bytes, size_t at, std::chrono::milliseconds pause)
{
    if (!send(bytes.substr(0, at)))
        return false;
    std::this_thread::sleep_for(pause);
    return send(bytes.substr(at));
}

// Only the head is sent now; the tail waits in owed_ and is written before the answer to the next
// relay request, unless the connection closes first and clears it.
bool VarnelPeer::sendCut(const std::string& bytes, size_t at)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owed_ = bytes.substr(at);
    }
    return send(bytes.substr(0, at));
}

void VarnelPeer::closeConnection()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeConnectionLocked();
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
}

// Resets all per-connection state, so the next connection must greet again and starts with an
// empty buffer.
void VarnelPeer::closeConnectionLocked()
{
    if (connFd_ >= 0)
        ::close(connFd_);
    connFd_ = -1;
    inbound_.clear();
    owed_.clear();
    greeted_ = false;
    changed_.notify_all();
}

// Polls with a 200 ms timeout and applies pending mode changes under the lock on every pass.
// Entries 0 and 1 are always the eventfd and UDP socket; later ones are matched by descriptor,
// since a handler may change listenFd_ or connFd_ during the loop.
void VarnelPeer::run()
{
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            applyMode();
            fds.push_back({wakeFd_, POLLIN, 0});
            fds.push_back({udpFd_, POLLIN, 0});
            if (listenFd_ >= 0 && mode_ != Mode::BlackHole)
                fds.push_back({listenFd_, POLLIN, 0});
            // Once greeted in StopReading the connection is no longer polled, so incoming bytes
            // pile up in the small receive buffer set by openListener.
            if (connFd_ >= 0 && !(mode_ == Mode::StopReading && greeted_))
                fds.push_back({connFd_, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof(v));
        }
        // Runs outside the lock but on this thread, which serves no TCP traffic for the whole
        // upload, waiting up to three seconds per block.
        if (fds[1].revents & POLLIN)
            serveTftp();
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == listenFd_ && listenFd_ >= 0)
                acceptOne();
            else if (fds[i].fd == connFd_ && connFd_ >= 0)
                readConnection();
        }
    }
}

// Caller holds the mutex.
void VarnelPeer::acceptOne()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ++connections_;
    // Zero linger makes close send a reset, so the daemon's new connection is reset right away;
    // connections_ still counts it.
    if (mode_ == Mode::Refuse) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
        changed_.notify_all();
        return;
    }
    // A new connection replaces the current one and discards its buffered bytes; connNumber_ tags
    // later messages with their connection.
    closeConnectionLocked();
    connFd_ = fd;
    ++connNumber_;
    changed_.notify_all();
}

// Caller holds the mutex.
void VarnelPeer::readConnection()
{
    char buffer[4096];
    const ssize_t n = ::recv(connFd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    // EAGAIN and EINTR keep the connection; zero or another error closes it.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        closeConnectionLocked();
        return;
    }
    inbound_.append(buffer, static_cast<size_t>(n));
    // Bytes wait until a whole greeting of greetingSize has arrived; one that differs from
    // greeting is kept and also logged as a violation.
    if (!greeted_) {
        if (inbound_.size() < greetingSize)
            return;
        const std::string text = inbound_.substr(0, greetingSize);
        greetings_.push_back(text);
        if (text != greeting)
            violations_.push_back("greeting: " + text);
        inbound_.erase(0, greetingSize);
        greeted_ = true;
        changed_.notify_all();
        // With flaps 2, two connections are dropped right after their greetings and the third
        // stays, because the mode falls back to Normal; flaps 0 or less still drops one.
        if (mode_ == Mode::Flap) {
            closeConnectionLocked();
            if (--flapsLeft_ <= 0)
                mode_ = Mode::Normal;
            return;
        }
        // StopReading handles no frames; bytes after the greeting stay buffered.
        if (mode_ == Mode::StopReading)
            return;
    }
    // An incomplete tail waits for the next read; the loop ends if a handler closed the
    // connection.
    while (inbound_.size() >= frameSize) {
        const std::string frame = inbound_.substr(0, frameSize);
        inbound_.erase(0, frameSize);
        handleFrame(frame);
        if (connFd_ < 0)
            return;
    }
}

// Caller holds the mutex.
void VarnelPeer::handleFrame(const std::string& frame)
{
    // A frame without the marker is still recorded as a message, with a violation alongside.
    if (frame.compare(0, std::strlen(marker), marker) != 0)
        violations_.push_back("frame: " + frame);
    Message message{connNumber_, frame, Clock::now()};
    messages_.push_back(message);
    const auto f = message.fields();
    if (f.size() > 1)
        ++typeCounts_[f[1]];
    changed_.notify_all();
    if (callback_)
        callback_(message);
    // Only these three types are answered as relay requests.
    if (f.size() > 1 &&
        (f[1] == "MLPPP_CONTROLLER_CMDTYPE_GET_API" || f[1] == "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS" ||
         f[1] == "MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER")) {
        relayRequests_.push_back(frame);
        answerRelay(frame);
    }
}

// Caller holds the mutex.
void VarnelPeer::answerRelay(const std::string& frame)
{
    // f[1] exists because handleFrame checked the size. The body repeats the type and every later
    // field, then adds "counters=42"; for a 40-byte body the header is
    // "MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK$40$" padded to frameSize.
    const auto f = splitFields(frame);
    std::string body = "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$" + f[1];
    for (size_t i = 2; i < f.size(); ++i)
        body += "$" + f[i];
    body += "$counters=42";
    const std::string shortHeader = "MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK$" + std::to_string(body.size()) + "$";
    const std::string header = padded(shortHeader);
    // A tail held back by sendCut goes first, completing the earlier frame before the answer
    // starts.
    if (!owed_.empty()) {
        writeLocked(owed_);
        owed_.clear();
    }
    switch (relay_) {
    case Relay::Answer:
        writeLocked(header + body);
        break;
    case Relay::NoAnswer:
        break;
    // EmptySize and BadSize send a header alone: one with an empty size field, one announcing
    // 50000 bytes that never follow.
    case Relay::EmptySize:
        writeLocked(padded("MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK$$"));
        break;
    case Relay::BadSize:
        writeLocked(padded("MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK$50000$"));
        break;
    case Relay::Close:
        closeConnectionLocked();
        break;
    // OtherFirst puts an unrelated command before the answer; OtherBetween puts one between header
    // and body.
    case Relay::OtherFirst:
        writeLocked(command({"17", "during-request"}));
        writeLocked(header + body);
        break;
    case Relay::OtherBetween:
        writeLocked(header + command({"17", betweenText}) + body);
        break;
    // The split cases sleep with the mutex held, so the pieces reach the daemon separately; every
    // other call on this peer waits meanwhile.
    case Relay::SplitAnswer:
        writeLocked(header + body.substr(0, body.size() / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writeLocked(body.substr(body.size() / 2));
        break;
    case Relay::SplitHeader:
        writeLocked(header.substr(0, frameSize / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeLocked(header.substr(frameSize / 2) + body);
        break;
    case Relay::HeaderAlone:
        writeLocked(header);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writeLocked(body);
        break;
    // ShortHeader sends the header unpadded, shorter than a frame, apart from the body;
    // ShortJoined sends it joined to the body.
    case Relay::ShortHeader:
        writeLocked(shortHeader);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writeLocked(body);
        break;
    case Relay::ShortJoined:
        writeLocked(shortHeader + body);
        break;
    // floodCommands frames go before the answer, their second field cycling from 0 to 255.
    case Relay::Flood: {
        std::string flood;
        for (size_t i = 0; i < floodCommands; ++i)
            flood += command({"15", std::to_string(i % 256)});
        writeLocked(flood);
        writeLocked(header + body);
        break;
    }
    }
}

// A minimal TFTP server for one write request at a time (RFC 1350, octet mode).
void VarnelPeer::serveTftp()
{
    char packet[600];
    sockaddr_in client{};
    socklen_t clientLength = sizeof(client);
    const ssize_t n =
        ::recvfrom(udpFd_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&client), &clientLength);
    // The first two bytes are the opcode; fewer than four bytes, or any other packet, is ignored.
    if (n < 4 || packet[0] != 0 || packet[1] != 2) // not a write request
        return;
    // The name runs from byte 2 to its NUL or to the end of the packet.
    const std::string remoteName(packet + 2, strnlen(packet + 2, static_cast<size_t>(n) - 2));
    Tftp behaviour;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        behaviour = tftp_;
    }
    // Silent sends nothing, so the client times out.
    if (behaviour == Tftp::Silent)
        return;
    // Replies come from a new socket on an ephemeral port, connected so it reads only from this
    // client.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&client), clientLength) != 0) {
        ::close(fd);
        return;
    }
    // Refuse answers with a TFTP error packet and sends nothing more.
    if (behaviour == Tftp::Refuse) {
        const char error[] = "\0\5\0\2refused by peer";
        (void)!::send(fd, error, sizeof(error), 0);
        ::close(fd);
        return;
    }
    std::string content;
    uint16_t expected = 1;
    const auto ack = [fd](uint16_t block) {
        const char reply[4] = {0, 4, static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
        (void)!::send(fd, reply, sizeof(reply), 0);
    };
    // Block 0 acknowledges the request; each data block is then acknowledged by number, and a
    // repeated block is acknowledged again but not appended.
    ack(0);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0)
            break; // the client gave up
        const ssize_t got = ::recv(fd, packet, sizeof(packet), 0);
        // Anything but a data packet, like a timeout, ends the transfer without recording an
        // upload.
        if (got < 4 || packet[1] != 3)
            break;
        const uint16_t block = static_cast<uint16_t>((static_cast<unsigned char>(packet[2]) << 8) |
                                                     static_cast<unsigned char>(packet[3]));
        if (block == expected) {
            content.append(packet + 4, static_cast<size_t>(got) - 4);
            ++expected;
        }
        ack(block);
        // A block under 512 bytes ends the transfer: 1300 bytes arrive as 512, 512 and 276, and
        // the third completes the upload.
        if (got - 4 < 512) {
            std::lock_guard<std::mutex> lock(mutex_);
            uploads_.push_back({remoteName, content});
            changed_.notify_all();
            break;
        }
    }
    ::close(fd);
}

} // namespace varnelpeer
