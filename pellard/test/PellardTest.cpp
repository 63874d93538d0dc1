// The pellard executable end to end, driven as a user and as its sibling daemons would:
// the fake trigger and netlink-event daemons in this process, the kernel of a private
// namespace, syslog captured at /dev/log. Peers that vanish, refuse, flap or never read
// must stall nothing: the control socket answers throughout.
#include "pellard/RouteConfigNubo.h"
#include "pellard/RouteConfigParser.h"

#include "Kernel.h"
#include "peers/MonitorPeer.h"
#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Resources.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <thread>

using namespace pellardtest;
using namespace std::chrono_literals;
using routeconfignubo::nubo_route_fwdEntry_eventConfig_t;

namespace {

const std::string exe = PELLARD_PATH;
const std::string iniPath = "/tmp/pellard.ini";
const std::string socketPath = "/tmp/pellard.sock";

const std::string baseIni = R"([common]
triggerSock = /tmp/hestrel.sock

[route-always]
destination = 11.0.0.0
prefix = 24
gateway = 10.1.0.2

[route-always-v6]
destination = 2001:db9::
prefix = 48
gateway = 2001:db8:1::2
mtu = 1400

[route-bound]
destination = 11.1.0.0
prefix = 24
gateway = 10.1.0.2
tableId = 100
triggerId = t1

[route-via-ppp]
destination = 12.0.0.0
prefix = 16
gateway = 10.9.9.1

[route-via-link]
destination = 12.1.0.0
prefix = 16
gateway = 10.9.0.2

[route-via-address]
destination = 12.2.0.0
prefix = 16
gateway = 10.2.0.1

[rule-office]
order = 100
source = 10.1.0.0
prefix = 16
tableId = 100

[rule-marked]
order = 200
source = 10.1.0.1
fwmark = 7
tableId = 101
)";

std::string routeEvent(const std::string& action, const std::string& destination, int prefix,
                        const std::string& interface = "ppp0", const std::string& gateway = "",
                        const std::string& table = "254")
{
    return "[EVENT] {\"nl_grp\": \"RTNLGRP_IPV4_ROUTE\", \"action\": \"" + action + "\", \"interface\": \"" +
           interface + "\", \"gateway\": \"" + gateway + "\", \"tableId\": \"" + table +
           "\", \"destIpAddress\": \"" + destination + "\", \"destPrefixLength\": \"" + std::to_string(prefix) +
           "\"}";
}

// The monitor client's line back into bytes: "\xNN" stands for one byte.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(text[i + 2]) &&
            std::isxdigit(text[i + 3])) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The forwarding entries of the monitor client's output, each line a time stamp, then
// every byte of one "[EVENT] ACTION$FWDROUTE_EVENT$" packet, binary ones escaped. A line
// of another form fails the calling test.
std::vector<nubo_route_fwdEntry_eventConfig_t> fwdEvents(const std::string& out, const std::string& action)
{
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[EVENT\] )" + action +
                          R"(\$FWDROUTE_EVENT\$([ -~]*))");
    std::istringstream lines(out);
    std::string text;
    std::vector<nubo_route_fwdEntry_eventConfig_t> seen;
    while (std::getline(lines, text)) {
        std::smatch m;
        nubo_route_fwdEntry_eventConfig_t record;
        if (!std::regex_match(text, m, line) || !routeconfignubo::deserialize(unescape(m[1]), record)) {
            ADD_FAILURE() << text;
            continue;
        }
        seen.push_back(record);
    }
    return seen;
}

// A thread that is told to end (through `done`) and joined however the test leaves
// its scope.
class Joined {
public:
    template <typename F>
    Joined(std::atomic<bool>& done, F f) : done(done), thread(std::move(f))
    {
    }
    ~Joined()
    {
        done = true;
        join();
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool>& done;
    std::thread thread;
};

class Pellard : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
        makeNetwork();
        makePppLink();
        if (HasFatalFailure())
            return;
        hestrel = std::make_unique<peers::MonitorPeer>("/tmp/hestrel.sock");
        vantle = std::make_unique<peers::MonitorPeer>("/tmp/vantle.sock");
    }

    void TearDown() override
    {
        if (daemon && daemon->running()) {
            testkit::run({exe, "stop"});
            daemon->wait(10s);
        }
    }

    void writeIni(const std::string& text) { std::ofstream(iniPath) << text; }

    // Starts the daemon and waits until its control socket answers.
    void startDaemon(const std::string& ini = baseIni, bool waitForPeers = true)
    {
        writeIni(ini);
        daemon = std::make_unique<testkit::Process>(std::vector<std::string>{exe, "start"});
        ASSERT_TRUE(testkit::eventually([&] { return ask("$execute$getRoutingTable$IPv4") || !daemon->running(); }));
        ASSERT_TRUE(daemon->running()) << daemon->err();
        if (waitForPeers) {
            ASSERT_TRUE(hestrel->waitForMonitors(1));
            ASSERT_TRUE(vantle->waitForMonitors(1));
        }
    }

    testkit::RunResult cli(std::vector<std::string> words)
    {
        words.insert(words.begin(), exe);
        return testkit::run(words);
    }

    // One request on the control socket as the client sends it: status and text, or
    // nothing when no answer came. The time allowed only keeps a stalled daemon from
    // hanging the test; it is no measure of speed.
    static std::optional<std::pair<int, std::string>> ask(const std::string& command,
                                                          std::chrono::milliseconds timeout = 30s)
    {
        testkit::SeqPacketClient client(socketPath);
        if (!client.connected() || !client.send("Singlecast " + command))
            return std::nullopt;
        const auto header = client.recv(timeout);
        if (!header || header->size() != 8)
            return std::nullopt;
        int32_t status, length;
        std::memcpy(&status, header->data(), 4);
        std::memcpy(&length, header->data() + 4, 4);
        std::string text;
        while (text.size() < static_cast<size_t>(length)) {
            const auto part = client.recv(timeout);
            if (!part || part->empty())
                return std::nullopt;
            text += *part;
        }
        return std::make_pair(static_cast<int>(status), text);
    }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    std::unique_ptr<peers::MonitorPeer> hestrel;
    std::unique_ptr<peers::MonitorPeer> vantle;
    std::unique_ptr<testkit::Process> daemon;
};

