#pragma once

#include "netlinkutils/RouteNetlink.h"
#include "nubo/SmartPointer.h"
#include "pellard/Config.h"
#include "pellard/RouteDifference.h"
#include "pellard/Route.h"
#include "tamber/Mutex.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Owns the configured static routes. Installs the always-on ones at construction,
// switches trigger-bound ones on trigger events, retries always-on routes whose gateway
// has become reachable, keeps the forwarding-entry list and announces its changes, and
// applies reloads by difference. One instance, made by the service and shared with both
// listeners.
//
// Threads: the trigger listener (notify), the netlink listener (deferred routes, route
// and link events) and the main thread (reload, commands, injected trigger events).
// `mutex` guards the route lists and every kernel change made from them, so a deferred
// retry can never reinstall a route that a reload or a trigger has just removed;
// `fwdMutex` guards the forwarding-entry list (taken before `mutex` where both are held).
// Neither is held while a handler runs.
class RouteConfigurator {
public:
    // Copies the routes.
    explicit RouteConfigurator(std::map<std::string, RouteConfig>& routes);
    // The same on a RouteNetlink of the caller's (tests hold the kernel calls up with it).
    RouteConfigurator(std::map<std::string, RouteConfig>& routes, nubo::SmartPointer<RouteNetlink> netlink);
    // Reads the caller's routes in place rather than copying them: they must stay as they
    // are until the first reload or the configurator's end (the service's start
    // configuration, which the run action keeps for the whole run); a reload that brings
    // only changes takes them over, leaving the caller's map empty. A start of thousands
    // of routes then holds them once (pellard_start_bench: peak memory within 2x BIRD's).
    struct InPlace {};
    RouteConfigurator(InPlace, std::map<std::string, RouteConfig>& routes);
    ~RouteConfigurator();
    RouteConfigurator(const RouteConfigurator&) = delete;
    RouteConfigurator& operator=(const RouteConfigurator&) = delete;

    // Installs (state on) or removes (off) every route filed under the trigger.
    void notify(const std::string& triggerId, bool state);
    // Installs every always-on route whose gateway lies in the address's subnet.
    void addDeferredRoute(ipAddr address);
    // A kernel route event on a watched interface: keeps the list, then announces it.
    void updateRouteToFwdEntryList(FwdEntry& entry, std::string action);
    // A link's new MTU for its direct entries and for entries of routes without an MTU.
    void updateInterfaceMtuToFwdEntryList(const std::string& interface, unsigned int mtu);
    std::vector<FwdEntry> getFwdEntries();

    // Set before any listener runs.
    void setFwdEntryHandler(std::function<void(FwdEntry&, std::string&)> handler);
    void setStaticEntryHandler(std::function<void(RouteConfig&, std::string&)> handler);

    // Reload: removes the routes that are gone, installs the new ones, and reinstalls a
    // route whose gateway, source, MTU or trigger changed (filed under its new trigger).
    // Routes bound to a trigger are only touched in the kernel when it is on. The new
    // routes are taken over, not copied: `newRoutes` is left holding the old ones (none
    // while the configurator reads its routes in place).
    bool updateConfig(std::map<std::string, RouteConfig>& newRoutes, std::map<std::string, bool> triggerStates);
    // The same for a reload that brings only changes: the routes of the sections named in
    // `names` (or in `changedRoutes`) are now those of `changedRoutes`, none where it has
    // none; every other route stays as it is. The new routes are taken over, and
    // `changedRoutes` is left holding the old ones of those sections.
    bool updateChanged(std::map<std::string, RouteConfig>& changedRoutes, const std::vector<std::string>& names,
                       std::map<std::string, bool> triggerStates);

    // One route of the routing-table commands; true when the kernel accepted it.
    bool addRouteToRoutingTable(RouteConfig& route, unsigned char type);
    bool delRouteFromRoutingTable(RouteConfig& route, unsigned char type);

    // The interface's MTU; 0 when it cannot be read.
    static unsigned int getInterfaceMtu(const std::string& interface);

