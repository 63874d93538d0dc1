// The AxC-delay state's reference-point phase: which groups get reference-point tasks,
// their numbers, sides and port parameters, and how the reference results end the phase.
#include "TimingsFixture.h"

namespace tstest {
namespace {

using AxcTask = MoBaseT<mave::CALCULATE_AXC_DELAY_TASK>;
using RefResult = mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT;
using Params = MoBaseT<mave::OBSAI_PARAMS>;

// Every log line of the AxC-delay state starts with this prefix, and the tests match whole log
// texts with it prepended.
const std::string state = "490006 [AxcDelayCalcState] ";
const std::string bts1 = "MRBTS-1/BTS_L-1";
const std::string bts2 = "MRBTS-1/BTS_L-2";
const std::vector<std::string> local1 = {"MRBTS-1/BTS_L-1/CABINET_L-1/SMOD_L-1", "MRBTS-1/BTS_L-1/CABINET_L-1/RMOD_L-1"};
// These PATH devices lie under BTS_L-2, so a channel given them falls on the bts2 side, as ch(2,
// 3) does in the first test.
const std::vector<std::string> remote = {"MRBTS-1/BTS_L-2/CABINET_L-1/SMOD_L-1"};

// The helpers read what the state wrote through the calculator's view, so they see the tasks and
// parameters as a calculator component would.
class Reference : public TimingsWithoutDelays {
protected:
    // A new channel of BBTOP_M-1 with a PATH over `devices` (none: no PATH).
    void channel(int cell, int n, boost::optional<std::vector<std::string>> devices)
    {
        // An ASSERT inside a void helper returns only from the helper, and the test goes on.
        ASSERT_TRUE(write({mo<mave::CHANNEL_M>(ch(cell, n))}));
        // boost::none writes no PATH at all, while an empty vector writes a PATH without devices;
        // PortParametersPerCabinet... relies on the two logging different warnings.
        if (devices) {
            mave::PATH path;
            path.devices = *devices;
            ASSERT_TRUE(write({mo(ch(cell, n) + "/PATH-1", path)}));
        }
    }
    boost::shared_ptr<AxcTask const> task(unsigned id)
    {
        // getMo yields null for a missing MO, and a null pointer stays null through the cast, so
        // callers test the result with ASSERT_TRUE.
        return boost::static_pointer_cast<AxcTask const>(
            calculator->getMo(DistName(group1 + "/CALCULATE_AXC_DELAY_TASK-" + std::to_string(id))));
    }
    boost::shared_ptr<Params const> params(unsigned id)
    {
        // The port parameters live in OBSAI_PARAMS-1 directly under the task they belong to.
        return boost::static_pointer_cast<Params const>(calculator->getMo(
            DistName(group1 + "/CALCULATE_AXC_DELAY_TASK-" + std::to_string(id) + "/OBSAI_PARAMS-1")));
    }
    std::string taskName(unsigned id) { return group1 + "/CALCULATE_AXC_DELAY_TASK-" + std::to_string(id); }
    // Each entry carries UL 100 and DL 60. A status of 1 marks the channel's reference point as
    // failed.
    RefResult values(std::vector<std::string> const& channels, std::uint8_t status = 0)
    {
        RefResult result;
        for (auto const& c : channels)
            result.entries.emplace_back(c, 100, 60, status);
        return result;
    }
};

// Each group gets up to one task per side, the root's BTS_L before the other, numbered in a row
// from request number × 10: request 3 gives 30, 31 for TIMING_GROUP-1 and 32, 33 for
// TIMING_GROUP-2.
TEST_F(Reference, TasksPerGroupAndSideNumberedFromTheRequest)
{
    // The channel added to TIMING_GROUP-2 routes to BTS_L-2, so that group has a remote side too
    // and gets a second task.
    channel(2, 3, remote);
    ASSERT_TRUE(write({timingGroup(tg2, {ch(3, 1), ch(2, 3)}, 0)}));
    // The request is number 3 with flag 9, so the first task is 30 and every task carries
    // requestFlag 9.
    throughGroups({ch(1, 1), ch(3, 1)}, 3, 9);

    struct Expected {
        unsigned id;
        std::vector<std::string> channels;
        std::string bts;
        int portA;
        int portB;
    };
    const Expected expected[] = {
        {30, {ch(1, 1), ch(1, 2)}, bts1, 11, 12},
        {31, {ch(2, 1), ch(2, 2)}, bts2, 21, 22},
        {32, {ch(3, 1)}, bts1, 13, 14},
        {33, {ch(2, 3)}, bts2, 21, 22},
    };
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>().size(), 4u);
    for (auto const& e : expected) {
        SCOPED_TRACE(e.id);
        auto made = task(e.id);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->data.channels, e.channels);
        EXPECT_EQ(made->data.btsDN, boost::optional<std::string>(e.bts));
        // Reference-point tasks have no UL/DL reference values yet; those come from the reference
        // results.
        EXPECT_EQ(made->data.referencePoint, boost::optional<bool>(true));
        EXPECT_EQ(made->data.requestFlag, 9);
        EXPECT_FALSE(made->data.ulReference);
        EXPECT_FALSE(made->data.dlReference);
        auto p = params(e.id);
        ASSERT_TRUE(p);
        // All of a task's channels with port configuration share one channelParameters entry,
        // which holds their ports.
        ASSERT_EQ(p->data.channelParameters.size(), 1u);
        EXPECT_EQ(p->data.channelParameters[0].channels, e.channels);
        EXPECT_EQ(p->data.channelParameters[0].portConfA, e.portA);
        EXPECT_EQ(p->data.channelParameters[0].portConfB, e.portB);
    }
}

