#include "pellard/RouteConfigService.h"

#include "Address.h"
#include "daemon/NumberReader.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <syslog.h>
#include <thread>

namespace {

constexpr unsigned char local = 2;
constexpr unsigned char broadcast = 3;

// The command text split at "$"; runs of "$" are one separator, empty tokens dropped.
std::vector<std::string> tokensOf(const std::string& command)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start <= command.size()) {
        const size_t end = command.find('$', start);
        const size_t stop = end == std::string::npos ? command.size() : end;
        if (stop > start)
            tokens.push_back(command.substr(start, stop - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return tokens;
}

// atoi's reading, without its undefined behaviour for numbers that do not fit.
int number(const std::string& text)
{
    return common::utility::readInt(text, common::utility::Overflow::LowBits);
}

// The address with every bit after the first `bits` cleared.
std::string ipv6Subnet(const std::string& address, unsigned bits)
{
    unsigned char bytes[16];
    if (bits >= 128 || inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        return address;
    pellard::clearHostBits(bytes, bits);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, text, sizeof(text));
    return text;
}

std::string ipv4Text(uint32_t hostOrder)
{
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    return inet_ntoa(address);
}

// Two address texts of one family that name the same address.
bool sameAddress(const std::string& a, const std::string& b)
{
    const int family = a.find('.') != std::string::npos ? AF_INET : AF_INET6;
    unsigned char x[16], y[16];
    return inet_pton(family, a.c_str(), x) == 1 && inet_pton(family, b.c_str(), y) == 1 &&
           std::memcmp(x, y, family == AF_INET ? 4 : 16) == 0;
}

// One route of a routing-table command.
struct TableRoute {
    RouteConfig record;
    unsigned char type;
};

} // namespace

RouteConfigService::~RouteConfigService()
{
    stop();
}

int RouteConfigService::init(Config* newConfig)
{
    if (newConfig == nullptr)
        syslog(LOG_INFO, "config is NULL!! You live to fight another day");
    config = newConfig;
    return 0;
}

int RouteConfigService::start()
{
    static Config none;
    Config& current = config != nullptr ? *config : none;
    // The run action keeps the start configuration for the whole run.
    routeConfigurator.reset(new RouteConfigurator(RouteConfigurator::InPlace{}, current.routes));
    ruleConfigurator.reset(new RuleConfigurator(current.rules));
    triggerEventHandler.reset(new TriggerEventHandler(current.triggerSock, routeConfigurator));
    netlinkEventHandler.reset(new NetlinkEventHandler(routeConfigurator));
    notifyIntf_ = getNotifier();
    // Installed before the listeners run, never changed after.
    routeConfigurator->setFwdEntryHandler(
        [this](FwdEntry& entry, std::string& action) { serializeFwdEntry(entry, action); });
    routeConfigurator->setStaticEntryHandler(
        [this](RouteConfig& route, std::string& action) { serializeStaticEntry(route, action); });
    triggerEventHandler->startEventHandler();
    netlinkEventHandler->startEventHandler();
    return 0;
}

namespace {

// The routes a reload replaced are freed on a thread of their own: thousands of records
// need not be freed before the reload is answered (pellard_reload_bench: a reload within
// 0.05 of a start). Freed here when no thread can be had, or when they are few (the
// sections a reload of changes only replaced): a thread costs about what freeing a
// thousand records does.
void dispose(std::map<std::string, RouteConfig>& replaced)
{
    if (replaced.size() < 1000) {
        replaced.clear();
        return;
    }
    try {
        std::thread([old = std::move(replaced)]() mutable { old.clear(); }).detach();
    } catch (const std::exception&) {
        replaced.clear();
    }
}

} // namespace

// A reload, from the file read to the kernel:
//  1. The control socket's "reload" reaches the run action (DaemonRunAction::reload),
//     which has RouteConfigParser::parse read the file again. The parser keeps its last
//     reading cut into blocks of one section each, with what each block did
//     (ReadingMemo): it walks the new text along those blocks (ReadingMemo::follow),
//     takes over each block that came back unchanged without inih, and has inih read
//     only the others; with no last reading to follow it reads the file whole, in the
//     blocks the next reading follows.
//  2. Once the service took the last reading (step 6), the new one makes only the route
//     sections whose blocks changed, came or went (ChangedSections): the Config holds
//     those and names them (Config::routeChangesOnly, changedRoutes). Rules and the
//     trigger socket are read whole every time.
//  3. The parse's finish keeps the reading for the next one when every block can be
//     taken over, puts the sections into the Config's maps and checks them across
//     sections; a refused file gives null, and the old configuration stays.
//  4. Here, with no trigger event in between: RouteConfigurator::updateChanged (changes
//     only) or updateConfig (whole) compares the old routes with the new ones
//     (routeDifference: removed, added, changed, kept), and apply takes the removed and
//     changed routes off the lists and out of the kernel where no route in force keeps
//     their entry (takeOff, takeOutOfKernel, with KernelRoute's planRemoval), moves the
//     kept ones to their new records and installs the added and changed ones, in one
//     netlink batch under the configurator's lock. Then the trigger socket and the rules.
//  5. The replaced records are freed off the main thread when they are many (dispose).
//  6. The run action tells the parser whether the service took the reading
//     (RouteConfigParser::readingTaken), so that the next reading may give changes only.
bool RouteConfigService::reload(Config* newConfig)
{
    if (newConfig == nullptr)
        return true;
    TriggerEventHandler* triggers = triggerEventHandler.checked_get();
    RouteConfigurator* routes = routeConfigurator.checked_get();
    RuleConfigurator* rules = ruleConfigurator.checked_get();
    if (triggers == nullptr || routes == nullptr || rules == nullptr)
        return true;
    // No trigger event may come between reading the states and applying the routes.
    triggers->withTriggerStates([&](const std::map<std::string, bool>& states) {
        if (newConfig->routeChangesOnly)
            routes->updateChanged(newConfig->routes, newConfig->changedRoutes, states);
        else
            routes->updateConfig(newConfig->routes, states);
    });
    dispose(newConfig->routes);
    triggers->updateTriggerSocket(newConfig->triggerSock);
    rules->updateConfig(newConfig->rules);
    return true;
}

bool RouteConfigService::stop()
{
    if (TriggerEventHandler* triggers = triggerEventHandler.get())
        triggers->stopEventHandler();
    if (NetlinkEventHandler* netlink = netlinkEventHandler.get())
        netlink->stopEventHandler();
    return true;
}

std::vector<std::string> RouteConfigService::getState()
{
    return {};
}

bool RouteConfigService::callRoute(bool add, RouteConfig route, unsigned char type)
{
    RouteConfigurator* routes = routeConfigurator.checked_get();
    if (routes == nullptr)
        return false;
    return add ? routes->addRouteToRoutingTable(route, type) : routes->delRouteFromRoutingTable(route, type);
}

int RouteConfigService::routingTableRoutes(bool add, const std::string& address, const std::string& prefixText,
                                           const std::string& tableText)
{
    const int p = number(prefixText);
    const auto table = static_cast<uint8_t>(number(tableText));
    const unsigned q = static_cast<unsigned>(p) & 0xffu;
    if (address.empty() || q == 0) {
        syslog(LOG_INFO, "Either ipAddr or prefixLength is empty");
        return 0;
    }
    RouteConfig base;
    base.destination = address;
    base.prefsource = address;
    base.mtu = 0;
    base.preference = 0;
    base.tableId = table;

    std::vector<TableRoute> routes;
    if (address.find('.') == std::string::npos) {
        unsigned char bytes[16];
        if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
            syslog(LOG_ERR, "Invalid ipAddr [%s]", address.c_str());
            return -1;
        }
        base.prefix = 128;
        routes.push_back({base, local});
        RouteConfig subnet = base;
        subnet.destination = ipv6Subnet(address, q);
        routes.push_back({subnet, local});
    } else {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            syslog(LOG_ERR, "Invalid ipAddr [%s]", address.c_str());
            return -1;
        }
        base.gateway = address;
        base.prefix = 32;
        routes.push_back({base, local});
        const unsigned bits = q % 32;
        const uint32_t mask = bits == 0 ? 0xffffffffu : 0xffffffffu << (32 - bits);
        const uint32_t host = ntohl(parsed.s_addr);
        for (const uint32_t target : {host & mask, host | ~mask}) {
            RouteConfig route = base;
            route.destination = ipv4Text(target);
            routes.push_back({route, broadcast});
        }
    }
    // Targets coincide for a host address (its own network and broadcast address) and
    // for an address that is its own subnet: each distinct route is asked for once, or
    // the second delete of one route would be refused.
    bool accepted = true;
    for (auto route = routes.begin(); route != routes.end(); ++route) {
        const bool asked = std::any_of(routes.begin(), route, [&](const TableRoute& earlier) {
            return earlier.type == route->type && sameAddress(earlier.record.destination, route->record.destination);
        });
        if (!asked)
            accepted = callRoute(add, route->record, route->type) && accepted;
    }
    // The kernel's reason is logged by the netlink layer.
    return accepted ? 0 : -1;
}

