// The timings service in its own process on the framework, wired as Tessel wires it
// (timings-harness on the station fixture), with a model peer as the requesting component
// and as every calculator component: the happy path, each failure road, calculators that
// misbehave, concurrent requests and malformed texts from the peer.
#include "modelpeer/Calculators.h"
#include "modelpeer/ModelPeer.h"

#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <syslog.h>

namespace {

using modelpeer::Calculators;
using modelpeer::Json;
using Role = Calculators::Role;
using Fault = Calculators::Fault;
using Delivery = Calculators::Delivery;
using namespace std::chrono_literals;

// The commpoint path is handed to the harness and used by the peer to connect to it.
const std::string point = "/tmp/timings.tolk";
// root is where the component's requests are created. SetUp waits for the harness to log it before
// any test sends a request.
const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
const std::string bbtop1 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1";
// tg1 and tg2 are the timing-group names that the scripts below return and key offset answers by.
const std::string tg1 = bbtop1 + "/TIMING_GROUP-1";
const std::string tg2 = bbtop1 + "/TIMING_GROUP-2";

// ch builds a channel name under bbtop1. For example, ch(2, 1) gives bbtop1 +
// "/CELL_M-2/CHANNEL_M-1".
std::string ch(int cell, int channel)
{
    return bbtop1 + "/CELL_M-" + std::to_string(cell) + "/CHANNEL_M-" + std::to_string(channel);
}

// every lists five channels in three cells. Its order is the expected order of successChannels in
// several tests.
const std::vector<std::string> every = {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)};

// strings yields an empty list for anything that is not an array, so a missing or null list
// compares equal to an empty one.
std::vector<std::string> strings(Json const& list)
{
    std::vector<std::string> values;
    if (list.is_array())
        for (auto const& v : list)
            values.push_back(v.get<std::string>());
    return values;
}

// failed collects the channel lists of each failedChannels group of a result MO's data.
std::vector<std::vector<std::string>> failed(Json const& result)
{
    std::vector<std::vector<std::string>> groups;
    for (auto const& group : result["data"]["failedChannels"])
        groups.push_back(strings(group["channels"]));
    return groups;
}

class Station : public ::testing::Test {
protected:
    // Each test gets a fresh harness process, syslog receiver and peer. The receiver is made
    // before the harness is started. startMos records the model size before any request, and every
    // test compares the size against it at the end.
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        syslog = std::make_unique<testkit::SyslogReceiver>();
        harness = std::make_unique<testkit::Process>(
            std::vector<std::string>{HARNESS_PATH, "--commpoint", point, "--model", STATION_PATH});
        ASSERT_TRUE(peer.connect(point));
        auto hello = peer.hello();
        ASSERT_TRUE(hello);
        startMos = (*hello)["mos"].get<std::size_t>();
        ASSERT_TRUE(syslog->waitFor(LOG_INFO, "490005 [TimingsHarness] root " + root));
    }
    // harness stays null when SetUp stopped before creating it. A SIGTERM must end the harness
    // with exit code 0, and its stderr is printed if it does not.
    void TearDown() override
    {
        if (!harness)
            return;
        harness->kill(SIGTERM);
        EXPECT_EQ(harness->wait(), 0) << harness->err();
    }

    // ask creates one request MO with the channels and flag. It returns its name for resultOf and
    // for the final removal.
    std::string ask(std::vector<std::string> const& channels, unsigned id, unsigned flag = 0)
    {
        const std::string dn = requestName(id);
        EXPECT_TRUE(peer.create(modelpeer::mo(dn, {{"channels", channels}, {"flag", flag}})));
        return dn;
    }
    static std::string requestName(unsigned id) { return root + "/CALCULATE_TIMINGS_REQ-" + std::to_string(id); }
    std::size_t mos()
    {
        // mos returns 0 when hello fails.
        auto hello = peer.hello();
        return hello ? (*hello)["mos"].get<std::size_t>() : 0;
    }
    // The component's MOs of task classes still in the model.
    std::vector<std::string> tasksLeft() const
    {
        std::vector<std::string> left;
        for (auto const& entry : peer.known()) {
            const std::string cls = entry.second.value("class", "");
            // Besides classes containing "_TASK", OBSAI_PARAMS counts as a task class here.
            if (cls.find("_TASK") != std::string::npos || cls == "OBSAI_PARAMS")
                left.push_back(entry.first);
        }
        return left;
    }
    // The requester reads its answers and takes its requests away.
    void removeRequests(std::vector<std::string> const& requests)
    {
        ASSERT_TRUE(peer.remove(requests));
        // The sync lets the following mos() count see the removal.
        ASSERT_TRUE(peer.sync());
    }

    std::unique_ptr<testkit::SyslogReceiver> syslog;
    std::unique_ptr<testkit::Process> harness;
    modelpeer::ModelPeer peer;
    // calculators is declared after peer, so peer is constructed before calculators uses it.
    Calculators calculators{peer};
    std::size_t startMos = 0;
};