// TIMING_GROUP-1 now holds only BTS_L-1 channels, so its remote side is empty and gets no task.
// TIMING_GROUP-2 therefore takes 11, not 12.
TEST_F(Reference, ASideWithoutChannelsGetsNoTaskAndUsesUpNoNumber)
{
    ASSERT_TRUE(write({timingGroup(tg1, {ch(1, 1), ch(1, 2)}, 0), timingGroup(tg2, {ch(2, 1)}, 0)}));
    throughGroups({ch(1, 1), ch(2, 1)}, 1);
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(), (std::vector<std::string>{taskName(10), taskName(11)}));
    EXPECT_EQ(task(10)->data.btsDN, boost::optional<std::string>(bts1));
    EXPECT_EQ(task(11)->data.btsDN, boost::optional<std::string>(bts2));
    EXPECT_EQ(task(11)->data.channels, (std::vector<std::string>{ch(2, 1)}));
}

// Flag 1 on the group skips the reference phase. The AxC task gets number 10 and only the
// requested channel, not the group's other one.
TEST_F(Reference, GroupsWithAReferenceFlagGetNoReferenceTaskAndTheAxcPhaseStartsAtOnce)
{
    ASSERT_TRUE(write({timingGroup(tg1, {ch(1, 1), ch(1, 2)}, 1)}));
    throughGroups({ch(1, 1)}, 1);
    // Straight to the AxC task: only the requested channel, no reference values.
    ASSERT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(), (std::vector<std::string>{taskName(10)}));
    EXPECT_FALSE(task(10)->data.referencePoint);
    EXPECT_EQ(task(10)->data.channels, (std::vector<std::string>{ch(1, 1)}));
    EXPECT_FALSE(task(10)->data.ulReference);
    EXPECT_TRUE(logged(state + "executeAxc"));
    // Nothing listens for reference results.
    ASSERT_TRUE(answer(taskName(10), values({ch(1, 1)})));
    settle();
    EXPECT_FALSE(logged(state + "onCalculatedRef"));
}

// The root's number chooses which BTS_L is the local side, and local tasks are numbered first.
// With TESSEL-2 the two sides swap; with TESSEL-7 no BTS_L matches.
TEST_F(Reference, SidesFollowTheRootsNumber)
{
    struct SideCase {
        std::string root;
        std::vector<std::pair<std::vector<std::string>, std::string>> tasks;   // channels and bts of 10, 11, ...
    };
    const SideCase cases[] = {
        {root, {{{ch(1, 1), ch(1, 2)}, bts1}, {{ch(2, 1), ch(2, 2)}, bts2}}},
        {"MRBTS-1/RAT-1/TESSEL-2", {{{ch(2, 1), ch(2, 2)}, bts2}, {{ch(1, 1), ch(1, 2)}, bts1}}},
        // No BTS_L has the root's number: every channel is remote, in one task.
        {"MRBTS-1/RAT-1/TESSEL-7", {{{ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}, bts2}}},
    };
    // Each case uses a new request number, so its tasks start at id × 10. Deleting every task at
    // the end of a case keeps the size check in the next case exact.
    unsigned id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root);
        service->setRoot(c.root);
        ++id;
        throughGroups({ch(1, 1)}, id);
        for (std::size_t i = 0; i < c.tasks.size(); ++i) {
            auto made = task(id * 10 + static_cast<unsigned>(i));
            ASSERT_TRUE(made);
            EXPECT_EQ(made->data.channels, c.tasks[i].first);
            EXPECT_EQ(made->data.btsDN, boost::optional<std::string>(c.tasks[i].second));
        }
        EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>().size(), c.tasks.size());
        for (auto const& dn : names<mave::CALCULATE_AXC_DELAY_TASK>())
            ASSERT_TRUE(write({}, {dn}));
        settle();
    }
}

