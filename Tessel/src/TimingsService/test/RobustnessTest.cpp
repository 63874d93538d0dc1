// What the calculators and the model may do wrong, and the service's answers: results
// duplicated or spread over deliveries, task names that are taken, and commits that the
// model refuses.
#include "TimingsFixture.h"

#include <functional>

namespace tstest {
namespace {

using RefResult = mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT;

// Prefix of every AxcDelayCalc log line checked in this file.
const std::string axcState = "490006 [AxcDelayCalcState] ";

class Robustness : public TimingsWithoutDelays {
public:
    std::string axcTask(unsigned id) { return group1 + "/CALCULATE_AXC_DELAY_TASK-" + std::to_string(id); }
    std::string offsetsTask(unsigned id) { return group1 + "/CALCULATE_TIMING_OFFSETS_TASK-" + std::to_string(id); }
    // One reference-point entry per channel, each with the same fixed values.
    RefResult values(std::vector<std::string> const& channels)
    {
        RefResult result;
        for (auto const& c : channels)
            result.entries.emplace_back(c, 100, 60, 0);
        return result;
    }
    // An AxC result listing the given channels, with every other field left default.
    mave::TIMINGS_CALC_RESULT axcOk(std::vector<std::string> channels)
    {
        mave::TIMINGS_CALC_RESULT result;
        result.channels = std::move(channels);
        return result;
    }
    // Unlike Timings::throughGroups, answers every open timing-groups task: with task
    // names taken, a request's task need not carry its number.
    std::string throughEveryOpenGroupsTask(std::vector<std::string> const& channels, unsigned id, std::string const& parent = root)
    {
        const std::string req = request(channels, id, 0, parent);
        settle();
        for (auto const& task : all<mave::CALCULATE_TIMING_GROUPS_TASK>())
            if (!calculator->getMo(DistName(task->getDistName().getString() + "/CALCULATE_TIMING_GROUPS_RESULT-1")))
                answerTimingGroups(task->getDistName().getString());
        settle();
        return req;
    }
    // The reference, AxC and offsets tasks in turn, each as a well-behaved calculator would.
    void answerTheRest()
    {
        answerReferences();
        settle();
        answerAxc();
        settle();
        answerOffsets();
        settle();
    }
    const std::vector<std::string> everyChannel = {ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2), ch(3, 1)};
};

// Extra reference results for task 10 must not end the reference phase before task 11 answers. The
// phase must still end exactly once when 11 does. This holds whether the duplicates arrive in two
// deliveries, in one, or outnumber the two reference tasks.
TEST_F(Robustness, ADuplicateReferenceResultNeitherEndsThePhaseEarlyNorHangsIt)
{
    struct Case {
        char const* name;
        std::function<void(Robustness&)> duplicate;
    };
    const Case cases[] = {
        {"in two deliveries",
         [](Robustness& t) {
             ASSERT_TRUE(t.answer(t.axcTask(10), t.values({ch(1, 1), ch(1, 2)}), 1));
             t.settle();
             ASSERT_TRUE(t.answer(t.axcTask(10), t.values({ch(1, 1), ch(1, 2)}), 2));
         }},
        {"in one delivery",
         [](Robustness& t) {
             ASSERT_TRUE(t.write({mo(t.axcTask(10) + "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-1", t.values({ch(1, 1)})),
                                  mo(t.axcTask(10) + "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-2", t.values({ch(1, 2)}))}));
         }},
        {"three times, past the number of tasks",
         [](Robustness& t) {
             for (int n = 1; n <= 3; ++n) {
                 ASSERT_TRUE(t.answer(t.axcTask(10), t.values({ch(1, 1)}), n));
                 t.settle();
             }
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh fixture, so task numbers and the model are the same for
        // every case.
        TearDown();
        SetUp();
        const std::string req = throughEveryOpenGroupsTask(everyChannel, 1);
        c.duplicate(*this);
        settle();
        EXPECT_FALSE(logged(axcState + "onCalculatedRef: all results received proceeding to axc"));
        EXPECT_FALSE(logged(axcState + "executeAxc"));
        ASSERT_TRUE(answer(axcTask(11), values({ch(2, 1), ch(2, 2)})));
        settle();
        EXPECT_EQ(count(axcState + "onCalculatedRef: all results received proceeding to axc"), 1u);
        // Every result was folded in.
        EXPECT_GE(count(axcState + "handleResult"), 3u);
        answerAxc();
        settle();
        answerOffsets();
        settle();
        EXPECT_EQ(resultOf(req).status, 0);
    }
}

// Task 12 answers twice, and both results are folded in, so ch(1, 1) appears twice in
// successChannels. The AxC phase still waits for tasks 13 and 14. The same holds for offsets task
// 10: its repeated reason "one" gives "one;one;".
TEST_F(Robustness, DuplicateAxcAndOffsetsResultsAreFoldedInAndWaitForTheOtherTasks)
{
    const std::string req = throughEveryOpenGroupsTask(everyChannel, 1);
    answerReferences();
    settle();
    // AxC tasks 12 (TIMING_GROUP-1 local), 13 (remote), 14 (TIMING_GROUP-2).
    ASSERT_TRUE(answer(axcTask(12), axcOk({ch(1, 1), ch(1, 2)}), 1));
    settle();
    ASSERT_TRUE(answer(axcTask(12), axcOk({ch(1, 1)}), 2));
    ASSERT_TRUE(answer(axcTask(13), axcOk({ch(2, 1), ch(2, 2)}), 1));
    settle();
    EXPECT_FALSE(logged(axcState + "finish"));
    ASSERT_TRUE(answer(axcTask(14), axcOk({ch(3, 1)}), 1));
    settle();
    EXPECT_TRUE(logged(axcState + "finish"));
    // Four AxC results in all: two from task 12, one each from 13 and 14.
    EXPECT_EQ(count(axcState + "onCalculated: making axc result"), 4u);

    mave::CALCULATE_TIMING_OFFSETS_RESULT first;
    first.reason = "one";
    ASSERT_TRUE(answer(offsetsTask(10), first, 1));
    settle();
    ASSERT_TRUE(answer(offsetsTask(10), first, 2));
    settle();
    EXPECT_TRUE(results(req).empty());
    ASSERT_TRUE(answer(offsetsTask(11), mave::CALCULATE_TIMING_OFFSETS_RESULT()));
    settle();
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.reason, "one;one;");
    EXPECT_EQ(result.successChannels,
              (std::vector<std::string>{ch(1, 1), ch(1, 2), ch(1, 1), ch(2, 1), ch(2, 2), ch(3, 1)}));
    // Six delay objects were removed by the fixture; the request and its result are added.
    EXPECT_EQ(deployment->moCount(), startSize - 6 + 2);   // the delays taken away; the request and its result
}

// A leftover task already holds the name the request would take. The service moves on to the next
// number and leaves the leftover's data untouched.
TEST_F(Robustness, ATaskNameInUseIsNeverOverwritten)
{
    // A task left behind at the name the first task would take.
    mave::CALCULATE_TIMING_GROUPS_TASK stale;
    stale.channels = {"stale"};
    ASSERT_TRUE(write({mo(group1 + "/CALCULATE_TIMING_GROUPS_TASK-1", stale)}));
    request({ch(1, 1)}, 1);
    settle();
    EXPECT_TRUE(logged("490006 [TimingsCalcState] execute: task name in use, taking id 2"));
    auto tasks = all<mave::CALCULATE_TIMING_GROUPS_TASK>();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]->data.channels, (std::vector<std::string>{"stale"}));
    EXPECT_EQ(tasks[1]->getDistName().getString(), group1 + "/CALCULATE_TIMING_GROUPS_TASK-2");
}

