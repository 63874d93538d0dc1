// The two listeners: the trigger listener against a fake trigger daemon, the netlink
// listener against a fake netlink-event daemon, both driving a route configurator on
// the kernel of a private namespace. Their threads meet the test's (ThreadSanitizer).
#include "pellard/NetlinkEventHandler.h"
#include "pellard/TriggerEventHandler.h"

#include "Kernel.h"
#include "peers/MonitorPeer.h"
#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

using namespace pellardtest;
using namespace std::chrono_literals;

namespace {

// The trigger daemon's fake listens here, and each TriggerEventHandler in these tests is built
// with this path.
const std::string hestrelPath = "/tmp/hestrel.sock";

// A listener's waits between connection attempts, taken over: a clock that moves only
// when the test moves it, and waits that are recorded, each with the connections the
// peer had accepted by then, and last a millisecond whatever they ask. Tests read the
// order of what happened, never the time it took.
class RecordedWaits {
public:
    struct Wait {
        std::chrono::milliseconds duration;
        size_t accepted;
    };

    // Without a peer, every wait records 0 accepted connections.
    explicit RecordedWaits(const peers::MonitorPeer* peer = nullptr) : peer(peer) {}

    // Both callbacks capture this, so the RecordedWaits must outlive the handler. Each test
    // declares it before the handler, so it is destroyed after it.
    pellard::ListenerWaits waits()
    {
        pellard::ListenerWaits w;
        w.now = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return now;
        };
        w.sleep = [this](std::chrono::milliseconds duration) {
            // The peer's count is read when the wait starts, which ties each wait to the
            // connection that led to it.
            const size_t accepted = peer != nullptr ? peer->accepted() : 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back({duration, accepted});
            }
            // The listener's asked-for duration is only recorded. The real pause is 1 ms, so a
            // thousand waits of up to 5 s finish within seconds.
            std::this_thread::sleep_for(1ms);
            return true;
        };
        return w;
    }

    void advance(std::chrono::milliseconds by)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The clock moves only here. now starts at the clock's epoch and stays there until a test
        // advances it.
        now += by;
    }

    std::vector<Wait> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    bool waitFor(size_t count)
    {
        // This waits up to 60 s for at least count waits to be recorded.
        return testkit::eventually([&] { return all().size() >= count; }, 60s);
    }

    // The index of the first wait that is not the pace's: 1 s after the first connection
    // that ended at once, doubling up to 5 s, each with one more connection made than
    // the wait before; size() when all are.
    static size_t firstUnpaced(const std::vector<Wait>& waits)
    {
        for (size_t k = 0; k < waits.size(); ++k) {
            // For example, waits {1000 ms, 1}, {2000 ms, 2}, {4000 ms, 3}, {5000 ms, 4}, {5000 ms,
            // 5} give 5, which is size(). If the third were {4000 ms, 2}, the result would be 2.
            const auto expected = k == 0 ? 1000ms : k == 1 ? 2000ms : k == 2 ? 4000ms : 5000ms;
            if (waits[k].duration != expected || waits[k].accepted != k + 1)
                return k;
        }
        return waits.size();
    }

private:
    const peers::MonitorPeer* peer;
    std::mutex mutex;
    pellard::ListenerWaits::Clock::time_point now{};
    std::vector<Wait> seen;
};

class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This may skip the test. NetlinkEvents checks IsSkipped after it for that reason.
        TESTKIT_REQUIRE_SANDBOX();
        // The receiver is made before any handler, so the line a handler's constructor logs is
        // caught.
        logs = std::make_unique<testkit::SyslogReceiver>();
        makeNetwork();
    }

    void make(std::map<std::string, RouteConfig> routes)
    {
        // The announcement recorder is attached straight after the configurator is built, before
        // any handler can feed it events.
        configurator = nubo::SmartPointer<RouteConfigurator>(new RouteConfigurator(routes));
        announced.attach(*configurator);
    }

    Announcements::List announcements() { return announced.all(); }

    size_t logged(int priority, const std::string& text) { return logs->count(priority, text); }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    nubo::SmartPointer<RouteConfigurator> configurator;
    Announcements announced;
};

// ---- trigger listener

