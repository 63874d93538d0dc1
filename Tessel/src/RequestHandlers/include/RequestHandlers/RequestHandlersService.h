#pragma once

#include "RequestHandlers/CalculateVmLayoutReqHandler.h"
#include "TimingsService/IService.h"

#include "incomingReqGateway/IReqHandler.h"
#include "maveWrapper/MaveWrapperInterface.h"

#include <boost/optional.hpp>

#include <memory>

namespace tessel {
namespace requesthandlers {

// The program's request handler behind the gateway. On root creation it hands the root
// to the timings service, starts the layout handler and subscribes to the timings
// requests below the root (those that exist first); configurations and activations it
// confirms at once.
class RequestHandlersService : public oamtoolkit::incomingreqgateway::IReqHandler {
public:
    RequestHandlersService(oamtoolkit::mavewrapper::MaveWrapperInterface const& wrapper,
                           std::shared_ptr<ts::IService> service);
    ~RequestHandlersService() override;
    RequestHandlersService(RequestHandlersService const&) = delete;
    RequestHandlersService& operator=(RequestHandlersService const&) = delete;

    std::string getName() override;
    void handleRootCreation(mave::DistName root) override;
    void handleConfiguration(std::function<void()> done, boost::optional<mave::DistName> const& configuration,
                             std::vector<mave::DistName> const& dns, WorkingMode mode) override;
    void handleActivation(std::function<void()> done, std::vector<mave::DistName> const& dns, bool flag) override;

    boost::optional<mave::DistName> const& root() const { return root_; }
    calculatevmlayoutreqhandler::CalculateVmLayoutReqHandler* layoutHandler() const { return vmLayoutHandler_.get(); }

private:
    // Released in reverse order: root, service, layout handler, subscription, wrapper.
    oamtoolkit::mavewrapper::MaveWrapperInterface wrapper_;
    std::shared_ptr<oamtoolkit::mavewrapper::Subscription> subscription_;
    std::unique_ptr<calculatevmlayoutreqhandler::CalculateVmLayoutReqHandler> vmLayoutHandler_;
    std::shared_ptr<ts::IService> service_;
    boost::optional<mave::DistName> root_;
};

} // namespace requesthandlers
} // namespace tessel