TEST_F(Pellard, UsageAndMissingIni)
{
    auto r = cli({});
    EXPECT_EQ("Usage:\npellard [-f <config file>] [-s <socket name>] [-u <user name>] [-g <group name>] "
              "[-c <capability>] start|stop|reload|monitor|execute\n",
              r.out);
    EXPECT_EQ(255, r.status);
    r = cli({"start"});
    EXPECT_EQ("ERR: config file '/tmp/pellard.ini' does not exist!\n", r.err);
    EXPECT_EQ(255, r.status);
    writeIni("[route-x]\nnexthop = 10.1.0.2\n");
    r = cli({"start"});
    EXPECT_EQ("Configuration file invalid.\nError loading configuration file\n", r.err);
    EXPECT_EQ(255, r.status);
    EXPECT_TRUE(logs->waitFor(LOG_ERR, "Parsing configuration file /tmp/pellard.ini failed"));
}

TEST(PellardExample, TheSampleIniIsValid)
{
    RouteConfigParser parser(EXAMPLE_INI);
    std::unique_ptr<Config> config(parser.parse());
    ASSERT_TRUE(config);
    EXPECT_EQ("/tmp/hestrel.sock", config->triggerSock);
    size_t bound = 0, v6 = 0, marks = 0;
    for (const auto& [section, route] : config->routes) {
        bound += !route.triggerId.empty();
        v6 += route.destination.find(':') != std::string::npos;
    }
    for (const auto& [section, rule] : config->rules)
        marks += rule.fwmark != 0;
    EXPECT_GT(bound, 0u);
    EXPECT_GT(v6, 0u);
    EXPECT_GT(config->routes.size(), bound);
    EXPECT_GT(marks, 0u);
    EXPECT_GT(config->rules.size(), marks);
}

TEST_F(Pellard, StartInstallsTheConfigurationAndTriggersSwitchRoutes)
{
    hestrel->setState("t1", peers::triggerState("t1", 0));
    startDaemon();
    EXPECT_TRUE(daemon->waitForOut("INFO: Starting pellard[/tmp/pellard.ini, /tmp/pellard.sock]\n"));
    EXPECT_EQ("10.1.0.2", kernelGateway("11.0.0.0/24"));
    EXPECT_EQ("2001:db8:1::2", kernelGateway("2001:db9::/48"));
    EXPECT_FALSE(installed("11.1.0.0/24", "100"));
    EXPECT_FALSE(installed("12.0.0.0/16")) << "its gateway is not reachable yet";
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 100}, {"src", "10.1.0.0"}, {"srclen", 16}, {"table", "100"}}).size());
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 200}, {"src", "10.1.0.1"}, {"fwmark", "0x7"}, {"table", "101"}}).size());
    EXPECT_EQ(std::vector<std::string>{"Broadcast monitor"}, hestrel->requests());
    EXPECT_EQ(std::vector<std::string>{"Broadcast monitor"}, vantle->requests());

    hestrel->broadcast(peers::triggerEvent("t1", 1));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24", "100"); }));
    EXPECT_EQ("Successful\n", cli({"execute", "trigger", "t1", "x", "0"}).out);
    EXPECT_FALSE(installed("11.1.0.0/24", "100"));

    const auto r = cli({"execute", "getRoutingTable", "IPv4"});
    EXPECT_EQ("Successful \n1\n", r.out);
    EXPECT_EQ(0, r.status);
}

TEST_F(Pellard, DeferredRoutesFollowLinksAddressesAndPppPeers)
{
    startDaemon();
    ASSERT_FALSE(installed("12.1.0.0/16"));
    testkit::ip({"addr", "add", "10.9.0.1/24", "dev", "ppp0"});
    vantle->broadcast(R"([EVENT] {"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "ppp0", "MTU": "1500"})");
    EXPECT_TRUE(testkit::eventually([] { return installed("12.1.0.0/16"); }));

    testkit::ip({"addr", "add", "10.2.0.5/24", "dev", "v0"});
    vantle->broadcast(
        R"([EVENT] {"nl_grp": "RTNLGRP_IPV4_IFADDR", "action": "add", "ipAddress": "10.2.0.5", "prefix": 24})");
    EXPECT_TRUE(testkit::eventually([] { return installed("12.2.0.0/16"); }));

    testkit::ip({"route", "add", "10.9.9.1/32", "dev", "ppp0"});
    vantle->broadcast(routeEvent("add", "10.9.9.1", 32));
    EXPECT_TRUE(testkit::eventually([] { return installed("12.0.0.0/16"); }));
    EXPECT_TRUE(logs->waitFor(LOG_INFO,
                              "DeferredRoute[12.0.0.0/16 via 10.9.9.1 src  mtu 0 metric 1 table 254 triggerId []\n] "
                              "is added via network[10.9.9.1]/[255.255.255.255]"));
}

TEST_F(Pellard, NetlinkEventsWithoutUsableNumbersStillTakeEffect)
{
    startDaemon();
    testkit::Process monitor(std::vector<std::string>{exe, "monitor"});
    ASSERT_TRUE(logs->waitFor(LOG_INFO, "processRcvdCommand():Received pellard monitor message"));

    // A PPP link comes up with an MTU that is no number: its deferred routes come all the same.
    testkit::ip({"addr", "add", "10.9.0.1/24", "dev", "ppp0"});
    vantle->broadcast(R"([EVENT] {"TYPE": "RTNLGRP_IFLINK", "ACTION": "add", "INTERFACE": "ppp0", "MTU": "n/a"})");
    EXPECT_TRUE(testkit::eventually([] { return installed("12.1.0.0/16"); }));

    // A direct PPP route whose preference is no number: its peer becomes reachable, and
    // the entry is kept and announced with preference 0.
    testkit::ip({"route", "add", "10.9.9.1/32", "dev", "ppp0"});
    vantle->broadcast(R"([EVENT] {"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0",
        "gateway": "", "tableId": "254", "destIpAddress": "10.9.9.1", "destPrefixLength": "32",
        "preference": "high"})");
    EXPECT_TRUE(testkit::eventually([] { return installed("12.0.0.0/16"); }));
    EXPECT_TRUE(monitor.waitForOut("[EVENT] add$FWDROUTE_EVENT$"));
    std::vector<nubo_route_fwdEntry_eventConfig_t> list;
    EXPECT_TRUE(testkit::eventually([&] {
        list.clear();
        const auto reply = ask("$execute$getFwdEntries");
        return reply && routeconfignubo::deserialize(reply->second, list);
    }));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("10.9.9.1", list[0].destination);
    EXPECT_EQ(0u, list[0].preference);
    EXPECT_EQ(254u, list[0].tableId);
}