void RouteConfigService::routingTableIds(bool add, const std::vector<std::string>& tokens)
{
    const std::string& family = tokens.at(2);
    const unsigned count = static_cast<unsigned>(number(tokens.at(3))) & 0xffu;
    std::vector<int>& ids = family == "IPv4" ? ipv4TableIds : ipv6TableIds;
    std::string v4, v6;
    std::string& list = family == "IPv4" ? v4 : v6;
    for (unsigned i = 0; i < count; ++i) {
        const std::string& text = tokens.at(4 + i);
        const int id = number(text);
        if (add) {
            ids.push_back(id);
        } else {
            const auto found = std::find(ids.begin(), ids.end(), id);
            if (found == ids.end())
                continue;
            ids.erase(found);
        }
        list += " " + text;
    }
    if (add) {
        syslog(LOG_INFO, "tableIds added to IPv4 tables are:[%s]", v4.c_str());
        syslog(LOG_INFO, "tableIds added to IPv6 tables are:[%s]", v6.c_str());
    } else {
        syslog(LOG_INFO, "tableIds deleted from IPv4 tables are:[%s]", v4.c_str());
        syslog(LOG_INFO, "tableIds deleted from IPv6 tables are:[%s]", v6.c_str());
    }
}

std::string RouteConfigService::routingTableIdsText(const std::string& family) const
{
    const std::vector<int>* ids = family == "IPv4" ? &ipv4TableIds : family == "IPv6" ? &ipv6TableIds : nullptr;
    std::string text;
    if (ids == nullptr)
        return text;
    for (const int id : *ids)
        text += std::to_string(id) + "$";
    if (!text.empty())
        text.pop_back();
    return text;
}

