/*
 * Turns one tagged line of netlink monitor text into an Event. decode drops the tag, has
 * populatePtree refuse deep nesting and parse the JSON, then chooses by the members TYPE/ACTION
 * and nl_grp/action. The result is a link coming up, an IPv4 address added, a route change,
 * nothing, or a Refusal carrying a log level and text. Each event's members are checked before any
 * are converted, so a bad value yields a Refusal naming it rather than a half-filled event.
 * fillForwardingEntry, cidrToNetmask and validate are the shared converters.
 */
#include "pellard/NetlinkEvent.h"

#include "daemon/Utility.h"

// Boost's JSON reader still takes the bind placeholders from the global namespace:
// asked for outright, they come without <boost/bind.hpp>'s deprecation note.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include <algorithm>
#include <arpa/inet.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/socket.h>
#include <syslog.h>

namespace pellard::netlinkevent {

namespace {

using boost::property_tree::ptree;

// The JSON reader recurses once per nesting level, on a listener stack of 512 KiB:
// deeper texts are refused before it sees them. Events are flat objects.
constexpr int maxJsonDepth = 32;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string getValue(const ptree& tree, const std::string& key)
{
    // Top-level members only: a key is never a path.
    const auto member = tree.find(key);
    // A missing member reads as the empty text, which the checks below take as not given.
    return member == tree.not_found() ? std::string() : member->second.data();
}

void removeBracesFromIpString(std::string& address)
{
    // E.g. "[fe80::1]" becomes "fe80::1"; every bracket goes, wherever it stands.
    std::string out;
    out.reserve(address.size());
    for (const char c : address)
        if (c != '[' && c != ']')
            out += c;
    address.swap(out);
}

// Canonical text of an address of either family; false when it is none.
bool canonicalAddress(const std::string& text, std::string& out)
{
    unsigned char bytes[16];
    char buffer[INET6_ADDRSTRLEN];
    // IPv4 is tried first. The text comes back in inet_ntop's form, e.g. "2001:DB8:0::1" as
    // "2001:db8::1".
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, buffer, sizeof(buffer))) {
            out = buffer;
            return true;
        }
    }
    return false;
}

// A decimal number, blanks around it allowed, no sign, at most `max`.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    const size_t last = text.find_last_not_of(" \t");
    unsigned long value = 0;
    // Blanks are allowed only at the ends: " 24 " passes and "2 4" fails. The check after each
    // digit keeps the value from overflowing.
    for (size_t i = first; i <= last; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        if (value > max)
            return false;
    }
    out = value;
    return true;
}

unsigned long longestPrefix(const std::string& address)
{
    // Any colon means IPv6; the empty text is taken as IPv4, with limit 32.
    return contains(address, ":") ? 128 : 32;
}

bool nestedTooDeep(const std::string& json)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string;
            // brackets inside strings are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxJsonDepth)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// The texts are cut at a NUL as the log line would cut them.
Refusal invalid(const char* member, const std::string& value)
{
    return {LOG_WARNING, std::string("Dropped netlink event: invalid ") + member + " [" + value.c_str() + "]"};
}

// The members of an address event that are used must parse.
std::optional<Refusal> addressEventInvalid(const ptree& tree)
{
    const std::string ip = getValue(tree, "ipAddress");
    const std::string prefix = getValue(tree, "prefix");
    std::string canonical;
    unsigned long length = 0;
    if (!canonicalAddress(ip, canonical))
        return invalid("ipAddress", ip);
    if (!parseNumber(prefix, longestPrefix(ip), length))
        return invalid("prefix", prefix);
    return std::nullopt;
}

// The addresses and the prefix length of a route event, when given, must parse.
std::optional<Refusal> routeEventInvalid(const ptree& tree)
{
    std::string destination = getValue(tree, "destIpAddress");
    removeBracesFromIpString(destination);
    std::string canonical;
    unsigned long number = 0;
    if (!destination.empty() && !canonicalAddress(destination, canonical))
        return invalid("destIpAddress", destination);
    for (const char* member : {"gateway", "preferredSrcIpAddr"}) {
        std::string address = getValue(tree, member);
        removeBracesFromIpString(address);
        if (!address.empty() && !canonicalAddress(address, canonical))
            return invalid(member, address);
    }
    const std::string prefix = getValue(tree, "destPrefixLength");
    // With no destination, the limit is 32.
    if (!prefix.empty() && !parseNumber(prefix, longestPrefix(destination), number))
        return invalid("destPrefixLength", prefix);
    return std::nullopt;
}

// A number that is taken over as it is, never used to find anything ("MTU",
// "preference"): read as far as it is one; none, or a negative one, is 0. The event
// keeps its effect.
unsigned int countOf(const std::string& text)
{
    const int value = common::utility::stringToInt(text);
    return value > 0 ? static_cast<unsigned int>(value) : 0;
}

