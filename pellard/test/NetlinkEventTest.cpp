// The reading of the netlink-event daemon's texts, with no kernel, socket or
// configurator: what each text says, or the line it is dropped with.
#include "pellard/NetlinkEvent.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <syslog.h>

using namespace pellard::netlinkevent;

namespace {

// Adds the [EVENT] tag that marks a daemon text as an event. The first no-event case shows that a
// text without any tag is dropped with a warning.
std::string event(const std::string& json)
{
    return "[EVENT] " + json;
}

std::string route(const std::string& members)
{
    // Wraps the members in a JSON object of the IPv4 route group. Callers supply the members with
    // a trailing comma or none, so the object closes correctly.
    return event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", )" + members + "}");
}

// A route added on ppp0, the kind most cases are about.
std::string pppRoute(const std::string& members)
{
    return route(R"("action": "add", "interface": "ppp0", )" + members);
}

std::string address(const std::string& members)
{
    // Address texts are always add actions. The cases show that a delete in this group decodes to
    // none, even with an invalid address.
    return event(R"({"nl_grp": "RTNLGRP_IPV4_IFADDR", "action": "add", )" + members + "}");
}

// What a decoded text says, on one line a case can state.
std::string said(const Event& decoded)
{
    // std::visit needs one call operator for each alternative of Event. Each one turns its
    // alternative into a short text that a case can compare in full.
    struct Say {
        std::string operator()(None) const { return "none"; }
        std::string operator()(const Refusal& r) const
        {
            // Only LOG_WARNING and LOG_ERR get their own labels. Any other priority shows as
            // other, so a refusal at the wrong level fails the comparison.
            return (r.priority == LOG_WARNING ? "warning: " : r.priority == LOG_ERR ? "error: " : "other: ") + r.line;
        }
        std::string operator()(const LinkUp& l) const
        {
            return "link " + l.interface + " mtu " + std::to_string(l.mtu);
        }
        std::string operator()(const AddressAdded& a) const
        {
            return "address " + a.address.ip + "/" + a.address.netmask;
        }
        std::string operator()(const RouteChanged& r) const
        {
            std::string out = "route " + r.action + " on " + r.interface;
            // The peer appears only when the decoder set one. The cases show this happens only for
            // a direct PPP host route in the main table.
            if (r.peer)
                out += " peer " + r.peer->ip + "/" + r.peer->netmask;
            if (!r.entry)
                return out + " no entry";
            const FwdEntry& e = *r.entry;
            return out + " entry " + e.destination + "/" + std::to_string(e.prefix) + " via " + e.gateway + " src " +
                   e.prefsource + " on " + e.interface + " pref " + std::to_string(e.preference) + " table " +
                   std::to_string(e.tableId);
        }
    };
    return std::visit(Say{}, decoded);
}

struct Case {
    std::string text;
    std::string says; // ending in "...": what it says begins so (the JSON reader's own words follow)
};

void expectSays(const Case& c)
{
    // For a says text ending in "...", only the text before the dots is compared. For example,
    // "error: Failed parameter Parsing ..." matches any parse error that starts that way, whatever
    // the JSON reader adds after it.
    const std::string actual = said(decode(c.text));
    const std::string ellipsis = "...";
    // The size check keeps the compare offset from going negative when says is shorter than the
    // dots.
    if (c.says.size() >= ellipsis.size() && c.says.compare(c.says.size() - 3, 3, ellipsis) == 0)
        EXPECT_EQ(c.says.substr(0, c.says.size() - 3), actual.substr(0, c.says.size() - 3)) << c.text.substr(0, 200);
    else
        EXPECT_EQ(c.says, actual) << c.text.substr(0, 200);
}

TEST(NetlinkEventTexts, TextsThatAreNoEvent)
{
    // Texts with no tag, or that do not parse, are refused at error level, and 5000 nested
    // brackets are refused as too deep. Unknown groups, IPv6 routes, address deletes and link
    // deletes decode to none, with nothing logged.
    const Case cases[] = {
        {R"({"nl_grp": "RTNLGRP_IPV4_ROUTE"})",
         R"(warning: Dropped netlink event without a tag: [{"nl_grp": "RTNLGRP_IPV4_ROUTE"}])"},
        {"[STATE] not json", "error: Failed parameter Parsing <unspecified file>(1): ..."},
        {"[EVENT]", "error: Failed parameter Parsing ..."},
        {"[EVENT] " + std::string(5000, '[') + std::string(5000, ']'),
         "error: Failed parameter Parsing nested too deep"},
        // Brackets inside a string are no nesting.
        {event(R"({"nl_grp": ")" + std::string(5000, '[') + R"("})"), "none"},
        {event("{}"), "none"},
        {event(R"({"nl_grp": "RTNLGRP_IPV6_ROUTE", "action": "add"})"), "none"},
        {event(R"({"nl_grp": "RTNLGRP_IPV4_IFADDR", "action": "delete", "ipAddress": "ten"})"), "none"},
        {event(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "delete", "INTERFACE": "ppp0"})"), "none"},
    };
    for (const auto& c : cases)
        expectSays(c);
}

