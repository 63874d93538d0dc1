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
      requested_(channels.begin(), channels.end())
{
}

void TimingOffsetsCalc::failNow(char const* text)
{
    result().makeFail(requestedChannels);
    logger << oam::info << "execute" << text;
    loop().defer(factory->makeFinalize(context, result()));
}

void TimingOffsetsCalc::execute()
{
    logger << oam::info << "execute";
    const Request digest(context.request);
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
    if (!im().commit(std::vector<mave::storage::MoBaseCPtr>(tasks.begin(), tasks.end()), {})) {
        logger << oam::error << "execute" << ": cannot write the offsets tasks";
        taskDns.clear();
        tasks_.clear();
        result().makeFail(requestedChannels);
        loop().defer(factory->makeFinalize(context, result()));
        return;
    }
    for (auto const& dn : taskDns)
        im().expand({ResultMo::className}, mave::DistName(dn));
    auto self = shared_from_this();
    subscription = im().subscribe({ResultMo::className},
                                  [self](std::vector<mave::ClientUpdateNotification> const& notifications) {
                                      self->onCalculated(notifications);
                                  });
}

std::vector<boost::shared_ptr<TaskMo>> TimingOffsetsCalc::createTasks(
    std::vector<boost::shared_ptr<GroupMo const>> const& groups)
{
    std::vector<boost::shared_ptr<TaskMo>> tasks;
    for (auto const& group : groups) {
        auto const& channels = group->data.channels;
        if (std::none_of(channels.begin(), channels.end(),
                         [&](std::string const& c) { return requested_.count(c) != 0; }))
            continue;
        const std::uint32_t id = requestName().getInstanceId() * 10u + static_cast<std::uint32_t>(tasks.size());
        const auto name = freeTaskName<mave::CALCULATE_TIMING_OFFSETS_TASK>(im(), id, calculationGroup.getString(),
                                                                            tasks_);
        if (name.moved)
            logger << oam::info << "createTasks" << ": task name in use, taking id " << name.id;
        mave::CALCULATE_TIMING_OFFSETS_TASK task;
        task.timingGroupDN = group->getDistName().getString();
        tasks.push_back(boost::make_shared<TaskMo>(mave::DistName(name.dn), task));
        taskDns.push_back(name.dn);
        tasks_.insert(name.dn);
    }
    return tasks;
}

void TimingOffsetsCalc::onCalculated(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    auto keep = shared_from_this();
    logger << oam::info << "onCalculated";
    const auto mine = resultsBelow(notifications, tasks_);
    if (mine.empty()) {
        logger << oam::info << "onCalculated" << ": results not from my tasks";
        return;
    }
    for (auto const& entry : mine) {
        logger << oam::info << "onCalculated" << ": making offsets result";
        ++resultsReceived;
        answered_.insert(entry.second);
        result().makeFromOffsets(common::downcast<ResultMo>(entry.first)->data);
    }
    // Each task answered at least once; a second result under a task is folded in but
    // does not stand for a task that has not answered.
    if (answered_.size() == tasks_.size())
        finish();
}

void TimingOffsetsCalc::finish()
{
    logger << oam::debug << "finish";
    if (subscription) {
        im().unsubscribe(*subscription);
        subscription = boost::none;
    }
    std::vector<mave::DistName> names(taskDns.begin(), taskDns.end());
    if (!im().commit({}, names))
        logger << oam::error << "finish" << ": cannot delete the tasks";
    for (auto const& name : names)
        im().shrink({ResultMo::className}, name);
    loop().defer(factory->makeFinalize(context, result()));
}

} // namespace ts
} // namespace tessel
