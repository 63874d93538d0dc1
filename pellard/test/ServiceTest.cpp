// The route-configuration service in-process: its commands against the kernel of a
// private namespace, forwarding-entry events to the notifier, reload and stop, with the
// fake sibling daemons feeding its listener threads (ThreadSanitizer).
#include "pellard/RouteConfigService.h"
#include "pellard/RouteConfigNubo.h"

#include "Kernel.h"
#include "peers/MonitorPeer.h"
#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>

using namespace pellardtest;
using nlohmann::json;
using routeconfignubo::nubo_route_fwdEntry_eventConfig_t;

namespace {

// What the control socket's server would send to monitors.
class RecordingNotifier : public NotifyInterface {
public:
    // Called from the service's listener threads while the test thread reads, hence the lock.
    void notify(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
    }
    // Returns a copy taken under the lock, so the caller can inspect it while more notifications
    // arrive.
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
};

// What execute returns, together with the text it wrote into its reply argument.
struct Reply {
    int status;
    std::string text;
};

// The fixture builds the namespace network and the fake peers, then a config. The service itself
// starts only when a test calls start.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
        // The link v0 gets an IPv4 /24 and an IPv6 /64 address. nodad skips duplicate address
        // detection, so the IPv6 address is usable at once.
        makeNetwork();
        testkit::ip({"addr", "add", "10.1.2.3/24", "dev", "v0"});
        testkit::ip({"-6", "addr", "add", "2001:db8::5/64", "dev", "v0", "nodad"});
        // hestrel's socket is the config's triggerSock, the source of trigger states. vantle is
        // the peer that broadcasts forwarding-entry events in the forwarding test.
        hestrel = std::make_unique<peers::MonitorPeer>("/tmp/hestrel.sock");
        vantle = std::make_unique<peers::MonitorPeer>("/tmp/vantle.sock");
        config.triggerSock = "/tmp/hestrel.sock";
        // "always" has no trigger, and "bound" depends on trigger t1. "table-50" carries trigger
        // "7", table 50 and mtu 1400, which the forwarding-entry test reads back.
        config.routes = {{"always", R{"11.0.0.0", 24, "10.1.0.2"}},
                         {"bound", R{"11.1.0.0", 24, "10.1.0.2", "t1"}},
                         {"table-50", R{"11.2.0.0", 24, "10.1.0.2", "7", 50, 1, 1400}}};
        config.rules = {{"rule-a", rule(100, "10.1.0.0", 16, 50)}, {"rule-marked", rule(300, "10.1.0.1", 32, 70, 7)}};
    }

    void start()
    {
        // The notifier is set after init and before start, so events seen by the listeners once
        // started already have somewhere to go.
        ASSERT_EQ(0, service.init(&config));
        service.setNotifier(&notifier);
        ASSERT_EQ(0, service.start());
        // Waiting until each peer has one monitor ensures later commands and broadcasts reach the
        // service's listeners.
        ASSERT_TRUE(hestrel->waitForMonitors(1));
        ASSERT_TRUE(vantle->waitForMonitors(1));
    }

    Reply run(const std::string& command)
    {
        Reply r{0, ""};
        r.status = service.execute(command, r.text);
        return r;
    }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    std::unique_ptr<peers::MonitorPeer> hestrel;
    std::unique_ptr<peers::MonitorPeer> vantle;
    Config config;
    RecordingNotifier notifier;
    RouteConfigService service;
};

// Returns the single route to `dst` in `table`. When the count is not one, it records a failure
// and returns an empty object, so later matches fail instead of indexing an empty list.
json only(const std::string& dst, const std::string& table)
{
    const auto found = kernelRoutes(dst, table);
    EXPECT_EQ(1u, found.size()) << dst << " table " << table;
    return found.empty() ? json::object() : found[0];
}

