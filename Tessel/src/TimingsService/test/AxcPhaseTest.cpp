// The AxC phase: reference values per direction, delays in use, the cell policy, which
// channels get tasks and which neighbours must be recalculated instead, and how the
// TIMINGS_CALC_RESULTs end the state.
#include "TimingsFixture.h"

namespace tstest {
namespace {

using AxcTask = MoBaseT<mave::CALCULATE_AXC_DELAY_TASK>;
using RefResult = mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT;

// Every log line of the AxC-delay state starts with this prefix, and the tests match whole log
// texts with it prepended.
const std::string state = "490006 [AxcDelayCalcState] ";

// Each test sets the delays in use it needs.
class Axc : public TimingsWithoutDelays {
protected:
    // The helper overwrites or adds one TIMING_GROUP with the given channels and reference flag.
    void group(std::string const& dn, std::vector<std::string> channels, std::uint8_t flag)
    {
        ASSERT_TRUE(write({timingGroup(dn, std::move(channels), flag)}));
    }
    // An old delay in use: AXCDELAY_L-n under bbtop1 names the channel, and its OBSAI_AXCDELAY_L
    // child holds the value. Keep n distinct within a test.
    void delay(int n, std::string const& channelDn, int value)
    {
        mave::AXCDELAY_L axc;
        axc.channelDN = channelDn;
        mave::OBSAI_AXCDELAY_L obsai;
        obsai.delay = value;
        const std::string dn = bbtop1 + "/AXCDELAY_L-" + std::to_string(n);
        ASSERT_TRUE(write({mo(dn, axc), mo(dn + "/OBSAI_AXCDELAY_L-1", obsai)}));
    }
    // A CELL_POLICY under a cell DN; a value of 0 forbids raising the reference point.
    void policy(std::string const& cell, std::uint8_t value)
    {
        mave::CELL_POLICY data;
        data.policy = value;
        ASSERT_TRUE(write({mo(cell + "/CELL_POLICY-1", data)}));
    }
    std::string taskName(unsigned id) { return group1 + "/CALCULATE_AXC_DELAY_TASK-" + std::to_string(id); }
    boost::shared_ptr<AxcTask const> task(unsigned id)
    {
        return boost::static_pointer_cast<AxcTask const>(calculator->getMo(DistName(taskName(id))));
    }
    // Writes the reference result of task `id`: per channel its UL and DL value.
    void references(unsigned id, std::vector<std::tuple<std::string, boost::optional<int>, boost::optional<int>>> entries)
    {
        RefResult result;
        for (auto const& e : entries)
            result.entries.emplace_back(std::get<0>(e), std::get<1>(e), std::get<2>(e), 0);
        ASSERT_TRUE(answer(taskName(id), result));
        settle();
    }
};

// ch(3, 1)'s group has no reference task, so its AxC task 10 comes at once with no UL/DL reference
// and no handleRefValues log.
TEST_F(Axc, AGroupWithoutReferenceResultsChoosesAllItsChannels)
{
    throughGroups({ch(3, 1)}, 1);
    ASSERT_TRUE(task(10));
    EXPECT_EQ(task(10)->data.channels, (std::vector<std::string>{ch(3, 1)}));
    EXPECT_FALSE(task(10)->data.ulReference);
    EXPECT_FALSE(task(10)->data.dlReference);
    for (auto const& text : texts())
        EXPECT_EQ(text.find("handleRefValues"), std::string::npos) << text;
}

// Per direction the largest value wins: UL from 10 and 12 gives 12, and DL from b alone gives 7.
// Only b has a DL value, so it alone is a DL channel.
TEST_F(Axc, TheLargestValueOfEachDirectionGoesIntoTheTasks)
{
    const std::string a = ch(1, 1), b = ch(1, 2);
    group(tg1, {a, b}, 0);
    throughGroups({a, b}, 1);
    references(10, {{a, 10, boost::none}, {b, 12, 7}});
    EXPECT_TRUE(logged(state + "handleRefValues: got reference points values for: " + tg1));
    EXPECT_TRUE(logged(state + "handleRefValues: cell policy is 1"));
    EXPECT_TRUE(logged(state + "handleRefValues: ulchannels are [ " + a + ", " + b + ", ]"));
    EXPECT_TRUE(logged(state + "handleRefValues: dlchannels are [ " + b + ", ]"));
    EXPECT_TRUE(logged(state + "handleRefValues: calculation for : 2"));
    EXPECT_TRUE(logged(state + "createTasks: got references points"));
    // Task 11 follows reference task 10.
    auto made = task(11);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->data.channels, (std::vector<std::string>{a, b}));
    EXPECT_EQ(made->data.ulReference, boost::optional<int>(12));
    EXPECT_EQ(made->data.dlReference, boost::optional<int>(7));
    EXPECT_FALSE(made->data.referencePoint);
}

// With neither channel giving any value, the group's reference point fails, and the request fails
// with the requested channel.
TEST_F(Axc, ReferenceResultsWithoutAnyValueFailTheGroup)
{
    const std::string a = ch(1, 1), b = ch(1, 2);
    group(tg1, {a, b}, 0);
    const std::string req = throughGroups({a}, 1);
    references(10, {{a, boost::none, boost::none}, {b, boost::none, boost::none}});
    EXPECT_TRUE(logged(state + "createTasks: failed reference point for: " + tg1));
    EXPECT_TRUE(logged(state + "executeAxc: Failing result, requested channels not in TIMING_GROUPs or invalid PATHs"));
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{a}}));
}