TEST_F(Listener, TriggerStatesAndEventsSwitchRoutes)
{
    make({{"a", R{"11.1.0.0", 24, "10.1.0.2", "t1"}}, {"b", R{"11.2.0.0", 24, "10.1.0.2", "t2"}}});
    peers::MonitorPeer hestrel(hestrelPath);
    // Both states are set before the handler exists. As the test waits for below, they arrive once
    // the listener asks to monitor.
    hestrel.setState("t1", peers::triggerState("t1", 1));
    hestrel.setState("t2", peers::triggerState("t2", 0));
    TriggerEventHandler handler(hestrelPath, configurator);
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Creating Trigger event handler to listen to /tmp/hestrel.sock"));
    handler.startEventHandler();

    ASSERT_TRUE(hestrel.waitForMonitors(1));
    // The monitor request is the only thing the listener sends to the daemon.
    EXPECT_EQ(std::vector<std::string>{"Broadcast monitor"}, hestrel.requests());
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Starting Trigger event handler"));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24"); }));
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Recieved event from hestrel [t1] state [1]"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Recieved event from hestrel [t2] state [0]"));

    hestrel.broadcast(peers::triggerEvent("t2", 1));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.2.0.0/24"); }));
    hestrel.broadcast(peers::triggerEvent("t1", 0));
    EXPECT_TRUE(testkit::eventually([] { return !installed("11.1.0.0/24"); }));
    // The map holds the last state seen for each id, including the states delivered at connect
    // time.
    EXPECT_EQ((std::map<std::string, bool>{{"t1", false}, {"t2", true}}), handler.retrieveTriggerStates());
}

struct PacketCase {
    const char* packet;
    bool on;
};

TEST_F(Listener, TriggerPacketsAreSixTokensWithTheStateAsANumber)
{
    make({{"a", R{"11.1.0.0", 24, "10.1.0.2", "t1"}}});
    TriggerEventHandler handler(hestrelPath, configurator);
    // decode looks only at tokens three and six. "[EVENT triggerId: t1 , state: 1" still splits
    // into six tokens. "5" and "-1" are non-zero, so on. "x" reads as 0, so off. Tokens after the
    // sixth are ignored.
    const PacketCase cases[] = {
        {"[EVENT] triggerId: t1 , state: 1", true},
        {"[EVENT] triggerId: t1 , state: 0", false},
        {"[STATE] triggerId: t1 , state: 5", true},
        {"[EVENT] triggerId: t1 , state: x", false},
        {"[EVENT triggerId: t1 , state: 1", true}, // as a command injects it
        {"[EVENT] triggerId: t1 , state: -1 and more", true},
    };
    for (const auto& c : cases) {
        // The handler is never started, so parseAndNotifyListeners runs on the test's thread with
        // no connection.
        handler.parseAndNotifyListeners(c.packet);
        EXPECT_EQ(c.on, handler.retrieveTriggerStates()["t1"]) << c.packet;
        // The kernel is checked straight after the call, with no waiting.
        EXPECT_EQ(c.on, installed("11.1.0.0/24")) << c.packet;
    }
}

TEST_F(Listener, APacketWithoutAStateIsDroppedWithOneLine)
{
    make({{"always", R{"11.0.0.0", 24, "10.1.0.2"}}});
    TriggerEventHandler handler(hestrelPath, configurator);
    // Each packet has fewer than six tokens. For example, "[EVENT] triggerId:  , state: 0" gives
    // five, since the double space yields no empty token.
    for (const char* packet : {"", "   ", "[EVENT] triggerId: t1 , state:", "[EVENT] triggerId:  , state: 0"}) {
        handler.parseAndNotifyListeners(packet);
        EXPECT_TRUE(logs->waitFor(LOG_WARNING, "Dropped trigger event without a trigger state: [" +
                                                   std::string(packet) + "]"));
    }
    EXPECT_TRUE(handler.retrieveTriggerStates().empty());
    // A route without a trigger is never switched by trigger events.
    EXPECT_TRUE(installed("11.0.0.0/24")) << "never taken for the always-on routes";
}

