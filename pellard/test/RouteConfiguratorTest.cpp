// The route configurator against the kernel of a private namespace: start, triggers,
// deferred routes, the forwarding-entry list, reload by difference, and the netlink
// thread meeting reloads and trigger events.
#include "pellard/RouteConfigurator.h"
#include "pellard/RouteDifference.h"

#include "Kernel.h"
#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace pellardtest;

namespace {

class Configurator : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
        makeNetwork();
    }

    void make(const std::map<std::string, RouteConfig>& routes)
    {
        auto copy = routes;
        configurator = std::make_unique<RouteConfigurator>(copy);
        announced.attach(*configurator);
    }

    // A reload with its own copy of the routes: updateConfig takes them over.
    bool reload(const std::map<std::string, RouteConfig>& routes, std::map<std::string, bool> states)
    {
        auto copy = routes;
        return configurator->updateConfig(copy, std::move(states));
    }

    Announcements::List takeAnnounced() { return announced.take(); }

    static FwdEntry entry(const std::string& destination, uint32_t prefix, const std::string& gateway,
                          const std::string& interface, uint32_t table = 254)
    {
        FwdEntry e;
        e.destination = destination;
        e.prefix = prefix;
        e.gateway = gateway;
        e.interface = interface;
        e.tableId = table;
        return e;
    }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    std::unique_ptr<RouteConfigurator> configurator;
    Announcements announced;
};

TEST_F(Configurator, StartInstallsAlwaysOnRoutesAndTriggersSwitchTheirOwn)
{
    make({{"a", R{"11.0.0.0", 24, "10.1.0.2"}},
          {"b", R{"11.1.0.0", 24, "10.1.0.2", "t1", 100}},
          {"c", R{"2001:db9::", 48, "2001:db8:1::2", "t1", 100}},
          {"d", R{"11.2.0.0", 24, "10.1.0.2", "t2"}}});
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Initialising RouteConfigurator module"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Preparing Trigger to Route Mapping"));
    EXPECT_EQ("10.1.0.2", kernelGateway("11.0.0.0/24"));
    EXPECT_FALSE(installed("11.1.0.0/24", "100"));
    EXPECT_FALSE(installed("11.2.0.0/24"));

    configurator->notify("t1", true);
    EXPECT_EQ("10.1.0.2", kernelGateway("11.1.0.0/24", "100"));
    EXPECT_EQ("2001:db8:1::2", kernelGateway("2001:db9::/48", "100"));
    EXPECT_FALSE(installed("11.2.0.0/24"));

    const auto before = testkit::routes(AF_INET);
    configurator->notify("unknown", true);
    configurator->notify("unknown", false);
    // The empty name files the always-on routes: no event switches them off.
    configurator->notify("", false);
    EXPECT_EQ(before, testkit::routes(AF_INET));

    configurator->notify("t1", false);
    EXPECT_FALSE(installed("11.1.0.0/24", "100"));
    EXPECT_FALSE(installed("2001:db9::/48", "100"));
    EXPECT_TRUE(installed("11.0.0.0/24"));
    // Off twice: the kernel refuses to delete what is gone; nothing else happens.
    configurator->notify("t1", false);
    EXPECT_TRUE(installed("11.0.0.0/24"));
}

