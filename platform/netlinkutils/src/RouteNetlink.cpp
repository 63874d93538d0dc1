#include "netlinkutils/RouteNetlink.h"

#include "RtnlSocket.h"
#include "netlinkutils/Requests.h"
#include "plinth/LogBatch.h"

#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <syslog.h>

static_assert(netlinkutils::routeTypeUnicast == RTN_UNICAST, "route type numbers follow rtnetlink");
static_assert(netlinkutils::routeTypeLocal == RTN_LOCAL, "route type numbers follow rtnetlink");
static_assert(netlinkutils::routeTypeBroadcast == RTN_BROADCAST, "route type numbers follow rtnetlink");

using netlinkutils::Address;
using netlinkutils::RouteRequest;

namespace {

uint8_t familyOf(uint32_t)
{
    return AF_INET;
}

uint8_t familyOf(const in6_addr&)
{
    return AF_INET6;
}

Address address(uint32_t networkOrder)
{
    Address a;
    std::memcpy(a.bytes.data(), &networkOrder, 4);
    return a;
}

Address address(const in6_addr& ipv6)
{
    Address a;
    std::memcpy(a.bytes.data(), &ipv6, 16);
    return a;
}

// What an add and a delete of either family ask alike; the family follows the address type.
template <typename Ip>
RouteRequest request(const Ip& destination, uint32_t prefixLength, const Ip& gateway, uint32_t mtu, uint8_t table,
                     uint32_t metric, uint8_t type)
{
    RouteRequest req;
    req.family = familyOf(destination);
    req.destination = address(destination);
    req.prefixLength = static_cast<uint8_t>(prefixLength > 255 ? 255 : prefixLength);
    req.gateway = address(gateway);
    req.mtu = mtu;
    req.table = table;
    req.metric = metric;
    req.type = type;
    return req;
}

bool named(const char* interfaceName)
{
    return interfaceName != nullptr && *interfaceName != '\0';
}

uint8_t scopeFor(uint8_t type, bool hasGateway)
{
    switch (type) {
    case RTN_LOCAL:
    case RTN_NAT:
        return RT_SCOPE_HOST;
    case RTN_BROADCAST:
    case RTN_MULTICAST:
    case RTN_ANYCAST:
        return RT_SCOPE_LINK;
    case RTN_UNICAST:
        return hasGateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    default:
        return RT_SCOPE_UNIVERSE;
    }
}

// "add route 10.0.0.0/8 via 10.0.0.1 src 10.0.0.2 dev eth0 table 254 metric 1 mtu 1400 type 1"
std::string describe(const char* verb, const RouteRequest& req, const char* interfaceName)
{
    std::string text = std::string(verb) + " route " + netlinkutils::addressText(req.family, req.destination) +
                       "/" + std::to_string(req.prefixLength);
    if (!req.gateway.isZero())
        text += " via " + netlinkutils::addressText(req.family, req.gateway);
    if (!req.prefSource.isZero())
        text += " src " + netlinkutils::addressText(req.family, req.prefSource);
    if (named(interfaceName))
        text += std::string(" dev ") + interfaceName;
    text += " table " + std::to_string(req.table) + " metric " + std::to_string(req.metric);
    if (req.mtu != 0)
        text += " mtu " + std::to_string(req.mtu);
    text += " type " + std::to_string(req.type);
    return text;
}

// The calling thread's innermost listener.
thread_local const RouteNetlink::Listener* listening = nullptr;

} // namespace

RouteNetlink::Listener::Listener(std::function<bool(int error)> heard) : heard_(std::move(heard)), outer_(listening)
{
    listening = this;
}

RouteNetlink::Listener::~Listener()
{
    listening = outer_;
}

RouteNetlink::RouteNetlink() : socket_(std::make_unique<netlinkutils::RtnlSocket>())
{
    if (!socket_->good())
        syslog(LOG_ERR, "RouteNetlink: cannot open the rtnetlink socket: %s", socket_->openError().c_str());
}

RouteNetlink::~RouteNetlink() = default;

void RouteNetlink::beginBatch()
{
    socket_->beginBatch();
}

void RouteNetlink::endBatch()
{
    socket_->endBatch();
}

