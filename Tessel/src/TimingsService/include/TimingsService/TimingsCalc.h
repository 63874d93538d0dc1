#pragma once

#include "TimingsService/PendingTasks.h"
#include "TimingsService/StateBase.h"

#include <memory>
#include <string>
#include <vector>

namespace tessel {
namespace ts {

// The timing-groups state: one CALCULATE_TIMING_GROUPS_TASK with the requested channels
// under the calculation group; the one CALCULATE_TIMING_GROUPS_RESULT written under it
// says which channels failed. Nothing failed: on to the AxC delays; else to Finalize.
//
//   execute --> waiting (subscribed) --one result under the task--> finished
//                  ^   |
//                  +---+ a delivery with no result or several under the task
class TimingsCalc : public StateBase, public std::enable_shared_from_this<TimingsCalc> {
public:
    TimingsCalc(Context context, std::shared_ptr<IStateFactory const> factory, mave::DistName const& calculationGroup,
                std::vector<std::string> const& channels);
    ~TimingsCalc() override = default;

    void execute() override;
    void onCalculated(Notifications const& notifications);

    mave::DistName calculationGroup;
    std::string taskDn;
    mave::CALCULATE_TIMING_GROUPS_TASK task;
    std::vector<std::string> successChannels;

private:
    void finish();

    // The one task, once written.
    PendingTasks pending_;
};

} // namespace ts
} // namespace tessel
