#pragma once

#include "TimingsService/StateBase.h"

#include "mave/SubscriptionId.h"

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessel {
namespace ts {

// The timing-offsets state: one CALCULATE_TIMING_OFFSETS_TASK per timing group below the
// caller that holds a requested channel; each CALCULATE_TIMING_OFFSETS_RESULT is folded
// in; always ends in Finalize.
//
//   execute --no group, or none holding a requested channel--> Finalize (failed)
//      |
//   waiting (subscribed) --each task has a result--> finish --> Finalize
class TimingOffsetsCalc : public StateBase, public std::enable_shared_from_this<TimingOffsetsCalc> {
public:
    TimingOffsetsCalc(Context context, std::shared_ptr<IStateFactory const> factory,
                      mave::DistName const& calculationGroup, std::vector<std::string> const& channels);
    ~TimingOffsetsCalc() override = default;

    void execute() override;
    std::vector<boost::shared_ptr<mave::MoBaseT<mave::CALCULATE_TIMING_OFFSETS_TASK>>> createTasks(
        std::vector<boost::shared_ptr<mave::MoBaseT<mave::TIMING_GROUP> const>> const& groups);
    void onCalculated(std::vector<mave::ClientUpdateNotification> const& notifications);

    mave::DistName calculationGroup;
    std::vector<std::string> taskDns;
    std::vector<std::string> requestedChannels;
    std::uint32_t resultsReceived = 0;
    boost::optional<mave::SubscriptionId> subscription;

private:
    void finish();
    void failNow(char const* text);

    std::unordered_set<std::string> requested_;
    std::unordered_set<std::string> tasks_;
    std::unordered_set<std::string> answered_;
};

} // namespace ts
} // namespace tessel
