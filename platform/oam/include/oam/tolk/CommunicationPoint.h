#pragma once

#include "oam/tolk/Address.h"
#include "oam/tolk/Dispatcher.h"
#include "oam/tolk/Message.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace oam {
namespace detail {
class EventLoop;
}
namespace tolk {

// The component's communication point: a listening Unix SOCK_SEQPACKET socket. Peers
// connect to it; every packet is one message: the identifier in two bytes (network
// order) followed by the payload. Received messages go to the dispatcher on the loop;
// a packet that is too short or too long is logged and dropped. Sending never blocks
// the loop: what a peer does not take at once is queued for it, and a peer whose queue
// grows past its limit is disconnected.
class CommunicationPoint {
public:
    static constexpr std::size_t maxPayload = 1u << 20;
    static constexpr std::size_t maxQueuedBytes = 64u << 20;

    // Binds and listens at `path` and registers the point under `pelad` for find(). A
    // socket file there that nobody accepts on is replaced; a live one (another instance
    // runs) or a file of another kind is not. Throws std::runtime_error when it cannot.
    CommunicationPoint(oam::detail::EventLoop& loop, std::string const& path, std::uint32_t pelad);
    ~CommunicationPoint();
    CommunicationPoint(CommunicationPoint const&) = delete;
    CommunicationPoint& operator=(CommunicationPoint const&) = delete;

    // The point registered under a node-internal address, or null.
    static CommunicationPoint* find(std::uint32_t pelad);

    Address const& address() const { return address_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    oam::detail::EventLoop& loop() { return loop_; }

    bool send(ConnectionId connection, unsigned short id, std::string const& payload);
    void broadcast(unsigned short id, std::string const& payload);
    std::vector<ConnectionId> connections() const;
    std::size_t connectionCount() const { return connections_.size(); }

    // Observers of peers coming (true) and going (false).
    int observeConnections(std::function<void(ConnectionId, bool)> observer);
    void unobserveConnections(int observerId);

    // Closes every connection and the listening socket; the path is removed while it is
    // still the socket this point made.
    void close();

private:
    struct Connection {
        int fd = -1;
        int watchId = 0;
        std::deque<std::string> queue;
        std::size_t queuedBytes = 0;
    };

    void accept();
    // Accepts and closes one pending connection when out of descriptors; false when none was.
    bool turnAway();
    void readable(ConnectionId id);
    void writable(ConnectionId id);
    void drop(ConnectionId id, char const* why);
    bool sendPacket(ConnectionId id, Connection& connection, std::string packet);

    oam::detail::EventLoop& loop_;
    Address address_;
    Dispatcher dispatcher_;
    int listenFd_ = -1;
    int listenWatch_ = 0;
    std::uint64_t boundDevice_ = 0;
    std::uint64_t boundInode_ = 0;
    int reserveFd_ = -1;   // kept open to be freed when out of descriptors
    ConnectionId nextConnection_ = 1;
    std::map<ConnectionId, Connection> connections_;
    int nextObserver_ = 1;
    std::map<int, std::function<void(ConnectionId, bool)>> observers_;
    std::vector<char> receiveBuffer_;
};

} // namespace tolk
} // namespace oam