// Two requests numbered 1 under different parents would want the same task names. The second takes
// timing-groups task 2 and reference task 12, so the four AxC-phase task names stay distinct and
// each result gets only its own channels.
TEST_F(Robustness, RequestsWithEqualNumbersUnderDifferentParentsKeepTheirTasksApart)
{
    ASSERT_TRUE(write({mo<mave::TESSEL>("MRBTS-1/RAT-1/TESSEL-2")}));
    // Both arrive before either is answered.
    const std::string first = request({ch(1, 1), ch(2, 1)}, 1);
    const std::string second = request({ch(1, 2), ch(2, 2)}, 1, 0, "MRBTS-1/RAT-1/TESSEL-2");
    settle();
    for (auto const& task : all<mave::CALCULATE_TIMING_GROUPS_TASK>())
        answerTimingGroups(task->getDistName().getString());
    settle();
    EXPECT_TRUE(logged("490006 [TimingsCalcState] execute: task name in use, taking id 2"));
    auto names = this->names<mave::CALCULATE_AXC_DELAY_TASK>();
    EXPECT_EQ(names.size(), 4u);
    // Four distinct names prove that no task was overwritten by the other request.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);
    EXPECT_TRUE(logged(axcState + "buildRefTask: task name in use, taking id 12"));
    answerTheRest();
    auto a = resultOf(first);
    auto b = resultOf(second);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.successChannels, (std::vector<std::string>{ch(1, 1), ch(2, 1)}));
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.successChannels, (std::vector<std::string>{ch(1, 2), ch(2, 2)}));
    EXPECT_TRUE(this->names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
    EXPECT_TRUE(this->names<mave::CALCULATE_TIMING_OFFSETS_TASK>().empty());
}

