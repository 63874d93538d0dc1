/*
 * Builds the request handling once, at set-up. A facade is made on one view of the model service
 * and the timings service on a second view with the context's loopback. Both go into a
 * RequestHandlersService, which the component owns and registers with the gateway by reference.
 * Later set-ups change nothing, and tearDown leaves the registration in place.
 */
#include "RequestHandlers/MainComponent.h"

#include "TimingsService/OamLoopback.h"
#include "TimingsService/StateFactory.h"
#include "TimingsService/TimingsService.h"

#include "oam/BaseLogger.h"
#include "oam/Context.h"

namespace tessel {
namespace requesthandlers {

namespace {
oam::BaseLogger<0x490005, 255> logger("MainComponent");
}

MainComponent::MainComponent(oamtoolkit::MaveService& maveService,
                             oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL>& gateway)
    : maveService_(maveService), gateway_(gateway)
{
}

MainComponent::~MainComponent() = default;

void MainComponent::setUp(oam::Context const& context)
{
    // The gateway keeps every handler it was given: replacing ours would leave it one
    // that is gone.
    if (requestHandlers_) {
        logger << oam::error << "Set up again: keeping the request handlers made before";
        return;
    }
    // Two separate views are created: one for the facade and one for the timings service.
    auto view = maveService_.imViewFactory()->create();
    oamtoolkit::mavewrapper::MaveWrapperInterface wrapper(view);
    auto loopback = std::make_shared<ts::OamLoopback>(context.loopback());
    auto factory = ts::StateFactory::create();
    auto timingsView = maveService_.imViewFactory()->create();
    auto timings = std::make_shared<ts::TimingsService>(timingsView, loopback, factory);
    requestHandlers_ = std::make_unique<RequestHandlersService>(wrapper, timings);
    // Only a reference is registered, so requestHandlers_ must outlive the gateway's use of it.
    gateway_.registerReqHandler(*requestHandlers_);
}

// Nothing is released here; the handlers stay registered until the component itself is destroyed.
void MainComponent::tearDown()
{
}

} // namespace requesthandlers
} // namespace tessel