TEST_F(Station, ARequestIsCarriedToOneMergedResultAndEveryTaskIsDeleted)
{
    // The timing-groups calculator writes the groups it made with its answer.
    calculators.timingGroups = [](Json const&) {
        return Json::array({modelpeer::mo(tg1, {{"channels", {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}}, {"referenceFlag", 0}}),
                            modelpeer::mo(tg2, {{"channels", {ch(3, 1)}}, {"referenceFlag", 1}})});
    };
    // Flag 3 is expected back as requestFlag in every AxC task.
    const std::string req = ask(every, 1, 3);
    auto result = calculators.resultOf(req);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["dn"], req + "/CALCULATE_TIMINGS_RESULT-1");
    EXPECT_EQ((*result)["data"]["status"], 0);
    EXPECT_EQ(strings((*result)["data"]["successChannels"]), every);
    EXPECT_TRUE((*result)["data"]["failedChannels"].empty());

    // These counts are what this request is expected to create, given that the script returns the
    // two groups tg1 and tg2.
    EXPECT_EQ(calculators.tasks(Role::TimingGroups).size(), 1u);
    EXPECT_EQ(calculators.tasks(Role::ReferencePoint).size(), 2u);
    EXPECT_EQ(calculators.tasks(Role::AxcDelay).size(), 3u);
    EXPECT_EQ(calculators.tasks(Role::Offsets).size(), 2u);
    for (auto const& task : calculators.tasks(Role::AxcDelay)) {
        EXPECT_EQ(task["data"]["requestFlag"], 3);
        EXPECT_TRUE(task["data"]["referencePoint"].is_null());
    }
    // Syncing first lets tasksLeft see the deletions that the service made after sending the
    // result.
    ASSERT_TRUE(peer.sync());
    EXPECT_TRUE(tasksLeft().empty()) << ::testing::PrintToString(tasksLeft());
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "490006 [FinalizeState] execute: finalizing calculation"));
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "490006 [AxcDelayCalcState] findOldDelay: woob 120  100"));

    // Removing the request brings the model back to startMos, so no result or task outlives it.
    removeRequests({req});
    EXPECT_EQ(mos(), startMos);
}

// script sets up the calculators' answers before the request is sent. line must appear in the
// syslog within 2 s.
struct Road {
    char const* name;
    std::vector<std::string> channels;
    std::function<void(Calculators&)> script;
    int status;
    std::vector<std::vector<std::string>> failed;   // not checked when empty and status is not 1
    std::string line;                               // a log line the road writes
};

