#include "pellard/RouteConfigurator.h"

#include "Address.h"
#include "Hash.h"
#include "pellard/KernelRoute.h"
#include "pellard/RouteDifference.h"
#include "plinth/LogBatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_set>

namespace {

constexpr unsigned char unicast = 1;
constexpr uint32_t mainTable = 254;

struct IdentityHash {
    size_t operator()(const RouteConfig* r) const { return r->identityHash(); }
};
struct IdentityEqual {
    bool operator()(const RouteConfig* a, const RouteConfig* b) const { return a->sameIdentity(*b); }
};

// Records of a configuration, each to a record: where those of a reload's old
// configuration that stay listed go in the new one, or which ones it takes off. A flat
// table: a reload looks up every listed route (pellard_reload_bench: a reload within
// 0.05 of a start).
class RecordTable {
public:
    explicit RecordTable(size_t count)
    {
        // At most two thirds full: small enough to stay in the cache for 10,000 routes.
        while ((size_t{1} << bits_) < count + count / 2 + 2)
            ++bits_;
        slots_.resize(size_t{1} << bits_);
    }

    void add(const RouteConfig* from, const RouteConfig* to)
    {
        size_t i = slot(from);
        while (slots_[i].first != nullptr)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {from, to};
    }

    // What the record goes to; null when the table does not hold it.
    const RouteConfig* find(const RouteConfig* from) const
    {
        for (size_t i = slot(from); slots_[i].first != nullptr; i = (i + 1) & (slots_.size() - 1))
            if (slots_[i].first == from)
                return slots_[i].second;
        return nullptr;
    }

private:
    size_t slot(const RouteConfig* record) const
    {
        // Records lie a node apart: the address is mixed before its top bits are taken.
        return static_cast<size_t>(pellard::Hash().word(reinterpret_cast<uintptr_t>(record) >> 4).value() >>
                                   (64 - bits_));
    }

    unsigned bits_ = 1;
    std::vector<std::pair<const RouteConfig*, const RouteConfig*>> slots_;
};

// The configurator's lock, taken by a thread that a batched deferred retry lets go first
// (it counts the threads waiting).
class WaitingLock {
public:
    WaitingLock(Tamber::Mutex& mutex, std::atomic<int>& waiting) : mutex_(mutex)
    {
        ++waiting;
        mutex_.lock();
        --waiting;
    }
    ~WaitingLock() { mutex_.unlock(); }
    WaitingLock(const WaitingLock&) = delete;
    WaitingLock& operator=(const WaitingLock&) = delete;

private:
    Tamber::Mutex& mutex_;
};

// The routes asked for while it lives go to the kernel together, answered as one; their
// log lines (a line per route) go out from the log writer's thread meanwhile, queued by
// its end and sent before the thread's outermost log batch ends (pellard_start_bench:
// start against BIRD's).
class BatchScope {
public:
    explicit BatchScope(RouteNetlink* nl) : nl_(nl)
    {
        if (nl_ != nullptr)
            nl_->beginBatch();
    }
    ~BatchScope()
    {
        if (nl_ != nullptr)
            nl_->endBatch();
    }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

private:
    // Ends after the batch, whose refusals it logs too.
    plinth::LogBatch logs_;
    RouteNetlink* nl_;
};

// A forwarding entry completed from the configured route of its identity.
void completeEntry(FwdEntry& entry, const RouteConfig& found)
{
    if (!found.triggerId.empty())
        entry.triggerId = found.triggerId;
    entry.routeType = !entry.gateway.empty();
    entry.mtu = found.mtu != 0 ? found.mtu : RouteConfigurator::getInterfaceMtu(entry.interface);
}

bool active(const std::string& triggerId, const std::map<std::string, bool>& states)
{
    if (triggerId.empty())
        return true;
    const auto state = states.find(triggerId);
    return state != states.end() && state->second;
}

} // namespace

RouteConfigurator::RouteConfigurator(std::map<std::string, RouteConfig>& routes)
    : routeConfig(routes)
{
    syslog(LOG_INFO, "Initialising RouteConfigurator module");
    createNetlinkHandler();
    prepareTriggerToRouteMap();
}

