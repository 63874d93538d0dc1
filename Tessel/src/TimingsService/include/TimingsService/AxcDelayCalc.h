#pragma once

#include "TimingsService/PendingTasks.h"
#include "TimingsService/StateBase.h"

#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessel {
namespace ts {

using TimingGroupMo = mave::MoBaseT<mave::TIMING_GROUP>;
using TimingGroups = std::vector<boost::shared_ptr<TimingGroupMo const>>;
using AxcTaskMo = mave::MoBaseT<mave::CALCULATE_AXC_DELAY_TASK>;
using ObsaiParamsMo = mave::MoBaseT<mave::OBSAI_PARAMS>;
using AxcTaskMos = std::vector<boost::shared_ptr<AxcTaskMo>>;
using ObsaiParamsMos = std::vector<boost::shared_ptr<ObsaiParamsMo>>;
using ChannelSet = std::unordered_set<std::string>;

// One reference-point result, with the DN of the timing group it belongs to.
struct ReferenceValue {
    std::string group;
    mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT result;
};
using ReferenceValues = std::vector<ReferenceValue>;

// One direction (uplink or downlink) of a group's reference results: the highest value
// and the channels that gave a value, in entry order.
struct DirectionReference {
    boost::optional<int> value;
    std::vector<std::string> channels;
};
struct ReferenceDirections {
    DirectionReference ul;
    DirectionReference dl;
};

// What the reference values decide for one timing group.
struct GroupReferences {
    // The group's reference results; empty when it had none.
    ReferenceValues refs;
    // The references its tasks carry: the highest value of each direction, raised to the
    // old delays that are not below it.
    boost::optional<int> ul;
    boost::optional<int> dl;
    // The channels that get AxC tasks.
    std::vector<std::string> chosen;
};

// When `channel` is in `list` and `old` is not below `reference` (an empty reference has
// nothing below it), `reference` becomes `old` and the channel is appended to `out`.
void findOldDelay(ChannelSet const& list, std::string const& channel, int const& old,
                  boost::optional<int>& reference, std::vector<std::string>& out);

// The AxC-delay state, in two phases over the timing groups below the caller:
//
//   execute --no timing group------------------------------------------------> finish
//      |----no reference task needed----------------------------+
//      v                                                        v
//   reference phase: a local and a remote reference-point   AxC phase: AxC tasks from the
//   task per group with reference flag 0; waits until each  reference values, the cell
//   task has a CALCULATE_TIMING_REFERENCE_POINT_RESULT      policy and the delays in use;
//      |--still Success---> AxC phase                       waits until each task has a
//      +--failed----------> finish                          TIMINGS_CALC_RESULT --> finish
//
// finish deletes the AxC tasks and goes on to the offsets (status Success) or Finalize.
class AxcDelayCalc : public StateBase, public std::enable_shared_from_this<AxcDelayCalc> {
public:
    AxcDelayCalc(Context context, std::shared_ptr<IStateFactory const> factory,
                 mave::DistName const& calculationGroup, std::vector<std::string> const& channels);
    ~AxcDelayCalc() override = default;

    void execute() override;

    // Reference-point phase.
    void onCalculatedRef(Notifications const& notifications);
    std::pair<AxcTaskMos, ObsaiParamsMos> createTasksForReference(TimingGroups const& groups);
    void buildRefTask(mave::CALCULATE_AXC_DELAY_TASK const& task, AxcTaskMos& tasks, ObsaiParamsMos& params,
                      std::string const& group);
    void selectChannelSide(std::string const& channel, mave::CALCULATE_AXC_DELAY_TASK& local,
                           mave::CALCULATE_AXC_DELAY_TASK& remote);
    std::string pathLocation(mave::ImView const& view, std::string const& channel);
    std::string digForCabinet(std::vector<std::string> const& devices);
    std::string digForCabinetFull(std::vector<std::string> const& devices);
    mave::OBSAI_PARAMS createParams(std::vector<std::string> const& channels);
    // `taskDn` is the reference task the result was written under.
    void handleResult(mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT const& result, std::string const& taskDn);

    // AxC phase.
    void executeAxc();
    std::pair<AxcTaskMos, ObsaiParamsMos> createTasks(TimingGroups const& groups, ReferenceValues const& values);
    GroupReferences handleRefValues(ReferenceValues const& values, TimingGroupMo const& group);
    // Both directions empty when a requested channel's reference point failed.
    ReferenceDirections getRefValuesAndChannelsDirection(ReferenceValues const& refs);
    void checkOldAxcForChannel(ChannelSet const& ulChannels, ChannelSet const& dlChannels, std::string const& channel,
                               boost::optional<int>& ul, boost::optional<int>& dl, std::vector<std::string>& out,
                               std::string const& caller);
    bool getCellPolicyValue(std::string const& channel);
    void buildTask(mave::CALCULATE_AXC_DELAY_TASK const& task, AxcTaskMos& tasks, ObsaiParamsMos& params);
    void onCalculated(Notifications const& notifications);

    void finish();

    mave::DistName calculationGroup;
    std::vector<std::string> requestedChannels;
    std::uint8_t requestFlag = 0;
    ReferenceValues referenceValues;

private:
    // The AxC delays in use below the caller, read once per AxC phase: each AXCDELAY_L's
    // channelDN with its place in the view's order and the delay of its first
    // OBSAI_AXCDELAY_L.
    struct OldDelay {
        std::size_t order;
        boost::optional<int> delay;
    };
    using OldDelays = std::multimap<std::string, OldDelay>;
    OldDelays const& oldDelays(std::string const& caller);
    // The steps of handleRefValues once the references are known.
    void refuseLowerOldDelays(GroupReferences& found, std::vector<std::string> const& channels,
                              ChannelSet const& ulChannels, ChannelSet const& dlChannels);
    void recalculateLowerNeighbours(GroupReferences& found, std::vector<std::string> const& channels,
                                    ChannelSet const& ulChannels, ChannelSet const& dlChannels);
    bool cellIsUsable(std::string const& channel);
    // A channel's old delay in each direction it is a channel of, as a probe that starts
    // at -1 sees it: -1 where it has none.
    struct OldDelayProbe {
        boost::optional<int> ul{-1};
        boost::optional<int> dl{-1};
    };
    OldDelayProbe probeOldDelay(ChannelSet const& ulChannels, ChannelSet const& dlChannels, std::string const& channel);
    bool isRequested(std::string const& channel) const { return requested_.count(channel) != 0; }
    // Writes a phase's tasks and waits for their results. Tasks the view refuses fail the
    // calculation (`where` and `refused` tell it in the log) and end the state.
    void writeAndAwait(PendingTasks& tasks, std::pair<AxcTaskMos, ObsaiParamsMos> const& built, char const* where,
                       char const* refused, void (AxcDelayCalc::*onResults)(Notifications const&));

    ChannelSet requested_;
    // The requested channels' common BBTOP_M, taken once from the request.
    std::string caller_;
    // Reference task -> the timing group it was built for.
    std::unordered_map<std::string, std::string> groupOfReferenceTask_;
    // Channel -> the last timing group below the caller (in the view's order) holding it,
    // as the groups were when the reference tasks were built.
    std::unordered_map<std::string, std::string> groupOfChannel_;
    // The tasks of each phase. At most one of them is awaited at a time.
    PendingTasks referenceTasks_;
    PendingTasks axcTasks_;
    boost::optional<OldDelays> oldDelays_;
};

} // namespace ts
} // namespace tessel