TEST_F(Listener, TriggerListenerFollowsTheDaemonThroughClosesAndAbsences)
{
    make({{"a", R{"11.1.0.0", 24, "10.1.0.2", "t1"}}});
    peers::MonitorPeer hestrel(hestrelPath);
    hestrel.setState("t1", peers::triggerState("t1", 1));
    TriggerEventHandler handler(hestrelPath, configurator);
    handler.startEventHandler();
    ASSERT_TRUE(hestrel.waitForMonitors(1));
    ASSERT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24"); }));

    // It closes: the listener comes back and gets the states again.
    hestrel.setState("t1", peers::triggerState("t1", 0));
    // The peer closes its end, the receive returns 0, the close is logged and the listener
    // connects again, which brings the accepted count to 2.
    hestrel.closeClients();
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "trigger daemon closed connection"));
    ASSERT_TRUE(hestrel.waitForAccepted(2));
    EXPECT_TRUE(testkit::eventually([] { return !installed("11.1.0.0/24"); }));

    // It goes away: connection refused, retried; what changed meanwhile arrives after.
    hestrel.refuse();
    hestrel.closeClients();
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "triggerEventListerner unable to connect to /tmp/hestrel.sock:No such file "
                                        "or directory"));
    hestrel.setState("t1", peers::triggerState("t1", 1));
    ASSERT_TRUE(hestrel.listen());
    ASSERT_TRUE(hestrel.waitForAccepted(3));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24"); }));
}

TEST_F(Listener, ADaemonThatFlapsAThousandTimesIsPacedAndLosesNothing)
{
    make({{"a", R{"11.1.0.0", 24, "10.1.0.2", "t1"}}});
    peers::MonitorPeer hestrel(hestrelPath);
    hestrel.setMode(peers::MonitorPeer::Mode::CloseAtOnce);
    RecordedWaits recorded(&hestrel);
    TriggerEventHandler handler(hestrelPath, configurator);
    // The waits are replaced before start, so the listener thread only ever uses the recorded
    // clock and sleep.
    handler.setWaits(recorded.waits());
    handler.startEventHandler();
    // A thousand connections closed as soon as they were accepted.
    ASSERT_TRUE(recorded.waitFor(1000));

    // Meanwhile the trigger turned on; back to normal, it arrives.
    hestrel.setState("t1", peers::triggerState("t1", 1));
    hestrel.setMode(peers::MonitorPeer::Mode::Serve);
    ASSERT_TRUE(hestrel.waitForMonitors(1));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24"); }));
    // Every connection that ended at once was followed by a wait before the next one.
    const auto waits = recorded.all();
    EXPECT_GE(waits.size(), 1000u);
    const size_t unpaced = RecordedWaits::firstUnpaced(waits);
    // gtest streams the message only on failure, and then unpaced is below size(), so
    // waits[unpaced] is read only when it exists.
    EXPECT_EQ(waits.size(), unpaced) << "wait " << unpaced << ": " << waits[unpaced].duration.count()
                                     << " ms after connection " << waits[unpaced].accepted;

    // A connection that lasted: when it ends, the listener comes back at once.
    recorded.advance(1s);
    const size_t accepted = hestrel.accepted();
    hestrel.closeClients();
    ASSERT_TRUE(hestrel.waitForAccepted(accepted + 1));
    // The wait list is the snapshot taken before, unchanged, because the reconnection came at
    // once.
    EXPECT_EQ(waits.size(), recorded.all().size());
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "trigger daemon closed connection"));
    ASSERT_TRUE(hestrel.waitForMonitors(1));
}

TEST_F(Listener, ADaemonThatNeverReadsStallsNothing)
{
    make({{"a", R{"11.1.0.0", 24, "10.1.0.2", "t1"}}});
    peers::MonitorPeer hestrel(hestrelPath);
    hestrel.setMode(peers::MonitorPeer::Mode::NeverRead);
    {
        TriggerEventHandler handler(hestrelPath, configurator);
        handler.startEventHandler();
        ASSERT_TRUE(hestrel.waitForAccepted(1));
        // Injected events still go through while the listener waits on the stuck daemon.
        handler.parseAndNotifyListeners("[EVENT triggerId: t1 , state: 1");
        EXPECT_TRUE(installed("11.1.0.0/24"));
    } // the listener, blocked in its receive, is stopped and joined here
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Stopping Trigger event handler"));
}