TEST_F(Station, EachFailureRoadEndsInAResult)
{
    // These paths break the expected hierarchy in different ways. bb4 has BBTOP_M above MCTRL, bb6
    // has no MCTRL, and bb2, bb3 and bb5 name other BBTOP_Ms or MCTRLs. Each road's expected line
    // shows where the request fails.
    const std::string bb2 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-2/CELL_M-1/CHANNEL_M-1";
    const std::string bb3 = "MRBTS-1/RAT-1/MCTRL-3/BBTOP_M-3/CELL_M-1/CHANNEL_M-1";
    const std::string bb4 = "MRBTS-1/RAT-1/BBTOP_M-4/MCTRL-1/CELL_M-1/CHANNEL_M-1";
    const std::string bb5 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-5/CELL_M-1/CHANNEL_M-1";
    const std::string bb6 = "MRBTS-1/RAT-1/BBTOP_M-6/CELL_M-1/CHANNEL_M-1";
    const std::string handling = "490006 [RequestHandlingState] findCalculationGroup: failed by: ";
    const std::string axc = "490006 [AxcDelayCalcState] ";
    const auto none = [](Calculators&) {};
    // The "no channel" road expects a single empty group because neither text survives as a
    // channel name. The failing-AxC road expects two groups: ch(3, 1) alone, then the other four
    // channels.
    const Road roads[] = {
        {"no channel", {bb6, "garbage"}, none, 1, {{}}, handling + "bbtopm.empty()"},
        {"two BBTOP_Ms", {ch(1, 1), bb2}, none, 1, {{ch(1, 1), bb2}}, handling + "bbtopm.empty()"},
        {"no MCTRL above the BBTOP_M", {bb4}, none, 1, {{bb4}}, handling + "calc_groups.empty()"},
        {"no calculation group below the DCS", {bb3}, none, 1, {{bb3}}, handling + "calc_groups.empty()"},
        {"no calculation group for the BBTOP_M", {bb5}, none, 1, {{bb5}}, handling + "no runtime calc_group"},
        {"a channel fails its timing group", every,
         [](Calculators& c) {
             c.channels[ch(2, 2)].groupStatus = 1;
             c.channels[ch(2, 2)].groupReason = "no slot";
         },
         1, {{ch(2, 2)}}, "490006 [TimingsCalcState] onCalculated: got failed channels"},
        {"no timing group below the BBTOP_M", {bb2}, none, 1, {{bb2}}, axc + "execute: Failing result, found 0 TIMING_GROUP"},
        {"a requested channel's reference point fails", every,
         [](Calculators& c) { c.channels[ch(1, 2)].referenceStatus = 1; }, 1, {every},
         axc + "handleResult failing calculation due to failed reference point for requested channel"},
        {"reference points without values", {ch(1, 1)},
         [](Calculators& c) {
             for (auto const& channel : every)
                 c.channels[channel].ulReference = c.channels[channel].dlReference = std::nullopt;
         },
         1, {{ch(1, 1)}}, axc + "createTasks: failed reference point for: " + tg1},
        {"a neighbour's delay in use needs a recalculation", {ch(1, 1)}, none, 2, {},
         axc + "handleRefValues: need recalculation : " + ch(2, 1)},
        {"an AxC delay fails", every,
         [](Calculators& c) {
             c.channels[ch(3, 1)].axcStatus = 1;
             c.channels[ch(3, 1)].axcReason = "axc";
         },
         1, {{ch(3, 1)}, {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}},
         "490006 [CalcResult] setting failure from one of TIMINGS_CALC_RESULT, contact Dubel"},
        {"the offsets fail", every, [](Calculators& c) { c.offsets[tg2].status = 4; }, 1, {every},
         "490006 [TimingOffsetsCalc] onCalculated: making offsets result"},
        {"the offsets ask for a recalculation", every, [](Calculators& c) { c.offsets[tg1].channels = {ch(1, 2)}; }, 2,
         {}, "490006 [TimingOffsetsCalc] onCalculated: making offsets result"},
    };
    unsigned id = 0;
    std::vector<std::string> requests;
    for (auto const& road : roads) {
        SCOPED_TRACE(road.name);
        // Both maps are cleared so one road's script cannot leak into the next road.
        calculators.channels.clear();
        calculators.offsets.clear();
        road.script(calculators);
        // Each road has its own request id. All requests stay in the model until the end of the
        // test, where they are removed together.
        const std::string req = ask(road.channels, ++id);
        requests.push_back(req);
        auto result = calculators.resultOf(req);
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["data"]["status"], road.status);
        // Failed groups are compared only when the expected status is 1.
        if (road.status == 1) {
            EXPECT_EQ(failed(*result), road.failed);
        }
        EXPECT_TRUE(syslog->waitFor([&](testkit::LogRecord const& r) { return r.text == road.line; }, 2s)) << road.line;
        ASSERT_TRUE(peer.sync());
        // Every road, successful or not, must leave no task behind.
        EXPECT_TRUE(tasksLeft().empty()) << ::testing::PrintToString(tasksLeft());
    }
    removeRequests(requests);
    EXPECT_EQ(mos(), startMos);
}

// behaviour is installed only for role in that case.
struct Misbehaviour {
    char const* name;
    Role role;
    Calculators::Behaviour behaviour;
    int status;   // -1: the calculation waits for good
};

