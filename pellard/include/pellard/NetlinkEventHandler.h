#pragma once

#include "nubo/SmartPointer.h"
#include "pellard/Route.h"
#include "pellard/RouteConfigurator.h"
#include "pellard/SiblingListener.h"
#include "tamber/Thread.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>
#include <vector>

// Follows the kernel events that the netlink-event daemon (Vantle) republishes as JSON
// texts: a thread connects to "/tmp/vantle.sock" as a monitor client and turns a link
// that comes up, a new IPv4 address and an IPv4 route change into route-configurator
// calls (deferred routes, forwarding entries of the PPP and L2-switch interfaces).
//
// Outside input: an event whose JSON, addresses or prefix lengths do not parse, or whose
// prefix is longer than its family allows, is dropped as a whole with one log line.
// Numbers that are only taken over (MTU, preference, table id) are read as far as they
// are numbers, 0 when they are none, and the event keeps its effect; table 0 is not one
// whose routes are kept.
class NetlinkEventHandler : public pellard::SiblingListener {
public:
    explicit NetlinkEventHandler(nubo::SmartPointer<RouteConfigurator> routeConfigurator);
    ~NetlinkEventHandler();

    void startEventHandler();
    // Ends the listener thread and waits for it.
    void stopEventHandler();

    // The thread body.
    void netlinkEventListener();
    // One packet from `fd`; false when the connection is over (closed and logged).
    bool readData(int fd);
    void parseAndNotifyListeners(std::string text);

    static bool populatePtree(std::string& json, boost::property_tree::ptree& tree);
    static std::string getValue(boost::property_tree::ptree& tree, const std::string& key);
    // Fills the entry from a route event; false when its table is not one to keep.
    static bool fillForwardingEntry(boost::property_tree::ptree& tree, FwdEntry& entry);
    // The interface's addresses that are up, with their masks, in the system's order.
    static std::vector<ipAddr> getIps(const std::string& interface);
    static std::string cidrToNetmask(const std::string& address, const std::string& prefixLength);
    // Tables whose routes are kept: 34 to 99, 102 to 133 and the main table.
    static bool validate(int tableId);
    static void removeBracesFromIpString(std::string& address);

private:
    nubo::SmartPointer<RouteConfigurator> routeConfigurator;
    Tamber::MethodThread<NetlinkEventHandler> thread;
};
