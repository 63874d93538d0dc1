// AxcDelayCalc, AxC phase: from the reference values, the cell policy and the delays in
// use it decides per timing group which channels get AxC delay tasks (or which neighbours
// must be recalculated), writes the tasks and folds their TIMINGS_CALC_RESULTs in.
#include "TimingsService/AxcDelayCalc.h"

#include "TimingsService/Request.h"
#include "TimingsService/TaskNames.h"

#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"
#include "Common/NameText.h"

#include "oam/BaseLogger.h"

#include <boost/optional/optional_io.hpp>

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("AxcDelayCalcState");

using AxcResultMo = mave::MoBaseT<mave::TIMINGS_CALC_RESULT>;
using CellMo = mave::MoBaseT<mave::CELL_M>;
using RefMo = mave::MoBaseT<mave::REF>;
using CellPolicyMo = mave::MoBaseT<mave::CELL_POLICY>;
using AxcDelayMo = mave::MoBaseT<mave::AXCDELAY_L>;
using ObsaiDelayMo = mave::MoBaseT<mave::OBSAI_AXCDELAY_L>;

bool below(boost::optional<int> const& probe, boost::optional<int> const& reference)
{
    return *probe != -1 && reference && *probe < *reference;
}

// An entry's value of one direction: the highest value stays, and the channel is one of
// the direction's.
void addReference(DirectionReference& direction, boost::optional<int> const& value, std::string const& channel)
{
    if (!value)
        return;
    if (!direction.value || *direction.value < *value)
        direction.value = *value;
    direction.channels.push_back(channel);
}
} // namespace

void findOldDelay(ChannelSet const& list, std::string const& channel, int const& old,
                  boost::optional<int>& reference, std::vector<std::string>& out)
{
    if (!list.count(channel) || (reference && old < *reference))
        return;
    logger << oam::info << "findOldDelay" << ": woob " << old << " " << reference;
    reference = old;
    out.push_back(channel);
}

void AxcDelayCalc::executeAxc()
{
    logger << oam::info << "executeAxc";
    const Request digest(context.request);
    const auto groups = common::downcast<TimingGroupMo>(
        common::descendantsOf<mave::TIMING_GROUP>(im(), mave::DistName(std::string(digest.caller))));
    // The cached old delays are dropped before and after the task build, so each run reads them
    // from the model afresh and none outlive this call.
    oldDelays_ = boost::none;
    auto built = createTasks(groups, referenceValues);
    oldDelays_ = boost::none;
    // No task at all: if no group asked for a recalculation, every requested channel fails and
    // earlier successes are cleared; either way the phase ends without writing anything.
    if (built.first.empty()) {
        if (result().status != CalcResult::Recalculation) {
            logger << oam::info << "executeAxc"
                   << ": Failing result, requested channels not in TIMING_GROUPs or invalid PATHs";
            result().fullFail(requestedChannels);
        }
        finish();
        return;
    }
    // Tasks and their parameter objects are written together; each TIMINGS_CALC_RESULT created
    // below a task reaches onCalculated.
    writeAndAwait(axcTasks_, built, "executeAxc", ": cannot write the AxC tasks", &AxcDelayCalc::onCalculated);
}

// Builds at most two tasks per timing group, one from local and one from remote. Only groups
// holding a requested channel take part.
std::pair<AxcTaskMos, ObsaiParamsMos> AxcDelayCalc::createTasks(TimingGroups const& groups,
                                                                ReferenceValues const& values)
{
    std::pair<AxcTaskMos, ObsaiParamsMos> built;
    for (auto const& group : groups) {
        auto const& channels = group->data.channels;
        if (std::none_of(channels.begin(), channels.end(), [&](std::string const& c) { return isRequested(c); }))
            continue;
        mave::CALCULATE_AXC_DELAY_TASK local;
        // Both tasks start from the same request flag; selectChannelSide decides which of the two
        // each chosen channel joins.
        local.requestFlag = requestFlag;
        mave::CALCULATE_AXC_DELAY_TASK remote = local;
        const auto found = handleRefValues(values, *group);
        // The status belongs to the whole result, so once any group asks for a recalculation, this
        // group and every later one is skipped.
        if (result().status == CalcResult::Recalculation)
            continue;
        // Reference values exist but none of the group's channels was chosen: the whole group
        // fails. A group without reference values keeps both references unset.
        if (!found.refs.empty()) {
            if (found.chosen.empty()) {
                logger << oam::info << "createTasks" << ": failed reference point for: " << group->getDistName();
                result().makeFail(channels);
            } else {
                logger << oam::info << "createTasks" << ": got references points";
                local.ulReference = remote.ulReference = found.ul;
                local.dlReference = remote.dlReference = found.dl;
            }
        }
        for (auto const& channel : found.chosen)
            if (isRequested(channel))
                selectChannelSide(channel, local, remote);
        // A task that received no channels is dropped inside buildTask.
        buildTask(local, built.first, built.second);
        buildTask(remote, built.first, built.second);
    }
    return built;
}

