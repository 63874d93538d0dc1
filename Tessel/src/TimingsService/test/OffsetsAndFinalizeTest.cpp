// The timing-offsets state and Finalize: one offsets task per group holding a requested
// channel, the offsets results folded in, and the result written under the request with
// the next free number.
#include "TimingsFixture.h"

namespace tstest {
namespace {

using OffsetsTask = MoBaseT<mave::CALCULATE_TIMING_OFFSETS_TASK>;
using Offsets = mave::CALCULATE_TIMING_OFFSETS_RESULT;

// Prefix of every TimingOffsetsCalc log line checked in this file.
const std::string state = "490006 [TimingOffsetsCalc] ";

class OffsetsTest : public TimingsWithoutDelays {
protected:
    // Because ASSERT_TRUE sits in a void helper, a failed write returns only from the helper. The
    // calling test goes on.
    void group(std::string const& dn, std::vector<std::string> channels)
    {
        // Flag 1, no reference points: straight to the AxC tasks.
        ASSERT_TRUE(write({timingGroup(dn, std::move(channels), 1)}));
    }
    // Carries a request through the timing groups and the AxC delays, all successful.
    std::string throughAxc(std::vector<std::string> const& channels, unsigned id)
    {
        // Answers the reference-point tasks before the AxC tasks. Each answer is settled before
        // the next phase's tasks exist, which leaves the request waiting on its offsets tasks.
        const std::string req = throughGroups(channels, id);
        answerReferences();
        settle();
        answerAxc();
        settle();
        return req;
    }
    // Offsets tasks live under group1. Their numbers start at ten times the request id: request 1
    // gives 10 and 11, request 5 gives 50 and 51.
    std::string taskName(unsigned id) { return group1 + "/CALCULATE_TIMING_OFFSETS_TASK-" + std::to_string(id); }
    // Builds an offsets result from a status, the channels it lists and a reason, with empty
    // defaults.
    Offsets offsets(std::uint8_t status, std::vector<std::string> channels = {}, std::string reason = "")
    {
        Offsets o;
        o.status = status;
        o.channels = std::move(channels);
        o.reason = std::move(reason);
        return o;
    }
};

// Three timing groups exist, but the requested channels lie in only tg1 and TIMING_GROUP-3. tg2
// gets no task, and request 5's two tasks take numbers 50 and 51.
TEST_F(OffsetsTest, OneTaskPerGroupHoldingARequestedChannel)
{
    group(tg1, {ch(1, 1)});
    group(tg2, {ch(1, 2)});
    group(bbtop1 + "/TIMING_GROUP-3", {ch(2, 1)});
    throughAxc({ch(1, 1), ch(2, 1)}, 5);
    // Names come back sorted, so task 50 is tg1's and task 51 belongs to the third group.
    ASSERT_EQ(names<mave::CALCULATE_TIMING_OFFSETS_TASK>(), (std::vector<std::string>{taskName(50), taskName(51)}));
    auto tasks = all<mave::CALCULATE_TIMING_OFFSETS_TASK>();
    EXPECT_EQ(tasks[0]->data.timingGroupDN, tg1);
    EXPECT_EQ(tasks[1]->data.timingGroupDN, bbtop1 + "/TIMING_GROUP-3");
}

// After the first own result, nothing is written yet. A result under a task the state did not
// create is logged and ignored. The second own result ends the state. Channels listed in an
// offsets result move to recalculationChannels, and status becomes 2.
TEST_F(OffsetsTest, ResultsInSeparateDeliveriesEndTheStateOnTheLast)
{
    group(tg1, {ch(1, 1)});
    group(tg2, {ch(2, 1)});
    const std::string req = throughAxc({ch(1, 1), ch(2, 1)}, 1);
    ASSERT_TRUE(answer(taskName(10), offsets(0, {}, "first")));
    settle();
    EXPECT_TRUE(results(req).empty());
    // A result below none of the tasks changes nothing.
    ASSERT_TRUE(write({mo(group1 + "/CALCULATE_TIMING_OFFSETS_TASK-99", mave::CALCULATE_TIMING_OFFSETS_TASK())}));
    const std::size_t foreignBefore = count(state + "onCalculated: results not from my tasks");
    // The service's view is widened over the foreign task, so its result is delivered to the state
    // rather than filtered out before it.
    service->im->expand({MoBaseT<Offsets>::className}, DistName(group1 + "/CALCULATE_TIMING_OFFSETS_TASK-99"));
    ASSERT_TRUE(answer(group1 + "/CALCULATE_TIMING_OFFSETS_TASK-99", offsets(1)));
    settle();
    EXPECT_EQ(count(state + "onCalculated: results not from my tasks"), foreignBefore + 1);
    EXPECT_TRUE(results(req).empty());
    ASSERT_TRUE(answer(taskName(11), offsets(0, {ch(2, 1)})));
    settle();
    // One offsets result line per own task, two in all; the foreign result adds none.
    EXPECT_EQ(count(state + "onCalculated: making offsets result"), 2u);
    EXPECT_TRUE(logged(LOG_DEBUG, state + "finish"));
    // Only the state's own tasks are deleted at finish; the foreign task stays.
    EXPECT_EQ(names<mave::CALCULATE_TIMING_OFFSETS_TASK>(),
              (std::vector<std::string>{group1 + "/CALCULATE_TIMING_OFFSETS_TASK-99"}));
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 2);
    // Non-empty reasons are each followed by ";". The second result's empty reason adds nothing,
    // so the text is "first;".
    EXPECT_EQ(result.reason, "first;");
    EXPECT_EQ(result.successChannels, (std::vector<std::string>{ch(1, 1)}));
    EXPECT_EQ(result.recalculationChannels, (std::vector<std::string>{ch(2, 1)}));
}

// One result with status 3 turns the whole request into status 1. All five channels are listed in
// a single failed group, and no channel stays successful, even though the other task answered with
// status 0.
TEST_F(OffsetsTest, AFailedOffsetsResultFailsEverySuccessfulChannel)
{
    const std::string req = throughAxc({ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)}, 1);
    ASSERT_EQ(names<mave::CALCULATE_TIMING_OFFSETS_TASK>().size(), 2u);
    ASSERT_TRUE(answer(taskName(10), offsets(3, {}, "offsets")));
    ASSERT_TRUE(answer(taskName(11), offsets(0)));
    settle();
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.reason, "offsets;");
    EXPECT_TRUE(result.successChannels.empty());
    EXPECT_EQ(failedGroups(result),
              (std::vector<std::vector<std::string>>{{ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)}}));
}

