#pragma once

// Shared by Pellard's kernel tests: records as the ini file would give them, the test
// network and the kernel's routes and rules read back through `ip -j`.
#include "Records.h"

#include "pellard/Config.h"
#include "pellard/RouteConfigurator.h"

#include "testkit/Eventually.h"
#include "testkit/Ip.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <utility>
#include <vector>

namespace pellardtest {

// Waits until `link` has its carrier and the kernel has added the link-local routes it
// adds on its own time (`linkLocal` of them in all), so that routes through the link go
// in and snapshots of the tables stay still.
inline bool waitForLink(const std::string& link, size_t linkLocal)
{
    return testkit::eventually([&] {
        const auto links = testkit::ipJson({"link", "show", link});
        if (links.empty() || links[0].value("operstate", "") != "UP")
            return false;
        size_t found = 0;
        for (const auto& r : testkit::routes(AF_INET6))
            found += r.value("type", "") == "local" && r.value("dst", "").rfind("fe80::", 0) == 0;
        return found >= linkLocal;
    });
}

// v0 (10.1.0.1/24, 2001:db8:1::1/64) and its veth peer (v1 unless named), both up.
inline void makeNetwork(const std::string& peer = "v1")
{
    testkit::ip({"link", "add", "v0", "type", "veth", "peer", "name", peer});
    testkit::ip({"addr", "add", "10.1.0.1/24", "dev", "v0"});
    testkit::ip({"-6", "addr", "add", "2001:db8:1::1/64", "dev", "v0", "nodad"});
    testkit::ip({"link", "set", "v0", "up"});
    testkit::ip({"link", "set", peer, "up"});
    ASSERT_TRUE(waitForLink("v0", 2));
}

// What a configurator hands its forwarding-entry handler, in order (from any thread).
class Announcements {
public:
    using List = std::vector<std::pair<FwdEntry, std::string>>;

    void attach(RouteConfigurator& configurator)
    {
        configurator.setFwdEntryHandler([this](FwdEntry& entry, std::string& action) {
            std::lock_guard<std::mutex> lock(mutex_);
            list_.emplace_back(entry, action);
        });
    }
    List all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }
    List take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(list_, {});
    }

private:
    mutable std::mutex mutex_;
    List list_;
};

// ppp0: a PPP link as the kernel shows it to us (a veth to pppx), up, its address still
// to come.
inline void makePppLink()
{
    testkit::ip({"link", "add", "ppp0", "type", "veth", "peer", "name", "pppx"});
    testkit::ip({"link", "set", "ppp0", "up"});
    testkit::ip({"link", "set", "pppx", "up"});
    ASSERT_TRUE(waitForLink("ppp0", 4));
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
