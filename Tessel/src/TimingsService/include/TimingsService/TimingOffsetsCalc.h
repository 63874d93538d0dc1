#pragma once

#include "TimingsService/PendingTasks.h"
#include "TimingsService/StateBase.h"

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
    void onCalculated(Notifications const& notifications);

    mave::DistName calculationGroup;
    std::vector<std::string> requestedChannels;

private:
    void finish();
    void failNow(char const* text);

    std::unordered_set<std::string> requested_;
    PendingTasks tasks_;
};

} // namespace ts
} // namespace tessel