TEST_F(Pellard, ForwardingEntriesReachMonitorsWholeAndGetFwdEntries)
{
    startDaemon();
    testkit::Process monitor(std::vector<std::string>{exe, "monitor"});
    ASSERT_TRUE(logs->waitFor(LOG_INFO, "processRcvdCommand():Received pellard monitor message"));

    vantle->broadcast(routeEvent("add", "10.9.9.1", 32));
    vantle->broadcast(routeEvent("add", "10.9.9.2", 32, "l2sw0"));
    ASSERT_TRUE(monitor.waitForOut("[EVENT] add$FWDROUTE_EVENT$"));
    ASSERT_TRUE(testkit::eventually([&] {
        const std::string out = monitor.out();
        return std::count(out.begin(), out.end(), '\n') >= 2;
    }));

    const auto seen = fwdEvents(monitor.out(), "add");
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("10.9.9.1", seen[0].destination);
    EXPECT_EQ("ppp0", seen[0].interfaceName);
    EXPECT_EQ(1500u, seen[0].mtu);
    EXPECT_EQ("l2sw0", seen[1].interfaceName);

    const auto r = cli({"execute", "getFwdEntries"});
    EXPECT_EQ(0, r.status);
    const std::string head = "Successful \n";
    ASSERT_EQ(head, r.out.substr(0, head.size()));
    std::vector<nubo_route_fwdEntry_eventConfig_t> list;
    ASSERT_TRUE(routeconfignubo::deserialize(r.out.substr(head.size(), r.out.size() - head.size() - 1), list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("10.9.9.1", list[0].destination);
    EXPECT_EQ("10.9.9.2", list[1].destination);
}

TEST_F(Pellard, ReloadAppliesTheDifferenceOrKeepsTheOldConfiguration)
{
    hestrel->setState("t1", peers::triggerState("t1", 1));
    startDaemon();
    ASSERT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24", "100"); }));
    std::string next = baseIni;
    next.replace(next.find("[route-always]\ndestination = 11.0.0.0"), 37, "[route-moved]\ndestination = 11.5.0.0");
    next.replace(next.find("gateway = 10.1.0.2\ntableId = 100"), 18, "gateway = 10.1.0.3");
    next += "\n[rule-more]\norder = 300\nsource = 10.3.0.0\nprefix = 16\ntableId = 102\n";
    writeIni(next);
    auto r = cli({"reload"});
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(installed("11.0.0.0/24"));
    EXPECT_TRUE(installed("11.5.0.0/24"));
    EXPECT_EQ("10.1.0.3", kernelGateway("11.1.0.0/24", "100"));
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 300}, {"table", "102"}}).size());

    writeIni("[route-x]\nnexthop = 1\n");
    r = cli({"reload"});
    EXPECT_EQ("Failed\n", r.out);
    EXPECT_TRUE(daemon->waitForErr("Failed to parse new config; continuing with old config.\n"));
    EXPECT_TRUE(installed("11.5.0.0/24"));
    EXPECT_EQ("Successful \n1\n", cli({"execute", "getRoutingTable", "IPv4"}).out);
}

TEST_F(Pellard, RuleAndTableCommandsThroughTheClient)
{
    startDaemon();
    const auto ok = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "execute");
        const auto r = cli(words);
        EXPECT_EQ(0, r.status) << words[1];
        return r.out;
    };
    // A destination for a source that rule-office (10.1.0.0/16, table 100) covers.
    ok({"addDestinationRule", "10.1.0.7", "192.168.5.0"});
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"dst", "192.168.5.0"}, {"table", "100"}, {"priority", 100}}).size());
    ok({"delDestinationRule", "10.1.0.7", "192.168.5.0"});
    EXPECT_TRUE(kernelRules(AF_INET, {{"dst", "192.168.5.0"}}).empty());

    // Mark rules take rule-marked's table and order; two per family at most.
    const auto marks = [](const std::string& source) {
        return kernelRules(source.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                           {{"src", source}, {"fwmark", "0x9"}, {"table", "101"}, {"priority", 200}})
            .size();
    };
    for (const char* source : {"10.5.0.1", "10.5.0.2", "10.5.0.3", "2001:db8:5::1"})
        ok({"addMarkRule", "7", "9", source});
    EXPECT_EQ(1u, marks("10.5.0.1"));
    EXPECT_EQ(1u, marks("10.5.0.2"));
    EXPECT_EQ(0u, marks("10.5.0.3")) << "a third IPv4 mark rule";
    EXPECT_EQ(1u, marks("2001:db8:5::1")) << "IPv6 counts apart";
    ok({"delMarkRule", "7", "9", "10.5.0.3"});
    EXPECT_EQ(1u, marks("10.5.0.2")) << "back from three to two: nothing removed";
    ok({"delMarkRule", "7", "9", "10.5.0.2"});
    EXPECT_EQ(0u, marks("10.5.0.2"));
    ok({"addMarkRule", "55", "9", "10.5.0.4"});
    EXPECT_EQ(0u, marks("10.5.0.4")) << "no configured rule has mark 55";

    // The table-id registers.
    EXPECT_EQ("Successful \n1\n", ok({"getRoutingTable", "IPv4"}));
    ok({"addRoutingTable", "IPv4", "2", "100", "101"});
    ok({"delRoutingTable", "IPv4", "1", "100"});
    ok({"addRoutingTable", "IPv6", "1", "7"});
    EXPECT_EQ("Successful \n1$101\n", ok({"getRoutingTable", "IPv4"}));
    EXPECT_EQ("Successful \n1$7\n", ok({"getRoutingTable", "IPv6"}));
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "tableIds deleted from IPv4 tables are:[ 100]"));
}

// Waits until every line logged before this call has been received: the daemon's lines
// and ours share one socket, so ours comes after them.
void syncLogs(testkit::SyslogReceiver& logs)
{
    static int syncs = 0;
    const std::string sync = "sync " + std::to_string(++syncs);
    syslog(LOG_DEBUG, "%s", sync.c_str());
    EXPECT_TRUE(logs.waitFor(LOG_DEBUG, sync));
}

