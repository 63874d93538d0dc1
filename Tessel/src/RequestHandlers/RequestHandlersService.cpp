/*
 * Connects the gateway's callbacks to the VM-layout handler and the timings service. The
 * constructor expands CALCULATION_GROUP without a limit. Each root creation stores the root, hands
 * its string to the timings service and replaces the layout handler with a fresh one on a copy of
 * the wrapper, then runs it. It then expands the timings requests below that root and forwards
 * every notification batch about them to the service. Configuration and activation call their done
 * callback at once and ignore every other argument.
 */
#include "RequestHandlers/RequestHandlersService.h"

#include "maveWrapper/Subscription.h"

#include "mave/Classes.h"
#include "oam/BaseLogger.h"

namespace tessel {
namespace requesthandlers {

namespace {
oam::BaseLogger<0x490005, 255> logger("RequestHandlersService");
}

RequestHandlersService::RequestHandlersService(oamtoolkit::mavewrapper::MaveWrapperInterface const& wrapper,
                                               std::shared_ptr<ts::IService> service)
    : wrapper_(wrapper), service_(std::move(service))
{
    wrapper_.expand({mave::MoBaseT<mave::CALCULATION_GROUP>::className}, boost::none);
    logger << oam::debug << "Constructor";
}

RequestHandlersService::~RequestHandlersService() = default;

std::string RequestHandlersService::getName()
{
    return "RequestHandlersService";
}

void RequestHandlersService::handleRootCreation(mave::DistName root)
{
    logger << oam::info << "handleRootCreation" << ": root = " << root;
    root_ = root;
    service_->setRoot(root.getString());
    // The new handler is built before the move, so an earlier handler and its subscriptions go
    // only when it is replaced.
    auto layout = std::make_unique<calculatevmlayoutreqhandler::CalculateVmLayoutReqHandler>(wrapper_, root);
    vmLayoutHandler_ = std::move(layout);
    vmLayoutHandler_->run();
    wrapper_.expand({mave::MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className}, root);
    // The lambda captures this; subscription_ is a member, so it ends no later than the service.
    auto subscription = wrapper_.fetchAndSubscribeObject(
        {mave::MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className},
        [this](std::vector<mave::ClientUpdateNotification> const& notifications) { service_->handle(notifications); });
    // The earlier subscription goes only after the new one is in place.
    std::swap(subscription_, subscription);
}

void RequestHandlersService::handleConfiguration(std::function<void()> done,
                                                 boost::optional<mave::DistName> const&,
                                                 std::vector<mave::DistName> const&, WorkingMode)
{
    logger << oam::debug << "handleConfiguration";
    // done runs synchronously, before this call returns.
    done();
}

void RequestHandlersService::handleActivation(std::function<void()> done, std::vector<mave::DistName> const&, bool)
{
    logger << oam::debug << "handleActivation";
    done();
}

} // namespace requesthandlers
} // namespace tessel