TEST_F(Station, MisbehavingCalculatorsNeitherEndAPhaseEarlyNorCrashTheService)
{
    const Misbehaviour cases[] = {
        {"late timing groups", Role::TimingGroups, {Fault::None, Delivery::PerTask, 300ms}, 0},
        {"late reference points, last first", Role::ReferencePoint, {Fault::None, Delivery::Reversed, 200ms}, 0},
        {"reference points together", Role::ReferencePoint, {Fault::None, Delivery::Together}, 0},
        {"AxC results last first", Role::AxcDelay, {Fault::None, Delivery::Reversed}, 0},
        {"timing groups twice", Role::TimingGroups, {Fault::Duplicate}, 0},
        {"two timing-groups results in one message", Role::TimingGroups, {Fault::DuplicateInOneMessage}, -1},
        {"reference points twice", Role::ReferencePoint, {Fault::Duplicate}, 0},
        {"reference points twice in one message", Role::ReferencePoint, {Fault::DuplicateInOneMessage}, 0},
        {"AxC results twice", Role::AxcDelay, {Fault::Duplicate, Delivery::Together}, 0},
        {"offsets twice", Role::Offsets, {Fault::DuplicateInOneMessage}, 0},
        {"silent AxC calculator", Role::AxcDelay, {Fault::Silent}, -1},
        {"foreign reference points", Role::ReferencePoint, {Fault::Foreign}, 0},
        {"foreign offsets", Role::Offsets, {Fault::Foreign}, 0},
        {"timing groups as an update", Role::TimingGroups, {Fault::Update}, 0},
        {"AxC results as updates", Role::AxcDelay, {Fault::Update}, 0},
        {"no timing-group entries", Role::TimingGroups, {Fault::EmptyEntries}, 0},
        {"no reference entries", Role::ReferencePoint, {Fault::EmptyEntries}, 1},
        {"no AxC channels", Role::AxcDelay, {Fault::EmptyEntries}, 0},
        {"unknown timing-group status", Role::TimingGroups, {Fault::UnknownStatus}, 1},
        {"unknown reference status", Role::ReferencePoint, {Fault::UnknownStatus}, 0},
        {"unknown AxC status", Role::AxcDelay, {Fault::UnknownStatus}, 0},
        {"unknown offsets status", Role::Offsets, {Fault::UnknownStatus}, 1},
    };
    unsigned id = 0;
    std::vector<std::string> requests;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one role misbehaves per case; every other role answers normally.
        calculators.behaviour.clear();
        calculators.behaviour[c.role] = c.behaviour;
        const std::string req = ask(every, ++id);
        requests.push_back(req);
        // Cases with -1 wait only 1.5 s because no result is expected. Their chains keep running
        // and keep their tasks.
        auto result = calculators.resultOf(req, c.status < 0 ? 1500ms : 10s);
        if (c.status < 0) {
            EXPECT_FALSE(result);
            // continue skips the serve and the sync, so the waiting chain is left as it is.
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["data"]["status"], c.status);
        // Let duplicates and clean-ups still on their way land before the next case.
        calculators.serve(20ms);
        ASSERT_TRUE(peer.sync());
    }
    // At least one case must have logged a timing-groups result count of 2, and one must have
    // logged answers that were not its own tasks.
    EXPECT_TRUE(syslog->waitFor(
        [](testkit::LogRecord const& r) {
            return r.text.find("[TimingsCalcState] onCalculated: result number is not 1 for ") != std::string::npos &&
                   r.text.find(" size is : 2") != std::string::npos;
        },
        2s));
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "490006 [AxcDelayCalcState] onCalculatedRef: results not from my tasks", 2s));
    // The calculations that wait for good hold their tasks; the others left none.
    calculators.serve(200ms);
    ASSERT_TRUE(peer.sync());
    // Seven tasks are expected to remain, all held by the two cases whose status is -1.
    EXPECT_EQ(tasksLeft().size(), 1u + 3u + 3u) << ::testing::PrintToString(tasksLeft());
    // The service still serves.
    calculators.behaviour.clear();
    const std::string last = ask({ch(3, 1)}, ++id);
    requests.push_back(last);
    auto result = calculators.resultOf(last);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["data"]["status"], 0);
}

TEST_F(Station, TwoConcurrentRequestsRunAsTwoChains)
{
    // Two requests in one message (one delivery), then two more in back-to-back messages.
    ASSERT_TRUE(peer.create(Json::array(
        {modelpeer::mo(requestName(1), {{"channels", {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}}}),
         modelpeer::mo(requestName(2), {{"channels", {ch(3, 1)}}})})));
    // Requests 3 and 4 go out as separate messages right after the combined message for 1 and 2.
    ask({ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)}, 3);
    ask({ch(3, 1), ch(1, 1)}, 4);
    // Reference-point answers now come last first, each after 50 ms.
    calculators.behaviour[Role::ReferencePoint] = {Fault::None, Delivery::Reversed, 50ms};
    // Request 4 is left out here because its expected status is 2, not 0.
    std::map<unsigned, std::vector<std::string>> expected = {
        {1, {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}}, {2, {ch(3, 1)}}, {3, every}};
    for (auto const& e : expected) {
        auto result = calculators.resultOf(requestName(e.first));
        ASSERT_TRUE(result) << e.first;
        EXPECT_EQ((*result)["data"]["status"], 0) << e.first;
        EXPECT_EQ(strings((*result)["data"]["successChannels"]), e.second) << e.first;
    }
    // Request 4 alone leaves a neighbour in use below its reference: a recalculation.
    auto fourth = calculators.resultOf(requestName(4));
    ASSERT_TRUE(fourth);
    EXPECT_EQ((*fourth)["data"]["status"], 2);
    // Every task had its own name.
    std::set<std::string> names;
    std::size_t count = 0;
    for (auto role : {Role::TimingGroups, Role::ReferencePoint, Role::AxcDelay, Role::Offsets})
        for (auto const& task : calculators.tasks(role)) {
            names.insert(task["dn"].get<std::string>());
            ++count;
        }
    // A repeated task name would make the set smaller than the count.
    EXPECT_EQ(names.size(), count);
    ASSERT_TRUE(peer.sync());
    EXPECT_TRUE(tasksLeft().empty()) << ::testing::PrintToString(tasksLeft());
    // Answers meant for one chain that reach another chain are expected to be logged as not from
    // its tasks.
    EXPECT_TRUE(syslog->waitFor(
        [](testkit::LogRecord const& r) { return r.text.find("results not from my tasks") != std::string::npos; }, 2s));
    removeRequests({requestName(1), requestName(2), requestName(3), requestName(4)});
    EXPECT_EQ(mos(), startMos);
}