TEST(NetlinkEventTexts, LinkAndAddressEvents)
{
    // An MTU that is not a plain number becomes 0 and the link event is kept. A [STATE] tag with
    // no space after it is also read. Address prefixes become netmasks: surrounding spaces are
    // allowed, while a value above the family's maximum, a negative value, an overflowing value or
    // a missing prefix drops the event.
    const Case cases[] = {
        {event(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "ppp0", "MTU": 1500})"),
         "link ppp0 mtu 1500"},
        // Only taken over: a number as far as it is one, else 0; the event stays.
        {event(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "eth0", "MTU": "-1400"})"),
         "link eth0 mtu 0"},
        {"[STATE]" + std::string(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "v0"})"), "link v0 mtu 0"},
        {address(R"("ipAddress": "10.1.0.5", "prefix": "24")"), "address 10.1.0.5/255.255.255.0"},
        {address(R"("ipAddress": "10.1.0.5", "prefix": " 32 ")"), "address 10.1.0.5/255.255.255.255"},
        {address(R"("ipAddress": "2001:db8::5", "prefix": "128")"),
         "address 2001:db8::5/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // The longest prefix is the address family's.
        {address(R"("ipAddress": "10.1.0.5", "prefix": "33")"), "warning: Dropped netlink event: invalid prefix [33]"},
        {address(R"("ipAddress": "2001:db8::5", "prefix": "129")"),
         "warning: Dropped netlink event: invalid prefix [129]"},
        {address(R"("ipAddress": "10.1.0.5", "prefix": "-8")"), "warning: Dropped netlink event: invalid prefix [-8]"},
        {address(R"("ipAddress": "10.1.0.5", "prefix": "99999999999999999999999")"),
         "warning: Dropped netlink event: invalid prefix [99999999999999999999999]"},
        {address(R"("ipAddress": "10.1.0.5")"), "warning: Dropped netlink event: invalid prefix []"},
        {address(R"("ipAddress": "ten", "prefix": "24")"), "warning: Dropped netlink event: invalid ipAddress [ten]"},
    };
    for (const auto& c : cases)
        expectSays(c);
}

TEST(NetlinkEventTexts, RouteEvents)
{
    // Brackets around addresses are stripped, and IPv6 addresses are shortened, so 2001:0db8::0001
    // becomes 2001:db8::1. A missing tableId reads as 254 and a missing preference as 1, and "7 or
    // so" reads as 7. Table 100 and the non-numeric "main" give a route event with no entry, while
    // a bad address or prefix length drops the event.
    const Case cases[] = {
        // A direct PPP route in the main table makes its peer reachable.
        {pppRoute(R"("gateway": "", "tableId": "254", "destIpAddress": "[10.9.9.1]", "destPrefixLength": "32",
                     "preferredSrcIpAddr": "10.9.0.1")"),
         "route add on ppp0 peer 10.9.9.1/255.255.255.255 "
         "entry 10.9.9.1/32 via  src 10.9.0.1 on ppp0 pref 1 table 254"},
        {route(R"("action": "delete", "interface": "ppp0", "tableId": "254", "destIpAddress": "10.9.9.1",
                  "destPrefixLength": "32")"),
         "route delete on ppp0 entry 10.9.9.1/32 via  src  on ppp0 pref 1 table 254"},
        {pppRoute(R"("gateway": "10.9.0.2", "tableId": "254", "destIpAddress": "11.0.0.0", "destPrefixLength": "24")"),
         "route add on ppp0 entry 11.0.0.0/24 via 10.9.0.2 src  on ppp0 pref 1 table 254"},
        {pppRoute(R"("gateway": "", "tableId": "50", "destIpAddress": "10.9.9.1", "destPrefixLength": "32")"),
         "route add on ppp0 entry 10.9.9.1/32 via  src  on ppp0 pref 1 table 50"},
        {pppRoute(R"("destIpAddress": "[2001:0db8::0001]", "destPrefixLength": "128", "gateway": "[fe80::1]")"),
         "route add on ppp0 entry 2001:db8::1/128 via fe80::1 src  on ppp0 pref 1 table 254"},
        // Only a PPP route makes a peer; which interfaces' entries count is the listener's to say.
        {route(R"("action": "add", "interface": "eth0", "gateway": "", "tableId": "254", "destIpAddress": "11.0.0.1",
                  "destPrefixLength": "32", "preference": "7 or so")"),
         "route add on eth0 entry 11.0.0.1/32 via  src  on eth0 pref 7 table 254"},
        // Tables whose routes are not kept give no entry; the event stays.
        {pppRoute(R"("tableId": "100", "destIpAddress": "11.0.0.0", "destPrefixLength": "24")"),
         "route add on ppp0 no entry"},
        {pppRoute(R"("gateway": "", "tableId": "main", "destIpAddress": "10.9.9.5", "destPrefixLength": "32")"),
         "route add on ppp0 no entry"},
        // An address or prefix length that does not parse drops the whole event.
        {pppRoute(R"("gateway": "", "tableId": "254", "destIpAddress": "10.9.9.x", "destPrefixLength": "32")"),
         "warning: Dropped netlink event: invalid destIpAddress [10.9.9.x]"},
        {pppRoute(R"("gateway": "", "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "33")"),
         "warning: Dropped netlink event: invalid destPrefixLength [33]"},
        {pppRoute(R"("destIpAddress": "2001:db8::1", "destPrefixLength": "129")"),
         "warning: Dropped netlink event: invalid destPrefixLength [129]"},
        {pppRoute(R"("gateway": "10.9", "tableId": "50", "destIpAddress": "11.0.0.0", "destPrefixLength": "24")"),
         "warning: Dropped netlink event: invalid gateway [10.9]"},
        {pppRoute(R"("destIpAddress": "11.0.0.0", "destPrefixLength": "24", "preferredSrcIpAddr": "[10.9.0.x]")"),
         "warning: Dropped netlink event: invalid preferredSrcIpAddr [10.9.0.x]"},
    };
    for (const auto& c : cases)
        expectSays(c);
}

