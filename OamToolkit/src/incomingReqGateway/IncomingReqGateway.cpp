/*
 * Owns the root object of class T and answers the configuration and activation requests placed
 * under it. setUp opens a view and subscribes to RAT objects. The first RAT that appears gets a
 * new T object as its child. That root is announced to every handler, and then the gateway
 * subscribes to CONFIGURATION_REQ and ACTIVATION_REQ objects under it. Both request kinds run
 * through one flow: handleRequests checks the kind's state, broadcastRequest hands the request to
 * the handlers, and the completion calls markApplied, which copies the request onto the root and
 * writes a RESULT under the request. The Kind table below supplies only what differs between the
 * two kinds.
 */
#include "incomingReqGateway/IncomingReqGateway.h"

#include "maveWrapper/MoCast.h"
#include "maveWrapper/Subscription.h"

#include "oam/Context.h"

#include <boost/make_shared.hpp>

#include <cstdint>

namespace oamtoolkit {
namespace incomingreqgateway {

namespace {

using mave::ClassName;
using mave::DistName;
using mave::MoBaseT;
using mavewrapper::moCast;
using mavewrapper::MoBaseCPtr;

// Gives the static class name of X's model wrapper; it is used for subscriptions, view expansion
// and log texts.
template <class X>
ClassName const& classOf()
{
    return MoBaseT<X>::className;
}

// The new objects of a delivery: those created according to its first notification.
mave::MoSet const& newObjects(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    // A static empty set lets the function return a reference when there is nothing. Only the
    // first notification's created objects are looked at; any later notifications in the same
    // delivery are ignored.
    static mave::MoSet const none;
    return notifications.empty() ? none : notifications.front().createdMos;
}

std::vector<DistName> namesOf(std::vector<std::string> const& texts)
{
    // Each text is turned into a DistName in order; an empty list gives an empty vector.
    return std::vector<DistName>(texts.begin(), texts.end());
}

// A request's mode code: 0, 1, 2 as they are, 3 as 0, 4 and up as 2.
IReqHandler::WorkingMode workingModeOf(std::uint8_t code)
{
    // For example, code 3 gives WorkingMode_0 and code 9 falls to the default, WorkingMode_2.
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

using Logger = oam::BaseLogger<0x300001, 255>;

// The table of kinds: what tells one kind of request from the other. Everything else is
// the gateway's one flow.
template <class Req>
struct Kind;

// Because needsAppliedConfiguration is false, a configuration is refused only while another
// configuration is in progress. A null accepted or completing text means nothing is logged at that
// step.
template <>
struct Kind<mave::CONFIGURATION_REQ> {
    static constexpr char const* handling = "Handling CONFIGURATION_REQ notification";
    static constexpr char const* tooMany = "Too many new CONFIGURATION_REQs.";
    static constexpr char const* inProgress = "Another CONFIGURATION_REQ already in progress";
    static constexpr bool needsAppliedConfiguration = false;
    static constexpr char const* accepted = nullptr;
    static constexpr char const* broadcasting = "Broadcasting new configuration to request handlers.";
    static constexpr char const* completing = nullptr;
    static constexpr char const* noLastRequest = "No last CONFIGURATION_REQ dn stored.";
    static constexpr char const* notUpdated = "Couldn't update root object with new configuration; ";

    // The handlers' operation, and `send` called with its arguments after the confirmation.
    static constexpr auto handle = &IReqHandler::handleConfiguration;
    template <class Send>
    static void withHandlerArguments(mave::CONFIGURATION_REQ const& request, Send send)
    {
        // The handler gets its arguments after its `done` callback: the optional configuration,
        // the target names and the normalised mode.
        const auto dns = namesOf(request.targetDNs);
        // An empty text is no configuration.
        boost::optional<DistName> configuration;
        // For example, a request with configurationDN "" reaches the handlers as boost::none.
        if (!request.configurationDN.empty())
            configuration = DistName(request.configurationDN);
        send(configuration, dns, workingModeOf(request.mode));
    }
    template <class Root>
    static void copyInto(Root& root, mave::CONFIGURATION_REQ const& request)
    {
        root.configurationDN = request.configurationDN;
        root.targetDNs = request.targetDNs;
        // The root keeps the normalised mode, not the raw code, so a request with mode 3 leaves 0
        // on the root.
        root.mode = static_cast<std::uint8_t>(workingModeOf(request.mode));
    }
    static void logApplied(Logger& logger, DistName const& root)
    {
        logger << oam::info << root << " updated with new configuration.";
    }
};

// Because needsAppliedConfiguration is true, an activation is refused until configuration_ has
// reached Applied.
template <>
struct Kind<mave::ACTIVATION_REQ> {
    static constexpr char const* handling = "Handling ACTIVATION_REQ notification";
    static constexpr char const* tooMany = "Too many new ACTIVATION_REQs.";
    static constexpr char const* inProgress = "Another ACTIVATION_REQ already in progress";
    static constexpr bool needsAppliedConfiguration = true;
    static constexpr char const* accepted = "Root object hasn't ActivationStatus.";
    static constexpr char const* broadcasting = "Broadcasting new activation to request handlers.";
    static constexpr char const* completing = "Marking new activation as applied.";
    static constexpr char const* noLastRequest = "No last ACTIVATION_REQ dn stored.";
    static constexpr char const* notUpdated = "Couldn't update root object with new activation; ";

    static constexpr auto handle = &IReqHandler::handleActivation;
    template <class Send>
    static void withHandlerArguments(mave::ACTIVATION_REQ const& request, Send send)
    {
        send(namesOf(request.configurationViewDNs), request.activate);
    }
    template <class Root>
    static void copyInto(Root& root, mave::ACTIVATION_REQ const& request)
    {
        // Of an activation, only its view names are copied to the root; the activate flag is
        // passed to the handlers but not kept.
        root.configurationViewDNs = request.configurationViewDNs;
    }
    static void logApplied(Logger& logger, DistName const&)
    {
        logger << oam::debug << "Root object has configurationViewDNs -> it was updated.";
    }
};

} // namespace

// The logger name is the class name of T followed by a suffix. Nothing touches the model until
// setUp.
template <class T>
IncomingReqGateway<T>::IncomingReqGateway(oam::AccessPtr<IMaveService> maveService)
    : logger_(std::string(MoBaseT<T>::className) + "IncomingReqGateway"), maveService_(maveService)
{
}

template <class T>
IncomingReqGateway<T>::~IncomingReqGateway() = default;

template <class T>
void IncomingReqGateway<T>::registerReqHandler(IReqHandler& handler)
{
    // There is no check for duplicates: a handler registered twice appears twice in the list that
    // every later broadcast gets.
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
    // wrapper_ must exist before the subscription below, because handleRatNotif and everything
    // after it use it, and it can run inside that call.
    wrapper_ = std::make_unique<mavewrapper::MaveWrapperInterface>(maveService_->imViewFactory()->create());
    // With no root given (boost::none), the view is expanded over RAT and T objects across the
    // whole model.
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
    // Only logs; the wrapper and the subscriptions stay until the gateway is destroyed.
    logger_ << oam::info << "TearDown";
}

template <class T>
void IncomingReqGateway<T>::handleRatNotif(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    logger_ << oam::info << "Handling  RAT notification";
    // Once a root exists, further RAT notifications do nothing, so there is at most one root.
    if (rootDn_)
        return;
    // Only the first created RAT is used; if a delivery holds two, the root goes under whichever
    // comes first in the set.
    auto const& created = newObjects(notifications);
    if (created.empty())
        return;
    // createMainMo leaves rootDn_ empty when the commit fails; the check below relies on that.
    createMainMo((*created.begin())->getDistName());
    // An empty root name is never used: without a root, wait for the next new RAT.
    if (!rootDn_)
        return;
    // The root is announced before the request subscriptions are made, so every handler already
    // knows the root when a request that already exists is broadcast during
    // subscribeForControllerRequests.
    broadcastRootMoCreation();
    subscribeForControllerRequests();
    // When this runs inside setUp's subscribe call, ratSubscription_ is still null here, and setUp
    // then stores null because rootDn_ is already set.
    ratSubscription_.reset();
}

template <class T>
void IncomingReqGateway<T>::createMainMo(DistName const& ratDn)
{
    auto root = boost::make_shared<MoBaseT<T>>(boost::optional<DistName>(ratDn), false, T());
    // The object is created without an executor. rootDn_ is set only when createMos succeeds, and
    // handleRatNotif tests exactly that.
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
    // The flag is set before the loop. A handler registered from inside a handleRootCreation call
    // is then told the root by registerReqHandler, and the loop does not call it again because it
    // walks the earlier copy.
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
    // The request classes and RESULT are expanded under the root only, so the view holds the
    // requests and can take the RESULT objects created later.
    wrapper_->expand({classOf<mave::CONFIGURATION_REQ>(), classOf<mave::ACTIVATION_REQ>(), classOf<mave::RESULT>()},
                     rootDn_);
    // Requests that exist already are handled inside these calls, the configurations first.
    subscribeFor<mave::CONFIGURATION_REQ>(configuration_);
    subscribeFor<mave::ACTIVATION_REQ>(activation_);
}

template <class T>
template <class Req>
void IncomingReqGateway<T>::subscribeFor(RequestKind& kind)
{
    // kind is captured by reference. It is a member of the gateway, and the subscription is stored
    // inside it, so the callback cannot outlive it.
    kind.subscription = wrapper_->fetchAndSubscribeObject(
        {classOf<Req>()}, [this, &kind](std::vector<mave::ClientUpdateNotification> const& notifications) {
            handleRequests<Req>(kind, notifications);
        });
}

template <class T>
template <class Req>
void IncomingReqGateway<T>::handleRequests(RequestKind& kind,
                                           std::vector<mave::ClientUpdateNotification> const& notifications)
{
    auto const& created = newObjects(notifications);
    // A delivery that creates nothing (an update or a deletion) is ignored.
    if (created.empty())
        return;
    logger_ << oam::info << Kind<Req>::handling;
    // With two or more new requests, none is handled, no RESULT is written and the state stays the
    // same.
    if (created.size() >= 2) {
        logger_ << oam::error << Kind<Req>::tooMany;
        return;
    }
    auto request = moCast<MoBaseT<Req>>(*created.begin());
    // If the cast fails, the object is dropped without a RESULT.
    if (!request)
        return;
    char const* refusal = nullptr;
    // The in-progress check comes first: an activation that arrives while another activation runs
    // logs inProgress even if the configuration is not Applied.
    if (kind.state == RequestState::InProgress)
        refusal = Kind<Req>::inProgress;
    else if (Kind<Req>::needsAppliedConfiguration && configuration_.state != RequestState::Applied)
        refusal = "CONFIGURATION_REQ not applied.";
    if (refusal) {
        logger_ << oam::error << refusal;
        // A refused request gets a Refused RESULT but leaves the kind's state as it was.
        insertResultUnderReq(request->getDistName(), mave::RESULT::EStatus_Refused);
        return;
    }
    // stateBefore is what markApplied puts back on failure; for example, Applied goes to
    // InProgress, the root update fails, and the state is Applied again.
    kind.stateBefore = kind.state;
    kind.state = RequestState::InProgress;
    if (Kind<Req>::accepted)
        logger_ << oam::debug << Kind<Req>::accepted;
    // Only the name is kept; markApplied reads the object again by this name, because it may have
    // changed or gone by then.
    kind.lastRequest = request->getDistName();
    broadcastRequest(kind, request->data);
}

template <class T>
template <class Req>
void IncomingReqGateway<T>::broadcastRequest(RequestKind& kind, Req const& request)
{
    // The generic lambda receives the kind's handler arguments and forwards them unchanged.
    Kind<Req>::withHandlerArguments(request, [&](auto const&... arguments) {
        logger_ << oam::info << Kind<Req>::broadcasting;
        // The broadcast gets a copy of the list taken now, so handlers registered later do not
        // change it.
        auto clients = handlers_;
        // The completion, captured with kind by reference, runs markApplied for this kind.
        // Kind<Req>::handle is the handler operation, whose first parameter is the `done`
        // callback.
        kind.broadcast.call([this, &kind] { markApplied<Req>(kind); }, clients, Kind<Req>::handle, arguments...);
    });
}

template <class T>
template <class Req>
void IncomingReqGateway<T>::markApplied(RequestKind& kind)
{
    if (Kind<Req>::completing)
        logger_ << oam::info << Kind<Req>::completing;
    // Without a stored request name there is nothing to apply, and the state stays InProgress.
    if (!kind.lastRequest) {
        logger_ << oam::error << Kind<Req>::noLastRequest;
        return;
    }
    const DistName requestDn = *kind.lastRequest;
    // The object is fetched again, so the root receives the request's data as it is at completion
    // time, not the data that was broadcast.
    auto request = moCast<MoBaseT<Req>>(wrapper_->getMo(requestDn));
    if (!request) {
        // Deleted while it was being handled: nobody is there to read a RESULT.
        logger_ << oam::error << classOf<Req>().getString() << " " << requestDn << " is gone; not applied.";
        kind.state = kind.stateBefore;
        return;
    }
    // If the root cannot be updated, the state goes back and the sender gets Refused.
    if (!updateRoot(request->data)) {
        logger_ << oam::error << Kind<Req>::notUpdated << requestDn << " not applied.";
        kind.state = kind.stateBefore;
        insertResultUnderReq(requestDn, mave::RESULT::EStatus_Refused);
        return;
    }
    // The state becomes Applied before the RESULT is written, so a RESULT that cannot be created
    // only shows in the log.
    kind.state = RequestState::Applied;
    Kind<Req>::logApplied(logger_, *rootDn_);
    insertResultUnderReq(requestDn, mave::RESULT::EStatus_Applied);
}

template <class T>
template <class Req>
bool IncomingReqGateway<T>::updateRoot(Req const& request)
{
    // The root is looked up fresh each time; a missing name or a failed cast gives null, which
    // means false.
    auto root = rootDn_ ? moCast<MoBaseT<T>>(wrapper_->getMo(*rootDn_)) : nullptr;
    if (!root)
        return false;
    // The request's fields are written onto a clone, and only updateMos carries them into the
    // model; its result is the return value.
    auto clone = boost::static_pointer_cast<MoBaseT<T>>(root->clone());
    Kind<Req>::copyInto(clone->data, request);
    return wrapper_->updateMos({clone});
}

template <class T>
void IncomingReqGateway<T>::insertResultUnderReq(DistName const& request, mave::RESULT::EStatus status)
{
    // A new uniquely named RESULT is made under the request for each answer; if creating it fails,
    // only the log shows it.
    auto result = MoBaseT<mave::RESULT>::newUniqueObject(request);
    result->data.status = status;
    if (wrapper_->createMos(std::vector<MoBaseCPtr>{result}))
        logger_ << oam::info << "RESULT object inserted under: " << request
                << " status: " << static_cast<unsigned>(status);
    else
        logger_ << oam::error << "Couldn't insert RESULT object under: " << request
                << " status: " << static_cast<unsigned>(status);
}

// The only instantiation is for TESSEL. The header declares it extern, so any other T needs an
// instantiation of its own; the member templates are instantiated through the calls in this file.
template class IncomingReqGateway<mave::TESSEL>;

} // namespace incomingreqgateway
} // namespace oamtoolkit
