/*
 * Checks the identity, text and address helpers of route and rule configurations. A route's
 * identity is its destination, prefix, metric and full table id: hash() gives it as text, and
 * operator<, sameIdentity, identityBefore and identityHash must all agree with that text. Gateway,
 * preferred source, MTU and trigger stay outside it, as does a rule's destination. Further tests
 * cover the IPv4/IPv6 parsing helpers, Route's printed form and parameter lookup, and whether a
 * gateway lies inside a given subnet.
 */
#include "Records.h"

#include "pellard/Config.h"
#include "pellard/Route.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

using pellardtest::rule;

RouteConfig routeOf(const std::string& destination, uint32_t prefix, uint32_t preference, uint32_t tableId)
{
    // R's fields run destination, prefix, gateway, triggerId, tableId, preference, so tableId and
    // preference change places here; mtu and prefsource keep their defaults 0 and "".
    return pellardtest::R{destination, prefix, "", "", tableId, preference};
}

} // namespace

TEST(RouteIdentity, DifferentRoutesNeverShareAnIdentity)
{
    // Each pair once ran together into one text ("10.0.0.081254" for the first).
    const std::vector<std::pair<RouteConfig, RouteConfig>> pairs = {
        {routeOf("10.0.0.0", 8, 12, 54), routeOf("10.0.0.0", 8, 1, 254)},
        {routeOf("10.0.0.0", 81, 2, 54), routeOf("10.0.0.0", 8, 12, 54)},
        {routeOf("10.0.0.01", 8, 1, 254), routeOf("10.0.0.0", 18, 1, 254)},
        {routeOf("", 1, 1, 254), routeOf("", 11, 254, 0)},
    };
    // Each pair must differ under all four comparisons, and the ordering must rank one before the
    // other, or sort and set lookups would merge two distinct routes.
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(a.hash(), b.hash()) << a.hash();
        EXPECT_TRUE(a < b || b < a);
        EXPECT_FALSE(a.sameIdentity(b)) << a.hash();
        EXPECT_TRUE(a.identityBefore(b) || b.identityBefore(a)) << a.hash();
    }
    // Separators between fields keep a prefix of 8 with metric 12 apart from a prefix of 81 with
    // metric 2.
    EXPECT_EQ("10.0.0.0/8 metric 1 table 254", routeOf("10.0.0.0", 8, 1, 254).hash());
}

TEST(RouteIdentity, GatewaySourceMtuAndTriggerAreOutsideIt)
{
    RouteConfig a = routeOf("10.0.0.0", 8, 1, 254);
    RouteConfig b = a;
    b.gateway = "10.1.0.2";
    b.prefsource = "10.1.0.1";
    b.mtu = 1400;
    b.triggerId = "t1";
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a < b || b < a);
    EXPECT_TRUE(Route(a, {}).isEqual(b));
    EXPECT_TRUE(a.sameIdentity(b));
    EXPECT_FALSE(a.identityBefore(b) || b.identityBefore(a));
    EXPECT_EQ(a.identityHash(), b.identityHash());
    // The full table id is part of it, not only what the kernel sees.
    EXPECT_FALSE(Route(a, {}).isEqual(routeOf("10.0.0.0", 8, 1, 254 + 256)));
    EXPECT_FALSE(a.sameIdentity(routeOf("10.0.0.0", 8, 1, 254 + 256)));
}

TEST(RouteIdentity, OrderIsByIdentityText)
{
    std::vector<RouteConfig> routes = {routeOf("10.2.0.0", 16, 1, 254), routeOf("10.1.0.0", 16, 5, 254),
                                       routeOf("10.1.0.0", 16, 1, 254), routeOf("", 0, 1, 254)};
    // std::sort uses operator<; the route with an empty destination comes first because its text
    // starts with '/', which sorts before every digit.
    std::sort(routes.begin(), routes.end());
    std::vector<std::string> texts;
    for (const auto& r : routes)
        texts.push_back(r.hash());
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    EXPECT_EQ("/0 metric 1 table 254", texts.front());
}

TEST(RuleIdentity, DifferentRulesNeverShareAnIdentity)
{
    const std::vector<std::pair<RuleConfig, RuleConfig>> pairs = {
        {rule(1, "10.0.0.0", 8, 0, 0), rule(1, "10.0.0.0", 80, 0, 0)}, // table 0 was a NUL byte
        {rule(12, "", 0, 3, 0), rule(1, "", 0, 23, 0)},
        {rule(1, "10.0.0.0", 81, 2, 0), rule(1, "10.0.0.0", 8, 2, 10)},
        {rule(1, "1", 0, 48, 0), rule(1, "01", 0, 0, 0)},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(a.hash(), b.hash()) << a.hash();
        // Every rule's text must be free of NUL bytes, including one whose table is 0.
        EXPECT_EQ(std::string::npos, a.hash().find('\0'));
    }
    RuleConfig withDestination = rule(100, "10.1.0.0", 16, 50, 0);
    withDestination.destination = "192.168.5.0";
    EXPECT_EQ(rule(100, "10.1.0.0", 16, 50, 0).hash(), withDestination.hash()) << "destination is outside it";
    // The printed form starts with a space, ends with a newline and never shows the destination.
    EXPECT_EQ(" order num 100 src 10.1.0.0 prefix 16 table Id 50 fwmark 0\n", withDestination.toString());
}