TEST_F(Listener, TriggerSocketIsFixed)
{
    make({});
    TriggerEventHandler handler(hestrelPath, configurator);
    // The same path is accepted silently, which the count of exactly one line below confirms.
    handler.updateTriggerSocket(hestrelPath);
    handler.updateTriggerSocket("/tmp/other.sock");
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Not allowed to change trigger socket to [/tmp/other.sock]"));
    EXPECT_EQ(1u, logs->count(LOG_INFO, "Not allowed to change trigger socket to [/tmp/other.sock]"));

    // The peer starts listening only now, on the first path, and the handler still connects to it
    // there.
    peers::MonitorPeer hestrel(hestrelPath);
    handler.startEventHandler();
    EXPECT_TRUE(hestrel.waitForMonitors(1)) << "still on its first path";
}

TEST_F(Listener, TriggerListenerRetriesEveryFiveSeconds)
{
    make({});
    RecordedWaits recorded;
    // No daemon ever listens on this path, so every attempt fails to connect. Each failure is
    // followed by a 5000 ms wait, not by the doubling pace used for connections that end at once.
    TriggerEventHandler handler("/tmp/nobody.sock", configurator);
    handler.setWaits(recorded.waits());
    handler.startEventHandler();
    ASSERT_TRUE(recorded.waitFor(3));
    for (const auto& wait : recorded.all())
        EXPECT_EQ(5000ms, wait.duration);
    EXPECT_TRUE(testkit::eventually([&] {
        return logged(LOG_INFO, "triggerEventListerner unable to connect to /tmp/nobody.sock:No such file or "
                                "directory") >= 3;
    }));
}

TEST_F(Listener, TriggerListenerStopsWhileWaitingToRetry)
{
    make({});
    {
        TriggerEventHandler handler("/tmp/nobody.sock", configurator);
        handler.startEventHandler();
        EXPECT_TRUE(logs->waitFor(LOG_INFO, "triggerEventListerner unable to connect to /tmp/nobody.sock:No such "
                                            "file or directory"));
    } // stopped and joined here, inside its wait
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Stopping Trigger event handler"));
    // A single failed attempt shows the stop ended the 5 s wait instead of letting the listener
    // retry.
    EXPECT_EQ(1u, logged(LOG_INFO, "triggerEventListerner unable to connect to /tmp/nobody.sock:No such file or "
                                   "directory"));
}

// ---- netlink listener

std::string event(const std::string& json)
{
    // Netlink packets here are the "[EVENT] " tag followed by JSON.
    return "[EVENT] " + json;
}

class NetlinkEvents : public Listener {
protected:
    void SetUp() override
    {
        Listener::SetUp();
        // If the base SetUp skipped the test, there is no network to build on.
        if (IsSkipped())
            return;
        makePppLink();
        // An ASSERT inside makePppLink returns only from that helper, so the fatal failure has to
        // be checked here.
        if (HasFatalFailure())
            return;
        make({{"via-ppp-peer", R{"12.0.0.0", 16, "10.9.9.1"}},
              {"via-link", R{"12.1.0.0", 16, "10.9.0.2"}},
              {"via-address", R{"12.2.0.0", 16, "10.2.0.1"}},
              {"configured", R{"11.0.0.0", 24, "10.9.0.2", "", 50, 1, 0}}});
        handler = std::make_unique<NetlinkEventHandler>(configurator);
    }

    std::unique_ptr<NetlinkEventHandler> handler;
};

TEST_F(NetlinkEvents, LinkUpRetriesDeferredRoutesThroughItsAddressesAndSetsItsMtu)
{
    testkit::ip({"addr", "add", "10.9.0.1/24", "dev", "ppp0"});
    ASSERT_FALSE(installed("12.1.0.0/16"));
    FwdEntry direct;
    direct.destination = "10.9.0.0";
    direct.prefix = 24;
    direct.interface = "ppp0";
    // A direct forwarding entry on ppp0 gives the link event an entry whose MTU it can set.
    configurator->updateRouteToFwdEntryList(direct, "add");

    handler->parseAndNotifyListeners(
        event(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "ppp0", "MTU": 1400})"));
    EXPECT_EQ("10.9.0.2", kernelGateway("12.1.0.0/16"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO,
                              "DeferredRoute[12.1.0.0/16 via 10.9.0.2 src  mtu 0 metric 1 table 254 triggerId []\n] "
                              "is added via network[10.9.0.1]/[255.255.255.0]"));
    ASSERT_EQ(1u, configurator->getFwdEntries().size());
    EXPECT_EQ(1400u, configurator->getFwdEntries()[0].mtu);

    // A link that is neither PPP nor the L2 switch: deferred routes only.
    handler->parseAndNotifyListeners(
        event(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "v0", "MTU": "1300"})"));
    EXPECT_EQ(1400u, configurator->getFwdEntries()[0].mtu);
}

