/*
 * Listens to a sibling daemon over the socket at vantleSocket on a thread of its own and turns
 * each event it reports into route work. startEventHandler starts the thread. The thread sends a
 * monitor request, then reads one message per receive until the peer closes, a read fails or a
 * stop is requested. stopEventHandler and the destructor stop it. Each message is decoded into one
 * event and handed to the RouteConfigurator: new addresses and peers become deferred routes, and
 * link and route changes on followed interfaces update the forwarding entry list.
 */
#include "pellard/NetlinkEventHandler.h"

#include "pellard/NetlinkEvent.h"
#include "transport/Transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <syslog.h>
#include <variant>

namespace {

constexpr unsigned long stackSize = 0x80000;
// readData receives at most bufferSize - 1 bytes into a zeroed buffer, so byte 8191 stays '\0' and
// the text is always terminated.
constexpr size_t bufferSize = 8192;
const char* const vantleSocket = "/tmp/vantle.sock";

// Log lines for the listener's two connection failures, each with the error text appended: the
// socket cannot be created, or connecting to the path fails.
const pellard::SiblingListener::Lines vantleLines = {
    [](const char* error) { syslog(LOG_ERR, "netlinkEventListener could not create socket:%s", error); },
    [](const char* path, const char* error) {
        syslog(LOG_ERR, "netlinkEventListener unable to connect to %s:%s", path, error);
    },
};

// The interfaces whose forwarding entries are kept: the PPP links and the L2 switch.
bool followed(const std::string& interface)
{
    return interface.find(nubo_getL2SwitchInterfaceName()) != std::string::npos ||
           interface.find("ppp") != std::string::npos;
}

} // namespace

NetlinkEventHandler::NetlinkEventHandler(nubo::SmartPointer<RouteConfigurator> routeConfigurator)
    : SiblingListener(vantleSocket, vantleLines),
      routeConfigurator(std::move(routeConfigurator)),
      thread(this, &NetlinkEventHandler::netlinkEventListener, stackSize, 0, 0, "NetlinkEventHandler", false)
{
    syslog(LOG_INFO, "Creating Netlink event handler to listen to %s", socketPath.c_str());
}

// Stops the thread before closing the socket it reads from.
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
        // A failed monitor request ends this run without reading anything.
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

// Returns false, after closing the socket, when the peer closed (n == 0) or recv failed. An
// interrupted recv is retried unless a stop was requested, and an error during a stop is not
// logged. A decoding exception is logged and still returns true, so the read loop goes on.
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
        // Only the bytes before the first NUL reach the decoder.
        parseAndNotifyListeners(std::string(buffer.data()));
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Dropped netlink event: %s", e.what());
    }
    return true;
}

void NetlinkEventHandler::parseAndNotifyListeners(std::string text)
{
    namespace event = pellard::netlinkevent;
    event::Event decoded = event::decode(text);
    // A refusal is only logged, at the priority the decoder chose. A None event, or a missing
    // configurator, also ends handling here.
    if (const auto* refusal = std::get_if<event::Refusal>(&decoded)) {
        syslog(refusal->priority, "%s", refusal->line.c_str());
        return;
    }
    if (std::holds_alternative<event::None>(decoded))
        return;
    RouteConfigurator* configurator = routeConfigurator.checked_get();
    if (configurator == nullptr)
        return;

    if (const auto* link = std::get_if<event::LinkUp>(&decoded)) {
        // Every up IPv4 or IPv6 address of the link becomes a deferred route. The MTU update is
        // only for followed interfaces.
        for (const ipAddr& address : getIps(link->interface))
            configurator->addDeferredRoute(address);
        if (followed(link->interface))
            configurator->updateInterfaceMtuToFwdEntryList(link->interface, link->mtu);
    } else if (const auto* added = std::get_if<event::AddressAdded>(&decoded)) {
        configurator->addDeferredRoute(added->address);
    } else if (auto* route = std::get_if<event::RouteChanged>(&decoded)) {
        // The peer and the forwarding entry are optional and each is used only when present. The
        // entry also needs a followed interface.
        if (route->peer)
            configurator->addDeferredRoute(*route->peer);
        if (followed(route->interface) && route->entry)
            configurator->updateRouteToFwdEntryList(*route->entry, route->action);
    }
}

// Lists the address and netmask text of each up IPv4 or IPv6 entry whose name equals interface
// exactly. The netmask stays empty when the kernel gives none, and the list is empty when
// getifaddrs fails.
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
        // Points at the address bytes inside the family's own sockaddr layout, as inet_ntop
        // expects.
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
