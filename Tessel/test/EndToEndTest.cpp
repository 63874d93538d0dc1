// The Tessel executable in a sandbox, driven by the model peer on its communication
// point: root creation, configuration and activation, layout requests with the
// calculator's answers, timings requests carried through the timings calculators to
// their merged results, refusals proven with the peer's barrier, and the end on SIGTERM.
#include "modelpeer/Calculators.h"
#include "modelpeer/LayoutCalculator.h"
#include "modelpeer/ModelPeer.h"

#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <syslog.h>

namespace {

using modelpeer::Json;
using modelpeer::mo;
using namespace std::chrono_literals;

const std::string point = "/tmp/Tessel.tolk";
const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
const std::string cell = "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1";
const std::string group = "MRBTS-1/RAT-1/DCS-1/CALCULATION_GROUP-1";

// A running Tessel, its log and a peer connected to it.
class Tessel : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), TESSEL_PATH);
        process = std::make_unique<testkit::Process>(args);
        ASSERT_TRUE(syslog.waitFor(LOG_INFO, "490000 Starting Tessel system component."));
        ASSERT_TRUE(peer.connect(point));
        hello = peer.hello();
        ASSERT_TRUE(hello);
    }
    // Ends it with SIGTERM; its exit status.
    int stop()
    {
        process->kill(SIGTERM);
        auto status = process->wait();
        return status ? *status : -1;
    }
    // The one MO the component published at that name.
    Json published(std::string const& dn)
    {
        auto it = peer.known().find(dn);
        return it == peer.known().end() ? Json() : it->second;
    }
    // Waits for the RESULT under a request; its status, or -1.
    int resultOf(std::string const& request)
    {
        const std::string dn = request + "/RESULT-1";
        peer.pump(10s, [&] { return peer.known().count(dn) != 0; });
        auto result = published(dn);
        return result.is_object() ? result["data"]["status"].get<int>() : -1;
    }
    std::string request(std::string const& cls, int n) { return root + "/" + cls + "-" + std::to_string(n); }

    testkit::SyslogReceiver syslog;
    std::unique_ptr<testkit::Process> process;
    modelpeer::ModelPeer peer;
    std::optional<Json> hello;
};

TEST_F(Tessel, CreatesItsRootAndAnswersConfigurationsAndActivations)
{
    TESTKIT_REQUIRE_SANDBOX();
    start();
    // The model service announces the program's classes.
    EXPECT_EQ((*hello)["interest"].size(), 22u);
    EXPECT_EQ((*hello)["mos"], 0);

    std::string error;
    ASSERT_TRUE(peer.loadFixture(FIXTURE_PATH, error)) << error;
    auto roots = peer.waitFor("TESSEL");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["dn"], root);

    // No configuration applied yet: the activation is refused.
    ASSERT_TRUE(peer.create(mo(request("ACTIVATION_REQ", 1), {{"configurationViewDNs", {"MRBTS-1/RAT-1/VIEW-1"}}})));
    EXPECT_EQ(resultOf(request("ACTIVATION_REQ", 1)), 1);

    ASSERT_TRUE(peer.create(mo(request("CONFIGURATION_REQ", 1),
                               {{"configurationDN", "MRBTS-1/RAT-1/CONF-1"},
                                {"targetDNs", {"MRBTS-1/RAT-1/DCS-1"}},
                                {"mode", 3}})));
    EXPECT_EQ(resultOf(request("CONFIGURATION_REQ", 1)), 0);
    auto updated = published(root)["data"];
    EXPECT_EQ(updated["configurationDN"], "MRBTS-1/RAT-1/CONF-1");
    EXPECT_EQ(updated["targetDNs"], Json({"MRBTS-1/RAT-1/DCS-1"}));
    EXPECT_EQ(updated["mode"], 0);

    ASSERT_TRUE(peer.create(mo(request("ACTIVATION_REQ", 2), {{"configurationViewDNs", {"MRBTS-1/RAT-1/VIEW-1"}},
                                                              {"activate", true}})));
    EXPECT_EQ(resultOf(request("ACTIVATION_REQ", 2)), 0);
    EXPECT_EQ(published(root)["data"]["configurationViewDNs"], Json({"MRBTS-1/RAT-1/VIEW-1"}));

    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(syslog.waitFor(LOG_INFO, "300001 [MaveService] Tore down."));
    EXPECT_TRUE(syslog.waitFor(LOG_INFO, "300001 [TESSELIncomingReqGateway] TearDown"));
    EXPECT_EQ(syslog.count(LOG_INFO, "490000 Starting Tessel system component."), 1u);
}