RouteConfigurator::RouteConfigurator(std::map<std::string, RouteConfig>& routes,
                                     nubo::SmartPointer<RouteNetlink> netlink)
    : routeConfig(routes), nlHandler(std::move(netlink))
{
    syslog(LOG_INFO, "Initialising RouteConfigurator module");
    prepareTriggerToRouteMap();
}

RouteConfigurator::RouteConfigurator(InPlace, std::map<std::string, RouteConfig>& routes)
    : inPlace(&routes)
{
    syslog(LOG_INFO, "Initialising RouteConfigurator module");
    createNetlinkHandler();
    prepareTriggerToRouteMap();
}

RouteConfigurator::~RouteConfigurator() = default;

void RouteConfigurator::createNetlinkHandler()
{
    nlHandler.reset(new RouteNetlink());
}

void RouteConfigurator::prepareTriggerToRouteMap()
{
    syslog(LOG_INFO, "Preparing Trigger to Route Mapping");
    {
        // Sized once: growing a list of thousands of routes copies them again and again.
        std::map<std::string, size_t> counts;
        for (const auto& entry : current())
            ++counts[entry.second.triggerId];
        const WaitingLock lock(mutex, lockWaiters);
        for (const auto& [trigger, count] : counts)
            triggerToRoutes[trigger].reserve(count);
    }
    // The always-on routes go to the kernel in batches; a refusal is logged when its
    // batch is answered, and the route waits for a deferred-route retry as before.
    const BatchScope batch(nlHandler.get());
    for (const auto& entry : current()) {
        const RouteConfig& config = entry.second;
        {
            const WaitingLock lock(mutex, lockWaiters);
            triggerToRoutes[config.triggerId].push_back(&config);
        }
        // A refusal (a gateway not reachable yet) is logged by the netlink layer; the
        // route waits for a deferred-route retry.
        if (config.triggerId.empty())
            routeOf(config).configureRoute(unicast);
    }
}

void RouteConfigurator::notify(const std::string& triggerId, bool state)
{
    // The empty name files the always-on routes; no trigger switches them.
    if (triggerId.empty())
        return;
    const WaitingLock lock(mutex, lockWaiters);
    const auto listed = triggerToRoutes.find(triggerId);
    if (listed == triggerToRoutes.end())
        return;
    bool& on = triggerOn[triggerId];
    const bool wasOn = on;
    on = state;
    if (state) {
        for (const RouteConfig* route : listed->second)
            routeOf(*route).configureRoute(unicast);
        return;
    }
    // Copies: deleting may rewrite an empty IPv6 destination, which would change the
    // listed route's identity. Routes of a trigger that was not on here may have been
    // left by an earlier run; they go only where no route in force holds their entry.
    std::vector<Route> gone;
    gone.reserve(listed->second.size());
    for (const RouteConfig* route : listed->second)
        gone.push_back(routeOf(*route));
    const std::vector<char> installedHere(gone.size(), wasOn ? 1 : 0);
    takeOutOfKernel(
        gone, installedHere,
        [&](const std::string& trigger) {
            if (trigger.empty())
                return true;
            if (trigger == triggerId)
                return false;
            const auto other = triggerOn.find(trigger);
            return other != triggerOn.end() && other->second;
        },
        {}, nullptr);
}

void RouteConfigurator::addDeferredRoute(ipAddr address)
{
    // The always-on routes are walked a batch at a time. A batch is checked and sent to
    // the kernel under the lock, so that a reload or trigger event on another thread
    // cannot remove a route between our check and our install; between batches, whoever
    // waits for the lock goes first (a reload moves our place in the list when it
    // changes it). A link event that makes thousands of routes installable holds a reload
    // or command for one batch, not for all of them, and each batch is one send
    // (pellard_deferred_bench: the retry of 10,000 routes takes at most 1.2x a start's
    // install of them, and a request sent meanwhile is answered within 1.5x its idle time).
    RetryWalk walk;
    {
        Tamber::Lock<Tamber::Mutex> lock(mutex);
        const auto listed = triggerToRoutes.find("");
        if (listed == triggerToRoutes.end() || listed->second.empty())
            return;
        walk.end = listed->second.size();
        retryWalks.push_back(&walk);
    }
    try {
        // The lines of every batch go out together at the end, in one queue with those of
        // any reload in between (whose batch logs through it too), so in their order.
        const plinth::LogBatch logs;
        retryBatches(address, walk);
    } catch (...) {
        Tamber::Lock<Tamber::Mutex> lock(mutex);
        retryWalks.erase(std::find(retryWalks.begin(), retryWalks.end(), &walk));
        throw;
    }
}

