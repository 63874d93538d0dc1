#pragma once

// A configured route as the kernel holds it, and what a delete of it may take there: the
// kernel compares parsed addresses and the 8-bit table it installs, not the texts and the
// 32-bit table id of the configuration. No socket or kernel involved.
#include "pellard/Config.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pellard {

struct KernelRoute {
    // Addresses of the route's family that the kernel takes (an IPv4 destination without
    // host bits beyond its prefix); a route that is not valid is never installed.
    bool valid = false;
    int family = 0;
    std::array<uint8_t, 16> destination{}; // host bits cleared (IPv6 installs it so)
    uint32_t prefix = 0;
    uint8_t table = 0;
    uint32_t metric = 0;                  // as configured (an IPv6 route of metric 0 is installed with 1024)
    std::array<uint8_t, 16> gateway{};    // zero: none
    std::array<uint8_t, 16> prefsource{}; // zero: none
    uint32_t mtu = 0;
};

KernelRoute kernelRoute(const RouteConfig& route);

// Equal for routes whose kernel entries a delete of one may take (same family,
// destination, prefix and table), cheap enough to ask of every listed route: an IPv4
// destination is hashed as text, which is one text per address for those the kernel
// takes.
size_t kernelPlaceHash(const RouteConfig& route);

// A route that goes, as the kernel holds it, and the routes whose kernel entries its
// delete would take (`twins`).
struct Going {
    KernelRoute kernel;
    std::vector<std::pair<const RouteConfig*, KernelRoute>> twins;
};

// The twins of each route of `gone`, in its order: the routes that stay in force
// (`staying`, list by list) whose entries its delete would take, then the routes installed
// after the delete (`coming`) that put back its very same entry (deleteTakes, identical).
std::vector<Going> kernelTwins(const std::vector<const RouteConfig*>& gone,
                               const std::vector<const std::vector<const RouteConfig*>*>& staying,
                               const std::vector<const RouteConfig*>& coming);

// Would the delete of `removed` (as Route::deleteRoute asks it, of our protocol) take
// the kernel's entry of `other`? A metric of 0 and a missing gateway match any; an IPv4
// delete names its MTU, an IPv6 one does not.
bool deleteTakes(const KernelRoute& removed, const KernelRoute& other);

// Is the entry one install leaves in the kernel also the entry of the other (the second
// install is answered "exists")? IPv4 keeps routes that differ in source or MTU apart;
// IPv6 keeps one per destination, table, metric and gateway.
bool sameEntry(const KernelRoute& a, const KernelRoute& b);
// One entry with the same source and MTU: installing one after the other changes nothing.
bool identical(const KernelRoute& a, const KernelRoute& b);

// What becomes of the kernel when a route stops being configured (removed by a reload,
// or its trigger goes off), given the routes that stay in force whose entries its delete
// would take (`taken`) and whether it was installed by this process (always-on, or its
// trigger on) rather than perhaps left by an earlier run.
struct Removal {
    bool remove = false;
    // Installed again after the delete: the kernel may have taken one of them instead
    // of the removed route's own entry, which it cannot tell apart. An install of an
    // entry still there changes nothing.
    std::vector<const RouteConfig*> reinstall;
};

Removal planRemoval(const KernelRoute& removed, bool installedHere,
                    const std::vector<std::pair<const RouteConfig*, KernelRoute>>& taken);

} // namespace pellard
