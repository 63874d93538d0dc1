#pragma once

// What a reload changes in the routes: the old configuration's routes against the new
// one's, as records of both, with no lock, socket or kernel involved.
#include "pellard/Config.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pellard {

using RecordPair = std::pair<const RouteConfig*, const RouteConfig*>; // old, new

struct RouteDifference {
    // Old records with no route of their identity left: taken out.
    std::vector<const RouteConfig*> removed;
    // New records with no route of their identity before: installed.
    std::vector<const RouteConfig*> added;
    // The same identity with another gateway, source, MTU or trigger: removed and
    // installed again.
    std::vector<RecordPair> changed;
    // Equal in every value, under the same section name or another: the route stays.
    std::vector<RecordPair> kept;
};

// Every old and new record is in exactly one place of the difference. A section equal
// in both (name and values) is kept without a look at identities, so a reload of a large
// file that changes little stays cheap; the rest pair by identity, routes of one
// identity (sections repeating a route) equal ones first, then in section order.
RouteDifference routeDifference(const std::map<std::string, RouteConfig>& olds,
                                const std::map<std::string, RouteConfig>& news);

// The same route for the kernel: everything but the trigger.
inline bool sameKernelRoute(const RouteConfig& a, const RouteConfig& b)
{
    return a.sameIdentity(b) && a.gateway == b.gateway && a.prefsource == b.prefsource && a.mtu == b.mtu;
}

inline bool sameValues(const RouteConfig& a, const RouteConfig& b)
{
    return sameKernelRoute(a, b) && a.triggerId == b.triggerId;
}

} // namespace pellard
