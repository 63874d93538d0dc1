// The first state and the whole chain in one process: which requests go on to the timing
// groups and with what, and which end at once with every channel failed.
#include "TimingsFixture.h"

namespace tstest {
namespace {

TEST_F(Timings, AWellAnsweredRequestEndsInOneSuccessfulResultWithEveryTaskDeleted)
{
    const std::vector<std::string> channels = {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)};
    const std::string req = request(channels, 1, 5);
    settle();
    ASSERT_EQ(names<mave::CALCULATE_TIMING_GROUPS_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_TIMING_GROUPS_TASK-1"}));
    answerTimingGroups(group1 + "/CALCULATE_TIMING_GROUPS_TASK-1");
    settle();
    EXPECT_TRUE(names<mave::CALCULATE_TIMING_GROUPS_TASK>().empty());
    // TIMING_GROUP-1 needs reference points: its local and its remote channels.
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_AXC_DELAY_TASK-10", group1 + "/CALCULATE_AXC_DELAY_TASK-11"}));
    answerReferences();
    settle();
    EXPECT_EQ(names<mave::CALCULATE_AXC_DELAY_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_AXC_DELAY_TASK-12", group1 + "/CALCULATE_AXC_DELAY_TASK-13",
                                        group1 + "/CALCULATE_AXC_DELAY_TASK-14"}));
    answerAxc();
    settle();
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
    EXPECT_EQ(deployment->moCount(), startSize + 2);   // the request and its result
}

} // namespace
} // namespace tstest
