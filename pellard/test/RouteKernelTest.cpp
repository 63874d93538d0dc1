/*
 * Checks that Route installs and deletes kernel routes inside a sandboxed network namespace,
 * reading the tables back through testkit::routes and capturing syslog output. Each test builds a
 * Route from a RouteConfig and a shared RouteNetlink, then calls configureRoute and deleteRoute
 * with a type number. It then checks the kernel's routes and the logged lines. Log records are
 * read only after a marker message has come back through the receiver, so all earlier lines have
 * arrived. Parameterized cases cover IPv4 and IPv6 route forms, and fixed tests cover logging,
 * kernel refusal, malformed addresses and a missing netlink object.
 */
#include "pellard/Route.h"

#include "Kernel.h"
#include "testkit/Ip.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <syslog.h>

using nlohmann::json;

namespace {

RouteConfig config(const std::string& destination, uint32_t prefix, const std::string& gateway,
                   const std::string& source, uint32_t mtu, uint32_t preference, uint32_t table)
{
    // The helper's parameter order differs from R's field order, so the mapping happens only here.
    // The empty string field is left empty in every case.
    return pellardtest::R{destination, prefix, gateway, "", table, preference, mtu, source};
}

// A private namespace with v0 (10.1.0.1/24, 2001:db8:1::1/64) and its veth peer
// rio0m3, the interface that link-local gateways are reached through.
class RouteInKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before makeNetwork, so no interface is created outside the sandbox.
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
        pellardtest::makeNetwork("rio0m3");
    }

    Route make(const std::string& destination, uint32_t prefix, const std::string& gateway,
               const std::string& source, uint32_t mtu, uint32_t preference, uint32_t table)
    {
        return Route(config(destination, prefix, gateway, source, mtu, preference, table), nl);
    }

    std::vector<json> find(int family, const json& key) { return testkit::select(testkit::routes(family), key); }

    void syncLogs()
    {
        // The counter makes every marker unique, so a later sync can never be satisfied by an
        // earlier marker. The ASSERT inside this void helper only leaves the helper, so the test
        // continues after it.
        const std::string marker = "sync " + std::to_string(++syncs);
        syslog(LOG_DEBUG, "%s", marker.c_str());
        ASSERT_TRUE(logs->waitFor(LOG_DEBUG, marker));
    }

    std::vector<std::pair<int, std::string>> logged()
    {
        syncLogs();
        std::vector<std::pair<int, std::string>> out;
        // Skipping LOG_DEBUG removes the sync markers, and it also hides any debug lines written
        // by Route itself.
        for (const auto& r : logs->records())
            if (r.priority != LOG_DEBUG)
                out.emplace_back(r.priority, r.text);
        return out;
    }

    // Shared by every Route built through make.
    nubo::SmartPointer<RouteNetlink> nl{new RouteNetlink};
    std::unique_ptr<testkit::SyslogReceiver> logs;
    int syncs = 0;
};

struct KernelCase {
    const char* name;
    int family;
    RouteConfig config;
    // Passed unchanged to configureRoute and deleteRoute. The cases use 1 for unicast, 2 for local
    // and 3 for broadcast, matching the "type" each one expects.
    unsigned char type;
    json expected;
};

// Makes gtest print the case name instead of a byte dump of the struct.
void PrintTo(const KernelCase& c, std::ostream* out)
{
    *out << c.name;
}

class RouteForms : public RouteInKernel, public ::testing::WithParamInterface<KernelCase> {};

} // namespace

TEST_P(RouteForms, ConfiguredAndDeletedWithExactlyTheAttributesAsked)
{
    const KernelCase& c = GetParam();
    Route route(c.config, nl);
    // Looks the route up only by dst and table, so a wrong attribute shows up in the matches check
    // rather than as a missing route.
    const json key = {{"dst", c.expected["dst"]}, {"table", c.expected["table"]}};
    ASSERT_TRUE(route.configureRoute(c.type));
    auto found = find(c.family, key);
    // Dumps the whole table on failure, so a route installed under an unexpected dst or table can
    // be seen.
    ASSERT_EQ(1u, found.size()) << testkit::routes(c.family).dump();
    EXPECT_TRUE(testkit::matches(found[0], c.expected));
    ASSERT_TRUE(route.deleteRoute(c.type));
    EXPECT_TRUE(find(c.family, key).empty());
    // A successful add and delete must not leave any error line in the log.
    for (const auto& [priority, text] : logged())
        EXPECT_NE(LOG_ERR, priority) << text;
}