// The four added channels each miss a different piece. Missing PATH or devices drops a channel
// from the task, while missing port configuration or cabinet keeps it in the task but out of the
// parameters.
TEST_F(Reference, PortParametersPerCabinetAndChannelsWithoutPathsOrPortsLeftOut)
{
    channel(1, 3, std::vector<std::string>{"MRBTS-1/BTS_L-1/CABINET_L-3/SMOD_L-1"});   // no port configuration
    channel(1, 4, boost::none);                                                        // no PATH
    channel(1, 5, std::vector<std::string>{});                                         // no devices
    channel(1, 6, std::vector<std::string>{"MRBTS-1/BTS_L-1/X-1"});                    // no cabinet
    const std::vector<std::string> channels = {ch(1, 1), ch(1, 2), ch(1, 3), ch(1, 4), ch(1, 5), ch(1, 6)};
    ASSERT_TRUE(write({timingGroup(tg1, channels, 0)}));
    throughGroups(channels, 1);

    ASSERT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(), (std::vector<std::string>{taskName(10)}));
    // ch(1, 4) (no PATH) and ch(1, 5) (no devices) are omitted, while ch(1, 3) and ch(1, 6) stay
    // in the task.
    EXPECT_EQ(task(10)->data.channels, (std::vector<std::string>{ch(1, 1), ch(1, 2), ch(1, 3), ch(1, 6)}));
    auto p = params(10);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->data.channelParameters.size(), 1u);
    // Only the two channels whose cabinet has a RP301_PORTCONF_L get port parameters.
    EXPECT_EQ(p->data.channelParameters[0].channels, (std::vector<std::string>{ch(1, 1), ch(1, 2)}));
    EXPECT_EQ(p->data.channelParameters[0].portConfA, 11);

    EXPECT_TRUE(logged(LOG_WARNING, state + "pathLocation: PATH not found for: " + ch(1, 4)));
    // The texts are matched exactly, spelling included.
    EXPECT_TRUE(logged(LOG_WARNING, state + "selectChannelSide: empty BTS_L for PATH, ommiting request for: " + ch(1, 4)));
    EXPECT_TRUE(logged(LOG_WARNING, state + "digForCabinet: not found BTS_L in PATH devices!"));
    EXPECT_TRUE(logged(LOG_WARNING, state + "selectChannelSide: empty BTS_L for PATH, ommiting request for: " + ch(1, 5)));
    EXPECT_TRUE(logged(LOG_WARNING, state + "digForCabinetFull: not found cabinet in PATH devices!"));
    EXPECT_TRUE(logged(LOG_WARNING, state + "createParams: RP301_PORTCONF_L not found for: "
                                            "MRBTS-1/BTS_L-1/CABINET_L-3/SMOD_L-1/HWPORT_L-1/RP301_PORTCONF_L-1 0"));
    // The lookup name of the channel without a cabinet has nothing before /HWPORT_L-1.
    EXPECT_TRUE(logged(LOG_WARNING, state + "createParams: RP301_PORTCONF_L not found for: "
                                            "/HWPORT_L-1/RP301_PORTCONF_L-1 0"));
}

// Both requested channels are in TIMING_GROUP-1, whose local and remote sides are tasks 10 and 11.
TEST_F(Reference, AFailedReferenceOfARequestedChannelFailsTheRequestOnceAllResultsAreIn)
{
    const std::string req = throughGroups({ch(1, 1), ch(2, 1)}, 1);
    // Task 10 answers with a failed reference point for the requested ch(1, 1).
    ASSERT_TRUE(answer(taskName(10), values({ch(1, 1), ch(1, 2)}, 1)));
    settle();
    EXPECT_TRUE(logged(state + "handleResult failing calculation due to failed reference point for requested channel"));
    // The failure is only logged at first; the state keeps waiting until task 11 answers.
    EXPECT_TRUE(results(req).empty());   // still waits for the other task
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>().size(), 2u);
    ASSERT_TRUE(answer(taskName(11), values({ch(2, 1), ch(2, 2)})));
    settle();
    auto result = resultOf(req);
    // Both requested channels end up in one failed group. Every task and its parameters are
    // removed, and the AxC phase never starts.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{ch(1, 1), ch(2, 1)}}));
    EXPECT_TRUE(names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
    EXPECT_TRUE(names<mave::OBSAI_PARAMS>().empty());
    EXPECT_FALSE(logged(state + "executeAxc"));
}