int RouteConfigService::execute(const std::string& command, std::string& output)
{
    const std::vector<std::string> tokens = tokensOf(command);
    try {
        const std::string& word = tokens.at(1);
        if (word == "addRouteToRoutingTable" || word == "delRouteFromRoutingTable")
            return routingTableRoutes(word == "addRouteToRoutingTable", tokens.at(2), tokens.at(3), tokens.at(4));
        if (word == "addDestinationRule" || word == "delDestinationRule") {
            const std::string& source = tokens.at(2);
            const std::string& destination = tokens.at(3);
            if (RuleConfigurator* rules = ruleConfigurator.checked_get())
                rules->configureDestinationRuleForSourceAddress(source, destination, word == "addDestinationRule");
            return 0;
        }
        if (word == "addMarkRule" || word == "delMarkRule") {
            const std::string& markKey = tokens.at(2);
            const std::string& fwmark = tokens.at(3);
            const std::string& address = tokens.at(4);
            RuleConfigurator* rules = ruleConfigurator.checked_get();
            if (rules != nullptr && !rules->configureRuleForMark(markKey, fwmark, address, word == "addMarkRule"))
                return -1;
            return 0;
        }
        if (word == "addRoutingTable" || word == "delRoutingTable") {
            routingTableIds(word == "addRoutingTable", tokens);
            return 0;
        }
        if (word == "getRoutingTable") {
            output = routingTableIdsText(tokens.at(2));
            return 0;
        }
        if (word == "getFwdEntries") {
            if (RouteConfigurator* routes = routeConfigurator.checked_get())
                fwdEntries = routes->getFwdEntries();
            output = serializeFwdEntryList(fwdEntries);
            return 0;
        }
        // Any other word injects a trigger event, as the trigger daemon would send it.
        const std::string& triggerId = tokens.at(2);
        const std::string& state = tokens.at(4);
        const std::string event =
            "[EVENT triggerId: " + triggerId + " , state: " + (number(state) != 0 ? "1" : "0");
        if (TriggerEventHandler* triggers = triggerEventHandler.checked_get())
            triggers->parseAndNotifyListeners(event.c_str());
        return 0;
    } catch (const std::exception& e) {
        // A missing token (out_of_range) like anything else: nothing thrown may leave
        // the main loop.
        syslog(LOG_ERR, "Caught Exception: %s", e.what());
        output = e.what();
        return -1;
    }
}
