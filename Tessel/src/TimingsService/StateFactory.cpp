/*
 * Creates every state of a timings request. Each state except Finalize gets this factory, so it
 * can create its successor.
 */
#include "TimingsService/StateFactory.h"

#include "TimingsService/AxcDelayCalc.h"
#include "TimingsService/Finalize.h"
#include "TimingsService/RequestHandling.h"
#include "TimingsService/TimingOffsetsCalc.h"
#include "TimingsService/TimingsCalc.h"

namespace tessel {
namespace ts {

std::shared_ptr<StateFactory> StateFactory::create()
{
    // shared_from_this below needs the factory to be owned by a shared pointer, which create
    // provides.
    return std::shared_ptr<StateFactory>(new StateFactory());
}

std::shared_ptr<State> StateFactory::makeRequestHandling(Context context) const
{
    return std::make_shared<RequestHandling>(std::move(context), shared_from_this());
}

std::shared_ptr<State> StateFactory::makeFinalize(Context context, mave::CALCULATE_TIMINGS_RESULT const& result) const
{
    // Finalize is the last state and gets no factory.
    return std::make_shared<Finalize>(std::move(context), result);
}

// The waiting states are taken over by a shared pointer (not make_shared) so that their
// own shared_from_this works.
std::shared_ptr<State> StateFactory::makeTimingsCalc(Context context, mave::DistName const& calculationGroup,
                                                     std::vector<std::string> const& channels) const
{
    return std::shared_ptr<TimingsCalc>(new TimingsCalc(std::move(context), shared_from_this(), calculationGroup, channels));
}

std::shared_ptr<State> StateFactory::makeAxcDelayCalc(Context context, mave::DistName const& calculationGroup,
                                                      std::vector<std::string> const& channels) const
{
    return std::shared_ptr<AxcDelayCalc>(
        new AxcDelayCalc(std::move(context), shared_from_this(), calculationGroup, channels));
}

std::shared_ptr<State> StateFactory::makeTimingOffsetsCalc(Context context, mave::DistName const& calculationGroup,
                                                           std::vector<std::string> const& channels) const
{
    return std::shared_ptr<TimingOffsetsCalc>(
        new TimingOffsetsCalc(std::move(context), shared_from_this(), calculationGroup, channels));
}

} // namespace ts
} // namespace tessel