// The failed reference belongs to ch(1, 2), which is not requested, so the request goes on.
TEST_F(Reference, AFailedReferenceOfAnotherChannelDoesNotFailTheRequest)
{
    const std::string req = throughGroups({ch(1, 1)}, 1);
    auto failedNeighbour = values({ch(1, 1)});
    // This entry has no UL or DL value and status 1.
    failedNeighbour.entries.emplace_back(ch(1, 2), boost::none, boost::none, 1);
    // Both results in one delivery end the phase at once.
    ASSERT_TRUE(write({mo(taskName(10) + "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-1", failedNeighbour),
                       mo(taskName(11) + "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-1", values({ch(2, 1), ch(2, 2)}))}));
    settle();
    // Both results arriving in one write produce a single onCalculatedRef pass, which ends the
    // phase.
    EXPECT_EQ(count(state + "onCalculatedRef"), 1u);
    EXPECT_EQ(count(state + "onCalculatedRef: all results received proceeding to axc"), 1u);
    EXPECT_FALSE(logged(state + "handleResult failing calculation due to failed reference point for requested channel"));
    EXPECT_TRUE(results(req).empty());
    // The AxC task of the requested channel, numbered after the two reference tasks.
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(), (std::vector<std::string>{taskName(12)}));
}

// A channel under BBTOP_M-2 of MCTRL-2 leads to CALCULATION_GROUP-2 under DCS-2. Request 4 names
// its timing-groups task 4.
TEST_F(Reference, NoTimingGroupBelowTheCallerFailsTheRequest)
{
    const std::string bb2Channel = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-2/CELL_M-1/CHANNEL_M-1";
    const std::string req = request({bb2Channel}, 4);
    settle();
    // The task is named explicitly because it lies under the other calculation group.
    answerTimingGroups("MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-2/CALCULATE_TIMING_GROUPS_TASK-4");
    settle();
    // No TIMING_GROUP lies below BBTOP_M-2, so the request fails with its channel.
    EXPECT_TRUE(logged(state + "execute: Failing result, found 0 TIMING_GROUP"));
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{bb2Channel}}));
}

// Tasks 10 and 11 are the two sides of TIMING_GROUP-1, so each result falls back to that group.
TEST_F(Reference, AResultNamingNoGroupBelongsToTheGroupOfItsTask)
{
    const std::string req = throughGroups({ch(1, 1)}, 1);
    // Neither result names a channel: both go to TIMING_GROUP-1, which then has reference
    // results without a usable value and fails.
    ASSERT_TRUE(answer(taskName(10), RefResult()));
    auto foreignFirst = values({"MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-9/CELL_M-1/CHANNEL_M-1"});
    // With both values cleared, neither result carries a usable value, and the group's reference
    // point fails.
    foreignFirst.entries[0].ulReference = boost::none;
    foreignFirst.entries[0].dlReference = boost::none;
    ASSERT_TRUE(answer(taskName(11), foreignFirst));
    settle();
    EXPECT_TRUE(logged(state + "handleRefValues: got reference points values for: " + tg1));
    EXPECT_TRUE(logged(state + "createTasks: failed reference point for: " + tg1));
    EXPECT_TRUE(logged(state + "executeAxc: Failing result, requested channels not in TIMING_GROUPs or invalid PATHs"));
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{ch(1, 1)}}));
}

// ch(1, 1) is in both groups. TIMING_GROUP-2 has flag 1 and gets no reference task, so task 10
// belongs to TIMING_GROUP-1.
TEST_F(Reference, AResultGoesToTheLastGroupHoldingItsFirstChannel)
{
    ASSERT_TRUE(write({timingGroup(tg1, {ch(1, 1), ch(1, 2)}, 0), timingGroup(tg2, {ch(3, 1), ch(1, 1)}, 1)}));
    throughGroups({ch(1, 1)}, 1);
    ASSERT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(), (std::vector<std::string>{taskName(10)}));
    answerReferences();
    settle();
    // The result is filed under TIMING_GROUP-2, the later group holding its first channel, not
    // under the group of the task that received it.
    EXPECT_TRUE(logged(state + "handleRefValues: got reference points values for: " + tg2));
    EXPECT_FALSE(logged(state + "handleRefValues: got reference points values for: " + tg1));
}

} // namespace
} // namespace tstest
