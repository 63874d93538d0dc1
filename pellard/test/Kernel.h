#pragma once

// Shared by Pellard's kernel tests: records as the ini file would give them, the test
// network and the kernel's routes and rules read back through `ip -j`.
#include "pellard/Config.h"

#include "testkit/Ip.h"

#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <vector>

namespace pellardtest {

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

// v0 (10.1.0.1/24, 2001:db8:1::1/64) and its veth peer v1, both up.
inline void makeNetwork()
{
    testkit::ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    testkit::ip({"addr", "add", "10.1.0.1/24", "dev", "v0"});
    testkit::ip({"-6", "addr", "add", "2001:db8:1::1/64", "dev", "v0", "nodad"});
    testkit::ip({"link", "set", "v0", "up"});
    testkit::ip({"link", "set", "v1", "up"});
}

// The kernel's routes to `dst` ("11.0.0.0/24", "10.1.0.1") in `table` ("main", "100").
inline std::vector<nlohmann::json> kernelRoutes(const std::string& dst, const std::string& table = "main")
{
    const int family = dst.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    return testkit::select(testkit::routes(family), {{"dst", dst}, {"table", table}});
}

inline bool installed(const std::string& dst, const std::string& table = "main")
{
    return !kernelRoutes(dst, table).empty();
}

// The gateway of the one kernel route to `dst`; "" when there is not exactly one.
inline std::string kernelGateway(const std::string& dst, const std::string& table = "main")
{
    const auto found = kernelRoutes(dst, table);
    return found.size() == 1 && found[0].contains("gateway") ? found[0]["gateway"].get<std::string>() : "";
}

// The kernel's rules of the family with the given members, e.g. {{"priority", 100}}.
inline std::vector<nlohmann::json> kernelRules(int family, const nlohmann::json& match)
{
    return testkit::select(testkit::rules(family), match);
}

} // namespace pellardtest
