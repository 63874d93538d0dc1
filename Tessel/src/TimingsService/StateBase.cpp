/*
 * Common base of the states, holding the shared Context: model view, loopback, request and result.
 * It also holds the factory used to defer the next state; finalize hands the current result to a
 * new Finalize state.
 */
#include "TimingsService/StateBase.h"

namespace tessel {
namespace ts {

StateBase::StateBase(Context context, std::shared_ptr<IStateFactory const> factory)
    : context(std::move(context)), factory(std::move(factory))
{
}

mave::ImView& StateBase::im()
{
    return *context.im;
}

Loopback& StateBase::loop()
{
    return *context.loop;
}

mave::CALCULATE_TIMINGS_REQ const& StateBase::request() const
{
    return context.request->data;
}

mave::DistName const& StateBase::requestName() const
{
    return context.request->getDistName();
}

CalcResult& StateBase::result()
{
    return context.result;
}

void StateBase::finalize()
{
    loop().defer(factory->makeFinalize(context, result()));
}

} // namespace ts
} // namespace tessel
