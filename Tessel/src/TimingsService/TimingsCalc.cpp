#include "TimingsService/TimingsCalc.h"

#include "TimingsService/TaskNames.h"

#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"

#include "oam/BaseLogger.h"

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("TimingsCalcState");

using ResultMo = mave::MoBaseT<mave::CALCULATE_TIMING_GROUPS_RESULT>;
} // namespace

TimingsCalc::TimingsCalc(Context context, std::shared_ptr<IStateFactory const> factory,
                         mave::DistName const& calculationGroup, std::vector<std::string> const& channels)
    : StateBase(std::move(context), std::move(factory)), calculationGroup(calculationGroup)
{
    task.channels = channels;
}

void TimingsCalc::execute()
{
    logger << oam::info << "execute";
    const std::uint32_t id = requestName().getInstanceId();
    const auto name = freeTaskName<mave::CALCULATE_TIMING_GROUPS_TASK>(im(), id, calculationGroup.getString(), {});
    if (name.moved)
        logger << oam::info << "execute" << ": task name in use, taking id " << name.id;
    auto mo = boost::make_shared<mave::MoBaseT<mave::CALCULATE_TIMING_GROUPS_TASK>>(mave::DistName(name.dn), task);
    taskDn = name.dn;
    if (!im().commit({mo}, {})) {
        logger << oam::error << "execute" << ": cannot write task " << taskDn;
        result().makeFail(task.channels);
        loop().defer(factory->makeFinalize(context, result()));
        return;
    }
    im().expand({ResultMo::className}, mave::DistName(taskDn));
    auto self = shared_from_this();
    subscription = im().subscribe({ResultMo::className}, [self](std::vector<mave::ClientUpdateNotification> const& n) {
        self->onCalculated(n);
    });
}

void TimingsCalc::onCalculated(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    auto keep = shared_from_this();
    logger << oam::info << "onCalculated";
    std::vector<mave::storage::MoBaseCPtr> mine;
    for (auto const& notification : notifications)
        for (auto const& mo : notification.createdMos)
            if (common::hasAncestor(mo->getDistName().getString(), taskDn))
                mine.push_back(mo);
    if (mine.size() != 1) {
        logger << oam::debug << "onCalculated" << ": result number is not 1 for " << taskDn
               << " size is : " << mine.size();
        return;
    }
    auto calculated = common::downcast<ResultMo>(mine.front());
    std::string reason;
    std::vector<std::string> failed;
    for (auto const& entry : calculated->data.entries) {
        if (entry.status == CalcResult::Success) {
            successChannels.insert(successChannels.begin(), entry.channels.begin(), entry.channels.end());
            logger << oam::info << "onCalculated" << ": got success channels";
        } else {
            failed.insert(failed.begin(), entry.channels.begin(), entry.channels.end());
            reason += entry.reason + ";";
            logger << oam::info << "onCalculated" << ": got failed channels";
        }
    }
    if (!failed.empty()) {
        result().makeFail(failed, reason);
        result().insertSuccessChannels(successChannels);
    }
    finish();
}

void TimingsCalc::finish()
{
    logger << oam::debug << "finish";
    if (subscription) {
        im().unsubscribe(*subscription);
        subscription = boost::none;
    }
    const mave::DistName task(taskDn);
    if (!im().commit({}, {task}))
        logger << oam::error << "finish" << ": cannot delete task " << taskDn;
    // The task and its results are gone: the view need not see below it any more.
    im().shrink({ResultMo::className}, task);
    std::shared_ptr<State> next;
    if (result().status != CalcResult::Success)
        next = factory->makeFinalize(context, result());
    else
        next = factory->makeAxcDelayCalc(context, calculationGroup, this->task.channels);
    loop().defer(next);
}

} // namespace ts
} // namespace tessel