TEST(AddressFunctions, FamilyAndBinaryForms)
{
    EXPECT_EQ(AF_INET, getIpType("10.0.0.1"));
    EXPECT_EQ(AF_INET6, getIpType("2001:db8::1"));
    // Any text without a dot, even an empty one, is taken as IPv6.
    EXPECT_EQ(AF_INET6, getIpType(""));
    EXPECT_EQ(AF_INET, getIpType("::ffff:1.2.3.4")) << "a dot means IPv4 here";

    // An empty string gives 0, not INADDR_NONE.
    EXPECT_EQ(0u, ipAddrToHex(""));
    EXPECT_EQ(htonl(0x0A000001), ipAddrToHex("10.0.0.1"));
    // Short forms, octets above 255 and trailing spaces are all rejected.
    for (const char* bad : {"10.1", "10.0.0.256", "word", "1.2.3.4 "})
        EXPECT_EQ(INADDR_NONE, ipAddrToHex(bad)) << bad;

    unsigned char bytes[16];
    // Text that is not valid IPv6, IPv4 text included, leaves all 16 bytes zero.
    for (const char* text : {"", "not::an:address::", "10.0.0.1"}) {
        std::memset(bytes, 0, sizeof(bytes));
        ipv6AddrToHex(text, bytes);
        EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(bytes, bytes + 16)) << text;
    }
    // Bytes come out in network order: the group 2001 becomes 0x20, 0x01.
    ipv6AddrToHex("2001:db8::1", bytes);
    EXPECT_EQ(0x20, bytes[0]);
    EXPECT_EQ(0x01, bytes[1]);
    EXPECT_EQ(0x0d, bytes[2]);
    EXPECT_EQ(0x01, bytes[15]);
}

TEST(RouteText, ToStringAndParameters)
{
    RouteConfig config = routeOf("10.1.0.0", 16, 3, 300);
    config.gateway = "10.0.0.1";
    config.mtu = 1400;
    config.triggerId = "t1";
    Route route(config, {});
    // An empty preferred source still prints "src" followed by two spaces, and the trigger id is
    // bracketed even when empty.
    EXPECT_EQ("10.1.0.0/16 via 10.0.0.1 src  mtu 1400 metric 3 table 300 triggerId [t1]\n", route.toString());
    EXPECT_EQ("/0 via  src  mtu 0 metric 1 table 254 triggerId []\n", Route(RouteConfig(), {}).toString());

    std::string value = "unchanged";
    EXPECT_TRUE(route.getParam("mtu", value));
    EXPECT_EQ("1400", value);
    EXPECT_TRUE(route.getParam("gateway", value));
    EXPECT_EQ("10.0.0.1", value);
    EXPECT_TRUE(route.getParam("triggerId", value));
    EXPECT_EQ("t1", value);
    value = "unchanged";
    // With prefsource empty, getParam returns false and leaves the output as it was.
    EXPECT_FALSE(route.getParam("prefsource", value));
    EXPECT_EQ("unchanged", value);
}

TEST(RouteText, LinkLocalAndDefaults)
{
    EXPECT_TRUE(Route::isLinkLocalIp("fe80::1"));
    // The link-local test is case sensitive, and a string shorter than "fe80" never matches.
    EXPECT_FALSE(Route::isLinkLocalIp("FE80::1")) << "lower case only";
    EXPECT_FALSE(Route::isLinkLocalIp("fe8"));
    EXPECT_FALSE(Route::isLinkLocalIp(""));

    std::string empty, set = "10.0.0.1";
    Route::assignDefaultIPv6AddrIfEmpty(empty);
    EXPECT_EQ("::", empty);
    empty.clear();
    Route::assignDefaultIPv4AddrIfEmpty(empty);
    EXPECT_EQ("0.0.0.0", empty);
    Route::assignDefaultIPv4AddrIfEmpty(set);
    Route::assignDefaultIPv6AddrIfEmpty(set);
    EXPECT_EQ("10.0.0.1", set);
}

TEST(RouteReachability, GatewayInsideTheSubnet)
{
    struct Case {
        const char* gateway;
        const char* ip;
        const char* netmask;
        bool reachable;
    } cases[] = {
        {"10.1.0.1", "10.1.0.5", "255.255.255.0", true},
        {"10.2.0.1", "10.1.0.5", "255.255.255.0", false},
        {"2001:db8::1", "10.1.0.5", "255.255.255.0", false},
        {"", "10.1.0.5", "255.255.255.0", false},
        {"10.1.0.1", "10.1.0.5", "", false},
        {"10.1.0.1", "10.1.0.5", "ffff:ffff::", false},
        {"10.1.0.1", "junk", "255.255.255.0", false},
        {"10.9.9.9", "10.1.0.5", "0.0.0.0", true},
        {"2001:db8:1::7", "2001:db8:1::1", "ffff:ffff:ffff:ffff::", true},
        {"2001:db8:2::7", "2001:db8:1::1", "ffff:ffff:ffff:ffff::", false},
        {"10.9.9.1", "10.9.9.1", "255.255.255.255", true},
    };
    for (const auto& c : cases) {
        RouteConfig config;
        config.gateway = c.gateway;
        EXPECT_EQ(c.reachable, Route(config, {}).isGwReachable(c.ip, c.netmask))
            << c.gateway << " in " << c.ip << "/" << c.netmask;
    }
}