TEST_F(Tessel, APreloadedRatGetsTheRootAtStartAndItsRequestsAreServed)
{
    TESTKIT_REQUIRE_SANDBOX();
    start({"--model", FIXTURE_PATH});
    // The fixture and the root, made before any peer spoke.
    EXPECT_EQ((*hello)["mos"], 10);
    EXPECT_TRUE(syslog.waitFor(LOG_INFO, "490005 [RequestHandlersService] handleRootCreation: root = " + root));

    modelpeer::LayoutCalculator calculator(peer, 0);
    ASSERT_TRUE(peer.create(mo(request("CALCULATE_VM_LAYOUT_REQ", 1), {{"cells", {cell}}})));
    ASSERT_TRUE(calculator.answer(1));
    EXPECT_EQ(calculator.answered(), std::vector<std::string>{group + "/CALCULATE_VM_LAYOUT_TASK-1"});
    EXPECT_EQ(resultOf(request("CALCULATE_VM_LAYOUT_REQ", 1)), 0);
    EXPECT_EQ(stop(), 0);
}

TEST_F(Tessel, LayoutRequestsGetTheCalculatorsStatus)
{
    TESTKIT_REQUIRE_SANDBOX();
    start({"--model", FIXTURE_PATH});
    modelpeer::LayoutCalculator calculator(peer);
    int n = 0;
    for (unsigned status : {0u, 1u, 4u, 9u}) {
        SCOPED_TRACE(status);
        calculator.status = status;
        ASSERT_TRUE(peer.create(mo(request("CALCULATE_VM_LAYOUT_REQ", ++n), {{"cells", {cell}}})));
        ASSERT_TRUE(calculator.answer(n));
        EXPECT_EQ(calculator.answered().back(), group + "/CALCULATE_VM_LAYOUT_TASK-" + std::to_string(n));
        EXPECT_EQ(resultOf(request("CALCULATE_VM_LAYOUT_REQ", n)), static_cast<int>(status));
    }
    // The group was made once, from the BBTOP_M; the tasks are gone once answered.
    auto groups = peer.ofClass("CALCULATION_GROUP");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["data"]["dataRootDN"], "MRBTS-1/RAT-1/BBTOP_M-1");
    EXPECT_EQ(groups[0]["data"]["label"], "bb-1");
    EXPECT_TRUE(peer.ofClass("CALCULATE_VM_LAYOUT_TASK").empty());

    // Requests that cannot be served: answered with 4 at once, no task.
    struct Case {
        char const* what;
        Json cells;
    };
    for (auto const& c : std::vector<Case>{{"no cells", Json::array()},
                                           {"no BBTOP_M above the cell", {"MRBTS-1/RAT-1/DCS-1"}},
                                           {"not a name", {"%s%n\\\"\xc3\xa9"}}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(peer.create(mo(request("CALCULATE_VM_LAYOUT_REQ", ++n), {{"cells", c.cells}})));
        EXPECT_EQ(resultOf(request("CALCULATE_VM_LAYOUT_REQ", n)), 4);
    }
    EXPECT_EQ(calculator.tasks().size(), 4u);
    EXPECT_TRUE(syslog.waitFor(LOG_ERR, "490005 [CalculateVmLayoutReqHandler] No cells to calculate"));
    EXPECT_EQ(stop(), 0);
}

