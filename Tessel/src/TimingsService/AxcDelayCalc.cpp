// AxcDelayCalc: construction, the reference-point phase, the channel-side and parameter
// helpers of both phases, and finish. The AxC phase is in AxcPhase.cpp.
#include "TimingsService/AxcDelayCalc.h"

#include "TimingsService/Request.h"
#include "TimingsService/TaskNames.h"

#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"
#include "Common/NameText.h"

#include "oam/BaseLogger.h"

#include <map>

namespace tessel {
namespace ts {

namespace {
// Logs under module 0x490006, the TimingsService entry in the log-module table.
oam::BaseLogger<0x490006, 255> logger("AxcDelayCalcState");

using RefResultMo = mave::MoBaseT<mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT>;
using PathMo = mave::MoBaseT<mave::PATH>;
using PortConfMo = mave::MoBaseT<mave::RP301_PORTCONF_L>;
} // namespace

// Keeps the requested channels in order for calls on the result, and requested_ holds the same
// channels in a second container. The two task trackers wait on reference-point results and timing
// results.
AxcDelayCalc::AxcDelayCalc(Context context, std::shared_ptr<IStateFactory const> factory,
                           mave::DistName const& calculationGroup, std::vector<std::string> const& channels)
    : StateBase(std::move(context), std::move(factory)),
      calculationGroup(calculationGroup),
      requestedChannels(channels),
      requested_(channels.begin(), channels.end()),
      referenceTasks_(RefResultMo::className),
      axcTasks_(mave::MoBaseT<mave::TIMINGS_CALC_RESULT>::className)
{
    // Widens the view to CELL_M before any phase reads it.
    im().expand({mave::MoBaseT<mave::CELL_M>::className}, boost::none);
    // Copied into every reference-point task built later.
    requestFlag = request().flag;
    const Request digest(this->context.request);
    // Copies the caller text out of the local digest into a string member.
    caller_.assign(digest.caller.data(), digest.caller.size());
}

// Reads the TIMING_GROUP objects under the caller, and when there are none it fails the whole
// request at once. Otherwise it records each channel's group and builds the reference-point tasks.
// When no task is needed it goes straight to the AxC phase; otherwise it writes the tasks and
// waits for their results in onCalculatedRef. A channel listed in two groups is mapped to the one
// read last.
void AxcDelayCalc::execute()
{
    logger << oam::info << "execute";
    const Request digest(context.request);
    const auto groups = common::downcast<TimingGroupMo>(
        common::descendantsOf<mave::TIMING_GROUP>(im(), mave::DistName(std::string(digest.caller))));
    if (groups.empty()) {
        logger << oam::info << "execute" << ": Failing result, found 0 TIMING_GROUP";
        result().makeFail(requestedChannels);
        finish();
        return;
    }
    // Results are given to groups as the groups were when the tasks were built: reading
    // them again for every result would make the phase cost grow with the square of the
    // channels.
    for (auto const& group : groups)
        for (auto const& channel : group->data.channels)
            groupOfChannel_[channel] = group->getDistName().getString();

    // Empty when no group has a requested channel together with referenceFlag 0, or when no
    // channel in those groups had a path location.
    auto built = createTasksForReference(groups);
    if (built.first.empty()) {
        executeAxc();
        return;
    }
    writeAndAwait(referenceTasks_, built, "execute", ": cannot write the reference-point tasks",
                  &AxcDelayCalc::onCalculatedRef);
}

// Builds up to two tasks for each group that has referenceFlag 0 and at least one requested
// channel. All of that group's channels, requested or not, are split between a local and a remote
// task by BTS location. Tasks and parameter objects are pushed together, so index i of one list
// matches index i of the other.
std::pair<AxcTaskMos, ObsaiParamsMos> AxcDelayCalc::createTasksForReference(TimingGroups const& groups)
{
    std::pair<AxcTaskMos, ObsaiParamsMos> built;
    for (auto const& group : groups) {
        auto const& channels = group->data.channels;
        if (std::none_of(channels.begin(), channels.end(), [&](std::string const& c) { return isRequested(c); }))
            continue;
        if (group->data.referenceFlag != 0)
            continue;
        // The remote task is copied from the local one, so both carry the reference-point mark and
        // the request flag before any channel is added.
        mave::CALCULATE_AXC_DELAY_TASK local;
        local.referencePoint = true;
        local.requestFlag = requestFlag;
        mave::CALCULATE_AXC_DELAY_TASK remote = local;
        for (auto const& channel : channels)
            selectChannelSide(channel, local, remote);
        const std::string dn = group->getDistName().getString();
        buildRefTask(local, built.first, built.second, dn);
        buildRefTask(remote, built.first, built.second, dn);
    }
    return built;
}

// Skips a side that has no channels. The preferred id is the request's instance id times ten plus
// the number of tasks built so far; for example, instance 3 with one task already built gives 31.
// freeTaskName may pick another id if that name is taken. The task DN is stored with its group so
// that a result with no channels can still be placed, and its OBSAI_PARAMS is created as instance
// 1 under the task.
void AxcDelayCalc::buildRefTask(mave::CALCULATE_AXC_DELAY_TASK const& task, AxcTaskMos& tasks,
                                ObsaiParamsMos& params, std::string const& group)
{
    if (task.channels.empty())
        return;
    const std::uint32_t id = requestName().getInstanceId() * 10u + static_cast<std::uint32_t>(tasks.size());
    const auto name = freeTaskName<mave::CALCULATE_AXC_DELAY_TASK>(im(), id, calculationGroup.getString(),
                                                                   referenceTasks_.names());
    if (name.moved)
        logger << oam::info << "buildRefTask" << ": task name in use, taking id " << name.id;
    auto mo = tessel::makeMo(task, static_cast<unsigned long>(name.id), calculationGroup);
    const std::string dn = mo->getDistName().getString();
    referenceTasks_.add(dn);
    groupOfReferenceTask_[dn] = group;
    tasks.push_back(mo);
    params.push_back(tessel::makeMo(createParams(task.channels), 1u, dn));
}

// A channel goes to the local task when the instance id of its BTS_L equals that of the root, and
// to the remote task otherwise. The side's btsDN ends up as the BTS_L of the last channel added.
// Channels with no location go to neither side.
void AxcDelayCalc::selectChannelSide(std::string const& channel, mave::CALCULATE_AXC_DELAY_TASK& local,
                                     mave::CALCULATE_AXC_DELAY_TASK& remote)
{
    const std::string bts = pathLocation(im(), channel);
    if (bts.empty()) {
        logger << oam::warning << "selectChannelSide" << ": empty BTS_L for PATH, ommiting request for: " << channel;
        return;
    }
    auto& side = tessel::getInstanceId(bts) == tessel::getInstanceId(context.root) ? local : remote;
    side.channels.push_back(channel);
    side.btsDN = bts;
}

// Uses only the first PATH under the channel and returns an empty string when there is none.
std::string AxcDelayCalc::pathLocation(mave::ImView const& view, std::string const& channel)
{
    const auto paths = common::descendantsOf<mave::PATH>(view, mave::DistName(channel));
    if (paths.empty()) {
        logger << oam::warning << "pathLocation" << ": PATH not found for: " << channel;
        return std::string();
    }
    return digForCabinet(common::downcast<PathMo>(paths.front())->data.devices);
}

// Takes the BTS_L ancestor of the first device only.
std::string AxcDelayCalc::digForCabinet(std::vector<std::string> const& devices)
{
    if (devices.empty()) {
        logger << oam::warning << "digForCabinet" << ": not found BTS_L in PATH devices!";
        return std::string();
    }
    return tessel::getAncestor(devices.front(), std::string("BTS_L"));
}

// Returns the first device that has a CABINET_L ancestor, not the ancestor itself.
std::string AxcDelayCalc::digForCabinetFull(std::vector<std::string> const& devices)
{
    for (auto const& device : devices)
        if (!tessel::getAncestor(device, std::string("CABINET_L")).empty())
            return device;
    logger << oam::warning << "digForCabinetFull" << ": not found cabinet in PATH devices!";
    return std::string();
}

// Groups channels by the DN of the port configuration, so channels behind the same device share
// one entry. Only the first channel of a device reads RP301_PORTCONF_L under its HWPORT_L-1, and
// channels with no PATH or no port configuration are dropped. Entries come out in the map's key
// order, not in channel order.
mave::OBSAI_PARAMS AxcDelayCalc::createParams(std::vector<std::string> const& channels)
{
    std::map<std::string, mave::OBSAI_PARAMS::ChannelParameters> table;
    for (auto const& channel : channels) {
        const auto paths = common::descendantsOf<mave::PATH>(im(), mave::DistName(channel));
        if (paths.empty()) {
            logger << oam::warning << "createParams" << ": PATH not found for: " << channel;
            continue;
        }
        const std::string device = digForCabinetFull(common::downcast<PathMo>(paths.front())->data.devices);
        const std::string key = device + "/HWPORT_L-1/RP301_PORTCONF_L-1";
        auto known = table.find(key);
        // A later channel on a device already seen reuses the port values read for the first one.
        if (known != table.end()) {
            known->second.channels.push_back(channel);
            continue;
        }
        const auto found =
            common::descendantsOf<mave::RP301_PORTCONF_L>(im(), mave::DistName(device + "/HWPORT_L-1"));
        if (found.empty()) {
            logger << oam::warning << "createParams" << ": RP301_PORTCONF_L not found for: " << device
                   << "/HWPORT_L-1/RP301_PORTCONF_L-1 " << found.size();
            continue;
        }
        auto const& conf = common::downcast<PortConfMo>(found.front())->data;
        table.emplace(key, mave::OBSAI_PARAMS::ChannelParameters({channel}, conf.portConfA, conf.portConfB));
    }
    mave::OBSAI_PARAMS params;
    for (auto& entry : table)
        params.channelParameters.push_back(std::move(entry.second));
    return params;
}

// Passes each notification to the tracker and returns until every task has answered. After that it
// deletes the tasks, where a failed delete is only logged, and moves to the AxC phase only while
// the result is still successful.
void AxcDelayCalc::onCalculatedRef(Notifications const& notifications)
{
    const bool allAnswered = referenceTasks_.receive(
        logger, "onCalculatedRef", ": handlig result from reference point", notifications,
        [this](mave::storage::MoBaseCPtr const& mo, std::string const& task) {
            handleResult(common::downcast<RefResultMo>(mo)->data, task);
        });
    if (!allAnswered)
        return;
    logger << oam::info << "onCalculatedRef" << ": all results received proceeding to axc";
    if (!referenceTasks_.close(im()))
        logger << oam::error << "onCalculatedRef" << ": cannot delete the tasks";
    if (result().status == CalcResult::Success)
        executeAxc();
    else
        finish();
}

// The first failed entry for a requested channel fails all requested channels, and the loop stops
// there. The value is still stored with its group: the group is found from the first entry's
// channel, or else from the task that produced the result, or else left empty.
void AxcDelayCalc::handleResult(mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT const& calculated,
                                std::string const& taskDn)
{
    logger << oam::info << "handleResult";
    for (auto const& entry : calculated.entries) {
        if (entry.status == CalcResult::Failure && isRequested(entry.channel)) {
            logger << oam::info << "handleResult"
                   << " failing calculation due to failed reference point for requested channel";
            result().fullFail(requestedChannels);
            break;
        }
    }
    std::string group;
    if (!calculated.entries.empty()) {
        auto found = groupOfChannel_.find(calculated.entries.front().channel);
        if (found != groupOfChannel_.end())
            group = found->second;
    }
    // A result that names no channel of a group belongs to the group its task was built for.
    if (group.empty()) {
        auto built = groupOfReferenceTask_.find(taskDn);
        if (built != groupOfReferenceTask_.end())
            group = built->second;
    }
    referenceValues.push_back({group, calculated});
}

// A result that is not successful is marked through unSuccess, and any AxC tasks are deleted.
// Control then passes to the timing-offsets calculation with the same group and channels. The
// early failures in execute, onCalculatedRef and writeAndAwait all end here, so a failed request
// also goes on to the offsets phase.
void AxcDelayCalc::finish()
{
    logger << oam::info << "finish";
    if (result().status != CalcResult::Success)
        result().unSuccess();
    if (!axcTasks_.close(im()))
        logger << oam::error << "finish" << ": cannot delete the tasks";
    handOver([this] { return factory->makeTimingOffsetsCalc(context, calculationGroup, requestedChannels); });
}

// Commits the tasks and their parameters in one call. If the commit is refused, it clears the
// tracker, fails every requested channel and finishes. If the commit succeeds, the tracker waits
// with a shared pointer to this state and the handler to call for the results.
void AxcDelayCalc::writeAndAwait(PendingTasks& tasks, std::pair<AxcTaskMos, ObsaiParamsMos> const& built,
                                 char const* where, char const* refused,
                                 void (AxcDelayCalc::*onResults)(Notifications const&))
{
    // The tasks first, then their parameters.
    std::vector<mave::storage::MoBaseCPtr> mos(built.first.begin(), built.first.end());
    mos.insert(mos.end(), built.second.begin(), built.second.end());
    if (!im().commit(mos, {})) {
        logger << oam::error << where << refused;
        tasks.clear();
        result().fullFail(requestedChannels);
        finish();
        return;
    }
    tasks.await(im(), shared_from_this(), onResults);
}

} // namespace ts
} // namespace tessel
