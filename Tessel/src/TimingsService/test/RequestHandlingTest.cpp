// The first state and the whole chain in one process: which requests go on to the timing
// groups and with what, and which end at once with every channel failed.
#include "TimingsFixture.h"

namespace tstest {
namespace {

// A five-channel request runs through every phase, each answered successfully. Each phase's tasks
// must be gone once it ends, leaving only the request and its result in the model.
TEST_F(Timings, AWellAnsweredRequestEndsInOneSuccessfulResultWithEveryTaskDeleted)
{
    const std::vector<std::string> channels = {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)};
    const std::string req = request(channels, 1, 5);
    settle();
    // The timing-groups task is named after the request's id, 1, under group1.
    ASSERT_EQ(names<mave::CALCULATE_TIMING_GROUPS_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_TIMING_GROUPS_TASK-1"}));
    answerTimingGroups(group1 + "/CALCULATE_TIMING_GROUPS_TASK-1");
    settle();
    // Answering the timing-groups task removes it before the AxC phase starts.
    EXPECT_TRUE(names<mave::CALCULATE_TIMING_GROUPS_TASK>().empty());
    // TIMING_GROUP-1 needs reference points: its local and its remote channels.
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_AXC_DELAY_TASK-10", group1 + "/CALCULATE_AXC_DELAY_TASK-11"}));
    answerReferences();
    settle();
    // The reference tasks 10 and 11 are gone. The AxC tasks continue the numbering at 12, 13 and
    // 14 instead of reusing 10.
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_AXC_DELAY_TASK-12", group1 + "/CALCULATE_AXC_DELAY_TASK-13",
                                        group1 + "/CALCULATE_AXC_DELAY_TASK-14"}));
    answerAxc();
    settle();
    // Offsets tasks are a separate class, so their numbering starts again at ten times the request
    // id.
    EXPECT_EQ(names<mave::CALCULATE_TIMING_OFFSETS_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_TIMING_OFFSETS_TASK-10",
                                        group1 + "/CALCULATE_TIMING_OFFSETS_TASK-11"}));
    answerOffsets();
    settle();
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.failedChannels.empty());
    EXPECT_EQ(result.successChannels, (std::vector<std::string>{ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)}));
    EXPECT_TRUE(names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
    EXPECT_TRUE(names<mave::OBSAI_PARAMS>().empty());
    EXPECT_TRUE(names<mave::CALCULATE_TIMING_OFFSETS_TASK>().empty());
    // Compared to the starting model, only the request and its result remain.
    EXPECT_EQ(deployment->moCount(), startSize + 2);   // the request and its result
}

} // namespace
} // namespace tstest

namespace tstest {
namespace {

// bb2 and bb5 both sit under MCTRL-2 with different BBTOP_Ms. bb3 sits under MCTRL-3. bb4 has its
// BBTOP_M above the MCTRL. bb6 has no MCTRL at all, so Request drops it.
const std::string bb2Channel = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-2/CELL_M-1/CHANNEL_M-1";
const std::string bb3Channel = "MRBTS-1/RAT-1/MCTRL-3/BBTOP_M-3/CELL_M-1/CHANNEL_M-1";
const std::string bb4Channel = "MRBTS-1/RAT-1/BBTOP_M-4/MCTRL-1/CELL_M-1/CHANNEL_M-1";
const std::string bb5Channel = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-5/CELL_M-1/CHANNEL_M-1";
const std::string bb6Channel = "MRBTS-1/RAT-1/BBTOP_M-6/CELL_M-1/CHANNEL_M-1";

// One handling case: the channels sent, where the timing-groups task should appear (or ""), the
// channels it should carry, and the single log line expected.
struct HandlingCase {
    char const* name;
    std::vector<std::string> channels;
    std::string group;                     // the group the timing-groups task goes under; "" when it fails
    std::vector<std::string> taskChannels;
    std::string line;                      // findCalculationGroup's outcome
};

// RequestHandling either writes one timing-groups task under the calculation group serving the
// caller, with the kept channels in request order, or writes a result at once. That result has
// status 1, the kept channels as its only failed group, no reason and no success.
TEST_F(Timings, RequestHandlingFindsTheGroupOrFailsEveryChannel)
{
    const std::string found = "490006 [RequestHandlingState] findCalculationGroup: found: ";
    const std::string noBbtop = "490006 [RequestHandlingState] findCalculationGroup: failed by: bbtopm.empty()";
    const std::string noGroups = "490006 [RequestHandlingState] findCalculationGroup: failed by: calc_groups.empty()";
    const std::string noRuntime = "490006 [RequestHandlingState] findCalculationGroup: failed by: no runtime calc_group";
    const HandlingCase cases[] = {
        {"two channels of one BBTOP_M, MCTRL-2, group under DCS-2", {ch(1, 2), ch(1, 1)}, group1,
         {ch(1, 2), ch(1, 1)}, found + group1},
        {"dropped channels leave the others in request order", {ch(2, 1), bb6Channel, bbtop1 + "/CELL_M-2", ch(1, 1)},
         group1, {ch(2, 1), ch(1, 1)}, found + group1},
        {"the second group below the DCS serves the caller", {bb2Channel}, "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-2",
         {bb2Channel}, found + "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-2"},
        {"no channel left", {bb6Channel, "garbage"}, "", {}, noBbtop},
        {"channels under two BBTOP_Ms", {ch(1, 1), bb2Channel}, "", {ch(1, 1), bb2Channel}, noBbtop},
        {"no MCTRL above the caller: DCS number 0", {bb4Channel}, "", {bb4Channel}, noGroups},
        {"no group below that DCS", {bb3Channel}, "", {bb3Channel}, noGroups},
        {"no group serves the caller", {bb5Channel}, "", {bb5Channel}, noRuntime},
    };
    unsigned id = 0;
    for (auto const& t : cases) {
        SCOPED_TRACE(t.name);
        // Counting before each request keeps log lines from earlier cases from satisfying this
        // case.
        const std::size_t linesBefore = count(t.line);
        const std::string req = request(t.channels, ++id);
        settle();
        EXPECT_EQ(count(t.line), linesBefore + 1);
        auto tasks = all<mave::CALCULATE_TIMING_GROUPS_TASK>();
        if (t.group.empty()) {
            EXPECT_TRUE(tasks.empty());
            auto result = resultOf(req);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{t.taskChannels}));
            EXPECT_TRUE(result.reason.empty());
            EXPECT_TRUE(result.successChannels.empty());
        } else {
            ASSERT_EQ(tasks.size(), 1u);
            EXPECT_EQ(tasks[0]->getDistName().getString(),
                      t.group + "/CALCULATE_TIMING_GROUPS_TASK-" + std::to_string(id));
            EXPECT_EQ(tasks[0]->data.channels, t.taskChannels);
            EXPECT_TRUE(results(req).empty());
            // Deleting the task keeps it out of the next case's all<> listing.
            ASSERT_TRUE(write({}, {tasks[0]->getDistName().getString()}));   // out of the next case's way
            settle();
        }
    }
}

} // namespace
} // namespace tstest