// Chooses the group's channels and sets its UL and DL references. Without reference values for
// this group, every channel is chosen. With them, the references start at the highest values
// found, are raised by old delays, and the cell policy then decides between refusing and
// recalculating.
GroupReferences AxcDelayCalc::handleRefValues(ReferenceValues const& values, TimingGroupMo const& group)
{
    const std::string groupDn = group.getDistName().getString();
    auto const& channels = group.data.channels;
    GroupReferences found;
    for (auto const& value : values)
        if (value.group == groupDn)
            found.refs.push_back(value);
    if (found.refs.empty()) {
        found.chosen = channels;
        return found;
    }
    logger << oam::info << "handleRefValues" << ": got reference points values for: " << groupDn;
    // The policy is read from the first channel's cell only; a group with no channels counts as
    // policy true.
    const bool policy = channels.empty() ? true : getCellPolicyValue(channels.front());
    logger << oam::info << "handleRefValues" << ": cell policy is " << policy;

    const auto directions = getRefValuesAndChannelsDirection(found.refs);
    found.ul = directions.ul.value;
    found.dl = directions.dl.value;
    // No channel in either direction, which includes a failed entry for a requested channel: the
    // refs stay but nothing is chosen, so createTasks fails the group.
    if (directions.ul.channels.empty() && directions.dl.channels.empty())
        return found;
    logger << oam::info << "handleRefValues" << ": dlchannels are " << directions.dl.channels;
    logger << oam::info << "handleRefValues" << ": ulchannels are " << directions.ul.channels;
    const ChannelSet ulChannels(directions.ul.channels.begin(), directions.ul.channels.end());
    const ChannelSet dlChannels(directions.dl.channels.begin(), directions.dl.channels.end());

    // A reference is raised to a channel's old delay where that delay is not below it.
    for (auto const& channel : channels)
        checkOldAxcForChannel(ulChannels, dlChannels, channel, found.ul, found.dl, found.chosen, caller_);
    // Example: UL reference 5, channel A has old delay 7 and B has 3, both UL. The loop above
    // raises the reference to 7 and chooses A. Under policy false, B's 3 < 7 clears the choice.
    // Under policy true, B (unrequested, in a usable cell) is marked for recalculation.
    if (policy)
        recalculateLowerNeighbours(found, channels, ulChannels, dlChannels);
    else
        refuseLowerOldDelays(found, channels, ulChannels, dlChannels);
    logger << oam::info << "handleRefValues" << ": calculation for : " << found.chosen.size();
    logger << oam::info << "handleRefValues" << ": calculation for : " << found.chosen;
    return found;
}

// The references cannot rise: a channel whose old delay lies below one leaves the group
// without a chosen channel.
void AxcDelayCalc::refuseLowerOldDelays(GroupReferences& found, std::vector<std::string> const& channels,
                                        ChannelSet const& ulChannels, ChannelSet const& dlChannels)
{
    for (auto const& channel : channels) {
        const auto probe = probeOldDelay(ulChannels, dlChannels, channel);
        // The old delays are compared with the references after the raise, so only channels below
        // the highest accepted old delay are refused.
        for (const bool lower : {below(probe.ul, found.ul), below(probe.dl, found.dl)}) {
            if (!lower)
                continue;
            logger << oam::info << "handleRefValues" << ": failure! cannot change ref point up : " << channel;
            found.chosen.clear();
        }
    }
}

// The references may rise: a neighbour (a channel not requested, in a usable cell) whose
// old delay lies below one needs a recalculation, and then so do the group's requested
// channels, and no channel is chosen; else every channel of the group is.
void AxcDelayCalc::recalculateLowerNeighbours(GroupReferences& found, std::vector<std::string> const& channels,
                                              ChannelSet const& ulChannels, ChannelSet const& dlChannels)
{
    for (auto const& channel : channels) {
        // Requested channels and channels whose cell is missing or has proceduralState 0 are never
        // marked here.
        if (!cellIsUsable(channel) || isRequested(channel))
            continue;
        const auto probe = probeOldDelay(ulChannels, dlChannels, channel);
        logger << oam::info << "handleRefValues" << ": old values for : " << channel;
        logger << oam::info << "handleRefValues" << ": ul, dl: " << probe.ul << " " << probe.dl;
        // Once for each direction: a channel can be recorded twice.
        for (const bool lower : {below(probe.ul, found.ul), below(probe.dl, found.dl)}) {
            if (!lower)
                continue;
            logger << oam::info << "handleRefValues" << ": need recalculation : " << channel;
            result().makeRecalculation(channel);
        }
    }
    // Only when no recalculation is pending is every group channel chosen, which replaces the list
    // built by checkOldAxcForChannel.
    if (result().status != CalcResult::Recalculation) {
        found.chosen = channels;
        return;
    }
    const ChannelSet inGroup(channels.begin(), channels.end());
    ChannelSet recalculation(result().recalculationChannels.begin(), result().recalculationChannels.end());
    // Requested channels of this group join the recalculation list once each; the set keeps them
    // from being added twice.
    for (auto const& channel : requestedChannels) {
        if (!inGroup.count(channel) || recalculation.count(channel))
            continue;
        logger << oam::info << "handleRefValues" << ": req also need recalculation : " << channel;
        result().makeRecalculation(channel);
        recalculation.insert(channel);
    }
}