// b's old delay of 10 lies below the new UL reference of 12. With policy 1, b must be recalculated
// instead of a new task being made.
TEST_F(Axc, ANeighbourWithAnOldDelayBelowTheReferenceIsRecalculatedInstead)
{
    const std::string a = ch(1, 1), b = ch(1, 2);
    group(tg1, {a, b}, 0);
    delay(1, b, 10);
    // TIMING_GROUP-2's channel is requested too: no task for it either, once the status is 2.
    const std::string req = throughGroups({a, ch(3, 1)}, 1);
    references(10, {{a, 12, boost::none}, {b, 12, boost::none}});
    EXPECT_TRUE(logged(state + "handleRefValues: old values for : " + b));
    // A missing old DL delay is logged as -1.
    EXPECT_TRUE(logged(state + "handleRefValues: ul, dl:  10  -1"));
    EXPECT_TRUE(logged(state + "handleRefValues: need recalculation : " + b));
    EXPECT_TRUE(logged(state + "handleRefValues: req also need recalculation : " + a));
    // Once recalculation is needed, no AxC task is written for any requested channel, including
    // ch(3, 1) of the other group.
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>().size(), 0u);
    auto result = resultOf(req);
    // Status 2 lists the neighbour first and the requested channel after it, with nothing failed.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.recalculationChannels, (std::vector<std::string>{b, a}));
    EXPECT_TRUE(result.failedChannels.empty());
    EXPECT_FALSE(logged(state + "executeAxc: Failing result, requested channels not in TIMING_GROUPs or invalid PATHs"));
}

// a's old delay of 15 raises the reference from 12 to 15. b's 13 is then below 15, so b is
// recalculated.
TEST_F(Axc, AnOldDelayAboveTheReferenceRaisesItAndNeighboursAreTestedAgainstTheRaisedValue)
{
    const std::string a = ch(1, 1), b = ch(1, 2);
    group(tg1, {a, b}, 0);
    delay(1, a, 15);
    delay(2, b, 13);   // not below 12, but below 15
    const std::string req = throughGroups({a}, 1);
    references(10, {{a, 12, boost::none}, {b, 12, boost::none}});
    EXPECT_TRUE(logged(state + "findOldDelay: woob 15  12"));
    EXPECT_TRUE(logged(state + "handleRefValues: need recalculation : " + b));
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.recalculationChannels, (std::vector<std::string>{b, a}));
}

// Policy 0 on LNCEL_L-1 forbids raising the reference, so b's lower old delay fails the group
// instead of asking for recalculation.
TEST_F(Axc, WithoutCellPolicyAnOldDelayBelowTheReferenceFailsTheGroup)
{
    const std::string a = ch(1, 1), b = ch(1, 2);
    group(tg1, {a, b}, 0);
    delay(1, b, 10);
    policy("MRBTS-1/LNCEL_L-1", 0);
    const std::string req = throughGroups({a}, 1);
    references(10, {{a, 12, boost::none}, {b, 12, boost::none}});
    EXPECT_TRUE(logged(state + "handleRefValues: cell policy is 0"));
    EXPECT_TRUE(logged(state + "handleRefValues: failure! cannot change ref point up : " + b));
    EXPECT_TRUE(logged(state + "handleRefValues: calculation for : 0"));
    EXPECT_TRUE(logged(state + "createTasks: failed reference point for: " + tg1));
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{a}}));
}