TEST_F(NetlinkEvents, NewAddressRetriesDeferredRoutes)
{
    ASSERT_FALSE(installed("12.2.0.0/16"));
    // The address must be in the kernel before the event, since the deferred route goes in through
    // it.
    testkit::ip({"addr", "add", "10.2.0.5/24", "dev", "v0"});
    handler->parseAndNotifyListeners(
        event(R"({"nl_grp": "RTNLGRP_IPV4_IFADDR", "action": "add", "ipAddress": "10.2.0.5", "prefix": "24"})"));
    EXPECT_EQ("10.2.0.1", kernelGateway("12.2.0.0/16"));
    EXPECT_TRUE(logs->waitFor(LOG_INFO,
                              "DeferredRoute[12.2.0.0/16 via 10.2.0.1 src  mtu 0 metric 1 table 254 triggerId []\n] "
                              "is added via network[10.2.0.5]/[255.255.255.0]"));
    // Address events announce nothing.
    EXPECT_TRUE(announcements().empty());
}

TEST_F(NetlinkEvents, DirectPppRouteMakesItsPeerAGatewayAndIsKept)
{
    testkit::ip({"route", "add", "10.9.9.1/32", "dev", "ppp0"});
    handler->parseAndNotifyListeners(event(
        R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "gateway": "", "tableId": "254",
            "destIpAddress": "[10.9.9.1]", "destPrefixLength": "32", "preferredSrcIpAddr": "10.9.0.1"})"));
    EXPECT_EQ("10.9.9.1", kernelGateway("12.0.0.0/16"));
    const auto sent = announcements();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("add", sent[0].second);
    EXPECT_EQ("10.9.9.1", sent[0].first.destination);
    EXPECT_EQ(1500u, sent[0].first.mtu);
    EXPECT_FALSE(sent[0].first.routeType);
    ASSERT_EQ(1u, configurator->getFwdEntries().size());

    handler->parseAndNotifyListeners(event(
        R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "delete", "interface": "ppp0", "tableId": "254",
            "destIpAddress": "10.9.9.1", "destPrefixLength": "32"})"));
    // The delete removes the kept entry and announces it, which makes two announcements.
    EXPECT_TRUE(configurator->getFwdEntries().empty());
    EXPECT_EQ(2u, announcements().size());
}

TEST_F(NetlinkEvents, RouteEventsOfOtherTablesOrInterfaces)
{
    struct Case {
        const char* json;
        bool announced;
    } cases[] = {
        {R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "tableId": "100",
             "destIpAddress": "11.0.0.0", "destPrefixLength": "24", "gateway": "10.9.0.2"})", false},
        {R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "tableId": "50",
             "destIpAddress": "11.0.0.0", "destPrefixLength": "24", "gateway": "10.9.0.2"})", true},
        {R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "l2sw0", "tableId": "50",
             "destIpAddress": "11.0.0.0", "destPrefixLength": "24", "gateway": "10.9.0.2"})", true},
        {R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "eth0", "tableId": "50",
             "destIpAddress": "11.0.0.0", "destPrefixLength": "24", "gateway": "10.9.0.2"})", false},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        handler->parseAndNotifyListeners(event(c.json));
        expected += c.announced;
        EXPECT_EQ(expected, announcements().size()) << c.json;
    }
    // The two announced events share one identity, so the second replaces the first and leaves
    // l2sw0 as the interface.
    ASSERT_EQ(1u, configurator->getFwdEntries().size()) << "one identity, kept once";
    EXPECT_EQ("l2sw0", configurator->getFwdEntries()[0].interface);
}