Event routeEvent(const ptree& tree, const std::string& action)
{
    if (auto refusal = routeEventInvalid(tree))
        return *refusal;
    RouteChanged route;
    route.action = action;
    route.interface = getValue(tree, "interface");
    // An added route on a ppp interface in table 254 with no gateway gives its destination and
    // netmask as the peer's address.
    if (action == "add" && contains(route.interface, "ppp") && getValue(tree, "gateway").empty() &&
        getValue(tree, "tableId") == "254") {
        ipAddr peer;
        peer.ip = getValue(tree, "destIpAddress");
        removeBracesFromIpString(peer.ip);
        peer.netmask = cidrToNetmask(peer.ip, getValue(tree, "destPrefixLength"));
        route.peer = peer;
    }
    FwdEntry entry;
    // A route whose entry is not accepted is still returned, only without an entry.
    if (fillForwardingEntry(tree, entry))
        route.entry = entry;
    return route;
}

} // namespace

Event decode(const std::string& text)
{
    if (!contains(text, "[EVENT]") && !contains(text, "[STATE]"))
        return Refusal{LOG_WARNING, std::string("Dropped netlink event without a tag: [") + text.c_str() + "]"};
    // Both tags are 7 bytes long; the text after the first 7 bytes is taken as JSON.
    const std::string json = text.size() > 7 ? text.substr(7) : std::string();
    ptree tree;
    std::string error;
    if (!populatePtree(json, tree, error))
        return Refusal{LOG_ERR, "Failed parameter Parsing " + error};
    // E.g. "[EVENT]{}" parses to an empty tree and is ignored.
    if (tree.empty())
        return None{};

    // Link events use the upper-case members TYPE, ACTION and INTERFACE; address and route events
    // use nl_grp and action.
    if (getValue(tree, "TYPE") == "RTNLGRP_IFLINK" && getValue(tree, "ACTION") == "add")
        return LinkUp{getValue(tree, "INTERFACE"), countOf(getValue(tree, "MTU"))};

    const std::string group = getValue(tree, "nl_grp");
    const std::string action = getValue(tree, "action");
    // Address events other than add fall through to None; route events of any action are decoded.
    if (group == "RTNLGRP_IPV4_IFADDR" && action == "add") {
        if (auto refusal = addressEventInvalid(tree))
            return *refusal;
        AddressAdded added;
        added.address.ip = getValue(tree, "ipAddress");
        added.address.netmask = cidrToNetmask(added.address.ip, getValue(tree, "prefix"));
        return added;
    }
    if (group == "RTNLGRP_IPV4_ROUTE")
        return routeEvent(tree, action);
    return None{};
}

bool populatePtree(const std::string& json, ptree& tree, std::string& error)
{
    // The depth is checked before the reader runs, so a deep text never reaches it.
    if (nestedTooDeep(json)) {
        error = "nested too deep";
        return false;
    }
    std::istringstream in(json);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool fillForwardingEntry(const ptree& tree, FwdEntry& entry)
{
    bool accepted = true;
    const std::string table = getValue(tree, "tableId");
    if (!table.empty()) {
        const int id = common::utility::stringToInt(table);
        // A table outside validate's ranges leaves entry.tableId as it was and makes the result
        // false, but the other members are still filled.
        accepted = validate(id);
        if (accepted)
            entry.tableId = static_cast<uint32_t>(id);
    }
    const struct {
        const char* member;
        std::string* field;
    } addresses[] = {{"destIpAddress", &entry.destination},
                     {"gateway", &entry.gateway},
                     {"preferredSrcIpAddr", &entry.prefsource}};
    for (const auto& address : addresses) {
        std::string text = getValue(tree, address.member);
        if (text.empty())
            continue;
        removeBracesFromIpString(text);
        // An address that does not parse ends the fill at once, leaving earlier members already
        // written; addresses that parse are stored in canonical form.
        if (!canonicalAddress(text, *address.field))
            return false;
    }
    const std::string prefix = getValue(tree, "destPrefixLength");
    if (!prefix.empty())
        entry.prefix = static_cast<uint32_t>(std::strtoul(prefix.c_str(), nullptr, 10));
    const std::string interface = getValue(tree, "interface");
    if (!interface.empty())
        entry.interface = interface;
    const std::string preference = getValue(tree, "preference");
    if (!preference.empty())
        entry.preference = countOf(preference);
    return accepted;
}

std::string cidrToNetmask(const std::string& address, const std::string& prefixLength)
{
    // Only the low 8 bits of the number are used, then capped at 128 or 32.
    const unsigned q = static_cast<unsigned>(common::utility::stringToInt(prefixLength)) & 0xffu;
    if (contains(address, ":")) {
        const unsigned bits = q > 128 ? 128 : q;
        std::string out;
        for (unsigned group = 0; group < 8; ++group) {
            const unsigned set = bits > group * 16 ? std::min(16u, bits - group * 16) : 0;
            // E.g. prefix 52 gives three groups of ffff, then 4 bits set as f000, then zeros:
            // "ffff:ffff:ffff:f000:0:0:0:0", never shortened.
            const unsigned value = set == 0 ? 0 : (0xffffu << (16 - set)) & 0xffffu;
            char text[8];
            std::snprintf(text, sizeof(text), "%x", value);
            out += (group == 0 ? "" : ":") + std::string(text);
        }
        return out;
    }
    const unsigned bits = q > 32 ? 32 : q;
    const uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
    return text;
}

bool validate(int tableId)
{
    // E.g. 34, 133 and 254 pass, while 100, 101 and 255 are refused.
    return (tableId >= 34 && tableId <= 99) || (tableId >= 102 && tableId <= 133) || tableId == 254;
}

} // namespace pellard::netlinkevent