TEST_F(Robustness, TaskNumbersThatWrapOrRunIntoAnotherRequestsTakeTheNextFreeOne)
{
    // 429496730 x 10 is 4 modulo 2^32: this request's reference tasks are 4 and 5.
    const std::string wrapped = throughEveryOpenGroupsTask({ch(1, 1), ch(2, 1)}, 429496730u);
    EXPECT_TRUE(calculator->getMo(DistName(axcTask(4))));
    EXPECT_TRUE(calculator->getMo(DistName(axcTask(5))));
    // Request 0: reference tasks 0 and 1, then AxC tasks from 2; the third one meets 4.
    const std::string zero = throughEveryOpenGroupsTask(everyChannel, 0);
    ASSERT_TRUE(answer(axcTask(0), values({ch(1, 1), ch(1, 2)})));
    ASSERT_TRUE(answer(axcTask(1), values({ch(2, 1), ch(2, 2)})));
    settle();
    // AxC tasks 2 and 3 are free, but 4 and 5 hold the wrapped request's reference tasks, so the
    // third task goes to 6.
    EXPECT_TRUE(logged(axcState + "buildTask: task name in use, taking id 6"));
    for (unsigned id : {2u, 3u, 6u})
        EXPECT_TRUE(calculator->getMo(DistName(axcTask(id)))) << id;
    // The wrapped request's tasks are untouched: still reference-point tasks.
    auto four = boost::static_pointer_cast<MoBaseT<mave::CALCULATE_AXC_DELAY_TASK> const>(
        calculator->getMo(DistName(axcTask(4))));
    // Task 4 is still a reference-point task, so the zero request did not write over it.
    EXPECT_EQ(four->data.referencePoint, boost::optional<bool>(true));
    answerTheRest();
    EXPECT_EQ(resultOf(wrapped).successChannels, (std::vector<std::string>{ch(1, 1), ch(2, 1)}));
    EXPECT_EQ(resultOf(zero).successChannels, everyChannel);
}