TEST_F(Configurator, DeferredRouteIsInstalledWhenItsGatewayBecomesReachable)
{
    make({{"far", R{"12.0.0.0", 16, "10.2.0.1"}},
          {"far-v6", R{"2001:dbb::", 48, "2001:db8:2::1"}},
          {"bound", R{"12.1.0.0", 16, "10.2.0.1", "t1"}},
          {"near", R{"11.0.0.0", 24, "10.1.0.2"}}});
    // Refused at start, with the kernel's reason, and the daemon goes on.
    EXPECT_TRUE(logs->waitFor([](const testkit::LogRecord& r) {
        return r.priority == LOG_ERR && r.text.find("12.0.0.0/16 via 10.2.0.1") != std::string::npos &&
               r.text.find("unreachable") != std::string::npos;
    }));
    EXPECT_FALSE(installed("12.0.0.0/16"));
    EXPECT_TRUE(installed("11.0.0.0/24"));

    // An address of another subnet reaches nothing.
    configurator->addDeferredRoute(ipAddr{"10.3.0.5", "255.255.255.0"});
    EXPECT_FALSE(installed("12.0.0.0/16"));

    testkit::ip({"addr", "add", "10.2.0.5/24", "dev", "v0"});
    testkit::ip({"-6", "addr", "add", "2001:db8:2::5/64", "dev", "v0", "nodad"});
    logs->clear();
    configurator->addDeferredRoute(ipAddr{"10.2.0.5", "255.255.255.0"});
    EXPECT_EQ("10.2.0.1", kernelGateway("12.0.0.0/16"));
    EXPECT_FALSE(installed("12.1.0.0/16")) << "only always-on routes are deferred";
    EXPECT_FALSE(installed("2001:dbb::/48"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO,
                              "DeferredRoute[12.0.0.0/16 via 10.2.0.1 src  mtu 0 metric 1 table 254 triggerId []\n] "
                              "is added via network[10.2.0.5]/[255.255.255.0]"));
    for (const auto& r : logs->records())
        EXPECT_NE(LOG_ERR, r.priority) << r.text;

    configurator->addDeferredRoute(ipAddr{"2001:db8:2::5", "ffff:ffff:ffff:ffff:0:0:0:0"});
    EXPECT_EQ("2001:db8:2::1", kernelGateway("2001:dbb::/48"));
}

