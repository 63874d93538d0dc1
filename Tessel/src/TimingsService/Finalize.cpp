/*
 * Final state: writes the collected CALCULATE_TIMINGS_RESULT as a new child of the request object.
 * The new result takes the next free instance number among the request's existing results. It
 * defers no further state.
 */
#include "TimingsService/Finalize.h"

#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"

#include "oam/BaseLogger.h"

#include <boost/make_shared.hpp>

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("FinalizeState");
}

Finalize::Finalize(Context context, mave::CALCULATE_TIMINGS_RESULT const& result)
    : StateBase(std::move(context), nullptr), result(result)
{
}

void Finalize::execute()
{
    logger << oam::info << "execute" << ": finalizing calculation";
    const auto existing = common::descendantsOf<mave::CALCULATE_TIMINGS_RESULT>(im(), requestName());
    bool wrapped = false;
    // nextId reports through wrapped when the numbering had to wrap around; the result is still
    // written under the returned id.
    const unsigned id = common::nextId(existing, &wrapped);
    const std::string dn = tessel::makeName<mave::CALCULATE_TIMINGS_RESULT>(id, requestName().getString());
    if (wrapped)
        logger << oam::warning << "execute" << ": result numbers wrapped, writing " << dn;
    auto mo = boost::make_shared<mave::MoBaseT<mave::CALCULATE_TIMINGS_RESULT>>(mave::DistName(dn), result);
    // A refused commit leaves the requester without an answer: say so.
    if (!im().commit({mo}, {}))
        logger << oam::error << "execute" << ": cannot write " << dn;
}

} // namespace ts
} // namespace tessel