TEST_F(NetlinkEvents, MalformedEventsAreDroppedWithOneLineEach)
{
    testkit::ip({"route", "add", "10.9.9.1/32", "dev", "ppp0"});
    // 5000 levels of nesting, which the parser refuses as too deep.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    struct Case {
        std::string packet;
        int priority;
        std::string line;
    } cases[] = {
        {R"({"nl_grp": "RTNLGRP_IPV4_ROUTE"})", LOG_WARNING,
         R"(Dropped netlink event without a tag: [{"nl_grp": "RTNLGRP_IPV4_ROUTE"}])"},
        {"[STATE] not json", LOG_ERR, "Failed parameter Parsing <unspecified file>(1): expected"},
        {"[EVENT] " + deep, LOG_ERR, "Failed parameter Parsing nested too deep"},
        {event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "gateway": "",
            "tableId": "254", "destIpAddress": "10.9.9.x", "destPrefixLength": "32"})"),
         LOG_WARNING, "Dropped netlink event: invalid destIpAddress [10.9.9.x]"},
        {event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "gateway": "",
            "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "33"})"),
         LOG_WARNING, "Dropped netlink event: invalid destPrefixLength [33]"},
        {event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "gateway": "10.9",
            "tableId": "50", "destIpAddress": "11.0.0.0", "destPrefixLength": "24"})"),
         LOG_WARNING, "Dropped netlink event: invalid gateway [10.9]"},
        {event(R"({"nl_grp": "RTNLGRP_IPV4_IFADDR", "action": "add", "ipAddress": "10.9.0.1", "prefix": "-8"})"),
         LOG_WARNING, "Dropped netlink event: invalid prefix [-8]"},
        {event(R"({"nl_grp": "RTNLGRP_IPV4_IFADDR", "action": "add", "ipAddress": "ten", "prefix": "24"})"),
         LOG_WARNING, "Dropped netlink event: invalid ipAddress [ten]"},
    };
    for (const auto& c : cases) {
        logs->clear();
        handler->parseAndNotifyListeners(c.packet);
        // Syslog delivery is asynchronous. Once this debug marker has arrived, the lines logged
        // before it are taken to have arrived too, so the count below is complete.
        syslog(LOG_DEBUG, "sync");
        ASSERT_TRUE(logs->waitFor(LOG_DEBUG, "sync"));
        std::vector<std::pair<int, std::string>> lines;
        for (const auto& r : logs->records())
            if (r.priority != LOG_DEBUG)
                lines.emplace_back(r.priority, r.text);
        ASSERT_EQ(1u, lines.size()) << c.packet.substr(0, 200);
        EXPECT_EQ(c.priority, lines[0].first);
        // Only the start of each line is compared, since the parser's message can go on after it.
        EXPECT_EQ(c.line, lines[0].second.substr(0, c.line.size()));
    }
    EXPECT_FALSE(installed("12.0.0.0/16"));
    EXPECT_FALSE(installed("12.1.0.0/16"));
    EXPECT_TRUE(announcements().empty());
    EXPECT_TRUE(configurator->getFwdEntries().empty());

    // Unknown kinds and empty objects are dropped quietly.
    logs->clear();
    handler->parseAndNotifyListeners(event(R"({"nl_grp": "RTNLGRP_IPV6_ROUTE", "action": "add"})"));
    handler->parseAndNotifyListeners(event("{}"));
    syslog(LOG_DEBUG, "sync");
    ASSERT_TRUE(logs->waitFor(LOG_DEBUG, "sync"));
    // The only record is the sync marker, so neither event logged anything.
    EXPECT_EQ(1u, logs->records().size());
}