TEST_F(Service, LocalAndBroadcastRoutesOfAnAddress)
{
    start();
    Reply r = run("$execute$addRouteToRoutingTable$10.1.2.3$24$100");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.text);
    EXPECT_TRUE(testkit::matches(only("10.1.2.3", "100"),
                                 {{"type", "local"}, {"prefsrc", "10.1.2.3"}, {"metric", nullptr}}));
    for (const char* dst : {"10.1.2.0", "10.1.2.255"})
        EXPECT_TRUE(testkit::matches(only(dst, "100"),
                                     {{"type", "broadcast"}, {"gateway", "10.1.2.3"}, {"prefsrc", "10.1.2.3"}}))
            << dst;

    // Deleting with the same arguments removes all three routes.
    EXPECT_EQ(0, run("$execute$delRouteFromRoutingTable$10.1.2.3$24$100").status);
    EXPECT_TRUE(kernelRoutes("10.1.2.3", "100").empty());
    EXPECT_TRUE(kernelRoutes("10.1.2.0", "100").empty());
    EXPECT_TRUE(kernelRoutes("10.1.2.255", "100").empty());

    // Prefix 32: network and broadcast address are the address itself.
    EXPECT_EQ(0, run("$execute$addRouteToRoutingTable$10.1.2.3$32$101").status);
    std::set<std::string> types;
    for (const auto& route : testkit::select(testkit::routes(AF_INET), {{"table", "101"}}))
        types.insert(route["dst"].get<std::string>() + " " + route["type"].get<std::string>());
    EXPECT_EQ((std::set<std::string>{"10.1.2.3 local", "10.1.2.3 broadcast"}), types);

    // For IPv6, local routes to the address and to its network 2001:db8:: go through lo with no
    // gateway, and no broadcast routes are expected.
    EXPECT_EQ(0, run("$execute$addRouteToRoutingTable$2001:db8::5$64$100").status);
    for (const char* dst : {"2001:db8::5", "2001:db8::"})
        EXPECT_TRUE(testkit::matches(only(dst, "100"),
                                     {{"type", "local"}, {"dev", "lo"}, {"prefsrc", "2001:db8::5"}, {"gateway", nullptr}}))
            << dst;
}

TEST_F(Service, RoutingTableCommandsReportRefusedRoutesAndBadInput)
{
    start();
    // Nothing to delete: the kernel refuses, the reply says so, the reason is logged.
    logs->clear();
    Reply r = run("$execute$delRouteFromRoutingTable$10.1.2.3$24$100");
    EXPECT_NE(0, r.status);
    // The logged error names the first route the delete tries, the local /32, and the kernel's "No
    // such process" reason.
    EXPECT_TRUE(logs->waitFor([](const testkit::LogRecord& l) {
        return l.priority == LOG_ERR && l.text.find("delete route 10.1.2.3/32") != std::string::npos &&
               l.text.find("No such process") != std::string::npos;
    }));

    // Prefix 0, a non-numeric prefix and 256 are all treated as missing input: status 0, an info
    // line, and nothing added to table 100.
    for (const char* command : {"$execute$addRouteToRoutingTable$10.1.2.3$0$100",
                                "$execute$addRouteToRoutingTable$10.1.2.3$abc$100",
                                "$execute$addRouteToRoutingTable$10.1.2.3$256$100"}) {
        logs->clear();
        EXPECT_EQ(0, run(command).status) << command;
        EXPECT_TRUE(logs->waitFor(LOG_INFO, "Either ipAddr or prefixLength is empty")) << command;
    }
    EXPECT_TRUE(testkit::select(testkit::routes(AF_INET), {{"table", "100"}}).empty());

    for (const char* address : {"10.1.2", "10.1.2.300", "fe80::zz"}) {
        const auto before = testkit::routes(AF_INET);
        EXPECT_NE(0, run(std::string("$execute$addRouteToRoutingTable$") + address + "$24$100").status);
        EXPECT_TRUE(logs->waitFor(LOG_ERR, std::string("Invalid ipAddr [") + address + "]"));
        EXPECT_EQ(before, testkit::routes(AF_INET));
    }
}

TEST_F(Service, TableIdRegisters)
{
    start();
    // Each family starts with table 1 alone, and the reply joins ids with "$".
    EXPECT_EQ("1", run("$execute$getRoutingTable$IPv4").text);
    EXPECT_EQ("1", run("$execute$getRoutingTable$IPv6").text);
    // The tokens after the family are a count and then that many ids. Both family lists are
    // logged, the untouched IPv6 one as empty.
    EXPECT_EQ(0, run("$execute$addRoutingTable$IPv4$2$100$101").status);
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "tableIds added to IPv4 tables are:[ 100 101]"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "tableIds added to IPv6 tables are:[]"));
    EXPECT_EQ("1$100$101", run("$execute$getRoutingTable$IPv4").text);
    // Any family but "IPv4" is IPv6 for add and delete; duplicates are kept.
    EXPECT_EQ(0, run("$execute$addRoutingTable$v6$2$1$7").status);
    EXPECT_EQ("1$1$7", run("$execute$getRoutingTable$IPv6").text);
    // The IPv6 list was 1, 1, 7. Deleting 1, 9, 1 removes both 1s, ignores the absent 9, and
    // leaves "7".
    EXPECT_EQ(0, run("$execute$delRoutingTable$IPv6$3$1$9$1").status);
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "tableIds deleted from IPv6 tables are:[ 1 1]"));
    EXPECT_EQ("7", run("$execute$getRoutingTable$IPv6").text);
    // An unknown family in a get returns empty text.
    EXPECT_EQ("", run("$execute$getRoutingTable$IPv5").text);

    // One id short: those before the gap are applied, then the command fails.
    const Reply r = run("$execute$addRoutingTable$IPv4$3$102$103");
    // The failure is reported as -1 with the exception's text, which is also logged after "Caught
    // Exception: ".
    EXPECT_EQ(-1, r.status);
    EXPECT_FALSE(r.text.empty());
    EXPECT_TRUE(logs->waitFor(LOG_ERR, "Caught Exception: " + r.text));
    EXPECT_EQ("1$100$101$102$103", run("$execute$getRoutingTable$IPv4").text);
}