// Request 4 puts the reference tasks at 40 and 41, so the AxC tasks are 42 and 43. ch(1, 1)'s old
// delay of 120 raises both UL (100) and DL (60) to 120.
TEST_F(Axc, TasksAreNumberedAfterTheReferenceTasks)
{
    delay(1, ch(1, 1), 120);
    const std::string req = throughGroups({ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}, 4);
    answerReferences(100, 60);
    settle();
    EXPECT_TRUE(logged(state + "findOldDelay: woob 120  100"));
    EXPECT_TRUE(logged(state + "findOldDelay: woob 120  60"));
    ASSERT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(), (std::vector<std::string>{taskName(42), taskName(43)}));
    EXPECT_EQ(task(42)->data.channels, (std::vector<std::string>{ch(1, 1), ch(1, 2)}));
    EXPECT_EQ(task(43)->data.channels, (std::vector<std::string>{ch(2, 1), ch(2, 2)}));
    for (unsigned id : {42u, 43u}) {
        EXPECT_EQ(task(id)->data.ulReference, boost::optional<int>(120));
        EXPECT_EQ(task(id)->data.dlReference, boost::optional<int>(120));
        EXPECT_TRUE(calculator->getMo(DistName(taskName(id) + "/OBSAI_PARAMS-1")));
    }
}

// The delay for CHANNEL_M-10 must not count for CHANNEL_M-1, although its name starts the same.
TEST_F(Axc, ADelayBelongsToItsChannelAndNotToOneWhoseNumberStartsTheSame)
{
    const std::string a = ch(1, 1), b = ch(1, 2);
    group(tg1, {a, b}, 0);
    // The name here continues with a digit, so it does not match a.
    delay(0, a + "0", 500);     // CHANNEL_M-10, first in the view's order
    delay(1, a, 120);
    // The name here continues with "/", so it counts for b.
    delay(2, b + "/X-1", 130);  // a name continued by something else than a digit matches
    throughGroups({a, b}, 1);
    // 120 raises the reference from 100, then 130 raises it from 120, so task 11 carries UL 130.
    references(10, {{a, 100, boost::none}, {b, 100, boost::none}});
    EXPECT_TRUE(logged(state + "findOldDelay: woob 120  100"));
    EXPECT_TRUE(logged(state + "findOldDelay: woob 130  120"));
    for (auto const& text : texts())
        EXPECT_EQ(text.find("woob 500"), std::string::npos) << text;
    ASSERT_TRUE(task(11));
    EXPECT_EQ(task(11)->data.ulReference, boost::optional<int>(130));
}

// The policy is read from REFs under CELL_M-1. GNCEL_L-1 gets policy 0, so a case logs 0 only when
// that policy is used.
TEST_F(Axc, TheCellPolicyComesFromTheFirstCountedRefWithAPolicy)
{
    const std::string cell = bbtop1 + "/CELL_M-1";
    auto ref = [&](int n, std::string const& cellDn) {
        mave::REF data;
        data.cellDN = cellDn;
        return mo(cell + "/REF-" + std::to_string(n), data);
    };
    ASSERT_TRUE(write({mo<mave::GNCEL_L>("MRBTS-1/GNCEL_L-1")}));
    policy("MRBTS-1/GNCEL_L-1", 0);
    struct PolicyCase {
        char const* name;
        std::vector<MoBaseCPtr> refs;
        bool policy;
        std::string warning;
    };
    const PolicyCase cases[] = {
        {"the LNCEL_L's policy", {ref(1, "MRBTS-1/LNCEL_L-1")}, true, ""},
        {"other classes are not counted", {ref(1, "MRBTS-1/BTS_L-1"), ref(2, "MRBTS-1/GNCEL_L-1")}, false, ""},
        {"a cell without policy is passed over", {ref(1, "MRBTS-1/WNCEL_L-1"), ref(2, "MRBTS-1/GNCEL_L-1")}, false,
         "getCellPolicyValue: CELL_POLICY not found for: MRBTS-1/WNCEL_L-1"},
        {"no REF at all", {}, true, "getCellPolicyValue: REF not found for: " + cell},
        {"no counted REF", {ref(1, "garbage")}, true, ""},
    };
    unsigned id = 0;
    for (auto const& t : cases) {
        SCOPED_TRACE(t.name);
        // Both REFs are removed before each case, so only that case's REFs count.
        ASSERT_TRUE(write({}, {cell + "/REF-1", cell + "/REF-2"}));
        ASSERT_TRUE(write(t.refs));
        const std::string line = state + "handleRefValues: cell policy is " + (t.policy ? "1" : "0");
        const std::size_t before = count(line);
        // Logs build up across cases, so each case checks for exactly one more line than before.
        const std::size_t warningsBefore = t.warning.empty() ? 0 : count(state + t.warning);
        ++id;
        // A new request number per case keeps task names from colliding.
        throughGroups({ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}, id);
        answerReferences();
        settle();
        EXPECT_EQ(count(line), before + 1);
        if (!t.warning.empty()) {
            EXPECT_EQ(count(state + t.warning), warningsBefore + 1);
        }
        for (auto const& dn : names<mave::CALCULATE_AXC_DELAY_TASK>())
            ASSERT_TRUE(write({}, {dn}));
    }
}