    // Threads waiting for the configurator's lock now (tests see a reload queue behind a
    // deferred retry's batch by it).
    int threadsWaitingForLock() const { return lockWaiters.load(); }

private:
    // A deferred retry's place in the always-on list: the next route to look at, and the
    // end of the routes it looks at. A reload that changes the list moves both.
    struct RetryWalk {
        size_t next = 0;
        size_t end = 0;
    };

    using Routes = std::map<std::string, RouteConfig>;

    void createNetlinkHandler();
    // Caller holds no lock. Installs the routes of the walk whose gateway the address
    // reaches, a batch per hold of `mutex`.
    void retryBatches(const ipAddr& address, RetryWalk& walk);
    void prepareTriggerToRouteMap();
    bool getRouteData(FwdEntry& entry);
    bool getRouteDataFromDelList(FwdEntry& entry);
    void deleteRouteFromFwdEntryList(const FwdEntry& entry);
    void addRouteToFwdEntryList(const FwdEntry& entry);
    // A reload's difference: takes off what it removes or changes, lists the routes that
    // stay as their new records, and installs what it adds or changes, in one batch.
    // `takeOver` makes the new records the configurator's, once the lists point to none
    // of the old ones that go (it must not throw).
    void apply(const pellard::RouteDifference& d, const std::map<std::string, bool>& triggerStates,
               const std::function<void()>& takeOver);
    // Routes a reload takes out of the kernel, and which of those deletes the kernel
    // accepted (known once their batch is sent).
    struct Removed {
        std::vector<RouteConfig> records; // of removed routes (a changed one's is empty)
        std::vector<char> removed;
        std::vector<char> accepted;
    };
    // Caller holds `mutex`. Takes the routes of a reload's old records off the lists and
    // out of the kernel (`coming` are the records about to be installed); the removed
    // records it asked the kernel to delete go to `removed`.
    void takeOff(const std::vector<const RouteConfig*>& removed,
                 const std::vector<std::pair<const RouteConfig*, const RouteConfig*>>& changed,
                 const std::map<std::string, bool>& triggerStates, const std::vector<const RouteConfig*>& coming,
                 Removed& deleted);
    // Caller holds `mutex`. Deletes the routes that are no longer configured (each with
    // whether this process installed it) where no route in force keeps their kernel
    // entry: of the listed routes those of the triggers `inForce` names, and of `coming`
    // those that will be installed. Each accepted delete marks its place in `accepted`
    // (when given) by the time the thread's batch is sent.
    void takeOutOfKernel(std::vector<Route>& gone, const std::vector<char>& installedHere,
                         const std::function<bool(const std::string&)>& inForce,
                         const std::vector<const RouteConfig*>& coming, std::vector<char>* accepted);
    Route routeOf(const RouteConfig& config) const { return Route(config, nlHandler); }

    // Every configured route, filed under its trigger: the records of `*routes`, each
    // listed once (a list of copies would hold every route twice).
    std::map<std::string, std::vector<const RouteConfig*>> triggerToRoutes;
    // The current configuration: the routes read in place while there are any, else
    // `routeConfig`.
    const Routes& current() const { return inPlace != nullptr ? *inPlace : routeConfig; }
    Routes routeConfig;
    Routes* inPlace = nullptr;
    // Removed routes whose delete the kernel accepted and has not yet reported (a record
    // goes when a route of its identity is configured again, too).
    std::vector<RouteConfig> deletedRoutes;
    // The last state each listed trigger was switched to (under `mutex`).
    std::map<std::string, bool> triggerOn;
    std::vector<FwdEntry> fwdEntries;
    nubo::SmartPointer<RouteNetlink> nlHandler;
    std::function<void(FwdEntry&, std::string&)> fwdEntryHandler;
    std::function<void(RouteConfig&, std::string&)> staticEntryHandler;
    Tamber::Mutex mutex;
    Tamber::Mutex fwdMutex;
    // Deferred retries in progress (under `mutex`).
    std::vector<RetryWalk*> retryWalks;
    // Threads waiting for `mutex`, which a deferred retry lets go first between batches.
    std::atomic<int> lockWaiters{0};
};