void RouteConfigurator::retryBatches(const ipAddr& address, RetryWalk& walk)
{
    constexpr size_t sentPerBatch = 64;
    constexpr size_t checkedPerBatch = 1024;
    const pellard::Subnet subnet(address.ip, address.netmask);
    // The end of every route's "DeferredRoute[...] is added via network[...]" line.
    const std::string via = "] is added via network[" + address.ip + "]/[" + address.netmask + "]";
    for (;;) {
        Tamber::Lock<Tamber::Mutex> lock(mutex);
        const std::vector<const RouteConfig*>& list = triggerToRoutes[""];
        {
            const BatchScope batch(nlHandler.get());
            // A batch ends early once a thread waits for the lock: it waits for the routes
            // already queued, not for a whole batch (pellard_deferred_bench: a request
            // during the retry answered within 1.5x its idle time).
            for (size_t sent = 0, checked = 0; walk.next < walk.end && sent < sentPerBatch && checked < checkedPerBatch &&
                                               (sent == 0 || lockWaiters.load(std::memory_order_relaxed) == 0);
                 ++walk.next, ++checked) {
                // What Route::isGwReachable asks, with the address read once.
                if (!subnet.holds(list[walk.next]->gateway))
                    continue;
                Route route = routeOf(*list[walk.next]);
                route.configureRoute(unicast);
                plinth::logText(LOG_INFO, route.framed("DeferredRoute[", via.c_str()));
                ++sent;
            }
        }
        if (walk.next >= walk.end) {
            retryWalks.erase(std::find(retryWalks.begin(), retryWalks.end(), &walk));
            return;
        }
        lock.unlock();
        // A thread that waits for the lock (woken by the unlock) takes it before us.
        for (int i = 0; i < 1000 && lockWaiters.load() > 0; ++i)
            std::this_thread::yield();
    }
}

void RouteConfigurator::updateRouteToFwdEntryList(FwdEntry& entry, std::string action)
{
    if (entry.gateway.empty() && entry.tableId == mainTable) {
        if (entry.mtu == 0)
            entry.mtu = getInterfaceMtu(entry.interface);
        if (action == "delete")
            deleteRouteFromFwdEntryList(entry);
        else
            addRouteToFwdEntryList(entry);
    } else if (action == "delete") {
        if (getRouteDataFromDelList(entry) || getRouteData(entry))
            deleteRouteFromFwdEntryList(entry);
    } else if (action == "add") {
        if (getRouteData(entry))
            addRouteToFwdEntryList(entry);
    }
    if (fwdEntryHandler)
        fwdEntryHandler(entry, action);
}

bool RouteConfigurator::getRouteData(FwdEntry& entry)
{
    RouteConfig found;
    {
        const WaitingLock lock(mutex, lockWaiters);
        const RouteConfig* match = nullptr;
        for (const auto& listed : triggerToRoutes) {
            for (const RouteConfig* route : listed.second) {
                if (route->sameIdentity(entry)) {
                    match = route;
                    break;
                }
            }
            if (match != nullptr)
                break;
        }
        if (match == nullptr)
            return false;
        found = *match;
    }
    completeEntry(entry, found);
    return true;
}

bool RouteConfigurator::getRouteDataFromDelList(FwdEntry& entry)
{
    RouteConfig found;
    {
        const WaitingLock lock(mutex, lockWaiters);
        const auto match = std::find_if(deletedRoutes.begin(), deletedRoutes.end(),
                                        [&](const RouteConfig& r) { return r.sameIdentity(entry); });
        if (match == deletedRoutes.end())
            return false;
        found = *match;
        deletedRoutes.erase(match);
    }
    completeEntry(entry, found);
    return true;
}