// Numbers that are only read, never used to find anything, read as far as they are a
// number and fall back to 0: the event still takes effect.
TEST_F(NetlinkEvents, LinkEventWithoutAUsableMtuStillRetriesDeferredRoutes)
{
    testkit::ip({"addr", "add", "10.9.0.1/24", "dev", "ppp0"});
    FwdEntry direct;
    direct.destination = "10.9.0.0";
    direct.prefix = 24;
    direct.interface = "ppp0";
    configurator->updateRouteToFwdEntryList(direct, "add");
    const struct {
        const char* mtu; // the member as the event carries it
        unsigned int taken;
    } cases[] = {
        {R"(, "MTU": "big")", 0},  {R"(, "MTU": "")", 0},      {"", 0},
        {R"(, "MTU": "-1400")", 0}, {R"(, "MTU": "1400 ")", 1400}, {R"(, "MTU": "99999999999")", 0},
        {R"(, "MTU": 1300)", 1300},
    };
    for (const auto& c : cases) {
        // Flushing the route each time makes every link event install it again, so each case shows
        // that the event still took effect.
        testkit::ip({"route", "flush", "12.1.0.0/16"});
        handler->parseAndNotifyListeners(
            event(std::string(R"({"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "ppp0")") + c.mtu + "}"));
        EXPECT_EQ("10.9.0.2", kernelGateway("12.1.0.0/16")) << c.mtu;
        ASSERT_EQ(1u, configurator->getFwdEntries().size());
        EXPECT_EQ(c.taken, configurator->getFwdEntries()[0].mtu) << c.mtu;
    }
    EXPECT_EQ(1u, announcements().size()) << "link events announce nothing";
}

// Traced cases: "high" and "-5" read as 0, "7 or so" reads as 7, an empty preference gives 1, as a
// missing one does for the configured route. "50th" reads as table 50. "main" reads as 0, so
// nothing is kept.
TEST_F(NetlinkEvents, RouteEventsReadPreferenceAndTableAsNumbersThatFallBackToZero)
{
    testkit::ip({"route", "add", "10.9.9.1/32", "dev", "ppp0"});
    const struct {
        const char* members;
        bool kept;
        uint32_t table;
        uint32_t preference;
    } cases[] = {
        // A direct PPP route in the main table; it also makes 10.9.9.1 a gateway.
        {R"("gateway": "", "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "32",
            "preference": "high")", true, 254, 0},
        {R"("gateway": "", "tableId": "254", "destIpAddress": "10.9.9.2", "destPrefixLength": "32",
            "preference": "-5")", true, 254, 0},
        {R"("gateway": "", "tableId": "254", "destIpAddress": "10.9.9.3", "destPrefixLength": "32",
            "preference": "7 or so")", true, 254, 7},
        {R"("gateway": "", "tableId": "254", "destIpAddress": "10.9.9.4", "destPrefixLength": "32",
            "preference": "")", true, 254, 1},
        // The configured route of table 50.
        {R"("gateway": "10.9.0.2", "tableId": "50th", "destIpAddress": "11.0.0.0", "destPrefixLength": "24")",
         true, 50, 1},
        // Table 0 is none that is kept.
        {R"("gateway": "", "tableId": "main", "destIpAddress": "10.9.9.5", "destPrefixLength": "32")", false, 0, 0},
    };
    size_t announced = 0;
    for (const auto& c : cases) {
        handler->parseAndNotifyListeners(event(
            std::string(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", )") + c.members + "}"));
        const auto sent = announcements();
        // Each kept event adds exactly one announcement and one entry. An event that is not kept
        // adds neither.
        ASSERT_EQ(announced + c.kept, sent.size()) << c.members;
        announced = sent.size();
        const auto entries = configurator->getFwdEntries();
        ASSERT_EQ(announced, entries.size()) << c.members;
        if (!c.kept)
            continue;
        EXPECT_EQ("add", sent.back().second);
        EXPECT_EQ(c.table, entries.back().tableId) << c.members;
        EXPECT_EQ(c.preference, entries.back().preference) << c.members;
    }
    EXPECT_EQ("10.9.9.1", kernelGateway("12.0.0.0/16"));
}

TEST_F(NetlinkEvents, ListenerReadsTheDaemonAndOutlivesBadPacketsAndCloses)
{
    testkit::ip({"route", "add", "10.9.9.1/32", "dev", "ppp0"});
    peers::MonitorPeer vantle("/tmp/vantle.sock");
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Creating Netlink event handler to listen to /tmp/vantle.sock"));
    handler->startEventHandler();
    ASSERT_TRUE(vantle.waitForMonitors(1));
    EXPECT_EQ(std::vector<std::string>{"Broadcast monitor"}, vantle.requests());

    // None of these is a usable event. The last is cut at its NUL byte to "[EVENT] {\"MTU\": 1}".
    // The listener must survive all of them.
    for (const std::string& bad : {std::string("[EVENT] {"), std::string("[EVENT] [[[[") + std::string(8000, '['),
                                   std::string("garbage"), std::string("[EVENT] {\"MTU\": 1}\0tail", 23)})
        vantle.broadcast(bad);
    // The text ends at the first NUL byte.
    vantle.broadcast(event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "gateway": "",
        "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "32"})") +
                     std::string("\0junk", 5));
    EXPECT_TRUE(testkit::eventually([] { return installed("12.0.0.0/16"); }));
    EXPECT_TRUE(testkit::eventually([&] { return announcements().size() == 1; }));

    vantle.closeClients();
    // The netlink listener logs a close at LOG_ERR, while the trigger listener logs one at
    // LOG_INFO.
    EXPECT_TRUE(logs->waitFor(LOG_ERR, "netlink daemon closed connection"));
    // After the close the listener connects again and asks to monitor, so the delete below reaches
    // it.
    ASSERT_TRUE(vantle.waitForMonitors(1));
    vantle.broadcast(event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "delete", "interface": "ppp0",
        "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "32"})"));
    EXPECT_TRUE(testkit::eventually([&] { return announcements().size() == 2; }));
}