TEST_F(Configurator, ForwardingEntriesAreKeptPerIdentityAndEveryEventIsAnnounced)
{
    make({{"gw", R{"11.0.0.0", 24, "10.1.0.2", "7", 254, 1, 1400}},
          {"gw-no-mtu", R{"11.1.0.0", 24, "10.1.0.2", "", 100}}});
    struct Step {
        FwdEntry entry;
        std::string action;
        std::vector<std::string> listAfter; // destinations, in order
    };
    const std::vector<Step> steps = {
        // A direct main-table route is kept even when nothing configured matches.
        {entry("10.9.9.1", 32, "", "v0"), "add", {"10.9.9.1"}},
        // A gateway route that is not configured is announced only.
        {entry("13.0.0.0", 24, "10.1.0.2", "v0"), "add", {"10.9.9.1"}},
        {entry("11.0.0.0", 24, "10.1.0.2", "v0"), "add", {"10.9.9.1", "11.0.0.0"}},
        {entry("11.1.0.0", 24, "10.1.0.2", "v0", 100), "add", {"10.9.9.1", "11.0.0.0", "11.1.0.0"}},
        // Added again: replaces the listed entry rather than adding a second.
        {entry("10.9.9.1", 32, "", "v1"), "add", {"10.9.9.1", "11.0.0.0", "11.1.0.0"}},
        // A direct route with any action but "delete" is kept.
        {entry("10.9.9.2", 32, "", "v0"), "change", {"10.9.9.1", "11.0.0.0", "11.1.0.0", "10.9.9.2"}},
        // A gateway route with another action changes nothing.
        {entry("11.0.0.0", 24, "10.1.0.2", "v0"), "change", {"10.9.9.1", "11.0.0.0", "11.1.0.0", "10.9.9.2"}},
        {entry("10.9.9.1", 32, "", "v0"), "delete", {"11.0.0.0", "11.1.0.0", "10.9.9.2"}},
        // Not listed: nothing changes, still announced.
        {entry("10.9.9.1", 32, "", "v0"), "delete", {"11.0.0.0", "11.1.0.0", "10.9.9.2"}},
        {entry("11.0.0.0", 24, "10.1.0.2", "v0"), "delete", {"11.1.0.0", "10.9.9.2"}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        FwdEntry e = steps[i].entry;
        configurator->updateRouteToFwdEntryList(e, steps[i].action);
        std::vector<std::string> list;
        for (const auto& listed : configurator->getFwdEntries())
            list.push_back(listed.destination);
        EXPECT_EQ(steps[i].listAfter, list) << "step " << i;
        const auto sent = takeAnnounced();
        ASSERT_EQ(1u, sent.size()) << "step " << i;
        EXPECT_EQ(steps[i].action, sent[0].second);
        EXPECT_EQ(steps[i].entry.destination, sent[0].first.destination);
    }

    const auto list = configurator->getFwdEntries();
    ASSERT_EQ(2u, list.size());
    // Completed from the configured route: no trigger, the interface's MTU, a gateway.
    EXPECT_EQ("", list[0].triggerId);
    EXPECT_EQ(1500u, list[0].mtu);
    EXPECT_TRUE(list[0].routeType);
    EXPECT_FALSE(list[1].routeType);
    EXPECT_EQ("v0", list[1].interface);
}

TEST_F(Configurator, ConfiguredRouteCompletesItsEntry)
{
    make({{"gw", R{"11.0.0.0", 24, "10.1.0.2", "7", 254, 1, 1400}}});
    FwdEntry e = entry("11.0.0.0", 24, "10.1.0.2", "v0");
    configurator->updateRouteToFwdEntryList(e, "add");
    const auto list = configurator->getFwdEntries();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("7", list[0].triggerId);
    EXPECT_EQ(1400u, list[0].mtu);
    EXPECT_TRUE(list[0].routeType);
    const auto sent = takeAnnounced();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("7", sent[0].first.triggerId);
    EXPECT_EQ(1400u, sent[0].first.mtu);
}

TEST_F(Configurator, InterfaceMtuReachesDirectEntriesAndEntriesOfRoutesWithoutMtu)
{
    make({{"own-mtu", R{"11.0.0.0", 24, "10.1.0.2", "", 254, 1, 1400}}, {"no-mtu", R{"11.1.0.0", 24, "10.1.0.2"}}});
    for (FwdEntry e : {entry("10.9.9.1", 32, "", "v0"), entry("11.0.0.0", 24, "10.1.0.2", "v0"),
                       entry("11.1.0.0", 24, "10.1.0.2", "v0"), entry("10.9.9.2", 32, "", "v1")})
        configurator->updateRouteToFwdEntryList(e, "add");
    takeAnnounced();

    configurator->updateInterfaceMtuToFwdEntryList("v0", 1280);
    std::map<std::string, uint32_t> mtus;
    for (const auto& e : configurator->getFwdEntries())
        mtus[e.destination] = e.mtu;
    EXPECT_EQ((std::map<std::string, uint32_t>{
                  {"10.9.9.1", 1280}, {"11.0.0.0", 1400}, {"11.1.0.0", 1280}, {"10.9.9.2", 1500}}),
              mtus);
    EXPECT_TRUE(takeAnnounced().empty()) << "an MTU change is not announced";
}

TEST_F(Configurator, ReloadAppliesEveryDifference)
{
    make({{"same", R{"11.0.0.0", 24, "10.1.0.2"}},
          {"gone", R{"11.1.0.0", 24, "10.1.0.2"}},
          {"gone-bound", R{"11.2.0.0", 24, "10.1.0.2", "t1"}},
          {"new-gateway", R{"11.3.0.0", 24, "10.1.0.2"}},
          {"to-trigger", R{"11.4.0.0", 24, "10.1.0.2"}},
          {"to-always", R{"11.5.0.0", 24, "10.1.0.2", "t1"}},
          {"new-mtu", R{"2001:db9::", 48, "2001:db8:1::2"}}});
    configurator->notify("t1", true);
    ASSERT_TRUE(installed("11.2.0.0/24"));

    std::map<std::string, RouteConfig> next = {
        {"same", R{"11.0.0.0", 24, "10.1.0.2"}},
        {"new-gateway", R{"11.3.0.0", 24, "10.1.0.3"}},
        {"to-trigger", R{"11.4.0.0", 24, "10.1.0.2", "t2"}},
        {"to-always", R{"11.5.0.0", 24, "10.1.0.2"}},
        {"new-mtu", R{"2001:db9::", 48, "2001:db8:1::2", "", 254, 1, 1300}},
        {"added", R{"11.6.0.0", 24, "10.1.0.2"}},
        {"added-on", R{"11.7.0.0", 24, "10.1.0.2", "t1"}},
        {"added-unknown", R{"11.8.0.0", 24, "10.1.0.2", "t3"}}};
    const auto sameBefore = kernelRoutes("11.0.0.0/24");
    EXPECT_TRUE(reload(next, {{"t1", true}, {"t2", false}}));

    EXPECT_EQ(sameBefore, kernelRoutes("11.0.0.0/24")) << "an unchanged route is left alone";
    EXPECT_FALSE(installed("11.1.0.0/24"));
    EXPECT_FALSE(installed("11.2.0.0/24"));
    EXPECT_EQ("10.1.0.3", kernelGateway("11.3.0.0/24"));
    EXPECT_FALSE(installed("11.4.0.0/24")) << "moved under a trigger that is off";
    EXPECT_TRUE(installed("11.5.0.0/24"));
    const auto mtu = kernelRoutes("2001:db9::/48");
    ASSERT_EQ(1u, mtu.size());
    EXPECT_TRUE(testkit::matches(mtu[0], {{"metrics", nlohmann::json::array({{{"mtu", 1300}}})}}));
    EXPECT_TRUE(installed("11.6.0.0/24"));
    EXPECT_TRUE(installed("11.7.0.0/24"));
    EXPECT_FALSE(installed("11.8.0.0/24"));

    // Each route is filed under its new trigger.
    configurator->notify("t2", true);
    EXPECT_TRUE(installed("11.4.0.0/24"));
    configurator->notify("t1", false);
    EXPECT_FALSE(installed("11.7.0.0/24"));
    EXPECT_TRUE(installed("11.5.0.0/24"));

    // Reloading the same file again changes nothing.
    const auto all = testkit::routes(AF_INET);
    EXPECT_TRUE(reload(next, {{"t1", false}, {"t2", true}}));
    EXPECT_EQ(all, testkit::routes(AF_INET));
}

// A reload's removals and installs reach the kernel together: one refused install is
// logged with the kernel's reason, the others still happen, and the refused route waits
// for its gateway like a refused route at start.
TEST_F(Configurator, ReloadRefusalIsLoggedAndTheRestIsApplied)
{
    make({{"a", R{"11.0.0.0", 24, "10.1.0.2"}}, {"b", R{"11.1.0.0", 24, "10.1.0.2"}}});
    logs->clear();
    reload({{"a", R{"11.0.0.0", 24, "10.1.0.3"}},
            {"far", R{"12.0.0.0", 16, "10.2.0.1"}},
            {"c", R{"11.2.0.0", 24, "10.1.0.2"}}},
           {});
    EXPECT_TRUE(logs->waitFor([](const testkit::LogRecord& r) {
        return r.priority == LOG_ERR && r.text.find("12.0.0.0/16 via 10.2.0.1") != std::string::npos &&
               r.text.find("unreachable") != std::string::npos;
    }));
    EXPECT_EQ("10.1.0.3", kernelGateway("11.0.0.0/24"));
    EXPECT_FALSE(installed("11.1.0.0/24"));
    EXPECT_TRUE(installed("11.2.0.0/24"));
    EXPECT_FALSE(installed("12.0.0.0/16"));

    testkit::ip({"addr", "add", "10.2.0.5/24", "dev", "v0"});
    configurator->addDeferredRoute(ipAddr{"10.2.0.5", "255.255.255.0"});
    EXPECT_EQ("10.2.0.1", kernelGateway("12.0.0.0/16"));
}

TEST_F(Configurator, RemovedRouteLendsItsDataToItsDeleteEvent)
{
    make({{"gone", R{"11.1.0.0", 24, "10.1.0.2", "5", 254, 1, 1400}}});
    configurator->notify("5", true);
    FwdEntry added = entry("11.1.0.0", 24, "10.1.0.2", "v0");
    configurator->updateRouteToFwdEntryList(added, "add");
    ASSERT_EQ(1u, configurator->getFwdEntries().size());

    reload({}, {{"5", true}});
    EXPECT_FALSE(installed("11.1.0.0/24"));
    takeAnnounced();

    FwdEntry deleted = entry("11.1.0.0", 24, "10.1.0.2", "v0");
    configurator->updateRouteToFwdEntryList(deleted, "delete");
    EXPECT_TRUE(configurator->getFwdEntries().empty());
    auto sent = takeAnnounced();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("5", sent[0].first.triggerId);
    EXPECT_EQ(1400u, sent[0].first.mtu);

    // Used once: a second delete finds neither the removed nor a configured route.
    FwdEntry again = entry("11.1.0.0", 24, "10.1.0.2", "v0");
    configurator->updateRouteToFwdEntryList(again, "delete");
    sent = takeAnnounced();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("", sent[0].first.triggerId);
}

TEST_F(Configurator, ReloadKeepsAKernelRouteThatAnotherSectionStillHolds)
{
    make({{"first", R{"11.0.0.0", 24, "10.1.0.2"}},
          {"second", R{"11.0.0.0", 24, "10.1.0.2"}},
          {"via-a", R{"11.1.0.0", 24, "10.1.0.2"}},
          {"via-b", R{"11.1.0.0", 24, "10.1.0.3"}}});
    // Two routes of one identity via different gateways are both installed.
    EXPECT_EQ(2u, kernelRoutes("11.1.0.0/24").size());

    std::map<std::string, RouteConfig> next = {{"second", R{"11.0.0.0", 24, "10.1.0.2"}},
                                               {"via-b", R{"11.1.0.0", 24, "10.1.0.3"}}};
    reload(next, {});
    EXPECT_EQ("10.1.0.2", kernelGateway("11.0.0.0/24"));
    EXPECT_EQ("10.1.0.3", kernelGateway("11.1.0.0/24")) << "the route of the removed gateway goes, the other stays";
}

// A reload that brings only the sections that changed leaves the kernel and the trigger
// lists as a reload of the whole configuration does, step after step: routes gone,
// added, changed, moved between triggers, renamed, and held by another section.
TEST_F(Configurator, ReloadOfChangesOnlyDoesWhatAWholeReloadDoes)
{
    using Routes = std::map<std::string, RouteConfig>;
    const Routes first = {{"same", R{"11.0.0.0", 24, "10.1.0.2"}},
                          {"gone", R{"11.1.0.0", 24, "10.1.0.2"}},
                          {"gone-bound", R{"11.2.0.0", 24, "10.1.0.2", "t1"}},
                          {"new-gateway", R{"11.3.0.0", 24, "10.1.0.2"}},
                          {"to-trigger", R{"11.4.0.0", 24, "10.1.0.2"}},
                          {"to-always", R{"11.5.0.0", 24, "10.1.0.2", "t1", 100}},
                          {"new-mtu", R{"2001:db9::", 48, "2001:db8:1::2"}},
                          {"held-1", R{"11.9.0.0", 24, "10.1.0.2"}},
                          {"held-2", R{"11.9.0.0", 24, "10.1.0.2"}},
                          {"via-a", R{"11.10.0.0", 24, "10.1.0.2"}},
                          {"via-b", R{"11.10.0.0", 24, "10.1.0.3"}},
                          {"renamed", R{"11.11.0.0", 24, "10.1.0.2", "t1"}}};
    const Routes second = {{"same", R{"11.0.0.0", 24, "10.1.0.2"}},
                           {"new-gateway", R{"11.3.0.0", 24, "10.1.0.3"}},
                           {"to-trigger", R{"11.4.0.0", 24, "10.1.0.2", "t2"}},
                           {"to-always", R{"11.5.0.0", 24, "10.1.0.2", "", 100}},
                           {"new-mtu", R{"2001:db9::", 48, "2001:db8:1::2", "", 254, 1, 1300}},
                           {"held-2", R{"11.9.0.0", 24, "10.1.0.2"}},
                           {"via-b", R{"11.10.0.0", 24, "10.1.0.3"}},
                           {"renamed-now", R{"11.11.0.0", 24, "10.1.0.2", "t1"}},
                           {"added", R{"11.6.0.0", 24, "10.1.0.2"}},
                           {"added-on", R{"11.7.0.0", 24, "10.1.0.2", "t1"}},
                           {"added-unknown", R{"11.8.0.0", 24, "10.1.0.2", "t3"}}};
    const std::vector<const Routes*> steps = {&second, &first, &first, &second};
    const std::map<std::string, bool> states = {{"t1", true}, {"t2", false}};
    const auto kernel = [] { return testkit::routes(AF_INET).dump() + testkit::routes(AF_INET6).dump(); };

    // The kernel after each step, and after every trigger is switched.
    const auto run = [&](bool changesOnly) {
        std::vector<std::string> seen;
        Routes start = first;
        // In place, as the service starts it: the first reload of changes takes them over.
        configurator = std::make_unique<RouteConfigurator>(RouteConfigurator::InPlace{}, start);
        configurator->notify("t1", true);
        const Routes* last = &first;
        for (const Routes* next : steps) {
            if (changesOnly) {
                Routes changed;
                std::vector<std::string> names;
                for (const auto& [name, route] : *next) {
                    const auto old = last->find(name);
                    if (old == last->end() || !pellard::sameValues(old->second, route)) {
                        changed[name] = route;
                        names.push_back(name);
                    }
                }
                for (const auto& [name, route] : *last)
                    if (next->count(name) == 0)
                        names.push_back(name);
                EXPECT_TRUE(configurator->updateChanged(changed, names, states));
            } else {
                Routes copy = *next;
                EXPECT_TRUE(configurator->updateConfig(copy, states));
            }
            seen.push_back(kernel());
            last = next;
        }
        for (const char* trigger : {"t1", "t2", "t3"}) {
            configurator->notify(trigger, false);
            seen.push_back(kernel());
            configurator->notify(trigger, true);
            seen.push_back(kernel());
        }
        if (changesOnly) {
            EXPECT_TRUE(start.empty()) << "taken over";
        }
        configurator.reset();
        testkit::ip({"route", "flush", "root", "11.0.0.0/8", "table", "all"});
        testkit::ip({"-6", "route", "flush", "root", "2001:db9::/32", "table", "all"});
        return seen;
    };
    const auto whole = run(false);
    EXPECT_EQ(whole, run(true));
}

TEST_F(Configurator, RoutingTableRoutesReportTheKernelsAnswer)
{
    make({});
    RouteConfig local = R{"10.1.0.1", 32, "10.1.0.1", "", 100, 0, 0, "10.1.0.1"};
    EXPECT_TRUE(configurator->addRouteToRoutingTable(local, 2));
    EXPECT_TRUE(installed("10.1.0.1", "100"));
    EXPECT_TRUE(configurator->delRouteFromRoutingTable(local, 2));
    EXPECT_FALSE(configurator->delRouteFromRoutingTable(local, 2)) << "nothing left to delete";
    EXPECT_TRUE(configurator->getFwdEntries().empty()) << "no list changes";
}

// The netlink thread retries deferred routes while the main thread reloads and the
// trigger thread switches: a route that a reload removed or moved under a trigger that
// is off must not come back, and the threads must not race (ThreadSanitizer).
TEST_F(Configurator, DeferredRetriesNeverBringBackWhatReloadRemoved)
{
    std::map<std::string, RouteConfig> base = {{"keep", R{"11.0.0.0", 24, "10.1.0.2"}}};
    std::map<std::string, RouteConfig> withExtra = base;
    for (int i = 0; i < 20; ++i)
        withExtra["extra" + std::to_string(i)] = R{"12." + std::to_string(i) + ".0.0", 16, "10.1.0.2"};
    std::map<std::string, RouteConfig> moved = base;
    for (int i = 0; i < 20; ++i)
        moved["extra" + std::to_string(i)] = R{"12." + std::to_string(i) + ".0.0", 16, "10.1.0.2", "off"};
    make(base);

    std::atomic<bool> done{false};
    std::thread netlink([&] {
        while (!done) {
            configurator->addDeferredRoute(ipAddr{"10.1.0.1", "255.255.255.0"});
            FwdEntry e = entry("12.0.0.0", 16, "10.1.0.2", "v0");
            configurator->updateRouteToFwdEntryList(e, "add");
        }
    });
    std::thread trigger([&] {
        for (int i = 0; !done; ++i)
            configurator->notify("other", i % 2 == 0);
    });
    for (int round = 0; round < 10; ++round) {
        reload(withExtra, {});
        reload(round % 2 == 0 ? base : moved, {});
        (void)configurator->getFwdEntries();
    }
    done = true;
    netlink.join();
    trigger.join();

    EXPECT_TRUE(installed("11.0.0.0/24"));
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(installed("12." + std::to_string(i) + ".0.0/16")) << i;
}

// The kernel calls of a RouteNetlink, one of them held up on request: the test decides
// what the other threads do meanwhile.
class GatedNetlink : public RouteNetlink {
public:
    using RouteNetlink::addRoute;

    // The next add of a route to `destination` (network byte order) waits for release().
    void holdNextAdd(uint32_t destination)
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = destination;
        entered = false;
        released = false;
    }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    int addRoute(uint32_t destination, uint32_t prefixLength, uint32_t gateway, uint32_t prefSource, uint32_t mtu,
                 uint8_t table, uint32_t metric, bool onLink, const char* interfaceName, uint8_t type) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (held == destination && !entered) {
                entered = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
        }
        return RouteNetlink::addRoute(destination, prefixLength, gateway, prefSource, mtu, table, metric, onLink,
                                      interfaceName, type);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t held = 0;
    bool entered = false;
    bool released = false;
};