TEST_F(Service, CommandsShortOfATokenFail)
{
    start();
    // Each command lacks one token; the trigger commands lack, in turn, the state token and the
    // token before it.
    for (const char* command : {"$execute", "", "$execute$addRouteToRoutingTable$10.1.2.3$24",
                                "$execute$addDestinationRule$10.1.0.7", "$execute$addMarkRule$7$9",
                                "$execute$getRoutingTable", "$execute$trigger$t1", "$execute$trigger$t1$x"}) {
        const Reply r = run(command);
        EXPECT_EQ(-1, r.status) << command;
        EXPECT_FALSE(r.text.empty()) << command;
        EXPECT_TRUE(logs->waitFor(LOG_ERR, "Caught Exception: " + r.text)) << command;
    }
    // The short add left nothing in table 100.
    EXPECT_TRUE(kernelRoutes("10.1.2.3", "100").empty());
}

TEST_F(Service, InjectedTriggerEventsSwitchRoutes)
{
    start();
    // "bound" waits on t1, so it is absent until an event turns t1 on.
    EXPECT_FALSE(installed("11.1.0.0/24"));
    // The injected event is logged as if it came from hestrel.
    EXPECT_EQ(0, run("$execute$trigger$t1$x$1").status);
    EXPECT_TRUE(installed("11.1.0.0/24"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Recieved event from hestrel [t1] state [1]"));
    EXPECT_EQ(0, run("$$execute$$anything$t1$x$0$$").status) << "runs of $ are one separator";
    EXPECT_FALSE(installed("11.1.0.0/24"));
    // "banana" reads as the off state, so the route stays out.
    EXPECT_EQ(0, run("$execute$trigger$t1$x$banana").status);
    EXPECT_FALSE(installed("11.1.0.0/24"));
}

TEST_F(Service, RuleCommands)
{
    start();
    EXPECT_EQ(0, run("$execute$addDestinationRule$10.1.0.7$192.168.5.0").status);
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"dst", "192.168.5.0"}, {"table", "50"}, {"priority", 100}}).size());
    EXPECT_EQ(0, run("$execute$delDestinationRule$10.1.0.7$192.168.5.0").status);
    EXPECT_TRUE(kernelRules(AF_INET, {{"dst", "192.168.5.0"}}).empty());
    // "10.1.7" is no address (read loosely it would be 10.1.0.7, inside 10.1.0.0/16).
    EXPECT_EQ(0, run("$execute$addDestinationRule$10.1.7$192.168.5.0").status);
    EXPECT_TRUE(kernelRules(AF_INET, {{"dst", "192.168.5.0"}}).empty());

    // Key 7 selects rule-marked, so the mark rule lands at priority 300 and table 70.
    EXPECT_EQ(0, run("$execute$addMarkRule$7$9$10.2.0.1").status);
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"src", "10.2.0.1"}, {"fwmark", "0x9"}, {"table", "70"}, {"priority", 300}}).size());
    EXPECT_EQ(0, run("$execute$delMarkRule$7$9$10.2.0.1").status);
    EXPECT_TRUE(kernelRules(AF_INET, {{"src", "10.2.0.1"}}).empty());
}