TEST_F(NetlinkEvents, NetlinkListenerIsPacedAgainstAFlappingDaemonAndStopsWhileBlocked)
{
    peers::MonitorPeer vantle("/tmp/vantle.sock");
    vantle.setMode(peers::MonitorPeer::Mode::CloseAtOnce);
    RecordedWaits recorded(&vantle);
    handler->setWaits(recorded.waits());
    handler->startEventHandler();
    ASSERT_TRUE(recorded.waitFor(6));
    const auto waits = recorded.all();
    const size_t unpaced = RecordedWaits::firstUnpaced(waits);
    EXPECT_EQ(waits.size(), unpaced) << "wait " << unpaced << ": " << waits[unpaced].duration.count()
                                     << " ms after connection " << waits[unpaced].accepted;

    // A daemon that accepts and then neither reads nor sends: the listener waits in its
    // receive, and stopping it ends that receive.
    vantle.setMode(peers::MonitorPeer::Mode::NeverRead);
    // Exactly one connection is open, the one the listener now blocks on.
    ASSERT_TRUE(testkit::eventually([&] { return vantle.connections() == 1; }));
    // Destroying the handler stops its thread, which must end the blocked receive.
    handler.reset();
}

} // namespace

namespace {

// A daemon that never pauses: stop() must still end both listeners, though their
// receives always find a packet.
TEST_F(NetlinkEvents, StopEndsListenersWhoseDaemonsNeverPause)
{
    peers::MonitorPeer vantle("/tmp/vantle.sock");
    peers::MonitorPeer hestrel(hestrelPath);
    // The trigger handler is held by pointer so it can be destroyed while the flood is still
    // running.
    auto triggers = std::make_unique<TriggerEventHandler>(hestrelPath, configurator);
    handler->startEventHandler();
    triggers->startEventHandler();
    ASSERT_TRUE(vantle.waitForMonitors(1));
    ASSERT_TRUE(hestrel.waitForMonitors(1));
    std::atomic<bool> done{false};
    std::thread flood([&] {
        for (int i = 0; !done; ++i) {
            vantle.broadcast(event(R"({"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0",
                "tableId": "254", "destIpAddress": "10.9.9.)" + std::to_string(i % 200 + 1) + R"(", "destPrefixLength": "32"})"));
            hestrel.broadcast(peers::triggerEvent("t" + std::to_string(i % 3), i % 2));
        }
    });
    // More than 100 announcements show the netlink listener is busy with the flood before the
    // stops.
    ASSERT_TRUE(testkit::eventually([&] { return announcements().size() > 100; }));
    // Both return while the flood goes on: without a look at the stop request between
    // packets they would wait for a receive that finds the queue empty.
    handler->stopEventHandler();
    triggers.reset();
    // The flood ends only after both stops have returned, which proves they returned while packets
    // kept coming.
    done = true;
    flood.join();
    // Both daemons see their monitors go, which confirms both listeners really closed.
    EXPECT_TRUE(testkit::eventually([&] { return vantle.monitors() == 0 && hestrel.monitors() == 0; }));
}

} // namespace