// Forgets every line logged so far, received or still on its way.
void forgetLogs(testkit::SyslogReceiver& logs)
{
    syncLogs(logs);
    logs.clear();
}

// The daemon's log lines of priority warning or worse so far (the client logs lines of
// its own, so the requests below go on the socket directly).
std::vector<std::string> problems(testkit::SyslogReceiver& logs)
{
    syncLogs(logs);
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.priority <= LOG_WARNING)
            out.push_back(r.text);
    return out;
}

// "$execute$word$arg...", as the client sends a command line.
std::string commandText(const std::vector<std::string>& words)
{
    std::string text = "$execute";
    for (const std::string& word : words)
        text += "$" + word;
    return text;
}

TEST_F(Pellard, MarkRuleCommandsRefuseMarksAndAddressesThatDoNotParse)
{
    startDaemon();
    const auto allRules = [] { return std::make_pair(testkit::rules(AF_INET), testkit::rules(AF_INET6)); };
    const auto before = allRules();
    EXPECT_EQ("Failed\n", cli({"execute", "addMarkRule", "7", "junk", "10.5.0.8"}).out);
    EXPECT_EQ(before, allRules());

    // rule-marked (mark 7) gives table 101 and order 200. Marks are the ini's: 1 to 99.
    const struct {
        std::vector<std::string> words;
        std::string line;
    } refused[] = {
        {{"addMarkRule", "7", "junk", "10.5.0.8"}, "Invalid fwmark [junk]"},
        {{"addMarkRule", "7", "0", "10.5.0.8"}, "Invalid fwmark [0]"},
        {{"addMarkRule", "7", "100", "10.5.0.8"}, "Invalid fwmark [100]"},
        {{"addMarkRule", "7", "-9", "10.5.0.8"}, "Invalid fwmark [-9]"},
        {{"addMarkRule", "7", "9x", "10.5.0.8"}, "Invalid fwmark [9x]"},
        {{"addMarkRule", "7", "9", "10.5.0"}, "Invalid ipAddr [10.5.0]"},
        {{"addMarkRule", "7", "9", "10.5.0.256"}, "Invalid ipAddr [10.5.0.256]"},
        {{"addMarkRule", "7", "9", "2001:db8:5::zz"}, "Invalid ipAddr [2001:db8:5::zz]"},
        {{"addMarkRule", "7", "9", "any"}, "Invalid ipAddr [any]"},
        {{"delMarkRule", "7", "0", "10.1.0.1"}, "Invalid fwmark [0]"},
        {{"delMarkRule", "7", "junk", "10.5.0.8"}, "Invalid fwmark [junk]"},
        {{"delMarkRule", "7", "7", "10.1.0"}, "Invalid ipAddr [10.1.0]"},
    };
    // The reply's status; 1 when none came.
    const auto status = [](const std::vector<std::string>& words) {
        const auto reply = ask(commandText(words));
        return reply ? reply->first : 1;
    };
    const auto refuseAll = [&](const std::pair<nlohmann::json, nlohmann::json>& rules) {
        for (const auto& c : refused) {
            forgetLogs(*logs);
            EXPECT_EQ(-1, status(c.words)) << c.line;
            EXPECT_EQ(std::vector<std::string>{c.line}, problems(*logs));
            EXPECT_EQ(rules, allRules()) << c.line;
        }
    };
    refuseAll(before);

    // The refused commands used up no slot and gave none back: two IPv4 mark rules go in,
    // a third does not, and taking the third off again removes nothing.
    const auto marked = [](const std::string& source) {
        return kernelRules(AF_INET, {{"src", source}, {"fwmark", "0x9"}, {"table", "101"}, {"priority", 200}}).size();
    };
    for (const char* source : {"10.5.0.1", "10.5.0.2", "10.5.0.3"})
        EXPECT_EQ(0, status({"addMarkRule", "7", "9", source}));
    EXPECT_EQ(1u, marked("10.5.0.1"));
    EXPECT_EQ(1u, marked("10.5.0.2"));
    EXPECT_EQ(0u, marked("10.5.0.3"));
    const auto full = allRules();
    refuseAll(full);
    EXPECT_EQ(0, status({"delMarkRule", "7", "9", "10.5.0.3"}));
    EXPECT_EQ(full, allRules()) << "three in force by count, back to two: nothing removed";
    EXPECT_EQ(0, status({"delMarkRule", "7", "9", "10.5.0.2"}));
    EXPECT_EQ(0u, marked("10.5.0.2"));
    EXPECT_EQ(1u, marked("10.5.0.1"));

    // The configured marked rule is in force throughout, and no rule sends all traffic to
    // its table.
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 200}, {"src", "10.1.0.1"}, {"fwmark", "0x7"}, {"table", "101"}}).size());
    for (const auto& r : kernelRules(AF_INET, {{"table", "101"}}))
        EXPECT_TRUE(r.value("src", "all") != "all" && r.contains("fwmark")) << r.dump();
}

TEST_F(Pellard, RoutingTableCommandsAskForEachDistinctRouteOnce)
{
    // Own addresses that are their network's or subnet's address.
    testkit::ip({"addr", "add", "10.3.0.0/24", "dev", "v0"});
    testkit::ip({"-6", "addr", "add", "2001:db8:3::/64", "dev", "v0", "nodad"});
    startDaemon();
    // A host address's network and broadcast address are the address itself; an IPv6
    // address can be its own subnet. A local and a broadcast route are distinct routes.
    const struct {
        const char* address;
        const char* prefix;
        int family;
        size_t routes; // distinct routes in the table
    } cases[] = {
        {"10.1.0.1", "32", AF_INET, 2},        {"10.1.0.1", "24", AF_INET, 3},
        {"10.3.0.0", "24", AF_INET, 3},        {"2001:db8:1::1", "128", AF_INET6, 1},
        {"2001:db8:3::", "64", AF_INET6, 1},   {"2001:db8:3:0::", "64", AF_INET6, 1},
        {"2001:db8:1::1", "64", AF_INET6, 2},
    };
    const auto inTable = [](int family) { return testkit::select(testkit::routes(family), {{"table", "120"}}); };
    const auto starting = [](const std::vector<testkit::LogRecord>& records, const std::string& head) {
        return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const testkit::LogRecord& r) {
            return r.text.rfind(head, 0) == 0;
        }));
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.address) + "/" + c.prefix;
        forgetLogs(*logs);
        auto reply = ask(commandText({"addRouteToRoutingTable", c.address, c.prefix, "120"}));
        EXPECT_EQ(std::make_pair(0, std::string()), reply.value_or(std::make_pair(1, "no reply"))) << what;
        EXPECT_EQ(c.routes, inTable(c.family).size()) << what;
        reply = ask(commandText({"delRouteFromRoutingTable", c.address, c.prefix, "120"}));
        EXPECT_EQ(std::make_pair(0, std::string()), reply.value_or(std::make_pair(1, "no reply"))) << what;
        EXPECT_TRUE(inTable(c.family).empty()) << what;
        EXPECT_EQ(std::vector<std::string>{}, problems(*logs)) << what;
        const auto records = logs->records();
        EXPECT_EQ(c.routes, starting(records, "adding Route :")) << what;
        EXPECT_EQ(c.routes, starting(records, "deleting Route :")) << what;
    }
}

