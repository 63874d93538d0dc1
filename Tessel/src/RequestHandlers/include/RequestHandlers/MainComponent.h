#pragma once

#include "RequestHandlers/RequestHandlersService.h"

#include "incomingReqGateway/IncomingReqGateway.h"
#include "maveService/MaveService.h"

#include "oam/Component.h"

#include <memory>

namespace tessel {
namespace requesthandlers {

// Wires the application at set-up: a facade on one view of the model service, the
// timings service on a second view, the request handlers on both, registered with the
// gateway. Owns the handler until it is destroyed, after the loop has ended.
class MainComponent : public oam::Component {
public:
    MainComponent(oamtoolkit::MaveService& maveService,
                  oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL>& gateway);
    ~MainComponent() override;
    MainComponent(MainComponent const&) = delete;
    MainComponent& operator=(MainComponent const&) = delete;

    void setUp(oam::Context const& context) override;
    void tearDown() override;

    RequestHandlersService* handler() const { return requestHandlers_.get(); }

private:
    oamtoolkit::MaveService& maveService_;
    oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL>& gateway_;
    std::unique_ptr<RequestHandlersService> requestHandlers_;
};

} // namespace requesthandlers
} // namespace tessel
