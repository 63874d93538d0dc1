#pragma once

// Routes and rules as the ini file would give them, for Pellard's tests.
#include "pellard/Config.h"

#include <cstdint>
#include <string>

namespace pellardtest {

// A route section; unset keys keep the parser's defaults.
struct R {
    std::string destination;
    uint32_t prefix;
    std::string gateway;
    std::string triggerId = "";
    uint32_t tableId = 254;
    uint32_t preference = 1;
    uint32_t mtu = 0;
    std::string prefsource = "";

    operator RouteConfig() const
    {
        RouteConfig c;
        c.destination = destination;
        c.prefix = prefix;
        c.gateway = gateway;
        c.triggerId = triggerId;
        c.tableId = tableId;
        c.preference = preference;
        c.mtu = mtu;
        c.prefsource = prefsource;
        return c;
    }
};

// A rule section.
inline RuleConfig rule(uint16_t order, const std::string& source, uint32_t prefix, uint8_t table, uint32_t fwmark = 0)
{
    RuleConfig r;
    r.order = order;
    r.source = source;
    r.prefix = prefix;
    r.tableId = table;
    r.fwmark = fwmark;
    return r;
}

} // namespace pellardtest