TEST(NetlinkParts, CidrToNetmask)
{
    // IPv6 masks are printed as eight groups without leading zeros. A prefix of 56 is three full
    // 16-bit groups plus 8 bits, so the fourth group is ff00.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"10.1.0.5", "0"}, "0.0.0.0"},
        {{"10.1.0.5", "24"}, "255.255.255.0"},
        {{"10.1.0.5", "32"}, "255.255.255.255"},
        {{"10.1.0.5", " 20"}, "255.255.240.0"},
        {{"2001:db8::1", "0"}, "0:0:0:0:0:0:0:0"},
        {{"2001:db8::1", "56"}, "ffff:ffff:ffff:ff00:0:0:0:0"},
        {{"2001:db8::1", "64"}, "ffff:ffff:ffff:ffff:0:0:0:0"},
        {{"2001:db8::1", "128"}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& [in, mask] : cases)
        EXPECT_EQ(mask, cidrToNetmask(in.first, in.second)) << in.first << "/" << in.second;
}

TEST(NetlinkParts, TablesKept)
{
    // The accepted ids sit at the edges of 34 to 99 and 102 to 133, plus 254. Each neighbour just
    // outside those edges is refused.
    for (int id : {34, 99, 102, 133, 254})
        EXPECT_TRUE(validate(id)) << id;
    for (int id : {0, 33, 100, 101, 134, 253, 255, 356})
        EXPECT_FALSE(validate(id)) << id;
}

TEST(NetlinkParts, ForwardingEntryFromARouteEvent)
{
    // tableId is given here as a JSON number rather than a string and is still read as 50. The
    // bracketed IPv6 addresses are stripped and shortened.
    std::string json = R"({"tableId": 50, "destIpAddress": "[2001:0db8::0001]", "destPrefixLength": "128",
        "gateway": "[fe80::1]", "preferredSrcIpAddr": "2001:db8::2", "interface": "ppp3", "preference": "7"})";
    boost::property_tree::ptree tree;
    std::string error;
    ASSERT_TRUE(populatePtree(json, tree, error)) << error;
    FwdEntry entry;
    ASSERT_TRUE(fillForwardingEntry(tree, entry));
    EXPECT_EQ(50u, entry.tableId);
    EXPECT_EQ("2001:db8::1", entry.destination);
    EXPECT_EQ(128u, entry.prefix);
    EXPECT_EQ("fe80::1", entry.gateway);
    EXPECT_EQ("2001:db8::2", entry.prefsource);
    EXPECT_EQ("ppp3", entry.interface);
    EXPECT_EQ(7u, entry.preference);
    EXPECT_EQ(0u, entry.mtu) << "the MTU is the configurator's to fill";

    std::string other = R"({"tableId": "100", "interface": "ppp3"})";
    boost::property_tree::ptree otherTree;
    ASSERT_TRUE(populatePtree(other, otherTree, error)) << error;
    FwdEntry kept;
    // Table 100 is not kept, so the fill fails. kept.tableId then reads 254 rather than 100, so
    // the refused id is not taken over.
    EXPECT_FALSE(fillForwardingEntry(otherTree, kept));
    EXPECT_EQ(254u, kept.tableId);
}

} // namespace