TEST_F(Service, ForwardingEntriesGoToMonitorsAndToGetFwdEntries)
{
    start();
    // Before any event the list is empty and the reply text is empty.
    Reply r = run("$execute$getFwdEntries");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.text);

    const std::string direct = R"([EVENT] {"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0",
        "gateway": "", "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "32"})";
    const std::string routed = R"([EVENT] {"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "l2sw0",
        "gateway": "10.1.0.2", "tableId": "50", "destIpAddress": "11.2.0.0", "destPrefixLength": "24"})";
    vantle->broadcast(direct);
    vantle->broadcast(routed);
    // Events reach the notifier from a listener thread, so the test polls until both have arrived.
    ASSERT_TRUE(testkit::eventually([&] { return notifier.all().size() == 2; }));

    const auto texts = notifier.all();
    const std::string marker = "add$FWDROUTE_EVENT$";
    // Each notification is the marker followed by a serialized entry.
    ASSERT_EQ(marker, texts[0].substr(0, marker.size()));
    nubo_route_fwdEntry_eventConfig_t first;
    ASSERT_TRUE(routeconfignubo::deserialize(texts[0].substr(marker.size()), first));
    EXPECT_EQ("10.9.9.1", first.destination);
    EXPECT_EQ(32u, first.prefixLength);
    EXPECT_EQ("ppp0", first.interfaceName);
    EXPECT_EQ(254u, first.tableId);
    EXPECT_EQ(0u, first.mtu) << "no such interface here";
    EXPECT_FALSE(first.routeType);
    nubo_route_fwdEntry_eventConfig_t second;
    ASSERT_TRUE(routeconfignubo::deserialize(texts[1].substr(marker.size()), second));
    // The second entry takes trigger 7 and mtu 1400 from the configured "table-50" route it
    // matches.
    EXPECT_EQ(7u, second.triggerId);
    EXPECT_EQ(1400u, second.mtu);
    EXPECT_TRUE(second.routeType);

    // getFwdEntries lists both entries, in the order they arrived.
    r = run("$execute$getFwdEntries");
    EXPECT_EQ(0, r.status);
    std::vector<nubo_route_fwdEntry_eventConfig_t> list;
    ASSERT_TRUE(routeconfignubo::deserialize(r.text, list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("10.9.9.1", list[0].destination);
    EXPECT_EQ("11.2.0.0", list[1].destination);
}

TEST_F(Service, ReloadAppliesRoutesUnderTheTriggerStatesItSeesAndRules)
{
    // t1 is already on at the peer before start, so the service sees that state once it connects.
    hestrel->setState("t1", peers::triggerState("t1", 1));
    start();
    ASSERT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24"); }));

    Config next = config;
    next.triggerSock = "/tmp/elsewhere.sock";
    next.routes.erase("always");
    next.routes["bound"].gateway = "10.1.0.3";
    next.routes["new-bound"] = R{"11.3.0.0", 24, "10.1.0.2", "t1"};
    next.rules.erase("rule-a");
    next.rules["rule-b"] = rule(200, "10.0.0.0", 8, 60);
    // The reload succeeds even though the socket change is refused, as the log check at the end
    // shows.
    EXPECT_TRUE(service.reload(&next));
    EXPECT_FALSE(installed("11.0.0.0/24"));
    EXPECT_EQ("10.1.0.3", kernelGateway("11.1.0.0/24"));
    // new-bound is installed at once, since the service still holds t1 as on.
    EXPECT_TRUE(installed("11.3.0.0/24")) << "t1 is on";
    EXPECT_TRUE(kernelRules(AF_INET, {{"priority", 100}}).empty());
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 200}, {"table", "60"}}).size());
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Not allowed to change trigger socket to [/tmp/elsewhere.sock]"));

    // A reload with no config also returns true.
    EXPECT_TRUE(service.reload(nullptr));
}

TEST_F(Service, StopEndsTheListenersAndLeavesRoutesAndRules)
{
    start();
    // Stopping closes the listeners' connections, so each peer's monitor count falls to zero.
    EXPECT_TRUE(service.stop());
    EXPECT_TRUE(testkit::eventually([&] { return hestrel->monitors() == 0 && vantle->monitors() == 0; }));
    // Routes and rules installed before stop stay in the kernel.
    EXPECT_TRUE(installed("11.0.0.0/24"));
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 100}}).size());
    EXPECT_TRUE(service.getState().empty());
}

TEST(ServiceBeforeStart, NullConfigurationAndCommandsBeforeStart)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    RouteConfigService service;
    // init accepts a null config and returns 0, logging that it had none.
    EXPECT_EQ(0, service.init(nullptr));
    EXPECT_TRUE(logs.waitFor(LOG_INFO, "config is NULL!! You live to fight another day"));
    std::string reply;
    // With no configurator, getFwdEntries still returns 0 and an empty reply. The null access is
    // logged at LOG_CRIT instead.
    EXPECT_EQ(0, service.execute("$execute$getFwdEntries", reply));
    EXPECT_EQ("", reply);
    EXPECT_TRUE(logs.waitFor(LOG_CRIT, "T* nubo::SmartPointerData<T>::checked_get() const [with T = "
                                       "RouteConfigurator]: null pointer"));
    // reload and stop before start both return true.
    EXPECT_TRUE(service.reload(nullptr));
    EXPECT_TRUE(service.stop());
}

} // namespace
