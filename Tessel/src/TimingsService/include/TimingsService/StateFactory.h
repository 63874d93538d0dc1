#pragma once

#include "TimingsService/IStateFactory.h"

#include <memory>

namespace tessel {
namespace ts {

// Makes the five states. Always owned by a shared pointer (create()), so that each state
// it makes can keep it alive.
class StateFactory : public IStateFactory, public std::enable_shared_from_this<StateFactory> {
public:
    static std::shared_ptr<StateFactory> create();

    std::shared_ptr<State> makeRequestHandling(Context context) const override;
    std::shared_ptr<State> makeFinalize(Context context, mave::CALCULATE_TIMINGS_RESULT const& result) const override;
    std::shared_ptr<State> makeTimingsCalc(Context context, mave::DistName const& calculationGroup,
                                           std::vector<std::string> const& channels) const override;
    std::shared_ptr<State> makeAxcDelayCalc(Context context, mave::DistName const& calculationGroup,
                                            std::vector<std::string> const& channels) const override;
    std::shared_ptr<State> makeTimingOffsetsCalc(Context context, mave::DistName const& calculationGroup,
                                                 std::vector<std::string> const& channels) const override;

private:
    StateFactory() = default;
};

} // namespace ts
} // namespace tessel
