#pragma once

#include "testkit/Eventually.h"
#include "testkit/Ip.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <syslog.h>

// A private namespace with a veth pair: v0 (10.1.0.1/24, 2001:db8:1::1/64) and its peer
// rio0m3 (10.1.1.1/24), both up; syslog captured.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
        testkit::ip({"link", "add", "v0", "type", "veth", "peer", "name", "rio0m3"});
        testkit::ip({"addr", "add", "10.1.0.1/24", "dev", "v0"});
        testkit::ip({"addr", "add", "10.1.1.1/24", "dev", "rio0m3"});
        testkit::ip({"-6", "addr", "add", "2001:db8:1::1/64", "dev", "v0", "nodad"});
        testkit::ip({"link", "set", "v0", "up"});
        testkit::ip({"link", "set", "rio0m3", "up"});
        // Routes through a gateway need the link to have its carrier; on a loaded machine
        // the veth pair takes a moment to get it.
        // The kernel also adds each end's link-local address (and its local route) on its
        // own time; wait for both so that snapshots of the IPv6 table stay still.
        ASSERT_TRUE(testkit::eventually([] {
            const auto links = testkit::ipJson({"link", "show", "v0"});
            if (links.empty() || links[0].value("operstate", "") != "UP")
                return false;
            size_t linkLocal = 0;
            for (const auto& r : testkit::routes(AF_INET6)) {
                if (r.value("type", "") == "local" && r.value("dst", "").rfind("fe80::", 0) == 0)
                    ++linkLocal;
            }
            return linkLocal == 2;
        }));
    }

public:
    static uint32_t v4(const char* text)
    {
        uint32_t a = 0;
        EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
        return a;
    }

    static in6_addr v6(const char* text)
    {
        in6_addr a{};
        EXPECT_EQ(1, inet_pton(AF_INET6, text, &a)) << text;
        return a;
    }

    static nlohmann::json routes(int family) { return testkit::routes(family); }
    static nlohmann::json rules(int family) { return testkit::rules(family); }
    static ::testing::AssertionResult has(const nlohmann::json& entry, const nlohmann::json& expected)
    {
        return testkit::matches(entry, expected);
    }

protected:
    // Every line logged so far has arrived; then counting is exact.
    void syncLogs()
    {
        const std::string marker = "sync " + std::to_string(++syncs);
        syslog(LOG_DEBUG, "%s", marker.c_str());
        ASSERT_TRUE(logs->waitFor(LOG_DEBUG, marker));
    }

    size_t errorCount()
    {
        size_t n = 0;
        for (const auto& r : logs->records())
            n += r.priority == LOG_ERR;
        return n;
    }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    int syncs = 0;
};