void RouteConfigurator::deleteRouteFromFwdEntryList(const FwdEntry& entry)
{
    Tamber::Lock<Tamber::Mutex> lock(fwdMutex);
    const auto match = std::find_if(fwdEntries.begin(), fwdEntries.end(),
                                    [&](const FwdEntry& e) { return e.sameIdentity(entry); });
    if (match != fwdEntries.end())
        fwdEntries.erase(match);
}

void RouteConfigurator::addRouteToFwdEntryList(const FwdEntry& entry)
{
    // One entry per identity: a repeated "add" replaces the listed one, so that one
    // "delete" leaves nothing stale behind.
    Tamber::Lock<Tamber::Mutex> lock(fwdMutex);
    const auto match = std::find_if(fwdEntries.begin(), fwdEntries.end(),
                                    [&](const FwdEntry& e) { return e.sameIdentity(entry); });
    if (match != fwdEntries.end())
        *match = entry;
    else
        fwdEntries.push_back(entry);
}

void RouteConfigurator::updateInterfaceMtuToFwdEntryList(const std::string& interface, unsigned int mtu)
{
    Tamber::Lock<Tamber::Mutex> fwdLock(fwdMutex);
    for (FwdEntry& entry : fwdEntries) {
        if (entry.interface != interface)
            continue;
        if (!entry.routeType && entry.tableId == mainTable) {
            entry.mtu = mtu;
            continue;
        }
        bool withoutMtu = false;
        {
            const WaitingLock lock(mutex, lockWaiters);
            const auto listed = triggerToRoutes.find(entry.triggerId);
            if (listed != triggerToRoutes.end()) {
                const auto route = std::find_if(listed->second.begin(), listed->second.end(),
                                                [&](const RouteConfig* r) { return r->sameIdentity(entry); });
                withoutMtu = route != listed->second.end() && (*route)->mtu == 0;
            }
        }
        if (withoutMtu)
            entry.mtu = mtu;
    }
}

std::vector<FwdEntry> RouteConfigurator::getFwdEntries()
{
    Tamber::Lock<Tamber::Mutex> lock(fwdMutex);
    return fwdEntries;
}

void RouteConfigurator::setFwdEntryHandler(std::function<void(FwdEntry&, std::string&)> handler)
{
    fwdEntryHandler = std::move(handler);
}

void RouteConfigurator::setStaticEntryHandler(std::function<void(RouteConfig&, std::string&)> handler)
{
    staticEntryHandler = std::move(handler);
}

bool RouteConfigurator::updateConfig(std::map<std::string, RouteConfig>& newRoutes,
                                     std::map<std::string, bool> triggerStates)
{
    apply(pellard::routeDifference(current(), newRoutes), triggerStates, [&] {
        // Taken over rather than copied (the listed records move with their nodes); the
        // caller's map is left with the old routes, or none when they were read in place.
        routeConfig.swap(newRoutes);
        inPlace = nullptr;
    });
    return true;
}

bool RouteConfigurator::updateChanged(std::map<std::string, RouteConfig>& changedRoutes,
                                      const std::vector<std::string>& names, std::map<std::string, bool> triggerStates)
{
    // Taken over: a map moved keeps its records where they are, and the lists' pointers
    // to them hold.
    if (inPlace != nullptr) {
        routeConfig = std::move(*inPlace);
        inPlace->clear();
        inPlace = nullptr;
    }
    // The old records of the sections, out of the map but where they were: the
    // difference of these alone is the whole configurations' difference, since every
    // other section is equal in both and kept by name.
    Routes olds;
    const auto takeOut = [&](const std::string& name) {
        auto node = routeConfig.extract(name);
        if (!node.empty())
            olds.insert(std::move(node));
    };
    for (const std::string& name : names)
        takeOut(name);
    for (const auto& section : changedRoutes)
        takeOut(section.first);
    // Should anything throw, the old records go back to the map: the lists may still
    // point to them.
    struct Restore {
        Routes& map;
        Routes& olds;
        bool done = false;
        ~Restore()
        {
            if (!done)
                map.merge(olds);
        }
    } restore{routeConfig, olds};
    apply(pellard::routeDifference(olds, changedRoutes), triggerStates, [&] {
        // The new records join the map where they are; the old ones go back to the caller.
        routeConfig.merge(changedRoutes);
        restore.done = true;
        changedRoutes.swap(olds);
    });
    return true;
}