TEST_F(Tessel, RefusedInputIsProvenUnansweredByTheBarrier)
{
    TESTKIT_REQUIRE_SANDBOX();
    start({"--model", FIXTURE_PATH});
    // Two configurations in one message: only logged.
    ASSERT_TRUE(peer.create(Json::array({mo(request("CONFIGURATION_REQ", 1)), mo(request("CONFIGURATION_REQ", 2))})));
    // A layout request that is not below the root, and one without an answer yet.
    ASSERT_TRUE(peer.create(Json::array({mo("MRBTS-1/RAT-1/TESSEL-7"),
                                         mo("MRBTS-1/RAT-1/TESSEL-7/CALCULATE_VM_LAYOUT_REQ-1", {{"cells", {cell}}})})));
    // A message that is refused whole.
    ASSERT_TRUE(peer.send(modelpeer::updateNotification, R"({"created":[{"dn":")" + root + R"(/RESULT-x"}]})"));
    ASSERT_TRUE(peer.sync());
    EXPECT_TRUE(peer.ofClass("RESULT").empty());
    EXPECT_TRUE(peer.ofClass("CALCULATE_VM_LAYOUT_TASK").empty());
    // A timings request that is not below the root: no calculation starts, so no task
    // and no result (a request it could not serve would get a failed result).
    ASSERT_TRUE(peer.create(mo("MRBTS-1/RAT-1/TESSEL-7/CALCULATE_TIMINGS_REQ-1",
                               {{"channels", {cell + "/CHANNEL_M-1"}}})));
    ASSERT_TRUE(peer.sync());
    EXPECT_TRUE(peer.ofClass("CALCULATE_TIMING_GROUPS_TASK").empty());
    EXPECT_TRUE(peer.ofClass("CALCULATE_TIMINGS_RESULT").empty());
    EXPECT_TRUE(syslog.waitFor(LOG_ERR, "300001 [TESSELIncomingReqGateway] Too many new CONFIGURATION_REQs."));

    // Still serving.
    ASSERT_TRUE(peer.create(mo(request("CONFIGURATION_REQ", 3))));
    EXPECT_EQ(resultOf(request("CONFIGURATION_REQ", 3)), 0);
    EXPECT_EQ(stop(), 0);
}

