#pragma once

#include "pellard/Config.h"

#include <string>

// Plain records of what the kernel reports, apart from the routes that talk to it: the
// event decoder takes them without the netlink layer.

// A kernel route seen on a watched interface (its base part as reported, completed by
// the route configurator from the configured route).
struct FwdEntry : RouteConfig {
    std::string interface;
    bool routeType = false; // true: the route has a gateway
};

// One interface address with its mask in address form ("255.255.255.0", "ffff:ffff::").
struct ipAddr {
    std::string ip;
    std::string netmask;
};
