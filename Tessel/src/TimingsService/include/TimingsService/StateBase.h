#pragma once

#include "TimingsService/IStateFactory.h"

#include <memory>

namespace tessel {
namespace ts {

// The part every state shares: its own copy of the context and the factory that makes
// the next state (null in Finalize).
class StateBase : public State {
public:
    StateBase(Context context, std::shared_ptr<IStateFactory const> factory);

    mave::ImView& im();
    Loopback& loop();
    mave::CALCULATE_TIMINGS_REQ const& request() const;
    mave::DistName const& requestName() const;
    CalcResult& result();

    // Ends this state with Finalize, which writes the result.
    void finalize();
    // Ends this state: with Finalize once the result is no longer a success, else with
    // the state that `makeNext` makes.
    template <class MakeNext>
    void handOver(MakeNext makeNext)
    {
        if (result().status != CalcResult::Success)
            finalize();
        else
            loop().defer(makeNext());
    }

    Context context;
    std::shared_ptr<IStateFactory const> factory;
};

} // namespace ts
} // namespace tessel
