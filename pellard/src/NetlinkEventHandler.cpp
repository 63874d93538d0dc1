#include "pellard/NetlinkEventHandler.h"

#include "daemon/Utility.h"
#include "transport/Transport.h"

#include <arpa/inet.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ifaddrs.h>
#include <net/if.h>
#include <sstream>
#include <sys/socket.h>
#include <syslog.h>
#include <vector>

namespace {

constexpr unsigned long stackSize = 0x80000;
constexpr size_t bufferSize = 8192;
const char* const vantleSocket = "/tmp/vantle.sock";

const pellard::SiblingListener::Lines vantleLines = {
    [](const char* error) { syslog(LOG_ERR, "netlinkEventListener could not create socket:%s", error); },
    [](const char* path, const char* error) {
        syslog(LOG_ERR, "netlinkEventListener unable to connect to %s:%s", path, error);
    },
};

// The JSON reader recurses once per nesting level, on a listener stack of 512 KiB:
// deeper texts are refused before it sees them. Events are flat objects.
constexpr int maxJsonDepth = 32;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Canonical text of an address of either family; false when it is none.
bool canonicalAddress(const std::string& text, std::string& out)
{
    unsigned char bytes[16];
    char buffer[INET6_ADDRSTRLEN];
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
    return contains(address, ":") ? 128 : 32;
}

bool nestedTooDeep(const std::string& json)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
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

void drop(const char* member, const std::string& value)
{
    syslog(LOG_WARNING, "Dropped netlink event: invalid %s [%s]", member, value.c_str());
}

// The members of an address event that are used must parse.
bool addressEventValid(boost::property_tree::ptree& tree)
{
    const std::string ip = NetlinkEventHandler::getValue(tree, "ipAddress");
    const std::string prefix = NetlinkEventHandler::getValue(tree, "prefix");
    std::string canonical;
    unsigned long length = 0;
    if (!canonicalAddress(ip, canonical)) {
        drop("ipAddress", ip);
        return false;
    }
    if (!parseNumber(prefix, longestPrefix(ip), length)) {
        drop("prefix", prefix);
        return false;
    }
    return true;
}

// The addresses and the prefix length of a route event, when given, must parse.
bool routeEventValid(boost::property_tree::ptree& tree)
{
    std::string destination = NetlinkEventHandler::getValue(tree, "destIpAddress");
    NetlinkEventHandler::removeBracesFromIpString(destination);
    std::string canonical;
    unsigned long number = 0;
    if (!destination.empty() && !canonicalAddress(destination, canonical)) {
        drop("destIpAddress", destination);
        return false;
    }
    for (const char* member : {"gateway", "preferredSrcIpAddr"}) {
        std::string address = NetlinkEventHandler::getValue(tree, member);
        NetlinkEventHandler::removeBracesFromIpString(address);
        if (!address.empty() && !canonicalAddress(address, canonical)) {
            drop(member, address);
            return false;
        }
    }
    const std::string prefix = NetlinkEventHandler::getValue(tree, "destPrefixLength");
    if (!prefix.empty() && !parseNumber(prefix, longestPrefix(destination), number)) {
        drop("destPrefixLength", prefix);
        return false;
    }
    return true;
}

// A number that is taken over as it is, never used to find anything ("MTU",
// "preference"): read as far as it is one; none, or a negative one, is 0. The event
// keeps its effect.
unsigned int countOf(const std::string& text)
{
    const int value = common::utility::stringToInt(text);
    return value > 0 ? static_cast<unsigned int>(value) : 0;
}

} // namespace

NetlinkEventHandler::NetlinkEventHandler(nubo::SmartPointer<RouteConfigurator> routeConfigurator)
    : SiblingListener(vantleSocket, vantleLines),
      routeConfigurator(std::move(routeConfigurator)),
      thread(this, &NetlinkEventHandler::netlinkEventListener, stackSize, 0, 0, "NetlinkEventHandler", false)
{
    syslog(LOG_INFO, "Creating Netlink event handler to listen to %s", socketPath.c_str());
}

NetlinkEventHandler::~NetlinkEventHandler()
{
    thread.stop();
    closeSocket();
}

void NetlinkEventHandler::startEventHandler()
{
    thread.start();
}

void NetlinkEventHandler::stopEventHandler()
{
    thread.stop();
}

void NetlinkEventHandler::netlinkEventListener()
{
    follow(thread, [this] {
        if (!sendMonitorRequest()) {
            syslog(LOG_INFO, "Netlink event send failed, command:%s", monitorRequest);
            return;
        }
        // A daemon that never pauses must not keep stop() waiting: no interrupt
        // reaches a receive that always finds a packet.
        while (!thread.stopRequested() && readData(fd)) {
        }
    });
}

bool NetlinkEventHandler::readData(int socket)
{
    std::vector<char> buffer(bufferSize, '\0');
    ssize_t n;
    do {
        n = ::recv(socket, buffer.data(), bufferSize - 1, 0);
    } while (n < 0 && errno == EINTR && !thread.stopRequested());
    if (n == 0 || n < 0) {
        if (n == 0)
            syslog(LOG_ERR, "netlink daemon closed connection");
        else if (!thread.stopRequested())
            syslog(LOG_ERR, "error recieved from netlinkSock:%s", strerror(errno));
        closeSocket();
        return false;
    }
    // One bad event must not end the listener.
    try {
        parseAndNotifyListeners(std::string(buffer.data()));
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Dropped netlink event: %s", e.what());
    }
    return true;
}

