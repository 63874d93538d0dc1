#pragma once

#include "TimingsService/StateBase.h"

namespace tessel {
namespace ts {

// The last state of every calculation: writes its result as a new
// CALCULATE_TIMINGS_RESULT below the request, numbered after those already there.
class Finalize : public StateBase {
public:
    Finalize(Context context, mave::CALCULATE_TIMINGS_RESULT const& result);

    void execute() override;

    mave::CALCULATE_TIMINGS_RESULT result;
};

} // namespace ts
} // namespace tessel