void RouteConfigurator::apply(const pellard::RouteDifference& d, const std::map<std::string, bool>& triggerStates,
                              const std::function<void()>& takeOver)
{
    // A reload that changes nothing does not wait for a deferred retry's batch.
    if (d.removed.empty() && d.added.empty() && d.changed.empty() && d.kept.empty()) {
        takeOver();
        return;
    }
    // The listed records of the routes that stay move to their new records, in the lists
    // of their triggers.
    RecordTable moved(d.kept.size());
    std::set<std::string> movedTriggers;
    // The kept routes of a whole reload are thousands, mostly of one trigger after
    // another: a name is looked up in the set only when it is not the last one's.
    const std::string* lastTrigger = nullptr;
    for (const auto& [from, to] : d.kept) {
        moved.add(from, to);
        if (lastTrigger == nullptr || *lastTrigger != from->triggerId)
            movedTriggers.insert(from->triggerId);
        lastTrigger = &from->triggerId;
    }
    std::vector<const RouteConfig*> installs;
    installs.reserve(d.changed.size() + d.added.size());
    for (const auto& change : d.changed)
        installs.push_back(change.second);
    installs.insert(installs.end(), d.added.begin(), d.added.end());
    std::vector<const RouteConfig*> coming;
    for (const RouteConfig* record : installs)
        if (active(record->triggerId, triggerStates))
            coming.push_back(record);

    // Outermost, so that its end, which waits for the lines to reach syslog (behind
    // those a deferred retry queued before them), comes after the lock is let go: the
    // retry goes on meanwhile. The batch's lines are queued under the lock.
    const plinth::LogBatch logs;
    const WaitingLock lock(mutex, lockWaiters);
    triggerOn = triggerStates;
    Removed deleted;
    {
        // Sent before the lock is let go: a deferred-route retry sees the kernel as the
        // lists say. Removals go first in the batch, so a changed route is replaced.
        const BatchScope batch(nlHandler.get());
        takeOff(d.removed, d.changed, triggerStates, coming, deleted);
        for (const std::string& trigger : movedTriggers) {
            const auto listed = triggerToRoutes.find(trigger);
            if (listed == triggerToRoutes.end())
                continue;
            for (const RouteConfig*& record : listed->second)
                if (const RouteConfig* to = moved.find(record))
                    record = to;
        }
        // Before the installs, which may throw: from here the lists point to no record of
        // the caller's, which it frees when the reload throws.
        takeOver();
        for (const RouteConfig* record : installs) {
            triggerToRoutes[record->triggerId].push_back(record);
            if (active(record->triggerId, triggerStates))
                routeOf(*record).configureRoute(unicast);
        }
        // A route configured again no longer waits for the report of its delete.
        if (!deletedRoutes.empty() && !installs.empty()) {
            const std::unordered_set<const RouteConfig*, IdentityHash, IdentityEqual> again(installs.begin(),
                                                                                            installs.end());
            deletedRoutes.erase(std::remove_if(deletedRoutes.begin(), deletedRoutes.end(),
                                               [&](const RouteConfig& r) { return again.count(&r) != 0; }),
                                deletedRoutes.end());
        }
    }
    // The batch is answered: a route event "delete" is to come only for the deletes the
    // kernel accepted.
    for (size_t i = 0; i < deleted.records.size(); ++i)
        if (deleted.removed[i] != 0 && deleted.accepted[i] != 0)
            deletedRoutes.push_back(std::move(deleted.records[i]));
}

