#include "pellard/KernelRoute.h"

#include "Address.h"
#include "Hash.h"
#include "pellard/Route.h"

#include <arpa/inet.h>
#include <string_view>
#include <unordered_map>

namespace pellard {

namespace {

// The kernel's metric of an IPv6 route configured without one.
constexpr uint32_t ipv6DefaultMetric = 1024;

// An address of the family into `out`; the empty text is none (zero).
bool parse(int family, const std::string& text, std::array<uint8_t, 16>& out)
{
    out.fill(0);
    return text.empty() || inet_pton(family, text.c_str(), out.data()) == 1;
}

bool isZero(const std::array<uint8_t, 16>& address)
{
    for (uint8_t b : address)
        if (b != 0)
            return false;
    return true;
}

uint32_t installedMetric(const KernelRoute& r)
{
    return r.family == AF_INET6 && r.metric == 0 ? ipv6DefaultMetric : r.metric;
}

bool samePlace(const KernelRoute& a, const KernelRoute& b)
{
    return a.valid && b.valid && a.family == b.family && a.prefix == b.prefix && a.table == b.table &&
           a.destination == b.destination;
}

} // namespace

KernelRoute kernelRoute(const RouteConfig& route)
{
    KernelRoute r;
    r.family = getIpType(route.destination);
    r.prefix = route.prefix;
    r.table = static_cast<uint8_t>(route.tableId);
    r.metric = route.preference;
    r.mtu = route.mtu;
    if (route.prefix > maxPrefix(r.family) || !parse(r.family, route.destination, r.destination) ||
        !parse(r.family, route.gateway, r.gateway) || !parse(r.family, route.prefsource, r.prefsource))
        return r;
    if (r.family == AF_INET6) {
        clearHostBits(r.destination.data(), route.prefix);
    } else {
        // The kernel refuses an IPv4 destination with host bits.
        std::array<uint8_t, 16> network = r.destination;
        clearHostBits(network.data(), route.prefix);
        if (network != r.destination)
            return r;
    }
    r.valid = true;
    return r;
}

size_t kernelPlaceHash(const RouteConfig& route)
{
    Hash h;
    h.word(static_cast<uint64_t>(route.prefix) << 8 | (route.tableId & 0xffu));
    if (getIpType(route.destination) == AF_INET) {
        h.bytes(route.destination);
    } else {
        std::array<uint8_t, 16> bytes{};
        parse(AF_INET6, route.destination, bytes);
        clearHostBits(bytes.data(), route.prefix);
        h.bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return static_cast<size_t>(h.value());
}

std::vector<Going> kernelTwins(const std::vector<const RouteConfig*>& gone,
                               const std::vector<const std::vector<const RouteConfig*>*>& staying,
                               const std::vector<const RouteConfig*>& coming)
{
    // Every staying route is looked at: a bit per kernel place passes over most of them
    // without a lookup (pellard_reload_bench: a reload within 0.05 of a start).
    std::vector<Going> going(gone.size());
    std::unordered_map<size_t, std::vector<size_t>> byPlace;
    std::vector<bool> mayMeet(4096, false);
    for (size_t i = 0; i < gone.size(); ++i) {
        going[i].kernel = kernelRoute(*gone[i]);
        const size_t place = kernelPlaceHash(*gone[i]);
        byPlace[place].push_back(i);
        mayMeet[place % mayMeet.size()] = true;
    }
    const auto meet = [&](const RouteConfig* route, bool installedLater) {
        const size_t place = kernelPlaceHash(*route);
        if (!mayMeet[place % mayMeet.size()])
            return;
        const auto same = byPlace.find(place);
        if (same == byPlace.end())
            return;
        const KernelRoute k = kernelRoute(*route);
        for (const size_t i : same->second) {
            // A route installed after the delete puts back what the delete takes; when it
            // would install the very same, the delete is not asked for at all.
            if (installedLater ? identical(going[i].kernel, k) : deleteTakes(going[i].kernel, k))
                going[i].twins.emplace_back(route, k);
        }
    };
    for (const std::vector<const RouteConfig*>* list : staying)
        for (const RouteConfig* route : *list)
            meet(route, false);
    for (const RouteConfig* route : coming)
        meet(route, true);
    return going;
}

bool deleteTakes(const KernelRoute& removed, const KernelRoute& other)
{
    if (!samePlace(removed, other))
        return false;
    if (removed.metric != 0 && installedMetric(removed) != installedMetric(other))
        return false;
    if (!isZero(removed.gateway) && removed.gateway != other.gateway)
        return false;
    return removed.family != AF_INET || removed.mtu == other.mtu;
}

bool sameEntry(const KernelRoute& a, const KernelRoute& b)
{
    if (!samePlace(a, b) || installedMetric(a) != installedMetric(b) || a.gateway != b.gateway)
        return false;
    return a.family == AF_INET6 || (a.prefsource == b.prefsource && a.mtu == b.mtu);
}

bool identical(const KernelRoute& a, const KernelRoute& b)
{
    return sameEntry(a, b) && a.prefsource == b.prefsource && a.mtu == b.mtu;
}

Removal planRemoval(const KernelRoute& removed, bool installedHere,
                    const std::vector<std::pair<const RouteConfig*, KernelRoute>>& taken)
{
    Removal plan;
    if (taken.empty()) {
        plan.remove = true;
        return plan;
    }
    // The entry is one that stays in force: nothing to take.
    for (const auto& other : taken)
        if (sameEntry(removed, other.second))
            return plan;
    // Not installed here: whatever entry the delete would find belongs to a route that
    // stays.
    if (!installedHere)
        return plan;
    plan.remove = true;
    for (const auto& other : taken)
        plan.reinstall.push_back(other.first);
    return plan;
}

} // namespace pellard