// A channel counts as usable only if it has a CELL_M ancestor, that cell can be fetched, and its
// proceduralState is not 0.
bool AxcDelayCalc::cellIsUsable(std::string const& channel)
{
    const std::string cell = tessel::getAncestor(channel, std::string("CELL_M"));
    if (cell.empty()) {
        logger << oam::info << "Invalid channel: " << channel;
        return false;
    }
    auto cellMo = common::getMo(im(), mave::DistName(cell));
    if (!cellMo) {
        logger << oam::warning << "Cannot fetch " << cell;
        return false;
    }
    if (common::downcast<CellMo>(cellMo)->data.proceduralState == 0) {
        logger << oam::info << cell << " has invalid proceduralState";
        return false;
    }
    return true;
}

// Runs the old-delay lookup with fresh, empty references and discards the chosen list. A
// direction's value is the channel's old delay when the channel belongs to that direction and has
// one; otherwise it stays unset.
AxcDelayCalc::OldDelayProbe AxcDelayCalc::probeOldDelay(ChannelSet const& ulChannels, ChannelSet const& dlChannels,
                                                        std::string const& channel)
{
    OldDelayProbe probe;
    std::vector<std::string> probed;
    checkOldAxcForChannel(ulChannels, dlChannels, channel, probe.ul, probe.dl, probed, caller_);
    return probe;
}

ReferenceDirections AxcDelayCalc::getRefValuesAndChannelsDirection(ReferenceValues const& refs)
{
    ReferenceDirections directions;
    for (auto const& value : refs) {
        for (auto const& entry : value.result.entries) {
            // A failed entry of a requested channel empties the whole result, so neither direction
            // has channels or a value. Failed entries of other channels are just skipped.
            if (entry.status == CalcResult::Failure) {
                if (isRequested(entry.channel))
                    return {};
                continue;
            }
            addReference(directions.ul, entry.ulReference, entry.channel);
            addReference(directions.dl, entry.dlReference, entry.channel);
        }
    }
    return directions;
}

// Builds the index once per run, keyed by channelDN, and caches it in oldDelays_. An invalid
// caller name leaves the index empty, and that empty index is cached too.
AxcDelayCalc::OldDelays const& AxcDelayCalc::oldDelays(std::string const& caller)
{
    if (oldDelays_)
        return *oldDelays_;
    // One walk below the caller gives every AXCDELAY_L and OBSAI_AXCDELAY_L in the view's
    // order; each AXCDELAY_L keeps the delay of the first OBSAI_AXCDELAY_L below it.
    std::vector<boost::shared_ptr<AxcDelayMo const>> delays;
    std::vector<boost::shared_ptr<ObsaiDelayMo const>> obsai;
    const mave::DistName top(caller);
    if (top.isValid())
        im().walk(top, [&](mave::storage::MoBaseCPtr const& mo) {
            // The walk callback returns true to go on; the caller object itself is skipped.
            if (mo->getDistName() == top)
                return true;
            if (mo->getClassName() == AxcDelayMo::className)
                delays.push_back(common::downcast<AxcDelayMo>(mo));
            else if (mo->getClassName() == ObsaiDelayMo::className)
                obsai.push_back(common::downcast<ObsaiDelayMo>(mo));
            return true;
        });
    std::unordered_map<std::string, OldDelay> byName;
    for (std::size_t i = 0; i < delays.size(); ++i)
        byName.emplace(delays[i]->getDistName().getString(), OldDelay{i, boost::none});
    for (auto const& mo : obsai) {
        const std::string dn = mo->getDistName().getString();
        // An OBSAI_AXCDELAY_L gives its delay to every AXCDELAY_L ancestor that has none yet, so
        // the earliest one in walk order wins.
        for (auto parent = tessel::getParent(dn); !parent.empty(); parent = tessel::getParent(parent)) {
            auto found = byName.find(std::string(parent.data(), parent.size()));
            if (found != byName.end() && !found->second.delay)
                found->second.delay = mo->data.delay;
        }
    }
    OldDelays index;
    for (auto const& mo : delays)
        index.emplace(mo->data.channelDN, byName.at(mo->getDistName().getString()));
    oldDelays_ = std::move(index);
    return *oldDelays_;
}

