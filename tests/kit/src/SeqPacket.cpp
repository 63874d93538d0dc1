/*
 * A client for a SOCK_SEQPACKET Unix socket, where each send and recv moves one whole packet. A
 * failed socket or connect leaves fd_ at -1, which send and recv treat as not connected.
 * connectWhenReady keeps building clients until one connects or time runs out.
 */
#include "testkit/SeqPacket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testkit {

SeqPacketClient::SeqPacketClient(const std::string& path)
{
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

SeqPacketClient::~SeqPacketClient()
{
    close();
}

// Moving leaves the source at -1, so only one object closes the descriptor.
SeqPacketClient::SeqPacketClient(SeqPacketClient&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_))
{
    other.fd_ = -1;
}

SeqPacketClient& SeqPacketClient::operator=(SeqPacketClient&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
    }
    return *this;
}

bool SeqPacketClient::send(const std::string& packet)
{
    return fd_ >= 0 && ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

std::optional<std::string> SeqPacketClient::recv(std::chrono::milliseconds timeout)
{
    // When not connected the result is an empty packet, as from a closed peer, while a timeout
    // gives nullopt.
    if (fd_ < 0)
        return std::string();
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return std::nullopt;
    // The buffer is 128 KiB; a longer packet is cut, because SEQPACKET discards the rest of a
    // record that does not fit.
    buffer_.resize(1 << 17);
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n <= 0)
        return std::string();
    return std::string(buffer_.data(), static_cast<size_t>(n));
}

void SeqPacketClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

SeqPacketClient connectWhenReady(const std::string& path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        SeqPacketClient c(path);
        // After the deadline the last, unconnected client is returned, so callers must check
        // connected().
        if (c.connected() || std::chrono::steady_clock::now() >= deadline)
            return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace testkit