TEST_F(Station, MalformedPeerTextsAreRefusedOrFilteredAndTheStoreReturnsToItsSize)
{
    // Model messages that are no model messages: each refused whole, the service goes on.
    const std::string broken[] = {
        "not json",
        R"({"created": [{"dn": "MRBTS-1/RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-9", "data": {"channels": "x"}}]})",
        R"({"created": [{"dn": "MRBTS-1/RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-01"}]})",
        R"({"created": [{"dn": "MRBTS-1/RAT-1/TESSEL-1/NO_SUCH_CLASS-1"}]})",
        R"({"created": [{"dn": "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-1/CALCULATE_AXC_DELAY_TASK-77/TIMINGS_CALC_RESULT-1"}]})",
        R"({"created": [{"dn": "MRBTS-1/RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-9", "data": {"flag": 256}}]})",
        R"({"deleted": ["MRBTS-1//RAT-1"]})",
        R"({"created": [], "surprise": 1})",
    };
    // Only the sending is asserted here. That the service goes on afterwards is shown by the
    // requests that follow.
    for (auto const& message : broken)
        ASSERT_TRUE(peer.send(modelpeer::updateNotification, message));

    const auto texts = Calculators::malformedChannels();
    const std::set<std::string> malformed(texts.begin(), texts.end());
    // clean fails the test if any malformed text appears in a result's channel lists or failed
    // groups.
    auto clean = [&](Json const& result) {
        for (char const* list : {"successChannels", "recalculationChannels", "additionalChannels1", "additionalChannels2"})
            for (auto const& text : strings(result["data"][list]))
                EXPECT_FALSE(malformed.count(text)) << list << ": " << text;
        for (auto const& group : failed(result))
            for (auto const& text : group)
                EXPECT_FALSE(malformed.count(text)) << text;
    };

    // Texts that are no channel names among the requested channels: those that look like
    // channels below the BBTOP_M stay requested but are in no timing group.
    std::vector<std::string> channels = texts;
    // The malformed texts come first and every last. Only every is expected back, in that order,
    // as successChannels.
    channels.insert(channels.end(), every.begin(), every.end());
    const std::string first = ask(channels, 1);
    auto result = calculators.resultOf(first);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["data"]["status"], 0);
    EXPECT_EQ(strings((*result)["data"]["successChannels"]), every);
    clean(*result);

    // The same texts in every calculator's answer, beside the real channels.
    for (auto role : {Role::TimingGroups, Role::ReferencePoint, Role::AxcDelay, Role::Offsets})
        calculators.behaviour[role] = {Fault::MalformedChannels};
    const std::string second = ask(every, 2);
    result = calculators.resultOf(second);
    ASSERT_TRUE(result);
    // The offsets results name texts only: a recalculation with no channel to recalculate.
    EXPECT_EQ((*result)["data"]["status"], 2);
    EXPECT_TRUE((*result)["data"]["recalculationChannels"].empty());
    EXPECT_EQ(strings((*result)["data"]["successChannels"]), every);
    clean(*result);
    // A refusal line containing this text must have been logged within 2 s.
    EXPECT_TRUE(syslog->waitFor(
        [](testkit::LogRecord const& r) { return r.text.find("refused message 0x3623") != std::string::npos; }, 2s));

    ASSERT_TRUE(peer.sync());
    EXPECT_TRUE(tasksLeft().empty()) << ::testing::PrintToString(tasksLeft());
    // Removing both requests brings the model back to startMos despite the broken messages sent
    // earlier.
    removeRequests({first, second});
    EXPECT_EQ(mos(), startMos);
}

} // namespace