// Timing groups are removed, or changed to hold none of the requested channels, while the AxC task
// is pending. The offsets state then writes no task and fails the request with the channel in one
// failed group. As asserted, the channel also stays in successChannels from the AxC phase.
TEST_F(OffsetsTest, GroupsGoneBeforeTheOffsetsFailTheRequest)
{
    struct GoneCase {
        char const* name;
        std::function<void()> change;
        std::string line;
    };
    const GoneCase cases[] = {
        {"no timing group left", [&] { ASSERT_TRUE(write({}, {tg1, tg2})); },
         state + "executeFailing result, found 0 TIMING_GROUP"},
        {"no group holds a requested channel", [&] { group(tg1, {ch(2, 2)}); },
         state + "executeFailing result, requested channels not in TIMING_GROUPs"},
    };
    // Each case takes a fresh request id, so its timing-groups task name is new.
    unsigned id = 0;
    for (auto const& t : cases) {
        SCOPED_TRACE(t.name);
        // Rewriting tg1 at the start of each case undoes what the previous case's change did.
        group(tg1, {ch(1, 1), ch(1, 2)});
        ++id;
        const std::string req = request({ch(1, 1)}, id);
        settle();
        answerTimingGroups(group1 + "/CALCULATE_TIMING_GROUPS_TASK-" + std::to_string(id));
        settle();
        t.change();   // while the AxC task waits
        answerAxc();
        settle();
        EXPECT_TRUE(logged(LOG_INFO, t.line));
        EXPECT_TRUE(names<mave::CALCULATE_TIMING_OFFSETS_TASK>().empty());
        auto result = resultOf(req);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{ch(1, 1)}}));
        EXPECT_EQ(result.successChannels, (std::vector<std::string>{ch(1, 1)}));
    }
}

// One numbering case: the result names already under the request, the name Finalize should take,
// and whether the wrap warning is expected.
struct NumberCase {
    char const* name;
    std::vector<std::string> existing;
    std::string written;
    bool wrapped;
};

// Finalize takes one past the highest existing result number. For example, after 1 and 4 it writes
// 5. After the largest 32-bit value, 4294967295, it logs a wrap and takes the lowest free number
// above 0; with 1 taken, that is 2.
TEST_F(Timings, FinalizeWritesTheResultWithTheNextFreeNumber)
{
    const NumberCase cases[] = {
        {"the first result is number 1", {}, "CALCULATE_TIMINGS_RESULT-1", false},
        {"after 1 and 4 comes 5", {"CALCULATE_TIMINGS_RESULT-1", "CALCULATE_TIMINGS_RESULT-4"},
         "CALCULATE_TIMINGS_RESULT-5", false},
        {"after 2^31 comes 2^31 + 1", {"CALCULATE_TIMINGS_RESULT-2147483648"}, "CALCULATE_TIMINGS_RESULT-2147483649",
         false},
        {"the last number never wraps onto 0 or an existing result",
         {"CALCULATE_TIMINGS_RESULT-4294967295", "CALCULATE_TIMINGS_RESULT-1"}, "CALCULATE_TIMINGS_RESULT-2", true},
    };
    unsigned id = 0;
    for (auto const& t : cases) {
        SCOPED_TRACE(t.name);
        // A new request for each case, so earlier cases' results never count as existing.
        const std::string req = root + "/CALCULATE_TIMINGS_REQ-" + std::to_string(++id);
        ASSERT_TRUE(write({mo(req, mave::CALCULATE_TIMINGS_REQ())}));
        for (auto const& name : t.existing)
            ASSERT_TRUE(write({mo(req + "/" + name, mave::CALCULATE_TIMINGS_RESULT())}));
        // No channel: the request fails at once and Finalize writes its result.
        service->handle(calculator->getMo(DistName(req)));
        settle();
        auto written = results(req);
        // Exactly one result is added beside those written beforehand.
        ASSERT_EQ(written.size(), t.existing.size() + 1);
        bool found = false;
        for (auto const& result : written)
            if (result->getDistName().getString() == req + "/" + t.written) {
                found = true;
                EXPECT_EQ(result->data.status, 1);
            }
        EXPECT_TRUE(found) << t.written;
        EXPECT_EQ(logged(LOG_WARNING, "490006 [FinalizeState] execute: result numbers wrapped, writing " + req + "/" +
                                          t.written),
                  t.wrapped);
    }
    // One finalizing line per case, four in all.
    EXPECT_EQ(count("490006 [FinalizeState] execute: finalizing calculation"), 4u);
}

} // namespace
} // namespace tstest
