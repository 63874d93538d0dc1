/*
 * Runs the timing-offsets step of a calculation. execute finds the TIMING_GROUPs below the
 * request's caller and writes one CALCULATE_TIMING_OFFSETS_TASK for each group that holds a
 * requested channel, then waits through tasks_ for a CALCULATE_TIMING_OFFSETS_RESULT under each
 * task. onCalculated folds every result into the context's result, and once every task has
 * answered, finish deletes the tasks and ends the state. If there is no group, no group with a
 * requested channel, or the write is refused, all requested channels fail at once and nothing is
 * awaited.
 */
#include "TimingsService/TimingOffsetsCalc.h"

#include "TimingsService/Request.h"
#include "TimingsService/TaskNames.h"

#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"

#include "oam/BaseLogger.h"

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("TimingOffsetsCalc");

using TaskMo = mave::MoBaseT<mave::CALCULATE_TIMING_OFFSETS_TASK>;
using ResultMo = mave::MoBaseT<mave::CALCULATE_TIMING_OFFSETS_RESULT>;
using GroupMo = mave::MoBaseT<mave::TIMING_GROUP>;
} // namespace

TimingOffsetsCalc::TimingOffsetsCalc(Context context, std::shared_ptr<IStateFactory const> factory,
                                     mave::DistName const& calculationGroup, std::vector<std::string> const& channels)
    : StateBase(std::move(context), std::move(factory)),
      calculationGroup(calculationGroup),
      requestedChannels(channels),
      requested_(channels.begin(), channels.end()),
      tasks_(ResultMo::className)
{
}

// Used only where no task has been written, so there is nothing to wait for or delete; every
// requested channel is marked failed before the state ends.
void TimingOffsetsCalc::failNow(char const* text)
{
    result().makeFail(requestedChannels);
    logger << oam::info << "execute" << text;
    finalize();
}

void TimingOffsetsCalc::execute()
{
    logger << oam::info << "execute";
    const Request digest(context.request);
    // The caller is DN text from the request digest, and only TIMING_GROUPs in its subtree are
    // considered.
    const auto groups = common::downcast<GroupMo>(
        common::descendantsOf<mave::TIMING_GROUP>(im(), mave::DistName(std::string(digest.caller))));
    if (groups.empty()) {
        failNow("Failing result, found 0 TIMING_GROUP");
        return;
    }
    const auto tasks = createTasks(groups);
    if (tasks.empty()) {
        failNow("Failing result, requested channels not in TIMING_GROUPs");
        return;
    }
    // All tasks go in one commit. On refusal tasks_ is cleared because nothing was written, and
    // the state ends without subscribing.
    if (!im().commit(std::vector<mave::storage::MoBaseCPtr>(tasks.begin(), tasks.end()), {})) {
        logger << oam::error << "execute" << ": cannot write the offsets tasks";
        tasks_.clear();
        result().makeFail(requestedChannels);
        finalize();
        return;
    }
    // The subscription holds this state through shared_from_this until finish closes it.
    tasks_.await(im(), shared_from_this(), &TimingOffsetsCalc::onCalculated);
}

std::vector<boost::shared_ptr<TaskMo>> TimingOffsetsCalc::createTasks(
    std::vector<boost::shared_ptr<GroupMo const>> const& groups)
{
    std::vector<boost::shared_ptr<TaskMo>> tasks;
    for (auto const& group : groups) {
        auto const& channels = group->data.channels;
        // A group with none of the requested channels gets no task, while a group with at least
        // one gets a task naming the whole group.
        if (std::none_of(channels.begin(), channels.end(),
                         [&](std::string const& c) { return requested_.count(c) != 0; }))
            continue;
        // The id is the request's instance id times ten plus the count of tasks built so far; for
        // example, instance 7 with two tasks built gives 72. freeTaskName may move to another id
        // when the name is taken, and tasks_.names() keeps it off names built earlier in this
        // loop.
        const std::uint32_t id = requestName().getInstanceId() * 10u + static_cast<std::uint32_t>(tasks.size());
        const auto name = freeTaskName<mave::CALCULATE_TIMING_OFFSETS_TASK>(im(), id, calculationGroup.getString(),
                                                                            tasks_.names());
        if (name.moved)
            logger << oam::info << "createTasks" << ": task name in use, taking id " << name.id;
        mave::CALCULATE_TIMING_OFFSETS_TASK task;
        task.timingGroupDN = group->getDistName().getString();
        tasks.push_back(boost::make_shared<TaskMo>(mave::DistName(name.dn), task));
        // Registered before the commit so that await can widen the view below each task DN.
        tasks_.add(name.dn);
    }
    return tasks;
}

void TimingOffsetsCalc::onCalculated(Notifications const& notifications)
{
    // A second result under a task is folded in too.
    const bool allAnswered = tasks_.receive(logger, "onCalculated", ": making offsets result", notifications,
                                            [this](mave::storage::MoBaseCPtr const& mo, std::string const&) {
                                                // Each result's data is merged into the context
                                                // result; receive returns true only after each task
                                                // has answered at least once.
                                                result().makeFromOffsets(common::downcast<ResultMo>(mo)->data);
                                            });
    if (allAnswered)
        finish();
}

void TimingOffsetsCalc::finish()
{
    logger << oam::debug << "finish";
    // A refused deletion is only logged, and the state still ends.
    if (!tasks_.close(im()))
        logger << oam::error << "finish" << ": cannot delete the tasks";
    finalize();
}

} // namespace ts
} // namespace tessel