// A deferred retry is installing a route when a reload removes it: the removal must
// come after the install, never before (which would leave the removed route installed).
TEST_F(Configurator, ReloadWaitsForADeferredInstallInProgress)
{
    auto* gated = new GatedNetlink;
    nubo::SmartPointer<RouteNetlink> netlink(gated);
    std::map<std::string, RouteConfig> routes = {{"far", R{"12.0.0.0", 16, "10.1.0.2"}}};
    configurator = std::make_unique<RouteConfigurator>(routes, netlink);
    ASSERT_TRUE(installed("12.0.0.0/16"));

    gated->holdNextAdd(htonl(0x0c000000));
    std::thread netlinkThread([&] { configurator->addDeferredRoute(ipAddr{"10.1.0.1", "255.255.255.0"}); });
    ASSERT_TRUE(gated->waitUntilHeld());
    std::atomic<bool> reloaded{false};
    std::thread mainThread([&] {
        reload({}, {});
        reloaded = true;
    });
    // Give a reload that does not wait every chance to go first.
    testkit::eventually([&] { return reloaded.load(); }, std::chrono::milliseconds(500));
    gated->release();
    netlinkThread.join();
    mainThread.join();
    EXPECT_FALSE(installed("12.0.0.0/16"));
}

// A netlink whose add of one destination throws, as an allocation that fails would.
class ThrowingNetlink : public RouteNetlink {
public:
    using RouteNetlink::addRoute;
    uint32_t failing = 0; // network byte order
    int addRoute(uint32_t destination, uint32_t prefixLength, uint32_t gateway, uint32_t prefSource, uint32_t mtu,
                 uint8_t table, uint32_t metric, bool onLink, const char* interfaceName, uint8_t type) override
    {
        if (destination == failing)
            throw std::bad_alloc();
        return RouteNetlink::addRoute(destination, prefixLength, gateway, prefSource, mtu, table, metric, onLink,
                                      interfaceName, type);
    }
};

