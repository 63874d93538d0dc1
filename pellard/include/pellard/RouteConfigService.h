#pragma once

#include "daemon/RunInterface.h"
#include "nubo/SmartPointer.h"
#include "pellard/Config.h"
#include "pellard/FwdEntryMessages.h"
#include "pellard/NetlinkEventHandler.h"
#include "pellard/RouteConfigurator.h"
#include "pellard/RuleConfigurator.h"
#include "pellard/TriggerEventHandler.h"

#include <string>
#include <vector>

// Pellard's service: built and started by the run action with the parsed configuration,
// it owns the route and rule configurators and the two listeners, sends the forwarding-
// entry events to the monitor clients, and carries out the daemon's commands. A reload's
// whole sequence, from the file read to the kernel, is told in RouteConfigService.cpp,
// above reload.
//
// Commands arrive as "$execute$<word>$<arg>..." on the main thread. Replies are status 0,
// or -1 for a command that lacks a token (the reply text then says which), for a
// routing-table command whose routes the kernel refused, and for a mark-rule command
// whose mark or address does not parse.
class RouteConfigService : public FwdEntryMessages, public SessionServiceInterface<Config> {
public:
    RouteConfigService() = default;
    ~RouteConfigService() override;
    RouteConfigService(const RouteConfigService&) = delete;
    RouteConfigService& operator=(const RouteConfigService&) = delete;

    int init(Config* config) override;
    int start() override;
    bool reload(Config* config) override;
    // Ends and joins both listeners, so that nothing they use is destroyed under them;
    // installed routes and rules stay.
    bool stop() override;
    std::vector<std::string> getState() override;
    int execute(const std::string& command, std::string& output) override;

    // One route of the routing-table commands; true when the kernel accepted it.
    bool callRoute(bool add, RouteConfig route, unsigned char type);

private:
    int routingTableRoutes(bool add, const std::string& address, const std::string& prefixText,
                           const std::string& tableText);
    void routingTableIds(bool add, const std::vector<std::string>& tokens);
    std::string routingTableIdsText(const std::string& family) const;

    nubo::SmartPointer<NetlinkEventHandler> netlinkEventHandler;
    nubo::SmartPointer<RouteConfigurator> routeConfigurator;
    nubo::SmartPointer<TriggerEventHandler> triggerEventHandler;
    nubo::SmartPointer<RuleConfigurator> ruleConfigurator;
    std::vector<FwdEntry> fwdEntries;
    Config* config = nullptr;
    std::vector<int> ipv4TableIds{1};
    std::vector<int> ipv6TableIds{1};
};