// Table 356 is expected as "100" because only the low byte is passed: 356 = 256 + 100. Table 254
// reads back as "main".
INSTANTIATE_TEST_SUITE_P(
    Kernel, RouteForms,
    ::testing::Values(
        KernelCase{"Ipv4GatewaySourceMtuMetricTable", AF_INET, config("11.0.0.0", 24, "10.1.0.2", "10.1.0.1", 1400, 7, 100), 1,
                   {{"dst", "11.0.0.0/24"}, {"table", "100"}, {"type", "unicast"}, {"gateway", "10.1.0.2"},
                    {"prefsrc", "10.1.0.1"}, {"metric", 7}, {"metrics", json::array({{{"mtu", 1400}}})}, {"dev", "v0"}}},
        KernelCase{"Ipv4DefaultRouteWrittenAsZeros", AF_INET, config("0.0.0.0", 0, "10.1.0.2", "", 0, 1, 254), 1,
                   {{"dst", "default"}, {"table", "main"}, {"gateway", "10.1.0.2"}, {"prefsrc", nullptr}, {"metrics", nullptr}}},
        KernelCase{"Ipv4TableIdReachesTheKernelAsItsLowByte", AF_INET, config("11.1.0.0", 16, "10.1.0.2", "", 0, 1, 356), 1,
                   {{"dst", "11.1.0.0/16"}, {"table", "100"}}},
        KernelCase{"Ipv4LocalAsTheTableCommandsBuildIt", AF_INET, config("10.1.0.1", 32, "10.1.0.1", "10.1.0.1", 0, 0, 100), 2,
                   {{"dst", "10.1.0.1"}, {"table", "100"}, {"type", "local"}, {"gateway", nullptr}, {"dev", "v0"},
                    {"prefsrc", "10.1.0.1"}, {"scope", "host"}}},
        KernelCase{"Ipv4BroadcastAsTheTableCommandsBuildIt", AF_INET, config("10.1.0.255", 32, "10.1.0.1", "10.1.0.1", 0, 0, 100), 3,
                   {{"dst", "10.1.0.255"}, {"table", "100"}, {"type", "broadcast"}, {"gateway", "10.1.0.1"}, {"scope", "link"}}},
        KernelCase{"Ipv6GatewaySourceMtuMetricTable", AF_INET6, config("2001:db9::", 64, "2001:db8:1::2", "2001:db8:1::1", 1300, 5, 100), 1,
                   {{"dst", "2001:db9::/64"}, {"table", "100"}, {"gateway", "2001:db8:1::2"}, {"prefsrc", "2001:db8:1::1"},
                    {"metric", 5}, {"metrics", json::array({{{"mtu", 1300}}})}, {"dev", "v0"}}},
        KernelCase{"Ipv6LinkLocalGatewayGoesThroughRio0m3", AF_INET6, config("2001:dba::", 48, "fe80::1", "", 0, 1, 100), 1,
                   {{"dst", "2001:dba::/48"}, {"table", "100"}, {"gateway", "fe80::1"}, {"dev", "rio0m3"}}},
        KernelCase{"Ipv6EmptyDestinationIsTheDefaultRoute", AF_INET6, config("", 0, "2001:db8:1::2", "", 0, 1, 100), 1,
                   {{"dst", "default"}, {"table", "100"}, {"gateway", "2001:db8:1::2"}}},
        KernelCase{"Ipv6LocalOnLo", AF_INET6, config("2001:db8:1::1", 128, "", "2001:db8:1::1", 0, 0, 100), 2,
                   {{"dst", "2001:db8:1::1"}, {"table", "100"}, {"type", "local"}, {"dev", "lo"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteInKernel, LogsWhatItAddsAndDeletes)
{
    Route route = make("11.0.0.0", 24, "10.1.0.2", "", 0, 1, 100);
    ASSERT_TRUE(route.configureRoute(1));
    ASSERT_TRUE(route.configureRoute(1)) << "installing an installed route succeeds";
    ASSERT_TRUE(route.deleteRoute(1));
    // An empty source leaves two spaces after "src". The trailing newline and the space after it
    // are part of each logged line.
    const std::string text = "11.0.0.0/24 via 10.1.0.2 src  mtu 0 metric 1 table 100 triggerId []\n";
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{LOG_INFO, "adding Route :" + text + " "},
                                                        {LOG_INFO, "adding Route :" + text + " "},
                                                        {LOG_INFO, "deleting Route :" + text + " "}}),
              logged());
}

TEST_F(RouteInKernel, DeletingAnEmptyIpv6DestinationKeepsTheDefaultText)
{
    // An empty IPv6 destination installs the default route, and after deletion the object's
    // destination reads "::".
    Route route = make("", 0, "2001:db8:1::2", "", 0, 1, 100);
    ASSERT_TRUE(route.configureRoute(1));
    ASSERT_TRUE(route.deleteRoute(1));
    EXPECT_EQ("::", route.destination);
}

TEST_F(RouteInKernel, KernelRefusalIsFalse)
{
    Route route = make("11.3.0.0", 24, "192.0.2.1", "", 0, 1, 100);
    EXPECT_FALSE(route.configureRoute(1));
    EXPECT_FALSE(route.deleteRoute(1));
    size_t errors = 0;
    for (const auto& [priority, text] : logged())
        errors += priority == LOG_ERR;
    EXPECT_EQ(2u, errors) << "one line per refusal, from the netlink layer";
}

TEST_F(RouteInKernel, AddressesNotOfTheRouteFamilyNeverReachTheKernel)
{
    const json before4 = testkit::routes(AF_INET), before6 = testkit::routes(AF_INET6);
    struct Case {
        Route route;
        const char* bad;
    } cases[] = {
        {make("10.0.0.0", 8, "10.1", "", 0, 1, 100), "10.1"},
        {make("10.0.0.0", 8, "fe80::1", "", 0, 1, 100), "fe80::1"},
        {make("10.0.0.0", 8, "10.1.0.2", "word", 0, 1, 100), "word"},
        {make("10.0.0.256", 8, "10.1.0.2", "", 0, 1, 100), "10.0.0.256"},
        {make("2001:db9::", 64, "10.1.0.2", "", 0, 1, 100), "10.1.0.2"},
        {make("word", 64, "", "", 0, 1, 100), "word"},
    };
    // The log is cleared for each case, so the four lines are per case: adding info,
    // invalid-address error, deleting info, then another error. Only lines[1] is checked in full.
    for (auto& c : cases) {
        logs->clear();
        const std::string text = c.route.toString();
        EXPECT_FALSE(c.route.configureRoute(1)) << c.bad;
        EXPECT_FALSE(c.route.deleteRoute(1)) << c.bad;
        const auto lines = logged();
        ASSERT_EQ(4u, lines.size()) << c.bad;
        EXPECT_EQ(std::make_pair(LOG_ERR, "invalid address [" + std::string(c.bad) + "] in Route :" + text + " "),
                  lines[1]);
        EXPECT_EQ(LOG_ERR, lines[3].first);
    }
    // None of the malformed routes may change either table.
    EXPECT_EQ(before4, testkit::routes(AF_INET));
    EXPECT_EQ(before6, testkit::routes(AF_INET6));
}

TEST_F(RouteInKernel, WithoutANetlinkObject)
{
    // Only the destination is set. The logged text shows the other defaults: prefix 0, metric 1
    // and table 254.
    RouteConfig config;
    config.destination = "10.0.0.0";
    Route route(config, nubo::SmartPointer<RouteNetlink>());
    EXPECT_FALSE(route.configureRoute(1));
    EXPECT_FALSE(route.deleteRoute(1));
    const std::string text = "10.0.0.0/0 via  src  mtu 0 metric 1 table 254 triggerId []\n";
    // With a null SmartPointer, checked_get logs this LOG_CRIT line, then Route adds "nlHandler is
    // NULL". This happens for each call, and both calls return false.
    const std::string null = "T* nubo::SmartPointerData<T>::checked_get() const [with T = RouteNetlink]: null pointer";
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{
                  {LOG_INFO, "adding Route :" + text + " "}, {LOG_CRIT, null}, {LOG_ERR, "nlHandler is NULL"},
                  {LOG_INFO, "deleting Route :" + text + " "}, {LOG_CRIT, null}, {LOG_ERR, "nlHandler is NULL"}}),
              logged());
}