// A reload that throws while it installs (the run action then deletes the configuration
// it gave) leaves no list on a record of that configuration: whatever reads the lists
// next reads records the configurator still holds (ASan tells).
TEST_F(Configurator, AReloadThatThrowsWhileInstallingLeavesNoListOnFreedRecords)
{
    for (const bool changesOnly : {false, true}) {
        auto* throwing = new ThrowingNetlink;
        nubo::SmartPointer<RouteNetlink> netlink(throwing);
        std::map<std::string, RouteConfig> routes = {{"kept", R{"11.0.0.0", 24, "10.1.0.2"}},
                                                     {"changed", R{"11.1.0.0", 24, "10.1.0.2"}}};
        configurator = std::make_unique<RouteConfigurator>(routes, netlink);
        throwing->failing = htonl(0x0b020000);
        {
            std::map<std::string, RouteConfig> next = {{"renamed", R{"11.0.0.0", 24, "10.1.0.2"}},
                                                       {"changed", R{"11.1.0.0", 24, "10.1.0.3"}},
                                                       {"added", R{"11.2.0.0", 24, "10.1.0.2"}}};
            if (changesOnly)
                EXPECT_THROW(configurator->updateChanged(next, {"kept"}, {}), std::bad_alloc);
            else
                EXPECT_THROW(configurator->updateConfig(next, {}), std::bad_alloc);
        }
        throwing->failing = 0;
        configurator->addDeferredRoute(ipAddr{"10.1.0.1", "255.255.255.0"});
        FwdEntry found = entry("11.2.0.0", 24, "10.1.0.2", "v0");
        configurator->updateRouteToFwdEntryList(found, "add");
        // The route whose install threw is listed: a retry installs it, as it would a refused one.
        EXPECT_TRUE(installed("11.2.0.0/24")) << changesOnly;
        EXPECT_EQ("10.1.0.3", kernelGateway("11.1.0.0/24")) << changesOnly;
        configurator.reset();
        testkit::ip({"route", "flush", "root", "11.0.0.0/8"});
    }
}