// Three broken neighbours: a channel directly under the BBTOP_M with no cell, one whose CELL_M-4
// does not exist, and one whose cell has proceduralState 0.
TEST_F(Axc, UnusableCellsOfNeighboursAreLoggedAndSkipped)
{
    const std::string noCell = bbtop1 + "/CHANNEL_M-7";
    const std::string missingCell = ch(4, 1);
    mave::CELL_M dead;
    dead.proceduralState = 0;
    ASSERT_TRUE(write({mo(bbtop1 + "/CELL_M-5", dead), mo<mave::CHANNEL_M>(ch(5, 1))}));
    group(tg1, {ch(1, 1), noCell, missingCell, ch(5, 1)}, 0);
    throughGroups({ch(1, 1)}, 1);
    references(10, {{ch(1, 1), 100, 60}});
    EXPECT_TRUE(logged(LOG_INFO, state + "Invalid channel: " + noCell));
    EXPECT_TRUE(logged(LOG_WARNING, state + "Cannot fetch " + bbtop1 + "/CELL_M-4"));
    EXPECT_TRUE(logged(LOG_INFO, state + bbtop1 + "/CELL_M-5 has invalid proceduralState"));
    // Nothing needs recalculating: every channel of the group is chosen, tasks for the requested one.
    ASSERT_TRUE(task(11));
    EXPECT_EQ(task(11)->data.channels, (std::vector<std::string>{ch(1, 1)}));
}

TEST_F(Axc, AxcResultsAreFoldedInAndAFailureFailsTheRestBeforeFinalize)
{
    // The old delay of 120 keeps the tasks at 12 and 13, each holding one side of TIMING_GROUP-1.
    delay(1, ch(1, 1), 120);
    const std::vector<std::string> all = {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)};
    const std::string req = throughGroups(all, 1);
    answerReferences();
    settle();
    mave::TIMINGS_CALC_RESULT ok;
    ok.channels = {ch(1, 1), ch(1, 2)};
    ASSERT_TRUE(answer(taskName(12), ok));
    settle();
    // After one successful result the state still waits for the other task.
    EXPECT_TRUE(results(req).empty());
    mave::TIMINGS_CALC_RESULT bad;
    bad.channels = {ch(2, 1), ch(2, 2)};
    bad.status = 1;
    bad.reason = "bad";
    bad.states = {4};
    // The failed result carries a reason and a state list that must reach the final result.
    ASSERT_TRUE(answer(taskName(13), bad));
    settle();
    EXPECT_EQ(count(state + "onCalculated: making axc result"), 2u);
    EXPECT_TRUE(names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
    EXPECT_TRUE(names<mave::CALCULATE_TIMING_OFFSETS_TASK>().empty());
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    // The reason is written with ";" appended.
    EXPECT_EQ(result.reason, "bad;");
    EXPECT_TRUE(result.successChannels.empty());
    // After a failure, the channels that had succeeded are failed too, listed after the failed
    // group. Tasks are removed and the timing-offsets phase never starts.
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{ch(2, 1), ch(2, 2)}, {ch(1, 1), ch(1, 2)}}));
    EXPECT_EQ(result.failedChannels[0].stateInfo.states, (std::vector<std::uint8_t>{4}));
}

} // namespace
} // namespace tstest
