#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>

namespace netlinkutils {
class RtnlSocket;

// Route types as rtnetlink numbers them (checked against the kernel headers).
constexpr uint8_t routeTypeUnicast = 1;
constexpr uint8_t routeTypeLocal = 2;
constexpr uint8_t routeTypeBroadcast = 3;
} // namespace netlinkutils

// Installs and removes kernel routes over rtnetlink, one request and its acknowledgement
// at a time on a socket opened with the object. Every operation returns non-zero when the
// kernel accepted the request; a refusal returns 0 and is logged once (LOG_ERR) with the
// kernel's error text. Safe to call from several threads (requests are serialised).
//
// IPv4 addresses are 32-bit values in network byte order; 0 means "none" for gateway and
// preferred source, and an MTU of 0 means "none". The table is the kernel's 8-bit id. An
// interface name that is null or empty names no interface.
//
// Each route reaches the kernel in a form it accepts for its type: the scope follows the
// type (host for local, link for broadcast, universe for a unicast route via a gateway,
// link for one without); a local route carries no gateway and is bound to the named
// interface, else to the one holding its preferred source, else to "lo". Routes are
// installed with protocol "static", and only routes of that protocol are removed: an
// administrator's routes (protocol "boot") are never ours to take.
//
// Adding a route that is already installed succeeds and changes nothing.
class RouteNetlink {
public:
    RouteNetlink();
    virtual ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    // `onLink` declares the gateway reachable on the interface without a route to it.
    virtual int addRoute(uint32_t destination, uint32_t prefixLength, uint32_t gateway, uint32_t prefSource,
                         uint32_t mtu, uint8_t table, uint32_t metric, bool onLink, const char* interfaceName,
                         uint8_t type);
    virtual int addRoute(const in6_addr& gateway, const in6_addr& destination, uint32_t prefixLength,
                         const in6_addr& prefSource, uint32_t mtu, uint8_t table, uint8_t type, uint32_t metric,
                         const char* interfaceName);

    // Removes the first route of protocol "static" that matches: destination, prefix,
    // table and type always; the gateway, metric and interface only when given (non-zero,
    // non-empty); the MTU of an IPv4 route always (0: a route without one), while the
    // kernel ignores it for IPv6.
    virtual int delRoute(uint32_t destination, uint32_t prefixLength, uint8_t table, uint32_t metric, uint32_t mtu,
                         uint32_t gateway, uint8_t type);
    virtual int delRoute(const in6_addr& destination, uint16_t prefixLength, const in6_addr& gateway,
                         uint32_t metric, uint8_t table, uint32_t mtu, const char* interfaceName, uint8_t type);

    // Until endBatch, this thread's requests are queued and sent together (other threads'
    // requests send the queue first): their calls return 1, and a refusal is logged when
    // the queue is sent.
    void beginBatch();
    void endBatch();

    // While it lives, the answer to each request the calling thread makes (0 when the
    // kernel accepted it, else the errno of the refusal) goes to `heard` as well: at
    // once, or when the request's batch is sent, perhaps on another thread but always
    // before that batch's endBatch returns. A refusal that `heard` calls expected (it
    // returns true), such as a delete of a route that is gone already, is logged at
    // LOG_INFO rather than LOG_ERR. Listeners nest; the innermost one hears.
    class Listener {
    public:
        explicit Listener(std::function<bool(int error)> heard);
        ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        const std::function<bool(int)>& heard() const { return heard_; }

    private:
        std::function<bool(int)> heard_;
        const Listener* outer_;
    };

private:
    std::unique_ptr<netlinkutils::RtnlSocket> socket_;
};