TEST_F(Pellard, RefusedCommandsAndDroppedInputStopNothing)
{
    startDaemon();
    EXPECT_EQ("Failed\n", cli({"execute"}).out);
    EXPECT_EQ("Failed\n", cli({"execute", "addRoutingTable", "IPv4", "3", "100"}).out);
    EXPECT_EQ("Failed\n", cli({"execute", "delRouteFromRoutingTable", "10.1.0.1", "24", "100"}).out);
    EXPECT_EQ("Successful\n", cli({"execute", "addRouteToRoutingTable", "10.1.0.1", "24", "100"}).out);
    EXPECT_EQ("Successful\n", cli({"execute", "delRouteFromRoutingTable", "10.1.0.1", "24", "100"}).out);

    for (const std::string& bad : {std::string("[EVENT] triggerId: t1"), std::string("[STATE]")})
        hestrel->broadcast(bad);
    for (const std::string& bad : {std::string("[EVENT] {\"TYPE\": "), std::string("[EVENT] ") + std::string(8000, '['),
                                   routeEvent("add", "10.9.9.999", 32), routeEvent("add", "10.9.9.1", 99)})
        vantle->broadcast(bad);
    EXPECT_TRUE(logs->waitFor(LOG_WARNING, "Dropped netlink event: invalid destPrefixLength [99]"));
    EXPECT_TRUE(logs->waitFor(LOG_WARNING, "Dropped trigger event without a trigger state: [[STATE]]"));

    // Both listeners go on.
    hestrel->broadcast(peers::triggerEvent("t1", 1));
    vantle->broadcast(routeEvent("add", "10.9.9.1", 32));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24", "100"); }));
    EXPECT_EQ(0, cli({"execute", "getFwdEntries"}).status);
    EXPECT_TRUE(daemon->running());
}

TEST_F(Pellard, StopEndsCleanlyAndLeavesRoutesAndRules)
{
    startDaemon();
    testkit::Process monitor(std::vector<std::string>{exe, "monitor"});
    ASSERT_TRUE(logs->waitFor(LOG_INFO, "processRcvdCommand():Received pellard monitor message"));
    // Events in flight while it stops.
    std::atomic<bool> done{false};
    Joined flood(done, [&] {
        for (int i = 0; !done; ++i)
            vantle->broadcast(routeEvent("add", "10.9." + std::to_string(i / 250 % 250) + "." +
                                                    std::to_string(i % 250 + 1), 32));
    });
    EXPECT_TRUE(monitor.waitForOut("[EVENT] add$FWDROUTE_EVENT$"));
    const auto r = cli({"stop"});
    done = true;
    flood.join();
    EXPECT_EQ("Successful\n", r.out);
    ASSERT_TRUE(daemon->wait(10s));
    EXPECT_EQ(0, daemon->exitCode());
    ASSERT_TRUE(monitor.wait(10s));
    EXPECT_EQ(0, monitor.exitCode());
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Stopping Trigger event handler"));
    EXPECT_TRUE(testkit::eventually([&] { return hestrel->monitors() == 0 && vantle->monitors() == 0; }));
    EXPECT_TRUE(installed("11.0.0.0/24"));
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 100}}).size());
}

#if defined(__SANITIZE_THREAD__)
#define PELLARD_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELLARD_UNDER_TSAN 1
#endif
#endif

TEST_F(Pellard, FatalSignalIsLoggedWithItsBacktrace)
{
#ifdef PELLARD_UNDER_TSAN
    // The handler logs from the signal (not async-signal-safe, as the framework chose):
    // ThreadSanitizer reports that and ends the process its own way.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    startDaemon();
    daemon->kill(SIGSEGV);
    ASSERT_TRUE(daemon->wait(10s));
    EXPECT_EQ(SIGSEGV, daemon->termSignal());
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Received signal : 11 (Segmentation fault)"));
    EXPECT_TRUE(logs->waitFor([](const testkit::LogRecord& l) { return l.text.rfind("Backtrace #0 : ", 0) == 0; }));
}

// ---- sibling daemons that misbehave

TEST_F(Pellard, PeersAbsentAtStartAndArrivingLater)
{
    hestrel->refuse();
    vantle->refuse();
    startDaemon(baseIni, false);
    EXPECT_TRUE(installed("11.0.0.0/24"));
    EXPECT_TRUE(logs->waitFor(LOG_ERR, "netlinkEventListener unable to connect to /tmp/vantle.sock:No such file or "
                                       "directory"));
    EXPECT_TRUE(ask("$execute$getRoutingTable$IPv4").has_value());

    hestrel->setState("t1", peers::triggerState("t1", 1));
    ASSERT_TRUE(hestrel->listen());
    ASSERT_TRUE(vantle->listen());
    ASSERT_TRUE(hestrel->waitForMonitors(1));
    ASSERT_TRUE(vantle->waitForMonitors(1));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24", "100"); }));
}

