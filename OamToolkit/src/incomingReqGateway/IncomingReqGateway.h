#pragma once

#include "incomingReqGateway/IReqHandler.h"
#include "maveService/IMaveService.h"
#include "maveWrapper/MaveWrapperInterface.h"
#include "tools/ConfirmedBroadcast.h"

#include "mave/Classes.h"
#include "oam/AccessPtr.h"
#include "oam/BaseLogger.h"
#include "oam/Component.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace oamtoolkit {
namespace incomingreqgateway {

// The component through which the program owns its root MO (of class T, under the RAT)
// and answers the CONFIGURATION_REQs and ACTIVATION_REQs addressed to it. Each accepted
// request goes to every registered handler; once all have confirmed, the root is
// updated and a RESULT under the request tells its sender the outcome (0 applied,
// 1 refused).
//
// Per request kind:
//
//   state               request arrives              completion, root updated   root not updated
//   0 none yet          accepted -> 1                 -> 2                       back to 0, RESULT 1
//   1 in progress       refused, RESULT 1             -> 2                       back to before, RESULT 1
//   2 applied           accepted -> 1                 -> 2                       back to 2, RESULT 1
//
// An activation is refused too while the configuration state is not 2. A delivery with
// two or more new requests of one kind is only logged. A completion whose request is
// gone writes nothing and puts the state back.
template <class T>
class IncomingReqGateway : public oam::Component {
public:
    explicit IncomingReqGateway(oam::AccessPtr<IMaveService> maveService);
    ~IncomingReqGateway() override;
    IncomingReqGateway(IncomingReqGateway const&) = delete;
    IncomingReqGateway& operator=(IncomingReqGateway const&) = delete;

    // The handler must outlive the gateway's use of it; it cannot be removed. A handler
    // registered after the root was announced is told the root at once.
    void registerReqHandler(IReqHandler& handler);

    void setUp(oam::Context const& context) override;
    void tearDown() override;

    boost::optional<mave::DistName> const& rootDn() const { return rootDn_; }
    int configurationState() const { return configurationState_; }
    int activationState() const { return activationState_; }
    bool waitingForRat() const { return static_cast<bool>(ratSubscription_); }

    // Mode codes 0, 1, 2 as they are, 3 as 0, 4 and up as 2.
    static IReqHandler::WorkingMode toWorkingMode(std::uint8_t code);

private:
    void handleRatNotif(std::vector<mave::ClientUpdateNotification> const& notifications);
    void createMainMo(mave::DistName const& ratDn);
    void broadcastRootMoCreation();
    void subscribeForControllerRequests();
    void handleConf_req(std::vector<mave::ClientUpdateNotification> const& notifications);
    void handleActivation_req(std::vector<mave::ClientUpdateNotification> const& notifications);
    void broadcastNewConfiguration(boost::optional<mave::DistName> const& configuration,
                                   std::vector<mave::DistName> const& dns, IReqHandler::WorkingMode mode);
    void broadcastActivationReq(std::vector<mave::DistName> const& dns, bool flag);
    void markConfigurationReqAsApplied();
    void markActivationReqAsApplied();
    void insertResultUnderReq(mave::DistName const& request, mave::RESULT::EStatus status);

    oam::BaseLogger<0x300001, 255> logger_;
    oam::AccessPtr<IMaveService> maveService_;
    std::unique_ptr<mavewrapper::MaveWrapperInterface> wrapper_;
    std::vector<IReqHandler*> handlers_;
    tools::ConfirmedBroadcast<IReqHandler*> configurationBroadcast_;
    tools::ConfirmedBroadcast<IReqHandler*> activationBroadcast_;
    boost::optional<mave::DistName> rootDn_;
    bool rootAnnounced_ = false;
    std::shared_ptr<mavewrapper::Subscription> configurationSubscription_;
    std::shared_ptr<mavewrapper::Subscription> activationSubscription_;
    std::shared_ptr<mavewrapper::Subscription> ratSubscription_;
    int configurationState_ = 0;
    int configurationStateBefore_ = 0;
    boost::optional<mave::DistName> lastConfigurationReq_;
    int activationState_ = 0;
    int activationStateBefore_ = 0;
    boost::optional<mave::DistName> lastActivationReq_;
};

extern template class IncomingReqGateway<mave::TESSEL>;

} // namespace incomingreqgateway
} // namespace oamtoolkit
