#pragma once

#include "netlinkutils/RouteNetlink.h"
#include "nubo/SmartPointer.h"
#include "pellard/Config.h"
#include "pellard/FwdEntry.h"

#include <cstdint>
#include <string>

// AF_INET when the text holds ".", else AF_INET6 (the empty text too).
int getIpType(const std::string& text);
// The IPv4 address in network byte order: 0 for the empty text, INADDR_NONE for a text
// that is not a dotted-quad address.
uint32_t ipAddrToHex(std::string text);
// The IPv6 address into the caller's zeroed 16 bytes; an empty or invalid text leaves
// the zeros ("::").
void ipv6AddrToHex(std::string text, unsigned char* out);

// A configured route that installs itself into the kernel and removes itself through the
// RouteNetlink object it shares with the configurator that made it. Copies share it.
class Route : public RouteConfig {
public:
    Route(const RouteConfig& config, nubo::SmartPointer<RouteNetlink> nlHandler);

    // `type` is the rtnetlink route type: 1 unicast, 2 local, 3 broadcast. True when the
    // kernel accepted. A route whose addresses are not of its family is refused (logged)
    // before the kernel is asked.
    bool configureRoute(unsigned char type);
    // An IPv6 route with an empty destination takes "::" as its destination for good.
    bool deleteRoute(unsigned char type);

    bool isEqual(const RouteConfig& other) const;
    // Is the gateway inside the subnet ip/netmask (both of the gateway's family)?
    bool isGwReachable(const std::string& ip, const std::string& netmask) const;
    std::string toString() const;
    // `head` followed by toString() and a space, as the per-route log lines have it.
    std::string line(const char* head) const;
    // toString() between `head` and `tail`, in one allocation.
    std::string framed(const char* head, const char* tail) const;
    // "gateway", "mtu" (decimal) or "triggerId"; false for any other name.
    bool getParam(std::string name, std::string& value) const;

    static bool isLinkLocalIp(std::string ip);
    static void assignDefaultIPv6AddrIfEmpty(std::string& address);
    static void assignDefaultIPv4AddrIfEmpty(std::string& address);

private:
    bool addressesValid() const;

    nubo::SmartPointer<RouteNetlink> nlHandler;
};