TEST_F(Pellard, PeersThatVanishAndFlapAThousandTimesStallNothingAndLoseNothing)
{
    hestrel->setState("t1", peers::triggerState("t1", 0));
    startDaemon();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, unanswered{0};
    Joined client(done, [&] {
        while (!done) {
            const auto reply = ask("$execute$getRoutingTable$IPv4");
            if (reply && reply->first == 0 && reply->second == "1")
                ++answered;
            else
                ++unanswered;
        }
    });

    // Both go away and come back, a thousand times, closing whatever connects.
    hestrel->setMode(peers::MonitorPeer::Mode::CloseAtOnce);
    vantle->setMode(peers::MonitorPeer::Mode::CloseAtOnce);
    for (int i = 0; i < 1000; ++i) {
        hestrel->closeClients();
        vantle->closeClients();
        hestrel->refuse();
        vantle->refuse();
        std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(hestrel->listen());
        ASSERT_TRUE(vantle->listen());
        std::this_thread::sleep_for(1ms);
    }
    // Meanwhile the trigger turned on; back to normal, it arrives.
    hestrel->setState("t1", peers::triggerState("t1", 1));
    hestrel->setMode(peers::MonitorPeer::Mode::Serve);
    vantle->setMode(peers::MonitorPeer::Mode::Serve);
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24", "100"); }, 20s));
    ASSERT_TRUE(vantle->waitForMonitors(1, 20s));
    vantle->broadcast(routeEvent("add", "10.9.9.1", 32));
    EXPECT_TRUE(testkit::eventually([&] {
        const auto reply = ask("$execute$getFwdEntries");
        return reply && !reply->second.empty();
    }));
    done = true;
    client.join();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(0, unanswered) << "the control socket answered every request";
}

TEST_F(Pellard, PeersAndMonitorsThatNeverReadStallNothingAndLoseNothing)
{
    hestrel->setMode(peers::MonitorPeer::Mode::NeverRead);
    startDaemon(baseIni, false);
    ASSERT_TRUE(hestrel->waitForAccepted(1));
    ASSERT_TRUE(vantle->waitForMonitors(1));

    // A monitor client that never reads, and one that does.
    testkit::SeqPacketClient stuck(socketPath);
    ASSERT_TRUE(stuck.send("Broadcast monitor"));
    testkit::Process monitor(std::vector<std::string>{exe, "monitor"});
    ASSERT_TRUE(testkit::eventually(
        [&] { return logs->count(LOG_INFO, "processRcvdCommand():Received pellard monitor message") == 2; }));

    const int events = 1000;
    std::atomic<bool> done{false};
    Joined flood(done, [&] {
        for (int i = 0; i < events && !done; ++i)
            vantle->broadcast(routeEvent("add", "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                         32));
    });
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(ask("$execute$getRoutingTable$IPv4").has_value()) << "request " << i;
    flood.join();

    // Every event was taken: the list holds them all.
    std::vector<nubo_route_fwdEntry_eventConfig_t> list;
    EXPECT_TRUE(testkit::eventually([&] {
        list.clear();
        const auto reply = ask("$execute$getFwdEntries");
        return reply && routeconfignubo::deserialize(reply->second, list) && list.size() == events;
    }, 20s)) << list.size();
    // The reading monitor is still served after the stuck one has filled up.
    vantle->broadcast(routeEvent("delete", "10.8.0.1", 32));
    EXPECT_TRUE(monitor.waitForOut("[EVENT] delete$FWDROUTE_EVENT$", 20s));
    EXPECT_TRUE(daemon->running());
}

TEST_F(Pellard, ADescriptorDroughtWhileThePeersAreAwayEndsNoListener)
{
    hestrel->refuse();
    vantle->refuse();
    startDaemon(baseIni, false);
    // Both listeners are at their retries before the drought begins. (Under UBSan a
    // thread that first runs during it would be ended by the sanitizer, whose type
    // check needs a descriptor of its own.)
    ASSERT_TRUE(logs->waitFor(
        LOG_INFO, "triggerEventListerner unable to connect to /tmp/hestrel.sock:No such file or directory"));
    ASSERT_TRUE(logs->waitFor(LOG_ERR,
                              "netlinkEventListener unable to connect to /tmp/vantle.sock:No such file or directory"));

    // Control clients take every descriptor the daemon may have, for a while. Its queue
    // holds only a few connections, so clients keep coming until the daemon has accepted
    // enough; how many depends on how its descriptors are numbered.
    const int open = testkit::openDescriptors(daemon->pid());
    ASSERT_GT(open, 0);
    const unsigned long limit = testkit::descriptorLimit(daemon->pid());
    ASSERT_GT(limit, 0u);
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), static_cast<unsigned long>(open + 4)));
    std::vector<int> held;
    ASSERT_TRUE(testkit::eventually(
        [&] {
            if (testkit::descriptorsUsedUp(daemon->pid()))
                return true;
            for (const int fd : testkit::holdConnections(socketPath, SOCK_SEQPACKET, 1))
                held.push_back(fd);
            return false;
        },
        20s))
        << held.size() << " clients held";
    // Two more wait in its queue: the daemon takes back at once a number that a
    // listener's try happened to hold just now.
    for (const int fd : testkit::holdConnections(socketPath, SOCK_SEQPACKET, 2))
        held.push_back(fd);
    const struct {
        int priority;
        const char* line;
    } droughts[] = {
        {LOG_INFO, "triggerEventListerner could not create socket:Too many open files "},
        {LOG_ERR, "netlinkEventListener could not create socket:Too many open files"},
    };
    for (const auto& d : droughts)
        EXPECT_TRUE(logs->waitFor(d.priority, d.line, 15s)) << d.line;
    // Each listener tries again at its pace (every 5 s) and says so once per drought.
    std::this_thread::sleep_for(6s);
    for (const auto& d : droughts)
        EXPECT_EQ(1u, logs->count(d.priority, d.line)) << d.line;
    for (const int fd : held)
        ::close(fd);
    ASSERT_TRUE(testkit::eventually([&] { return !testkit::descriptorsUsedUp(daemon->pid()); }));
    // The drought is over: what follows runs with the daemon's own limit.
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), limit));

    // The siblings come back: both are followed again.
    hestrel->setState("t1", peers::triggerState("t1", 1));
    ASSERT_TRUE(hestrel->listen());
    ASSERT_TRUE(vantle->listen());
    ASSERT_TRUE(hestrel->waitForMonitors(1, 20s));
    ASSERT_TRUE(vantle->waitForMonitors(1, 20s));
    EXPECT_TRUE(testkit::eventually([] { return installed("11.1.0.0/24", "100"); }));
    vantle->broadcast(routeEvent("add", "10.9.9.1", 32));
    EXPECT_TRUE(testkit::eventually([&] {
        const auto reply = ask("$execute$getFwdEntries");
        return reply && !reply->second.empty();
    }));
}