// The station fixture holds the root of an earlier start, TESSEL-1: Tessel makes a new
// one. Its DCS-2 is the local one, with groups for BBTOP_M-1 and BBTOP_M-2.
TEST_F(Tessel, TimingsRequestsAreAnsweredWithTheirMergedResult)
{
    TESTKIT_REQUIRE_SANDBOX();
    using modelpeer::Calculators;
    const std::string stationRoot = "MRBTS-1/RAT-1/TESSEL-2";
    const std::string bbtop1 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1";
    const std::string bbtop5 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-5";
    const std::string madeGroup = "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-3";
    auto channel = [&](int cell, int n) {
        return bbtop1 + "/CELL_M-" + std::to_string(cell) + "/CHANNEL_M-" + std::to_string(n);
    };
    const std::string lone = bbtop5 + "/CELL_M-1/CHANNEL_M-1";
    const std::vector<std::string> every = {channel(1, 1), channel(1, 2), channel(2, 1), channel(2, 2), channel(3, 1)};

    start({"--model", STATION_PATH});
    ASSERT_TRUE(syslog.waitFor(LOG_INFO, "490005 [RequestHandlersService] handleRootCreation: root = " + stationRoot));

    // A layout request for BBTOP_M-5 makes its calculation group under the local DCS.
    modelpeer::LayoutCalculator layout(peer, 0);
    ASSERT_TRUE(peer.create(mo(stationRoot + "/CALCULATE_VM_LAYOUT_REQ-1", {{"cells", {bbtop5 + "/CELL_M-1"}}})));
    ASSERT_TRUE(layout.answer(1));
    EXPECT_EQ(layout.answered(), std::vector<std::string>{madeGroup + "/CALCULATE_VM_LAYOUT_TASK-1"});
    EXPECT_EQ(published(madeGroup)["data"]["dataRootDN"], bbtop5);

    struct Case {
        char const* what;
        std::vector<std::string> channels;
        std::function<void(Calculators&)> script;
        std::string group;   // where the tasks are made
        int status;
        std::vector<std::string> succeeded;
        std::vector<std::vector<std::string>> failed;
    };
    const std::vector<Case> cases = {
        {"on the group the layout request made; the calculator forms the timing group",
         {lone},
         [&](Calculators& c) {
             c.timingGroups = [&](Json const&) {
                 return Json::array({mo(bbtop5 + "/TIMING_GROUP-1", {{"channels", {lone}}, {"referenceFlag", 0}})});
             };
         },
         madeGroup, 0, {lone}, {}},
        {"every channel of BBTOP_M-1, on the station's timing groups", every, nullptr,
         "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-1", 0, every, {}},
        {"one channel fails its timing group, the others go on", every,
         [&](Calculators& c) { c.channels[channel(2, 2)].groupStatus = 1; },
         "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-1", 1,
         {channel(1, 1), channel(1, 2), channel(2, 1), channel(3, 1)}, {{channel(2, 2)}}},
    };
    // One player for all: it answers every task it sees once.
    Calculators calculators(peer);
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        calculators.channels.clear();
        calculators.timingGroups = nullptr;
        if (c.script)
            c.script(calculators);
        const std::size_t before = calculators.tasks(Calculators::Role::TimingGroups).size();
        const std::string req = stationRoot + "/CALCULATE_TIMINGS_REQ-" + std::to_string(++n);
        ASSERT_TRUE(peer.create(mo(req, {{"channels", c.channels}})));
        auto result = calculators.resultOf(req);
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["dn"], req + "/CALCULATE_TIMINGS_RESULT-1");
        EXPECT_EQ((*result)["data"]["status"], c.status);
        auto succeeded = (*result)["data"]["successChannels"].get<std::vector<std::string>>();
        std::sort(succeeded.begin(), succeeded.end());
        auto expected = c.succeeded;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(succeeded, expected);
        std::vector<std::vector<std::string>> failed;
        for (auto const& entry : (*result)["data"]["failedChannels"])
            failed.push_back(entry["channels"].get<std::vector<std::string>>());
        EXPECT_EQ(failed, c.failed);

        // The chain ran under the request's calculation group, and every task is gone.
        auto const& groupTasks = calculators.tasks(Calculators::Role::TimingGroups);
        ASSERT_EQ(groupTasks.size(), before + 1);
        EXPECT_EQ(groupTasks.back()["dn"].get<std::string>().rfind(c.group + "/CALCULATE_TIMING_GROUPS_TASK-", 0), 0u);
        ASSERT_TRUE(peer.sync());
        for (char const* cls : {"CALCULATE_TIMING_GROUPS_TASK", "CALCULATE_AXC_DELAY_TASK",
                                "CALCULATE_TIMING_OFFSETS_TASK", "OBSAI_PARAMS"})
            EXPECT_TRUE(peer.ofClass(cls).empty()) << cls;
    }
    EXPECT_TRUE(syslog.waitFor(LOG_INFO, "490006 [FinalizeState] execute: finalizing calculation"));
    EXPECT_EQ(stop(), 0);
}

TEST_F(Tessel, ABadCommandLineEndsWithStatus2)
{
    TESTKIT_REQUIRE_SANDBOX();
    auto run = testkit::run({TESSEL_PATH, "--bogus"});
    EXPECT_EQ(run.status, 2);
}

} // namespace
