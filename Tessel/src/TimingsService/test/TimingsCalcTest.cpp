// The timing-groups state: its one task, the one result it waits for, and how the
// result's entries decide between the AxC delays and Finalize.
#include "TimingsFixture.h"

namespace tstest {
namespace {

using GroupsResult = mave::CALCULATE_TIMING_GROUPS_RESULT;

// Prefix of every log record this state writes; the expected texts below are built on it.
const std::string state = "490006 [TimingsCalcState] ";

// Request number 7 gives the task the suffix -7 below group1, and the task carries the request's
// channels unchanged.
TEST_F(Timings, TheTaskIsNamedByTheRequestsNumberAndWaitsForExactlyOneResult)
{
    const std::string req = request({ch(1, 1), ch(1, 2)}, 7);
    settle();
    const std::string task = group1 + "/CALCULATE_TIMING_GROUPS_TASK-7";
    ASSERT_EQ(names<mave::CALCULATE_TIMING_GROUPS_TASK>(), (std::vector<std::string>{task}));
    EXPECT_EQ(all<mave::CALCULATE_TIMING_GROUPS_TASK>()[0]->data.channels, (std::vector<std::string>{ch(1, 1), ch(1, 2)}));

    // Another request's result reaches this state's subscription too: none of its own.
    request({ch(2, 1)}, 8);
    settle();
    // The fixture answers task -8 with a single result, yet task -7's check logs a count of 0
    // because none of the delivered results lie below its own task.
    answerTimingGroups(group1 + "/CALCULATE_TIMING_GROUPS_TASK-8");
    settle();
    EXPECT_TRUE(logged(LOG_DEBUG,
                       state + "onCalculated: result number is not 1 for " + task + " size is : 0"));

    // Two results in one delivery: both ignored, the state keeps waiting.
    GroupsResult ok;
    // An empty reason and status 0 mark an entry as successful, as in the fixture's
    // answerTimingGroups.
    ok.entries.emplace_back("", std::vector<std::string>{ch(1, 1), ch(1, 2)}, 0);
    // Both results go in one commit, so they reach the state as one delivery of two.
    ASSERT_TRUE(write({mo(task + "/CALCULATE_TIMING_GROUPS_RESULT-1", ok), mo(task + "/CALCULATE_TIMING_GROUPS_RESULT-2", ok)}));
    settle();
    EXPECT_TRUE(logged(LOG_DEBUG, state + "onCalculated: result number is not 1 for " + task + " size is : 2"));
    EXPECT_EQ(names<mave::CALCULATE_TIMING_GROUPS_TASK>(), (std::vector<std::string>{task}));

    // A single one in a later delivery is taken.
    ASSERT_TRUE(answer(task, ok, 3));
    settle();
    // The task is deleted once its single result is taken.
    EXPECT_TRUE(names<mave::CALCULATE_TIMING_GROUPS_TASK>().empty());
    // No result is published for the request, since the calculation carries on rather than ending.
    EXPECT_TRUE(results(req).empty());
    EXPECT_FALSE(all<mave::CALCULATE_AXC_DELAY_TASK>().empty());   // on to the reference points
}

// One row per entry list; failed, success and reason are compared only when toFinalize is set.
struct EntriesCase {
    char const* name;
    std::vector<mave::CALCULATE_TIMING_GROUPS_RESULT::Entry> entries;
    bool toFinalize;
    std::vector<std::vector<std::string>> failed;
    std::vector<std::string> success;
    std::string reason;
};

TEST_F(Timings, TheEntriesDecideBetweenTheAxcDelaysAndFinalize)
{
    using Entry = mave::CALCULATE_TIMING_GROUPS_RESULT::Entry;
    const std::string a = ch(1, 1), b = ch(1, 2), c = ch(2, 1), d = ch(2, 2), e = ch(3, 1);
    // In the first case, entries c (status 1, "x") and e (status 2, "y") fail, and the rows expect
    // one failed group in the order e, c. The successes are expected as d, a, b, and the reasons
    // as "x;y;". In the fourth case, "not a channel" is not among the requested channels and does
    // not appear in success.
    const EntriesCase cases[] = {
        {"failed entries fail their channels, the successful ones are kept after them",
         {Entry("", {a, b}, 0), Entry("x", {c}, 1), Entry("", {d}, 0), Entry("y", {e}, 2)},
         true,
         {{e, c}},
         {d, a, b},
         "x;y;"},
        {"only successful entries: on to the AxC delays, result untouched", {Entry("", {a, b}, 0), Entry("", {c}, 0)},
         false, {}, {}, ""},
        {"no entries: on to the AxC delays", {}, false, {}, {}, ""},
        {"an unknown status fails too", {Entry("odd", {a}, 7), Entry("", {b, "not a channel"}, 0)}, true, {{a}}, {b},
         "odd;"},
        {"a failed entry without channels fails nothing", {Entry("none", {}, 1), Entry("", {a}, 0)}, false, {}, {}, ""},
    };
    // Each case uses a new request number, so its task name (-1, -2, …) never matches one from an
    // earlier case.
    unsigned id = 0;
    for (auto const& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string req = request({a, b, c, d, e}, ++id);
        settle();
        const std::string task = group1 + "/CALCULATE_TIMING_GROUPS_TASK-" + std::to_string(id);
        GroupsResult calculated;
        calculated.entries = t.entries;
        ASSERT_TRUE(answer(task, calculated));
        settle();
        EXPECT_TRUE(names<mave::CALCULATE_TIMING_GROUPS_TASK>().empty());
        if (t.toFinalize) {
            auto result = resultOf(req);
            // Any failed channel makes the finalized result's status 1.
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(failedGroups(result), t.failed);
            EXPECT_EQ(result.successChannels, t.success);
            EXPECT_EQ(result.reason, t.reason);
            EXPECT_TRUE(all<mave::CALCULATE_AXC_DELAY_TASK>().empty());
        } else {
            EXPECT_TRUE(results(req).empty());
            // The AxC state started with the channels this state was built with.
            auto tasks = all<mave::CALCULATE_AXC_DELAY_TASK>();
            ASSERT_FALSE(tasks.empty());
            for (auto const& task : tasks)
                ASSERT_TRUE(write({}, {task->getDistName().getString()}));
            settle();
        }
    }
}

} // namespace
} // namespace tstest
