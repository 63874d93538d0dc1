/*
 * Turns a RouteConfig's address texts into the binary forms RouteNetlink takes, then adds or
 * deletes the route through it. The IPv4 or IPv6 call is chosen by whether destination contains a
 * dot. Each add and delete logs the route first and fails when no netlink handler is set. It also
 * fails unless every non-empty address parses in the destination's family. The same fields also
 * give the text used in logs and a few named parameters.
 */
#include "pellard/Route.h"

#include "Address.h"
#include "netlinkutils/RouteNetlink.h"
#include "plinth/LogBatch.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <syslog.h>

// memchr directly: a reload asks it of every route (pellard_reload_bench: a reload
// within 0.05 of a start).
int getIpType(const std::string& text)
{
    return std::memchr(text.data(), '.', text.size()) != nullptr ? AF_INET : AF_INET6;
}

uint32_t ipAddrToHex(std::string text)
{
    if (text.empty())
        return 0;
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return INADDR_NONE;
    return address.s_addr;
}

// out must hold 16 bytes and is left as it was for empty or unparsable text. Callers pass a zeroed
// in6_addr, so those cases give ::.
void ipv6AddrToHex(std::string text, unsigned char* out)
{
    in6_addr address{};
    if (!text.empty() && inet_pton(AF_INET6, text.c_str(), &address) == 1)
        std::memcpy(out, &address, sizeof(address));
}

Route::Route(const RouteConfig& config, nubo::SmartPointer<RouteNetlink> nlHandler)
    : RouteConfig(config), nlHandler(std::move(nlHandler))
{
}

bool Route::addressesValid() const
{
    const int family = getIpType(destination);
    for (const std::string* address : {&destination, &gateway, &prefsource}) {
        if (!address->empty() && !pellard::isAddress(*address, family)) {
            plinth::logLine(LOG_ERR, "invalid address [%s] in Route :%s ", address->c_str(), toString().c_str());
            return false;
        }
    }
    return true;
}

bool Route::configureRoute(unsigned char type)
{
    plinth::logText(LOG_INFO, line("adding Route :"));
    RouteNetlink* nl = nlHandler.checked_get();
    if (nl == nullptr) {
        plinth::logLine(LOG_ERR, "nlHandler is NULL");
        return false;
    }
    if (!addressesValid())
        return false;
    // Only the low 8 bits of tableId reach netlink. A nonzero return from addRoute counts as
    // success.
    const auto table = static_cast<uint8_t>(tableId);
    if (getIpType(destination) == AF_INET)
        return nl->addRoute(ipAddrToHex(destination), prefix, ipAddrToHex(gateway), ipAddrToHex(prefsource), mtu,
                            table, preference, false, nullptr, type) != 0;

    in6_addr dst{}, gw{}, src{};
    ipv6AddrToHex(destination, dst.s6_addr);
    ipv6AddrToHex(gateway, gw.s6_addr);
    ipv6AddrToHex(prefsource, src.s6_addr);
    // Local routes are bound to lo. Other routes name no interface unless the gateway is
    // link-local.
    std::string interfaceName = type == netlinkutils::routeTypeLocal ? "lo" : "";
    // A link-local gateway is reachable only through the transport interface.
    if (isLinkLocalIp(gateway))
        interfaceName = "rio0m3";
    return nl->addRoute(gw, dst, prefix, src, mtu, table, type, preference, interfaceName.c_str()) != 0;
}

bool Route::deleteRoute(unsigned char type)
{
    plinth::logText(LOG_INFO, line("deleting Route :"));
    RouteNetlink* nl = nlHandler.checked_get();
    if (nl == nullptr) {
        plinth::logLine(LOG_ERR, "nlHandler is NULL");
        return false;
    }
    const auto table = static_cast<uint8_t>(tableId);
    if (getIpType(destination) == AF_INET) {
        if (!addressesValid())
            return false;
        return nl->delRoute(ipAddrToHex(destination), prefix, table, preference, mtu, ipAddrToHex(gateway), type) != 0;
    }
    // An empty destination becomes :: before validation, and the member keeps that value
    // afterwards.
    assignDefaultIPv6AddrIfEmpty(destination);
    if (!addressesValid())
        return false;
    in6_addr dst{}, gw{};
    ipv6AddrToHex(destination, dst.s6_addr);
    ipv6AddrToHex(gateway, gw.s6_addr);
    const std::string interfaceName = type == netlinkutils::routeTypeLocal ? "lo" : "";
    return nl->delRoute(dst, static_cast<uint16_t>(prefix), gw, preference, table, mtu, interfaceName.c_str(),
                        type) != 0;
}

bool Route::isEqual(const RouteConfig& other) const
{
    // Two routes are equal when their hashes are.
    return hash() == other.hash();
}

bool Route::isGwReachable(const std::string& ip, const std::string& netmask) const
{
    // True when gateway lies in the subnet given by ip and netmask.
    return pellard::Subnet(ip, netmask).holds(gateway);
}

std::string Route::toString() const
{
    return framed("", "");
}

std::string Route::line(const char* head) const
{
    // The text ends with the route's newline followed by a space.
    return framed(head, " ");
}

// Built in one allocation, its numbers without printf: every route installed logs it
// (pellard_start_bench; pellard_deferred_bench, where a retry logs it twice).
std::string Route::framed(const char* head, const char* tail) const
{
    // Twelve chars hold any uint32 in decimal (at most ten digits). to_chars writes no terminator,
    // so lengths records each size.
    char numbers[4][12];
    const uint32_t values[4] = {prefix, mtu, preference, tableId};
    size_t lengths[4];
    for (size_t i = 0; i < 4; ++i)
        lengths[i] = static_cast<size_t>(std::to_chars(numbers[i], numbers[i] + sizeof(numbers[i]), values[i]).ptr -
                                         numbers[i]);
    const size_t headLength = std::strlen(head);
    const size_t tailLength = std::strlen(tail);
    std::string text;
    // 48 covers the fixed words, which come to 45 bytes: "/", " via ", " src ", " mtu ", " metric
    // ", " table ", " triggerId [" and "]\n".
    text.reserve(headLength + destination.size() + gateway.size() + prefsource.size() + triggerId.size() +
                 lengths[0] + lengths[1] + lengths[2] + lengths[3] + 48 + tailLength);
    text.append(head, headLength).append(destination).append("/").append(numbers[0], lengths[0]);
    text.append(" via ").append(gateway).append(" src ").append(prefsource);
    text.append(" mtu ").append(numbers[1], lengths[1]).append(" metric ").append(numbers[2], lengths[2]);
    text.append(" table ").append(numbers[3], lengths[3]).append(" triggerId [").append(triggerId).append("]\n");
    text.append(tail, tailLength);
    return text;
}

bool Route::getParam(std::string name, std::string& value) const
{
    // Only gateway, mtu and triggerId are known. Any other name returns false and leaves value
    // unchanged.
    if (name == "gateway")
        value = gateway;
    else if (name == "mtu")
        value = std::to_string(mtu);
    else if (name == "triggerId")
        value = triggerId;
    else
        return false;
    return true;
}

bool Route::isLinkLocalIp(std::string ip)
{
    // A case-sensitive prefix test: "fe80::1" matches, "FE80::1" does not.
    return ip.compare(0, 4, "fe80") == 0;
}

void Route::assignDefaultIPv6AddrIfEmpty(std::string& address)
{
    if (address.empty())
        address = "::";
}

void Route::assignDefaultIPv4AddrIfEmpty(std::string& address)
{
    if (address.empty())
        address = "0.0.0.0";
}
