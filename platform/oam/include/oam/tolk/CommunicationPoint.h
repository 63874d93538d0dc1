#pragma once

#include "oam/tolk/Address.h"
#include "oam/tolk/Dispatcher.h"
#include "oam/tolk/Message.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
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
// Sending never blocks the loop: what a peer does not take at once waits for it here,
// a message sent to several peers held once. A peer that leaves messages waiting and
// takes none for stallLimit is dropped. What waits for all peers together is bounded:
// at the bound, a peer whose own answers hold more than its share of it is dropped,
// else the peer that has taken nothing for longest, once that is boundGrace; peers that
// keep taking messages stay, and the message waits beyond the bound. Peers past
// maxConnections, and peers that come while the process is out of descriptors, are
// accepted and closed at once (with a descriptor kept spare for that); where even that
// cannot be done, the listening socket rests a short while instead of being polled in
// vain. Each such episode is logged once.
class CommunicationPoint {
public:
    static constexpr std::size_t maxPayload = 1u << 20;
    // Everything waiting for the peers together, each message counted once with what it
    // costs beyond its bytes, and each place in a queue.
    static constexpr std::size_t maxQueuedBytes = 64u << 20;
    static constexpr std::size_t maxConnections = 128;
    static constexpr std::chrono::milliseconds stallLimit{10000};
    static constexpr std::chrono::milliseconds boundGrace{1000};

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

    // Stops reading the connection's messages until as many resumeReading calls (the
    // peer's later messages wait in the socket, in order).
    void holdReading(ConnectionId connection);
    void resumeReading(ConnectionId connection);

    // Observers of peers coming (true) and going (false).
    int observeConnections(std::function<void(ConnectionId, bool)> observer);
    void unobserveConnections(int observerId);

    // Closes every connection and the listening socket; the path is removed while it is
    // still the socket this point made.
    void close();

private:
    using Clock = std::chrono::steady_clock;
    class Packet;
    struct Connection {
        int fd = -1;
        int watchId = 0;
        std::deque<std::shared_ptr<Packet>> queue;
        std::size_t ownBytes = 0;       // of the packets queued for this peer alone
        Clock::time_point waitingSince; // since it last took one, while some wait
        std::uint64_t waitingPass = 0;  // the loop's pass then
        int holds = 0;                  // reading held while above 0
        int defaultSendBuffer = 0;      // the system's, as the kernel reports it
        bool sendBufferRaised = false;
    };

    // Why connecting peers are refused: each is logged once until a peer is taken again.
    enum Refusal : unsigned { OutOfDescriptors = 1, Full = 2, AcceptFails = 4 };

    enum class TurnAway { Done, NonePending, Failed };

    void accept();
    // Accepts and closes one pending connection when out of descriptors.
    TurnAway turnAway();
    // Stops polling the listening socket for a short while.
    void rest();
    // Sets the timer to the nearest of the rest's end and the next stall check; false
    // when it cannot be set.
    bool armTimer();
    void timerExpired();
    void refused(Refusal why, std::string const& line);
    void readable(ConnectionId id);
    void writable(ConnectionId id);
    void drop(ConnectionId id, char const* why);
    // Sends at once what the socket takes, queues the rest; false when `id` was dropped.
    bool sendPacket(ConnectionId id, Connection& connection, std::shared_ptr<Packet> const& packet);
    // The packet into the socket: its length, or -1 with errno.
    ssize_t transmit(Connection& connection, Packet const& packet);
    void watchFor(Connection& connection);
    // Room for `cost` more queued bytes, made by dropping peers by the bound's rule;
    // false when `id` was dropped.
    bool makeRoom(ConnectionId id, std::size_t cost, bool own);
    // Whether the peer has messages waiting and has taken none since `since`.
    bool tookNothingSince(Connection const& connection, Clock::time_point since) const;
    void checkStalls();

    oam::detail::EventLoop& loop_;
    Address address_;
    Dispatcher dispatcher_;
    int listenFd_ = -1;
    int listenWatch_ = 0;
    std::uint64_t boundDevice_ = 0;
    std::uint64_t boundInode_ = 0;
    int reserveFd_ = -1;   // kept open to be freed when out of descriptors
    // One timer, made at the start, for the listening socket's rest and the stall checks.
    int timerFd_ = -1;
    int timerWatch_ = 0;
    Clock::time_point restUntil_;      // none while the listening socket is polled
    Clock::time_point stallCheckAt_;   // none while no messages wait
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