void NetlinkEventHandler::parseAndNotifyListeners(std::string text)
{
    if (!contains(text, "[EVENT]") && !contains(text, "[STATE]")) {
        syslog(LOG_WARNING, "Dropped netlink event without a tag: [%s]", text.c_str());
        return;
    }
    std::string json = text.size() > 7 ? text.substr(7) : std::string();
    boost::property_tree::ptree tree;
    if (!populatePtree(json, tree) || tree.empty())
        return;
    RouteConfigurator* configurator = routeConfigurator.checked_get();
    if (configurator == nullptr)
        return;

    if (getValue(tree, "TYPE") == "RTNLGRP_IFLINK" && getValue(tree, "ACTION") == "add") {
        const std::string interface = getValue(tree, "INTERFACE");
        for (const ipAddr& address : getIps(interface))
            configurator->addDeferredRoute(address);
        if (contains(interface, nubo_getL2SwitchInterfaceName()) || contains(interface, "ppp"))
            configurator->updateInterfaceMtuToFwdEntryList(interface, countOf(getValue(tree, "MTU")));
        return;
    }

    const std::string group = getValue(tree, "nl_grp");
    const std::string action = getValue(tree, "action");
    if (group == "RTNLGRP_IPV4_IFADDR" && action == "add") {
        if (!addressEventValid(tree))
            return;
        ipAddr address;
        address.ip = getValue(tree, "ipAddress");
        address.netmask = cidrToNetmask(address.ip, getValue(tree, "prefix"));
        configurator->addDeferredRoute(address);
        return;
    }
    if (group != "RTNLGRP_IPV4_ROUTE" || !routeEventValid(tree))
        return;

    const std::string interface = getValue(tree, "interface");
    if (action == "add" && contains(interface, "ppp") && getValue(tree, "gateway").empty() &&
        getValue(tree, "tableId") == "254") {
        // A direct PPP route makes its peer reachable.
        ipAddr address;
        address.ip = getValue(tree, "destIpAddress");
        removeBracesFromIpString(address.ip);
        address.netmask = cidrToNetmask(address.ip, getValue(tree, "destPrefixLength"));
        configurator->addDeferredRoute(address);
    }
    if (contains(interface, nubo_getL2SwitchInterfaceName()) || contains(interface, "ppp")) {
        FwdEntry entry;
        if (fillForwardingEntry(tree, entry))
            configurator->updateRouteToFwdEntryList(entry, action);
    }
}

bool NetlinkEventHandler::populatePtree(std::string& json, boost::property_tree::ptree& tree)
{
    if (nestedTooDeep(json)) {
        syslog(LOG_ERR, "Failed parameter Parsing %s", "nested too deep");
        return false;
    }
    std::istringstream in(json);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        syslog(LOG_ERR, "Failed parameter Parsing %s", e.what());
        return false;
    }
    return true;
}

std::string NetlinkEventHandler::getValue(boost::property_tree::ptree& tree, const std::string& key)
{
    // Top-level members only: a key is never a path.
    const auto member = tree.find(key);
    return member == tree.not_found() ? std::string() : member->second.data();
}

bool NetlinkEventHandler::fillForwardingEntry(boost::property_tree::ptree& tree, FwdEntry& entry)
{
    bool accepted = true;
    const std::string table = getValue(tree, "tableId");
    if (!table.empty()) {
        const int id = common::utility::stringToInt(table);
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

std::vector<ipAddr> NetlinkEventHandler::getIps(const std::string& interface)
{
    std::vector<ipAddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        syslog(LOG_ERR, "Error in getting IP addr from kernel");
        return out;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || a->ifa_name == nullptr ||
            interface != a->ifa_name)
            continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const void* ip = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        char ipText[INET6_ADDRSTRLEN] = "", maskText[INET6_ADDRSTRLEN] = "";
        inet_ntop(family, ip, ipText, sizeof(ipText));
        if (a->ifa_netmask != nullptr) {
            const void* mask =
                family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
            inet_ntop(family, mask, maskText, sizeof(maskText));
        }
        out.push_back(ipAddr{ipText, maskText});
    }
    ::freeifaddrs(list);
    return out;
}

std::string NetlinkEventHandler::cidrToNetmask(const std::string& address, const std::string& prefixLength)
{
    const unsigned q = static_cast<unsigned>(common::utility::stringToInt(prefixLength)) & 0xffu;
    if (contains(address, ":")) {
        const unsigned bits = q > 128 ? 128 : q;
        std::string out;
        for (unsigned group = 0; group < 8; ++group) {
            const unsigned set = bits > group * 16 ? std::min(16u, bits - group * 16) : 0;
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

bool NetlinkEventHandler::validate(int tableId)
{
    return (tableId >= 34 && tableId <= 99) || (tableId >= 102 && tableId <= 133) || tableId == 254;
}

void NetlinkEventHandler::removeBracesFromIpString(std::string& address)
{
    std::string out;
    out.reserve(address.size());
    for (const char c : address)
        if (c != '[' && c != ']')
            out += c;
    address.swap(out);
}