TEST_F(Robustness, RefusedCommitsAreLoggedAndTakeTheFailureRoad)
{
    struct Case {
        char const* name;
        mave::ClassName refused;   // a write of this class, or a delete of a name of it
        bool deletes;
        // stage decides which answer steps run below, cumulatively.
        int stage;                 // how far the calculator answers: 0 none, 1 groups, 2 references, 3 AxC, 4 offsets
        std::string line;
        int status;                // of the written result; -1: none is written
    };
    // A generic lambda that yields the class name of its argument's type, so the table can name
    // classes by example value.
    auto cls = [](auto t) { return MoBaseT<decltype(t)>::className; };
    const std::string task1 = group1 + "/CALCULATE_TIMING_GROUPS_TASK-1";
    const Case cases[] = {
        {"timing-groups task", cls(mave::CALCULATE_TIMING_GROUPS_TASK()), false, 0,
         "490006 [TimingsCalcState] execute: cannot write task " + task1, 1},
        {"reference-point tasks", cls(mave::OBSAI_PARAMS()), false, 1,
         axcState + "execute: cannot write the reference-point tasks", 1},
        {"offsets tasks", cls(mave::CALCULATE_TIMING_OFFSETS_TASK()), false, 3,
         "490006 [TimingOffsetsCalc] execute: cannot write the offsets tasks", 1},
        {"the result", cls(mave::CALCULATE_TIMINGS_RESULT()), false, 4,
         "490006 [FinalizeState] execute: cannot write " + root + "/CALCULATE_TIMINGS_REQ-1/CALCULATE_TIMINGS_RESULT-1",
         -1},
        {"deleting the timing-groups task", cls(mave::CALCULATE_TIMING_GROUPS_TASK()), true, 4,
         "490006 [TimingsCalcState] finish: cannot delete task " + task1, 0},
        {"deleting the offsets tasks", cls(mave::CALCULATE_TIMING_OFFSETS_TASK()), true, 4,
         "490006 [TimingOffsetsCalc] finish: cannot delete the tasks", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        int refusals = 0;
        // Refuses any commit that writes, or deletes, an object of the case's class, and counts
        // each refusal.
        deployment->setCommitVeto([&](std::vector<MoBaseCPtr> const& writes, std::vector<DistName> const& deletes) {
            bool refuse = false;
            if (c.deletes) {
                for (auto const& dn : deletes)
                    refuse = refuse || dn.getClassName() == c.refused;
            } else {
                for (auto const& mo : writes)
                    refuse = refuse || mo->getClassName() == c.refused;
            }
            refusals += refuse;
            return refuse;
        });
        const std::string req = request({ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}, 1);
        settle();
        // When the task write was refused, no task exists to answer, so the step is skipped.
        if (c.stage >= 1 && calculator->getMo(DistName(task1)))
            answerTimingGroups(task1);
        settle();
        if (c.stage >= 2)
            answerReferences();
        settle();
        if (c.stage >= 3)
            answerAxc();
        settle();
        if (c.stage >= 4)
            answerOffsets();
        settle();
        EXPECT_GE(refusals, 1);   // the fault did fire
        EXPECT_TRUE(logged(LOG_ERR, c.line));
        // A refused result write leaves no result at all.
        if (c.status < 0) {
            EXPECT_TRUE(results(req).empty());
        } else {
            auto result = resultOf(req);
            EXPECT_EQ(result.status, c.status);
            if (c.status == 1) {
                EXPECT_EQ(failedGroups(result).back(),
                          (std::vector<std::string>{ch(1, 1), ch(1, 2), ch(2, 1), ch(2, 2)}));
            }
        }
        // The veto is cleared, so none stays set on the deployment past this case.
        deployment->setCommitVeto(nullptr);
    }
}

TEST_F(Robustness, RefusedAxcTasksFailTheRequest)
{
    int refusals = 0;
    const std::string req = throughEveryOpenGroupsTask({ch(1, 1), ch(2, 1)}, 1);
    // Every commit carrying an AxC task is refused whole. Only one such commit happens, as the
    // count of 1 shows.
    deployment->setCommitVeto([&](std::vector<MoBaseCPtr> const& writes, std::vector<DistName> const&) {
        for (auto const& mo : writes)
            if (mo->getClassName() == MoBaseT<mave::CALCULATE_AXC_DELAY_TASK>::className) {
                ++refusals;
                return true;
            }
        return false;
    });
    answerReferences();   // the calculator's own results pass
    settle();
    EXPECT_EQ(refusals, 1);
    EXPECT_TRUE(logged(LOG_ERR, axcState + "executeAxc: cannot write the AxC tasks"));
    // The refused AxC tasks fail both channels in one group, and no AxC or reference task is left
    // behind.
    auto result = resultOf(req);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failedGroups(result), (std::vector<std::vector<std::string>>{{ch(1, 1), ch(2, 1)}}));
    EXPECT_TRUE(names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
}

// The request is deleted while its AxC tasks wait. The chain still runs to the end and removes
// every task it wrote. Writing the result under the missing request is refused and logged, so
// nothing is left behind.
TEST_F(Robustness, ARequestTakenAwayMidwayLeavesNoTaskAndNoResult)
{
    const std::string req = throughEveryOpenGroupsTask(everyChannel, 1);
    answerReferences();
    settle();
    // The requester gives up while the AxC tasks wait.
    ASSERT_TRUE(write({}, {req}));
    answerAxc();
    settle();
    answerOffsets();
    settle();
    EXPECT_TRUE(logged(LOG_ERR, "490006 [FinalizeState] execute: cannot write " + req + "/CALCULATE_TIMINGS_RESULT-1"));
    EXPECT_TRUE(results(req).empty());
    EXPECT_TRUE(names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
    EXPECT_TRUE(names<mave::CALCULATE_TIMING_OFFSETS_TASK>().empty());
    EXPECT_EQ(deployment->moCount(), startSize - 6);   // only the delays this fixture took away
}

TEST_F(Robustness, ChannelTextsThatAreNoNamesNeverReachTheResult)
{
    // The channel number is larger than any integer type holds. It is kept, but it lies in no
    // timing group, so it gets no task.
    const std::string tooLarge = bbtop1 + "/CELL_M-1/CHANNEL_M-99999999999999999999";
    // Texts Request drops before any caller check.
    const std::vector<std::string> dropped = {"", "CHANNEL_M-", "/", "//", "-", "a-1/-/CHANNEL_M-1"};
    // Kept by the request's text filter, but below no BBTOP_M: the request has no caller.
    const std::vector<std::string> noCaller = {std::string(5000, '/') + "MCTRL-1/CHANNEL_M-1",
                                               std::string("\0\x01/MCTRL-1/CHANNEL_M-1", 22)};
    struct Case {
        char const* name;
        std::vector<std::string> channels;
        int status;
        std::vector<std::string> success;
        std::vector<std::vector<std::string>> failed;
    };
    std::vector<std::string> withChannel = dropped;
    withChannel.push_back(tooLarge);   // kept, in no timing group: gets no task
    withChannel.push_back(ch(1, 1));
    std::vector<std::string> allBad = dropped;
    allBad.insert(allBad.end(), noCaller.begin(), noCaller.end());
    allBad.push_back(ch(1, 1));
    // Dropped texts beside a real channel change nothing: status 0 with that channel alone. Kept
    // texts without a BBTOP_M leave no caller and fail the request at once. The failed group then
    // lists only the real channel.
    const Case cases[] = {
        {"dropped texts beside a channel", withChannel, 0, {ch(1, 1)}, {}},
        {"texts without a BBTOP_M fail the request; only channel names are listed", allBad, 1, {}, {{ch(1, 1)}}},
    };
    unsigned id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string req = throughEveryOpenGroupsTask(c.channels, ++id);
        answerTheRest();
        auto result = resultOf(req);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.successChannels, c.success);
        EXPECT_EQ(failedGroups(result), c.failed);
    }
    // Neither case leaves an AxC task behind.
    EXPECT_TRUE(names<mave::CALCULATE_AXC_DELAY_TASK>().empty());
}

} // namespace
} // namespace tstest