void AxcDelayCalc::checkOldAxcForChannel(ChannelSet const& ulChannels, ChannelSet const& dlChannels,
                                         std::string const& channel, boost::optional<int>& ul,
                                         boost::optional<int>& dl, std::vector<std::string>& out,
                                         std::string const& caller)
{
    // The first AXCDELAY_L (in the view's order) whose channelDN is the channel's name, or
    // starts with it followed by a character that is not a digit: CHANNEL_M-1 never takes
    // the delay of CHANNEL_M-10.
    auto const& delays = oldDelays(caller);
    OldDelay const* first = nullptr;
    for (auto it = delays.lower_bound(channel);
         it != delays.end() && it->first.compare(0, channel.size(), channel) == 0; ++it) {
        const bool boundary = it->first.size() == channel.size() ||
                              !(it->first[channel.size()] >= '0' && it->first[channel.size()] <= '9');
        if (boundary && (!first || it->second.order < first->order))
            first = &it->second;
    }
    // A channel with no matching AXCDELAY_L, or one without an OBSAI delay, is always chosen and
    // leaves the references untouched.
    if (!first || !first->delay) {
        out.push_back(channel);
        return;
    }
    const int old = *first->delay;
    // The same old delay is checked against each direction, so a channel in both lists can be
    // added to out twice.
    findOldDelay(ulChannels, channel, old, ul, out);
    findOldDelay(dlChannels, channel, old, dl, out);
}

// Returns true at each missing step: no CELL_M ancestor, no REF, no fitting cell, or no
// CELL_POLICY. Otherwise the first GNCEL_L, LNCEL_L or WNCEL_L referred to that has a CELL_POLICY
// decides, and its policy is true when nonzero.
bool AxcDelayCalc::getCellPolicyValue(std::string const& channel)
{
    const std::string cell = tessel::getAncestor(channel, std::string("CELL_M"));
    if (cell.empty())
        return true;
    const auto refs = common::downcast<RefMo>(common::descendantsOf<mave::REF>(im(), mave::DistName(cell)));
    if (refs.empty()) {
        logger << oam::warning << "getCellPolicyValue" << ": REF not found for: " << cell;
        return true;
    }
    for (auto const& ref : refs) {
        const mave::DistName referred(ref->data.cellDN);
        const auto cls = referred.getClassName();
        if (cls != mave::MoBaseT<mave::GNCEL_L>::className && cls != mave::MoBaseT<mave::LNCEL_L>::className &&
            cls != mave::MoBaseT<mave::WNCEL_L>::className)
            continue;
        const auto policies = common::descendantsOf<mave::CELL_POLICY>(im(), referred);
        if (!policies.empty())
            return common::downcast<CellPolicyMo>(policies.front())->data.policy != 0;
        logger << oam::warning << "getCellPolicyValue" << ": CELL_POLICY not found for: " << ref->data.cellDN;
    }
    return true;
}

void AxcDelayCalc::buildTask(mave::CALCULATE_AXC_DELAY_TASK const& task, AxcTaskMos& tasks, ObsaiParamsMos& params)
{
    if (task.channels.empty())
        return;
    // Example: request instance 3, one reference task, two AxC tasks already built gives 3*10+1+2
    // = 33. freeTaskName may move to another id when that name is taken.
    const std::uint32_t id = requestName().getInstanceId() * 10u +
                             static_cast<std::uint32_t>(referenceTasks_.dns().size()) +
                             static_cast<std::uint32_t>(tasks.size());
    const auto name = freeTaskName<mave::CALCULATE_AXC_DELAY_TASK>(im(), id, calculationGroup.getString(),
                                                                   axcTasks_.names());
    if (name.moved)
        logger << oam::info << "buildTask" << ": task name in use, taking id " << name.id;
    auto mo = tessel::makeMo(task, static_cast<unsigned long>(name.id), calculationGroup);
    const std::string dn = mo->getDistName().getString();
    axcTasks_.add(dn);
    tasks.push_back(mo);
    // Each task gets one parameter object with instance 1 below it, built from the task's
    // channels.
    params.push_back(tessel::makeMo(createParams(task.channels), 1u, dn));
}

void AxcDelayCalc::onCalculated(Notifications const& notifications)
{
    // Each result is folded into the shared CalcResult as it arrives. The phase finishes only once
    // receive reports that every task has answered.
    const bool allAnswered = axcTasks_.receive(logger, "onCalculated", ": making axc result", notifications,
                                               [this](mave::storage::MoBaseCPtr const& mo, std::string const&) {
                                                   result().makeFromAxc(common::downcast<AxcResultMo>(mo)->data);
                                               });
    if (allAnswered)
        finish();
}

} // namespace ts
} // namespace tessel
