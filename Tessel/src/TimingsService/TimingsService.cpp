/*
 * Starts one timings calculation per CALCULATE_TIMINGS_REQ MO. handle packs the request into a
 * Context together with the service's view, loopback, an empty CalcResult and the root DN text,
 * then defers the factory's request-handling state to the loop. The constructor widens the view,
 * with no root, to the classes the states use. setRoot should be called before requests arrive,
 * because each context copies the root when it is made.
 */
#include "TimingsService/TimingsService.h"

#include "Common/MaveUtils.h"

#include "oam/BaseLogger.h"

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("TimingsService");

// Shorthand for a model class's registered name, used in the expand list.
template <class T>
mave::ClassName const& cls()
{
    return mave::MoBaseT<T>::className;
}
} // namespace

TimingsService::TimingsService(std::shared_ptr<mave::ImView> im, std::shared_ptr<Loopback> loop,
                               std::shared_ptr<IStateFactory> factory)
    : im(std::move(im)), loop(std::move(loop)), factory(std::move(factory))
{
    using namespace mave;
    // boost::none widens without a root, so these classes are visible across the whole model.
    this->im->expand({cls<BBTOP_M>(), cls<DCS>(), cls<CALCULATE_AXC_DELAY_TASK>(), cls<CALCULATION_GROUP>(),
                      cls<CALCULATE_TIMING_GROUPS_TASK>(), cls<CALCULATE_TIMINGS_REQ>(),
                      cls<CALCULATE_TIMINGS_RESULT>(), cls<CALCULATE_TIMING_OFFSETS_TASK>(), cls<TIMING_GROUP>(),
                      cls<PATH>(), cls<CALCULATE_TIMING_REFERENCE_POINT_RESULT>(), cls<RP301_PORTCONF_L>(),
                      cls<OBSAI_PARAMS>(), cls<AXCDELAY_L>(), cls<OBSAI_AXCDELAY_L>(), cls<REF>(),
                      cls<CELL_POLICY>()},
                     boost::none);
}

void TimingsService::setRoot(std::string const& newRoot)
{
    root = newRoot;
}

void TimingsService::handle(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    logger << oam::debug << "handle" << ": Handling updates notifications";
    // Only created MOs are handled, and each one is treated as a request; updates and deletions in
    // a notification are ignored.
    for (auto const& notification : notifications)
        for (auto const& mo : notification.createdMos) {
            logger << oam::debug << "handle" << ": Handling calculate_timings_req creation";
            // Called through the IService interface, so the dispatch is virtual and reaches any
            // override of the single-request handle.
            IService& service = *this;
            service.handle(mo);
        }
}

void TimingsService::handle(mave::storage::MoBaseCPtr request)
{
    // Without a request there is nothing to answer and nowhere to write the answer.
    if (!request)
        return;
    logger << oam::info << "handle" << ": making RequestHandling";
    // The root is copied here, so a later setRoot does not change calculations already started;
    // the state runs later on the loop, never inside this call.
    Context context{im, loop, common::downcast<RequestMo>(request), CalcResult(), root};
    loop->defer(factory->makeRequestHandling(std::move(context)));
}

} // namespace ts
} // namespace tessel
