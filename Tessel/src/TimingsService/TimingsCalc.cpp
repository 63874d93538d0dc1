/*
 * Runs the timing-groups step. execute writes a single CALCULATE_TIMING_GROUPS_TASK carrying the
 * requested channels and waits through pending_ for its CALCULATE_TIMING_GROUPS_RESULT.
 * onCalculated sorts the result's entries into success and failed channels, and finish deletes the
 * task and hands over to the AxC-delay state. A refused write fails all channels and ends the
 * state with no next step.
 */
#include "TimingsService/TimingsCalc.h"

#include "TimingsService/TaskNames.h"

#include "Common/MaveUtils.h"

#include "oam/BaseLogger.h"

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("TimingsCalcState");

using ResultMo = mave::MoBaseT<mave::CALCULATE_TIMING_GROUPS_RESULT>;
} // namespace

TimingsCalc::TimingsCalc(Context context, std::shared_ptr<IStateFactory const> factory,
                         mave::DistName const& calculationGroup, std::vector<std::string> const& channels)
    : StateBase(std::move(context), std::move(factory)),
      calculationGroup(calculationGroup),
      pending_(ResultMo::className)
{
    // The task's channel list doubles as the requested channels, both for failing and for the next
    // state.
    task.channels = channels;
}

void TimingsCalc::execute()
{
    logger << oam::info << "execute";
    const std::uint32_t id = requestName().getInstanceId();
    // Only one task is built, so no names are reserved; the id is the request's instance id unless
    // freeTaskName moves it.
    const auto name = freeTaskName<mave::CALCULATE_TIMING_GROUPS_TASK>(im(), id, calculationGroup.getString(), {});
    if (name.moved)
        logger << oam::info << "execute" << ": task name in use, taking id " << name.id;
    auto mo = boost::make_shared<mave::MoBaseT<mave::CALCULATE_TIMING_GROUPS_TASK>>(mave::DistName(name.dn), task);
    taskDn = name.dn;
    if (!im().commit({mo}, {})) {
        logger << oam::error << "execute" << ": cannot write task " << taskDn;
        result().makeFail(task.channels);
        finalize();
        return;
    }
    // Added only after a successful commit, so a refused write leaves nothing to await or delete.
    pending_.add(taskDn);
    pending_.await(im(), shared_from_this(), &TimingsCalc::onCalculated);
}

void TimingsCalc::onCalculated(Notifications const& notifications)
{
    logger << oam::info << "onCalculated";
    // Any count other than one is ignored, including zero for a delivery about other tasks, and
    // the subscription keeps waiting.
    const auto mine = pending_.take(notifications);
    if (mine.size() != 1) {
        logger << oam::debug << "onCalculated" << ": result number is not 1 for " << taskDn
               << " size is : " << mine.size();
        return;
    }
    auto calculated = common::downcast<ResultMo>(mine.front().first);
    std::string reason;
    std::vector<std::string> failed;
    for (auto const& entry : calculated->data.entries) {
        if (entry.status == CalcResult::Success) {
            // Each entry's channels go in front of those of earlier entries; for example, entries
            // [a] then [b, c] give b, c, a.
            successChannels.insert(successChannels.begin(), entry.channels.begin(), entry.channels.end());
            logger << oam::info << "onCalculated" << ": got success channels";
        } else {
            failed.insert(failed.begin(), entry.channels.begin(), entry.channels.end());
            reason += entry.reason + ";";
            logger << oam::info << "onCalculated" << ": got failed channels";
        }
    }
    // When every entry succeeded the result is left as it was. Otherwise the failed channels are
    // recorded with each reason followed by ';' (reasons x and y give "x;y;"), and the success
    // channels are added back.
    if (!failed.empty()) {
        result().makeFail(failed, reason);
        result().insertSuccessChannels(successChannels);
    }
    finish();
}

void TimingsCalc::finish()
{
    logger << oam::debug << "finish";
    if (!pending_.close(im()))
        logger << oam::error << "finish" << ": cannot delete task " << taskDn;
    // The next state gets all the requested channels, failed ones included, not only
    // successChannels.
    handOver([this] { return factory->makeAxcDelayCalc(context, calculationGroup, task.channels); });
}

} // namespace ts
} // namespace tessel