namespace {

// Completes `req` for the kernel and sends it; 1 when accepted, 0 (logged) otherwise.
// `heard` is the calling thread's listener, or empty.
int submit(netlinkutils::RtnlSocket& socket, RouteRequest req, bool add, const char* interfaceName,
           std::function<bool(int)> heard)
{
    // Logs a refusal: at LOG_ERR unless the listener expected it.
    const auto refused = [add, heard](const RouteRequest& r, const char* device, int error) {
        const bool expected = heard && heard(error);
        plinth::logLine(expected ? LOG_INFO : LOG_ERR, "RouteNetlink: %s failed: %s",
                        describe(add ? "add" : "delete", r, device).c_str(), strerror(error));
    };
    if (named(interfaceName)) {
        req.oif = if_nametoindex(interfaceName);
        if (req.oif == 0) {
            refused(req, interfaceName, ENODEV);
            return 0;
        }
    }
    // The kernel refuses a host-scope route with a gateway, so local routes are installed
    // without one, and removed without one to match.
    if (req.type == RTN_LOCAL)
        req.gateway = Address();
    if (add) {
        if (req.type == RTN_LOCAL) {
            // ... and it refuses one without a device.
            if (req.oif == 0 && !req.prefSource.isZero())
                req.oif = socket.interfaceOf(req.family, req.prefSource.bytes.data());
            if (req.oif == 0)
                req.oif = if_nametoindex("lo");
        }
        req.scope = scopeFor(req.type, !req.gateway.isZero());
        req.protocol = RTPROT_STATIC;
    } else {
        req.scope = RT_SCOPE_NOWHERE; // any scope
        req.protocol = RTPROT_STATIC; // only what we install
        // An IPv4 delete without an MTU would take a route of any MTU.
        req.mtuAlways = req.family == AF_INET;
    }
    // Logged when the answer comes: at once, or when a batch is sent.
    const std::string device = named(interfaceName) ? interfaceName : "";
    const auto answered = [req, add, device, refused, heard](int error) {
        // Without NLM_F_EXCL the kernel answers EEXIST only for an identical route: the
        // route asked for is in place.
        if (add && error == EEXIST)
            error = 0;
        if (error != 0)
            refused(req, device.empty() ? nullptr : device.c_str(), error);
        else if (heard)
            heard(0);
        return error;
    };
    const int error = socket.request(
        [&](uint32_t seq, void* buffer, size_t size) {
            return netlinkutils::buildRouteRequest(req, add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE : 0,
                                                   seq, buffer, size);
        },
        answered);
    // Queued in a batch (-1): taken as accepted; a refusal is logged when the batch is sent.
    return error < 0 || error == 0 || (add && error == EEXIST) ? 1 : 0;
}

// The calling thread's listener, or empty.
std::function<bool(int)> heard()
{
    return listening != nullptr ? listening->heard() : std::function<bool(int)>();
}

} // namespace

int RouteNetlink::addRoute(uint32_t destination, uint32_t prefixLength, uint32_t gateway, uint32_t prefSource,
                           uint32_t mtu, uint8_t table, uint32_t metric, bool onLink, const char* interfaceName,
                           uint8_t type)
{
    RouteRequest req = request(destination, prefixLength, gateway, mtu, table, metric, type);
    req.prefSource = address(prefSource);
    req.onLink = onLink;
    return submit(*socket_, req, true, interfaceName, heard());
}

int RouteNetlink::addRoute(const in6_addr& gateway, const in6_addr& destination, uint32_t prefixLength,
                           const in6_addr& prefSource, uint32_t mtu, uint8_t table, uint8_t type, uint32_t metric,
                           const char* interfaceName)
{
    RouteRequest req = request(destination, prefixLength, gateway, mtu, table, metric, type);
    req.prefSource = address(prefSource);
    return submit(*socket_, req, true, interfaceName, heard());
}

int RouteNetlink::delRoute(uint32_t destination, uint32_t prefixLength, uint8_t table, uint32_t metric,
                           uint32_t mtu, uint32_t gateway, uint8_t type)
{
    return submit(*socket_, request(destination, prefixLength, gateway, mtu, table, metric, type), false, nullptr,
                  heard());
}

int RouteNetlink::delRoute(const in6_addr& destination, uint16_t prefixLength, const in6_addr& gateway,
                           uint32_t metric, uint8_t table, uint32_t mtu, const char* interfaceName, uint8_t type)
{
    return submit(*socket_, request(destination, prefixLength, gateway, mtu, table, metric, type), false,
                  interfaceName, heard());
}
