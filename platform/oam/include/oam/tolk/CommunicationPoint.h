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
// a packet that is too short (an empty one too) or too long is logged and dropped.
// Sending never blocks the loop: what a peer does not take at once is queued for it.
// What is queued for all peers together is bounded: when the bound is reached, a peer
// past its share of it is disconnected. Peers past maxConnections, and peers that come
// while the process is out of descriptors, are accepted and closed at once (with a
// descriptor kept spare for that); where even that cannot be done, the listening socket
// rests a short while instead of being polled in vain. Each such episode is logged once.
class CommunicationPoint {
public:
    static constexpr std::size_t maxPayload = 1u << 20;
    // Everything queued for the peers together, each packet counted with what its place
    // in a queue costs.
    static constexpr std::size_t maxQueuedBytes = 64u << 20;
    static constexpr std::size_t maxConnections = 128;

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
    std::size_t queuedBytes() const { return queuedBytes_; }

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

    // Why connecting peers are refused: each is logged once until a peer is taken again.
    enum Refusal : unsigned { OutOfDescriptors = 1, Full = 2, AcceptFails = 4 };

    enum class TurnAway { Done, NonePending, Failed };

    void accept();
    // Accepts and closes one pending connection when out of descriptors.
    TurnAway turnAway();
    // Stops polling the listening socket for a short while.
    void rest();
    void refused(Refusal why, std::string const& line);
    void readable(ConnectionId id);
    void writable(ConnectionId id);
    void drop(ConnectionId id, char const* why);
    bool sendPacket(ConnectionId id, Connection& connection, std::string packet);
    // Room for `cost` more queued bytes for `id`, made by dropping the peer past its
    // share; false when that was `id`.
    bool makeRoom(ConnectionId id, std::size_t cost);

    oam::detail::EventLoop& loop_;
    Address address_;
    Dispatcher dispatcher_;
    int listenFd_ = -1;
    int listenWatch_ = 0;
    std::uint64_t boundDevice_ = 0;
    std::uint64_t boundInode_ = 0;
    int reserveFd_ = -1;   // kept open to be freed when out of descriptors
    int restFd_ = -1;      // timer of the listening socket's rest, made at the start
    int restWatch_ = 0;
    unsigned told_ = 0;    // the Refusals logged since a peer was last taken
    std::size_t queuedBytes_ = 0;
    ConnectionId nextConnection_ = 1;
    std::map<ConnectionId, Connection> connections_;
    int nextObserver_ = 1;
    std::map<int, std::function<void(ConnectionId, bool)>> observers_;
    std::vector<char> receiveBuffer_;
};

} // namespace tolk
} // namespace oam
