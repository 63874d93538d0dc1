#include "incomingReqGateway/IncomingReqGateway.h"

#include "maveWrapper/MoCast.h"
#include "maveWrapper/Subscription.h"

#include "oam/Context.h"

#include <boost/make_shared.hpp>

namespace oamtoolkit {
namespace incomingreqgateway {

namespace {

using mave::ClassName;
using mave::DistName;
using mave::MoBaseT;
using mavewrapper::moCast;
using mavewrapper::MoBaseCPtr;

template <class X>
ClassName const& classOf()
{
    return MoBaseT<X>::className;
}

// The new objects of a delivery: those created according to its first notification.
mave::MoSet const& newObjects(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    static mave::MoSet const none;
    return notifications.empty() ? none : notifications.front().createdMos;
}

} // namespace

template <class T>
IncomingReqGateway<T>::IncomingReqGateway(oam::AccessPtr<IMaveService> maveService)
    : logger_(std::string(MoBaseT<T>::className) + "IncomingReqGateway"), maveService_(maveService)
{
}

template <class T>
IncomingReqGateway<T>::~IncomingReqGateway() = default;

template <class T>
IReqHandler::WorkingMode IncomingReqGateway<T>::toWorkingMode(std::uint8_t code)
{
    switch (code) {
    case 0:
    case 3:
        return IReqHandler::WorkingMode_0;
    case 1:
        return IReqHandler::WorkingMode_1;
    default:
        return IReqHandler::WorkingMode_2;
    }
}

template <class T>
void IncomingReqGateway<T>::registerReqHandler(IReqHandler& handler)
{
    handlers_.push_back(&handler);
    logger_ << oam::info << "Registering new req handler: " << handler.getName()
            << " number of handlers: " << handlers_.size();
    // Too late for the announcement: told now, so that it serves the root all the same.
    if (rootAnnounced_) {
        logger_ << oam::info << "Announcing root mo " << *rootDn_ << " to " << handler.getName();
        handler.handleRootCreation(*rootDn_);
    }
}

template <class T>
void IncomingReqGateway<T>::setUp(oam::Context const&)
{
    logger_ << oam::info << "Start of IncomingReqGateway.";
    wrapper_ = std::make_unique<mavewrapper::MaveWrapperInterface>(maveService_->imViewFactory()->create());
    wrapper_->expand({classOf<mave::RAT>(), classOf<T>()}, boost::none);
    logger_ << oam::info << "Subscribing for RAT";
    auto subscription = wrapper_->fetchAndSubscribeObject(
        {classOf<mave::RAT>()},
        [this](std::vector<mave::ClientUpdateNotification> const& notifications) { handleRatNotif(notifications); });
    // With the root made inside that call no RAT subscription remains; without it the
    // next new RAT tries again.
    ratSubscription_ = rootDn_ ? nullptr : subscription;
}

template <class T>
void IncomingReqGateway<T>::tearDown()
{
    logger_ << oam::info << "TearDown";
}

template <class T>
void IncomingReqGateway<T>::handleRatNotif(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    logger_ << oam::info << "Handling  RAT notification";
    if (rootDn_)
        return;
    auto const& created = newObjects(notifications);
    if (created.empty())
        return;
    createMainMo((*created.begin())->getDistName());
    // An empty root name is never used: without a root, wait for the next new RAT.
    if (!rootDn_)
        return;
    broadcastRootMoCreation();
    subscribeForControllerRequests();
    ratSubscription_.reset();
}

template <class T>
void IncomingReqGateway<T>::createMainMo(DistName const& ratDn)
{
    auto root = boost::make_shared<MoBaseT<T>>(boost::optional<DistName>(ratDn), false, T());
    if (wrapper_->createMos(std::vector<mavewrapper::ExecutorPair>{{root, nullptr}})) {
        rootDn_ = root->getDistName();
        logger_ << oam::info << "Creating Manager MO: " << *rootDn_;
    } else {
        logger_ << oam::error << "Couldn't commit " << ratDn << "/" << classOf<T>().getString();
    }
}

template <class T>
void IncomingReqGateway<T>::broadcastRootMoCreation()
{
    logger_ << oam::info << "Broadcasting creation of root mo: " << *rootDn_;
    rootAnnounced_ = true;
    // A copy: a handler may register another one from inside its call.
    const auto handlers = handlers_;
    for (auto* handler : handlers)
        handler->handleRootCreation(*rootDn_);
}

template <class T>
void IncomingReqGateway<T>::subscribeForControllerRequests()
{
    logger_ << oam::info << "Subscribing for CONIGURATION_REQ and ACTIVATION_REQ";
    wrapper_->expand({classOf<mave::CONFIGURATION_REQ>(), classOf<mave::ACTIVATION_REQ>(), classOf<mave::RESULT>()},
                     rootDn_);
    configurationSubscription_ = wrapper_->fetchAndSubscribeObject(
        {classOf<mave::CONFIGURATION_REQ>()},
        [this](std::vector<mave::ClientUpdateNotification> const& notifications) { handleConf_req(notifications); });
    activationSubscription_ = wrapper_->fetchAndSubscribeObject(
        {classOf<mave::ACTIVATION_REQ>()}, [this](std::vector<mave::ClientUpdateNotification> const& notifications) {
            handleActivation_req(notifications);
        });
}

template <class T>
void IncomingReqGateway<T>::handleConf_req(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    auto const& created = newObjects(notifications);
    if (created.empty())
        return;
    logger_ << oam::info << "Handling CONFIGURATION_REQ notification";
    if (created.size() >= 2) {
        logger_ << oam::error << "Too many new CONFIGURATION_REQs.";
        return;
    }
    auto request = moCast<MoBaseT<mave::CONFIGURATION_REQ>>(*created.begin());
    if (!request)
        return;
    if (configurationState_ == RequestState::InProgress) {
        logger_ << oam::error << "Another CONFIGURATION_REQ already in progress";
        insertResultUnderReq(request->getDistName(), mave::RESULT::EStatus_Refused);
        return;
    }
    configurationStateBefore_ = configurationState_;
    configurationState_ = RequestState::InProgress;
    lastConfigurationReq_ = request->getDistName();
    std::vector<DistName> dns;
    for (auto const& text : request->data.targetDNs)
        dns.emplace_back(text);
    boost::optional<DistName> configuration;
    if (!request->data.configurationDN.empty())
        configuration = DistName(request->data.configurationDN);
    broadcastNewConfiguration(configuration, dns, toWorkingMode(request->data.mode));
}

template <class T>
void IncomingReqGateway<T>::broadcastNewConfiguration(boost::optional<DistName> const& configuration,
                                                      std::vector<DistName> const& dns, IReqHandler::WorkingMode mode)
{
    logger_ << oam::info << "Broadcasting new configuration to request handlers.";
    auto clients = handlers_;
    configurationBroadcast_.call([this] { markConfigurationReqAsApplied(); }, clients,
                                 &IReqHandler::handleConfiguration, configuration, dns, mode);
}

template <class T>
void IncomingReqGateway<T>::markConfigurationReqAsApplied()
{
    if (!lastConfigurationReq_) {
        logger_ << oam::error << "No last CONFIGURATION_REQ dn stored.";
        return;
    }
    const DistName requestDn = *lastConfigurationReq_;
    auto request = moCast<MoBaseT<mave::CONFIGURATION_REQ>>(wrapper_->getMo(requestDn));
    if (!request) {
        // Deleted while it was being handled: nobody is there to read a RESULT.
        logger_ << oam::error << "CONFIGURATION_REQ " << requestDn << " is gone; not applied.";
        configurationState_ = configurationStateBefore_;
        return;
    }
    auto root = rootDn_ ? moCast<MoBaseT<T>>(wrapper_->getMo(*rootDn_)) : nullptr;
    bool updated = false;
    if (root) {
        auto clone = boost::static_pointer_cast<MoBaseT<T>>(root->clone());
        clone->data.configurationDN = request->data.configurationDN;
        clone->data.targetDNs = request->data.targetDNs;
        clone->data.mode = static_cast<std::uint8_t>(toWorkingMode(request->data.mode));
        updated = wrapper_->updateMos({clone});
    }
    if (!updated) {
        logger_ << oam::error << "Couldn't update root object with new configuration; " << requestDn
                << " not applied.";
        configurationState_ = configurationStateBefore_;
        insertResultUnderReq(requestDn, mave::RESULT::EStatus_Refused);
        return;
    }
    configurationState_ = RequestState::Applied;
    logger_ << oam::info << *rootDn_ << " updated with new configuration.";
    insertResultUnderReq(requestDn, mave::RESULT::EStatus_Applied);
}

template <class T>
void IncomingReqGateway<T>::handleActivation_req(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    auto const& created = newObjects(notifications);
    if (created.empty())
        return;
    logger_ << oam::info << "Handling ACTIVATION_REQ notification";
    if (created.size() >= 2) {
        logger_ << oam::error << "Too many new ACTIVATION_REQs.";
        return;
    }
    auto request = moCast<MoBaseT<mave::ACTIVATION_REQ>>(*created.begin());
    if (!request)
        return;
    if (activationState_ == RequestState::InProgress) {
        logger_ << oam::error << "Another ACTIVATION_REQ already in progress";
        insertResultUnderReq(request->getDistName(), mave::RESULT::EStatus_Refused);
        return;
    }
    if (configurationState_ != RequestState::Applied) {
        logger_ << oam::error << "CONFIGURATION_REQ not applied.";
        insertResultUnderReq(request->getDistName(), mave::RESULT::EStatus_Refused);
        return;
    }
    activationStateBefore_ = activationState_;
    activationState_ = RequestState::InProgress;
    logger_ << oam::debug << "Root object hasn't ActivationStatus.";
    lastActivationReq_ = request->getDistName();
    std::vector<DistName> dns;
    for (auto const& text : request->data.configurationViewDNs)
        dns.emplace_back(text);
    broadcastActivationReq(dns, request->data.activate);
}

template <class T>
void IncomingReqGateway<T>::broadcastActivationReq(std::vector<DistName> const& dns, bool flag)
{
    logger_ << oam::info << "Broadcasting new activation to request handlers.";
    auto clients = handlers_;
    activationBroadcast_.call([this] { markActivationReqAsApplied(); }, clients, &IReqHandler::handleActivation, dns,
                              flag);
}

template <class T>
void IncomingReqGateway<T>::markActivationReqAsApplied()
{
    logger_ << oam::info << "Marking new activation as applied.";
    if (!lastActivationReq_) {
        logger_ << oam::error << "No last ACTIVATION_REQ dn stored.";
        return;
    }
    const DistName requestDn = *lastActivationReq_;
    auto request = moCast<MoBaseT<mave::ACTIVATION_REQ>>(wrapper_->getMo(requestDn));
    if (!request) {
        logger_ << oam::error << "ACTIVATION_REQ " << requestDn << " is gone; not applied.";
        activationState_ = activationStateBefore_;
        return;
    }
    auto root = rootDn_ ? moCast<MoBaseT<T>>(wrapper_->getMo(*rootDn_)) : nullptr;
    bool updated = false;
    if (root) {
        auto clone = boost::static_pointer_cast<MoBaseT<T>>(root->clone());
        clone->data.configurationViewDNs = request->data.configurationViewDNs;
        updated = wrapper_->updateMos({clone});
    }
    if (!updated) {
        logger_ << oam::error << "Couldn't update root object with new activation; " << requestDn
                << " not applied.";
        activationState_ = activationStateBefore_;
        insertResultUnderReq(requestDn, mave::RESULT::EStatus_Refused);
        return;
    }
    activationState_ = RequestState::Applied;
    logger_ << oam::debug << "Root object has configurationViewDNs -> it was updated.";
    insertResultUnderReq(requestDn, mave::RESULT::EStatus_Applied);
}

template <class T>
void IncomingReqGateway<T>::insertResultUnderReq(DistName const& request, mave::RESULT::EStatus status)
{
    auto result = MoBaseT<mave::RESULT>::newUniqueObject(request);
    result->data.status = status;
    if (wrapper_->createMos(std::vector<MoBaseCPtr>{result}))
        logger_ << oam::info << "RESULT object inserted under: " << request
                << " status: " << static_cast<unsigned>(status);
    else
        logger_ << oam::error << "Couldn't insert RESULT object under: " << request
                << " status: " << static_cast<unsigned>(status);
}

template class IncomingReqGateway<mave::TESSEL>;

} // namespace incomingreqgateway
} // namespace oamtoolkit
