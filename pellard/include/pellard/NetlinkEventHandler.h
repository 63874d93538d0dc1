#pragma once

#include "nubo/SmartPointer.h"
#include "pellard/Route.h"
#include "pellard/RouteConfigurator.h"
#include "pellard/SiblingListener.h"
#include "tamber/Thread.h"

#include <string>
#include <vector>

// Follows the kernel events that the netlink-event daemon (Vantle) republishes as JSON
// texts: a thread connects to "/tmp/vantle.sock" as a monitor client and turns a link
// that comes up, a new IPv4 address and an IPv4 route change into route-configurator
// calls (deferred routes, forwarding entries of the PPP and L2-switch interfaces).
//
// What a text says, and which texts are dropped with which line, is read by
// pellard::netlinkevent (NetlinkEvent.h); this class does what it says.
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

    // The interface's addresses that are up, with their masks, in the system's order.
    static std::vector<ipAddr> getIps(const std::string& interface);

private:
    nubo::SmartPointer<RouteConfigurator> routeConfigurator;
    Tamber::MethodThread<NetlinkEventHandler> thread;
};