// ---- removals: a route leaves the kernel only when it is Pellard's and no section
// that remains in force still configures it

// The kernel's routes of both families in every table. Sorted: a table may hold routes
// of one destination in any order.
std::vector<std::string> kernelState()
{
    std::vector<std::string> all;
    for (const int family : {AF_INET, AF_INET6})
        for (const auto& route : testkit::routes(family))
            all.push_back(route.dump());
    std::sort(all.begin(), all.end());
    return all;
}

struct Step {
    std::string reloadTo; // the route sections of the file a reload reads; empty: a trigger event
    int state = 0;        // the trigger's new state
};

struct Kept {
    std::string dst;
    std::string table;
    nlohmann::json match;
};

// Route sections and the steps that lead away from them, with one trigger t1, and the
// routes that must be in the kernel at the end.
struct RemovalCase {
    std::string name;
    std::vector<std::vector<std::string>> administrator; // `ip` commands run before each start
    int stateAtStart;
    std::string sections;
    std::vector<Step> steps;
    std::vector<Kept> kept;
};

void PrintTo(const RemovalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Removals : public Pellard, public ::testing::WithParamInterface<RemovalCase> {
protected:
    // Starts on `sections` with t1 in `state`, once the administrator's routes are in, and
    // waits until the trigger's state has been applied.
    void begin(const std::string& sections, int state)
    {
        for (const auto& words : GetParam().administrator)
            testkit::ip(words);
        hestrel->setState("t1", peers::triggerState("t1", state));
        forgetLogs(*logs);
        ASSERT_NO_FATAL_FAILURE(startDaemon(head + sections));
        ASSERT_TRUE(logs->waitFor(LOG_INFO, "Recieved event from hestrel [t1] state [" + std::to_string(state) + "]"));
        // An injected event is applied after the one in progress.
        ASSERT_EQ(0, ask(commandText({"trigger", "none", "x", "0"})).value_or(std::make_pair(1, "")).first);
    }

    void expectKept()
    {
        for (const Kept& k : GetParam().kept) {
            const auto found = kernelRoutes(k.dst, k.table);
            EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                                    [&](const nlohmann::json& r) { return testkit::matches(r, k.match); }))
                << k.dst << " table " << k.table << " " << k.match.dump() << " in " << nlohmann::json(found).dump();
        }
    }

    const std::string head = "[common]\ntriggerSock = /tmp/hestrel.sock\n\n";
};

TEST_P(Removals, LeaveTheKernelAsAFreshStartOnTheFinalFileDoes)
{
    const RemovalCase& c = GetParam();
    std::string sections = c.sections;
    int state = c.stateAtStart;
    ASSERT_NO_FATAL_FAILURE(begin(sections, state));
    for (const Step& step : c.steps) {
        if (!step.reloadTo.empty()) {
            sections = step.reloadTo;
            writeIni(head + sections);
            ASSERT_EQ("Successful\n", cli({"reload"}).out);
        } else {
            state = step.state;
            ASSERT_EQ(
                0,
                ask(commandText({"trigger", "t1", "x", std::to_string(state)})).value_or(std::make_pair(1, "")).first);
        }
    }
    expectKept();
    const auto reached = kernelState();

    ASSERT_EQ("Successful\n", cli({"stop"}).out);
    ASSERT_TRUE(daemon->wait(10s));
    testkit::ip({"route", "flush", "table", "all", "proto", "static"});
    testkit::ip({"-6", "route", "flush", "table", "all", "proto", "static"});
    ASSERT_NO_FATAL_FAILURE(begin(sections, state));
    expectKept();
    const auto fresh = kernelState();
    const auto only = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        std::vector<std::string> out;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
        return out;
    };
    EXPECT_EQ(std::vector<std::string>{}, only(reached, fresh)) << "after the steps only";
    EXPECT_EQ(std::vector<std::string>{}, only(fresh, reached)) << "after a fresh start only";
}

const std::string alwaysOnWithSourceAndMtu = R"([route-always]
destination = 11.7.0.0
prefix = 24
gateway = 10.1.0.2
prefsource = 10.1.0.1
mtu = 1400

[route-bound]
destination = 11.7.0.0
prefix = 24
gateway = 10.1.0.2
triggerId = t1
)";