// A reload that changes nothing has nothing to do under the lock: it is not held up by
// a deferred retry's batch in progress.
TEST_F(Configurator, ReloadOfNoChangesDoesNotWaitForADeferredInstall)
{
    auto* gated = new GatedNetlink;
    nubo::SmartPointer<RouteNetlink> netlink(gated);
    std::map<std::string, RouteConfig> routes = {{"far", R{"12.0.0.0", 16, "10.1.0.2"}}};
    configurator = std::make_unique<RouteConfigurator>(routes, netlink);
    gated->holdNextAdd(htonl(0x0c000000));
    std::thread netlinkThread([&] { configurator->addDeferredRoute(ipAddr{"10.1.0.1", "255.255.255.0"}); });
    ASSERT_TRUE(gated->waitUntilHeld());
    std::atomic<bool> reloaded{false};
    std::thread mainThread([&] {
        std::map<std::string, RouteConfig> none;
        configurator->updateChanged(none, {}, {});
        reloaded = true;
    });
    EXPECT_TRUE(testkit::eventually([&] { return reloaded.load(); }));
    gated->release();
    netlinkThread.join();
    mainThread.join();
    EXPECT_TRUE(installed("12.0.0.0/16"));
}

// A deferred retry of many routes goes in batches and lets a reload in between them; the
// reload removes routes on both sides of the retry's place in the list. The retry goes on
// where it was among the routes that stay: none skipped, none removed brought back.
TEST_F(Configurator, ReloadBetweenTheBatchesOfADeferredRetry)
{
    auto* gated = new GatedNetlink;
    nubo::SmartPointer<RouteNetlink> netlink(gated);
    const auto name = [](int i) {
        char text[8];
        std::snprintf(text, sizeof(text), "r%03d", i);
        return std::string(text);
    };
    const auto destination = [](int i) { return "12." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".0"; };
    std::map<std::string, RouteConfig> routes;
    for (int i = 0; i < 300; ++i)
        routes[name(i)] = R{destination(i), 24, "10.2.0.1"};
    auto taken = routes;
    configurator = std::make_unique<RouteConfigurator>(taken, netlink);
    ASSERT_FALSE(installed(destination(0) + "/24")) << "the gateway is not reachable yet";
    testkit::ip({"addr", "add", "10.2.0.5/24", "dev", "v0"});

    // Held in the third batch; the reload waits for that batch, then goes first.
    in_addr held{};
    inet_pton(AF_INET, destination(150).c_str(), &held);
    gated->holdNextAdd(held.s_addr);
    std::thread netlinkThread([&] { configurator->addDeferredRoute(ipAddr{"10.2.0.5", "255.255.255.0"}); });
    ASSERT_TRUE(gated->waitUntilHeld());
    std::map<std::string, RouteConfig> next;
    for (int i = 0; i < 300; ++i)
        if (i >= 50 && !(i >= 250 && i < 260))
            next[name(i)] = routes[name(i)];
    std::thread mainThread([&] { reload(next, {}); });
    EXPECT_TRUE(testkit::eventually([&] { return configurator->threadsWaitingForLock() > 0; }))
        << "the reload never waited for the lock the held batch holds";
    gated->release();
    netlinkThread.join();
    mainThread.join();

    const auto table = testkit::routes(AF_INET);
    for (int i = 0; i < 300; ++i) {
        const bool kept = next.count(name(i)) != 0;
        EXPECT_EQ(kept, !testkit::select(table, {{"dst", destination(i) + "/24"}}).empty()) << destination(i);
    }
}

} // namespace
