/*
 * Declares the factory that makes each state of a timings calculation from the Context it carries.
 * States hold a const factory and call it to make their successor, as TimingsCalc calls
 * makeAxcDelayCalc.
 */
#pragma once

#include "TimingsService/Context.h"

#include <memory>
#include <string>
#include <vector>

namespace tessel {
namespace ts {

// Makes the states of a calculation; each but Finalize gets the factory to make the next.
class IStateFactory {
public:
    virtual ~IStateFactory() = default;
    virtual std::shared_ptr<State> makeRequestHandling(Context context) const = 0;
    // Finalize is handed the result record to write rather than reading it from the context.
    virtual std::shared_ptr<State> makeFinalize(Context context, mave::CALCULATE_TIMINGS_RESULT const& result) const = 0;
    // The step states take the same calculation group and channel list, so each can pass the
    // channels on unchanged.
    virtual std::shared_ptr<State> makeTimingsCalc(Context context, mave::DistName const& calculationGroup,
                                                   std::vector<std::string> const& channels) const = 0;
    virtual std::shared_ptr<State> makeAxcDelayCalc(Context context, mave::DistName const& calculationGroup,
                                                    std::vector<std::string> const& channels) const = 0;
    virtual std::shared_ptr<State> makeTimingOffsetsCalc(Context context, mave::DistName const& calculationGroup,
                                                         std::vector<std::string> const& channels) const = 0;
};

} // namespace ts
} // namespace tessel