INSTANTIATE_TEST_SUITE_P(
    Pellard, Removals,
    ::testing::Values(
        // Table 300 is installed as table 44.
        RemovalCase{"OfOneOfTwoSectionsOfOneInstalledTable",
                    {},
                    0,
                    "[route-44]\ndestination = 11.4.0.0\nprefix = 24\ngateway = 10.1.0.2\ntableId = 44\n\n"
                    "[route-300]\ndestination = 11.4.0.0\nprefix = 24\ngateway = 10.1.0.2\ntableId = 300\n",
                    {{"[route-300]\ndestination = 11.4.0.0\nprefix = 24\ngateway = 10.1.0.2\ntableId = 300\n"}},
                    {{"11.4.0.0/24", "44", {{"gateway", "10.1.0.2"}}}}},
        RemovalCase{"OfOneOfTwoSpellingsOfOneIpv6Destination",
                    {},
                    0,
                    "[route-a]\ndestination = 2001:db8:7::\nprefix = 48\ngateway = 2001:db8:1::2\n\n"
                    "[route-b]\ndestination = 2001:db8:7:0::0\nprefix = 48\ngateway = 2001:db8:1::2\n",
                    {{"[route-b]\ndestination = 2001:db8:7:0::0\nprefix = 48\ngateway = 2001:db8:1::2\n"}},
                    {{"2001:db8:7::/48", "main", {{"gateway", "2001:db8:1::2"}}}}},
        // The administrator's route is of protocol boot, as `ip route add` makes it.
        RemovalCase{"OfATriggerBoundRouteBesideAnAdministratorsEqualRoute",
                    {{"route", "replace", "11.6.0.0/24", "via", "10.1.0.2", "metric", "1"}},
                    0,
                    "[route-bound]\ndestination = 11.6.0.0\nprefix = 24\ngateway = 10.1.0.2\ntriggerId = t1\n",
                    {{"", 1}, {"", 0}},
                    {{"11.6.0.0/24", "main", {{"protocol", "boot"}, {"gateway", "10.1.0.2"}}}}},
        RemovalCase{"OfATriggerBoundRouteBesideAnAlwaysOnOneOfItsOwnSourceAndMtu",
                    {},
                    0,
                    alwaysOnWithSourceAndMtu,
                    {{"", 1}, {"", 0}},
                    {{"11.7.0.0/24",
                      "main",
                      {{"prefsrc", "10.1.0.1"}, {"metrics", nlohmann::json::array({{{"mtu", 1400}}})}}}}},
        RemovalCase{"OfATriggerBoundIpv6RouteBesideAnAlwaysOnOneOfItsOwnSourceAndMtu",
                    {},
                    0,
                    "[route-always]\ndestination = 2001:db8:8::\nprefix = 48\ngateway = 2001:db8:1::2\n"
                    "prefsource = 2001:db8:1::1\nmtu = 1400\n\n"
                    "[route-bound]\ndestination = 2001:db8:8::\nprefix = 48\ngateway = 2001:db8:1::2\ntriggerId = t1\n",
                    {{"", 1}, {"", 0}},
                    {{"2001:db8:8::/48",
                      "main",
                      {{"prefsrc", "2001:db8:1::1"}, {"metrics", nlohmann::json::array({{{"mtu", 1400}}})}}}}},
        // The kernel keeps both IPv4 routes, and their delete cannot tell them apart.
        RemovalCase{"OfATriggerBoundRouteBesideAnAlwaysOnOneOfItsOwnSource",
                    {},
                    0,
                    "[route-always]\ndestination = 11.9.0.0\nprefix = 24\ngateway = 10.1.0.2\nprefsource = 10.1.0.1\n\n"
                    "[route-bound]\ndestination = 11.9.0.0\nprefix = 24\ngateway = 10.1.0.2\ntriggerId = t1\n",
                    {{"", 1}, {"", 0}},
                    {{"11.9.0.0/24", "main", {{"prefsrc", "10.1.0.1"}}}}},
        // The route that stays is the trigger's; the always-on one goes.
        RemovalCase{"OfAnAlwaysOnRouteBesideATriggerBoundOneThatIsOn",
                    {},
                    1,
                    alwaysOnWithSourceAndMtu,
                    {{"[route-bound]\ndestination = 11.7.0.0\nprefix = 24\ngateway = 10.1.0.2\ntriggerId = t1\n"}},
                    {{"11.7.0.0/24", "main", {{"gateway", "10.1.0.2"}, {"prefsrc", nullptr}}}}}),
    [](const auto& info) { return info.param.name; });

// A start logs no error for the routes of a trigger that is off which it removes in case
// an earlier run left them: that they are not there is what it wants.
TEST_F(Pellard, AStartLogsTheRemovalOfATriggerOffRouteThatIsNotThereBelowErrorLevel)
{
    hestrel->setState("t1", peers::triggerState("t1", 0));
    startDaemon();
    const std::string line =
        "RouteNetlink: delete route 11.1.0.0/24 via 10.1.0.2 table 100 metric 1 type 1 failed: No such process";
    ASSERT_TRUE(logs->waitFor([&](const testkit::LogRecord& r) { return r.text == line; }));
    syncLogs(*logs);
    for (const auto& r : logs->records())
        EXPECT_FALSE(r.priority <= LOG_ERR && r.text.find("No such process") != std::string::npos) << r.text;
    EXPECT_EQ(1u, logs->count(LOG_INFO, line));
}

// A route event "delete" takes a removed route's trigger and MTU only from a route whose
// delete the kernel accepted. Reloads that remove routes of a trigger that is off, or a
// route the kernel no longer holds, or one another section still configures, delete
// nothing and leave nothing behind for later events, however often they come.
TEST_F(Pellard, RemovalsThatDeleteNothingLeaveNothingForDeleteEvents)
{
    const std::string head = "[common]\ntriggerSock = /tmp/hestrel.sock\n\n"
                             "[route-held]\ndestination = 11.11.0.0\nprefix = 24\ngateway = 10.1.0.2\ntableId = 50\n\n";
    const std::string removed = "[route-bound]\ndestination = 11.8.0.0\nprefix = 24\ngateway = 10.1.0.2\n"
                                "tableId = 50\nmtu = 1400\ntriggerId = 5\n\n"
                                "[route-taken]\ndestination = 11.10.0.0\nprefix = 24\ngateway = 10.1.0.2\n"
                                "tableId = 50\nmtu = 1400\n\n"
                                "[route-held-too]\ndestination = 11.11.0.0\nprefix = 24\ngateway = 10.1.0.2\n"
                                "tableId = 306\nmtu = 1400\n\n";
    hestrel->setState("5", peers::triggerState("5", 0));
    startDaemon(head + removed);
    ASSERT_TRUE(logs->waitFor(LOG_INFO, "Recieved event from hestrel [5] state [0]"));
    testkit::ip({"route", "del", "11.10.0.0/24", "table", "50"});
    for (int i = 0; i < 50; ++i) {
        writeIni(head);
        ASSERT_EQ("Successful\n", cli({"reload"}).out) << i;
        writeIni(head + removed);
        ASSERT_EQ("Successful\n", cli({"reload"}).out) << i;
        testkit::ip({"route", "del", "11.10.0.0/24", "table", "50"});
    }
    writeIni(head);
    ASSERT_EQ("Successful\n", cli({"reload"}).out);
    ASSERT_TRUE(installed("11.11.0.0/24", "50"));

    testkit::Process monitor(std::vector<std::string>{exe, "monitor"});
    ASSERT_TRUE(logs->waitFor(LOG_INFO, "processRcvdCommand():Received pellard monitor message"));
    const std::vector<std::string> gone = {"11.8.0.0", "11.8.0.0", "11.8.0.0", "11.10.0.0", "11.10.0.0"};
    for (const std::string& destination : gone)
        vantle->broadcast(routeEvent("delete", destination, 24, "ppp0", "10.1.0.2", "50"));
    ASSERT_TRUE(testkit::eventually([&] {
        const std::string out = monitor.out();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= gone.size();
    }));
    const auto seen = fwdEvents(monitor.out(), "delete");
    ASSERT_EQ(gone.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(gone[i], seen[i].destination);
        EXPECT_EQ(0u, seen[i].triggerId) << i << ": no removed route lent its trigger";
        EXPECT_EQ(0u, seen[i].mtu) << i << ": no removed route lent its MTU";
    }
}

} // namespace
