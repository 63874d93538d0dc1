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
// Per request kind (RequestState):
//
//   state               request arrives              completion, root updated   root not updated
//   0 None              accepted -> InProgress        -> Applied                 back to None, RESULT 1
//   1 InProgress        refused, RESULT 1             -> Applied                 back to before, RESULT 1
//   2 Applied           accepted -> InProgress        -> Applied                 back to Applied, RESULT 1
//
// An activation is refused too while the configuration is not Applied. A delivery with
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

    // The state of one kind of request; its number is what the accessors below give.
    enum class RequestState { None = 0, InProgress = 1, Applied = 2 };

    boost::optional<mave::DistName> const& rootDn() const { return rootDn_; }
    int configurationState() const { return static_cast<int>(configuration_.state); }
    int activationState() const { return static_cast<int>(activation_.state); }
    bool waitingForRat() const { return static_cast<bool>(ratSubscription_); }

private:
    void handleRatNotif(std::vector<mave::ClientUpdateNotification> const& notifications);
    void createMainMo(mave::DistName const& ratDn);
    void broadcastRootMoCreation();
    void subscribeForControllerRequests();
    void insertResultUnderReq(mave::DistName const& request, mave::RESULT::EStatus status);

    // One kind of request, configuration or activation, and where it stands. Both kinds go
    // through one flow, below; what tells them apart (the texts they log, what their handlers
    // get and what the root keeps of them) is their row in the source's table of kinds.
    struct RequestKind {
        RequestState state = RequestState::None;
        // Put back when a completion cannot apply the request.
        RequestState stateBefore = RequestState::None;
        boost::optional<mave::DistName> lastRequest;
        tools::ConfirmedBroadcast<IReqHandler*> broadcast;
        std::shared_ptr<mavewrapper::Subscription> subscription;
    };

    // Req is the request's class: CONFIGURATION_REQ or ACTIVATION_REQ.
    template <class Req>
    void subscribeFor(RequestKind& kind);
    template <class Req>
    void handleRequests(RequestKind& kind, std::vector<mave::ClientUpdateNotification> const& notifications);
    template <class Req>
    void broadcastRequest(RequestKind& kind, Req const& request);
    // The completion: runs once every handler has confirmed.
    template <class Req>
    void markApplied(RequestKind& kind);
    template <class Req>
    bool updateRoot(Req const& request);

    oam::BaseLogger<0x300001, 255> logger_;
    oam::AccessPtr<IMaveService> maveService_;
    std::unique_ptr<mavewrapper::MaveWrapperInterface> wrapper_;
    std::vector<IReqHandler*> handlers_;
    boost::optional<mave::DistName> rootDn_;
    bool rootAnnounced_ = false;
    std::shared_ptr<mavewrapper::Subscription> ratSubscription_;
    RequestKind configuration_;
    RequestKind activation_;
};

extern template class IncomingReqGateway<mave::TESSEL>;

} // namespace incomingreqgateway
} // namespace oamtoolkit
