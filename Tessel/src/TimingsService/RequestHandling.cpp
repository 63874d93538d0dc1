/*
 * First state of a request. It finds the calculation group for the request's caller and defers
 * either the timings calculation or, when the channels, DCS id or group are missing, a Finalize
 * that fails every requested channel. The next state is run through the loopback rather than
 * called directly.
 */
#include "TimingsService/RequestHandling.h"

#include "TimingsService/Request.h"

#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"
#include "Common/NameText.h"

#include "oam/BaseLogger.h"

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("RequestHandlingState");
}

RequestHandling::RequestHandling(Context context, std::shared_ptr<IStateFactory const> factory)
    : StateBase(std::move(context), std::move(factory))
{
}

void RequestHandling::execute()
{
    logger << oam::info << "execute";
    const Request request(context.request);
    // The DCS id is the instance id of the caller's MCTRL ancestor; 0 is treated as not found.
    const unsigned dcsId = tessel::getInstanceId(tessel::getAncestor<mave::MCTRL>(request.caller));
    const std::string group = findCalculationGroup(request.caller, dcsId);
    std::shared_ptr<State> next;
    if (!request.channels.empty() && dcsId != 0 && !group.empty()) {
        next = factory->makeTimingsCalc(context, mave::DistName(group), request.channels);
    } else {
        // A fresh result, so the failure lists exactly the request's channels.
        CalcResult fresh;
        next = factory->makeFinalize(context, fresh.createFail(request.channels));
    }
    loop().defer(next);
}

// The group is looked for below the DCS with dcsId under the caller's RAT ancestor. The first
// CALCULATION_GROUP whose dataRootDN equals the BBTOP_M name is returned; an empty string means
// none was found.
std::string RequestHandling::findCalculationGroup(boost::string_view const& bbtopm, unsigned const& dcsId)
{
    logger << oam::debug << "findCalculationGroup";
    if (bbtopm.empty()) {
        logger << oam::debug << "findCalculationGroup" << ": failed by: bbtopm.empty()";
        return std::string();
    }
    const auto rat = tessel::getAncestor(bbtopm, mave::MoBaseT<mave::RAT>::className.getString());
    const mave::DistName dcs(tessel::makeName<mave::DCS>(dcsId, std::string(rat.data(), rat.size())));
    const auto groups = common::downcast<mave::MoBaseT<mave::CALCULATION_GROUP>>(
        common::descendantsOf<mave::CALCULATION_GROUP>(im(), dcs));
    if (groups.empty()) {
        logger << oam::debug << "findCalculationGroup" << ": failed by: calc_groups.empty()";
        return std::string();
    }
    for (auto const& group : groups) {
        if (group->data.dataRootDN == bbtopm) {
            const std::string dn = group->getDistName().getString();
            logger << oam::debug << "findCalculationGroup" << ": found: " << dn;
            return dn;
        }
    }
    logger << oam::debug << "findCalculationGroup" << ": failed by: no runtime calc_group";
    return std::string();
}

} // namespace ts
} // namespace tessel