void RouteConfigurator::takeOff(const std::vector<const RouteConfig*>& removed,
                                const std::vector<std::pair<const RouteConfig*, const RouteConfig*>>& changed,
                                const std::map<std::string, bool>& triggerStates,
                                const std::vector<const RouteConfig*>& coming, Removed& deleted)
{
    // The records to take off, and the lists they are in: each is listed once, as itself.
    RecordTable wanted(removed.size() + changed.size());
    std::set<std::string> triggers;
    for (const RouteConfig* record : removed) {
        wanted.add(record, record);
        triggers.insert(record->triggerId);
    }
    for (const auto& change : changed) {
        wanted.add(change.first, change.first);
        triggers.insert(change.first->triggerId);
    }
    std::set<const RouteConfig*> isRemoved(removed.begin(), removed.end());

    // Only routes in force were installed: a route of a trigger that is off is left alone.
    std::vector<Route> gone;
    std::vector<char> wasRemoved;
    for (const std::string& trigger : triggers) {
        const auto listed = triggerToRoutes.find(trigger);
        if (listed == triggerToRoutes.end())
            continue;
        auto& list = listed->second;
        const bool inForce = active(trigger, triggerStates);
        std::vector<bool> taken(list.size(), false);
        for (size_t i = 0; i < list.size(); ++i) {
            if (wanted.find(list[i]) == nullptr)
                continue;
            taken[i] = true;
            if (inForce) {
                gone.push_back(routeOf(*list[i]));
                wasRemoved.push_back(isRemoved.count(list[i]) != 0 ? 1 : 0);
            }
        }
        // A deferred retry walking the always-on list keeps its place among the routes
        // that stay.
        if (trigger.empty()) {
            const auto keptBefore = [&](size_t position) {
                return position - static_cast<size_t>(std::count(taken.begin(), taken.begin() + position, true));
            };
            for (RetryWalk* walk : retryWalks) {
                walk->next = keptBefore(std::min(walk->next, list.size()));
                walk->end = keptBefore(std::min(walk->end, list.size()));
            }
        }
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (taken[i])
                continue;
            list[kept++] = list[i];
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    }

    // Records of removed routes only: a changed route is configured still. The answers
    // come when the batch is sent.
    deleted.records.reserve(gone.size());
    for (size_t i = 0; i < gone.size(); ++i)
        deleted.records.push_back(wasRemoved[i] != 0 ? static_cast<const RouteConfig&>(gone[i]) : RouteConfig());
    deleted.removed = std::move(wasRemoved);
    deleted.accepted.assign(gone.size(), 0);
    takeOutOfKernel(
        gone, std::vector<char>(gone.size(), 1),
        [&](const std::string& trigger) { return active(trigger, triggerStates); }, coming, &deleted.accepted);
}

void RouteConfigurator::takeOutOfKernel(std::vector<Route>& gone, const std::vector<char>& installedHere,
                                        const std::function<bool(const std::string&)>& inForce,
                                        const std::vector<const RouteConfig*>& coming, std::vector<char>* accepted)
{
    if (gone.empty())
        return;
    std::vector<const RouteConfig*> records;
    records.reserve(gone.size());
    for (const Route& route : gone)
        records.push_back(&route);
    std::vector<const std::vector<const RouteConfig*>*> staying;
    for (const auto& [trigger, list] : triggerToRoutes)
        if (inForce(trigger))
            staying.push_back(&list);
    const std::vector<pellard::Going> going = pellard::kernelTwins(records, staying, coming);

    for (size_t i = 0; i < gone.size(); ++i) {
        const pellard::Removal plan = pellard::planRemoval(going[i].kernel, installedHere[i] != 0, going[i].twins);
        if (!plan.remove)
            continue;
        {
            // A route already gone is what a removal wants: no error.
            const RouteNetlink::Listener listener([accepted, i](int error) {
                if (accepted != nullptr && error == 0)
                    (*accepted)[i] = 1;
                return error == ESRCH;
            });
            gone[i].deleteRoute(unicast);
        }
        for (const RouteConfig* route : plan.reinstall)
            routeOf(*route).configureRoute(unicast);
    }
}

bool RouteConfigurator::addRouteToRoutingTable(RouteConfig& route, unsigned char type)
{
    return Route(route, nlHandler).configureRoute(type);
}

bool RouteConfigurator::delRouteFromRoutingTable(RouteConfig& route, unsigned char type)
{
    return Route(route, nlHandler).deleteRoute(type);
}

unsigned int RouteConfigurator::getInterfaceMtu(const std::string& interface)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    const int result = ::ioctl(fd, SIOCGIFMTU, &request);
    ::close(fd);
    return result == 0 ? static_cast<unsigned int>(request.ifr_mtu) : 0;
}
