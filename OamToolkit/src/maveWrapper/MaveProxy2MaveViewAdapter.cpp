/*
 * Provides two versions of one adapter interface: one over an ImView and one over a model proxy.
 * The view version keeps a base view and a working view; clone carries the working view's contents
 * over, while clearClone starts again from the base. The proxy version turns each call into a
 * proxy call and turns error codes into logged false or empty results. Operations that a version
 * cannot serve log an error and return an empty or false result; expand and shrink on the proxy
 * only log at debug level. CommonUpdateNotificationHandler wraps a callback so that proxy
 * subscriptions reach the same callback type.
 */
#include "maveWrapper/MaveProxy2MaveViewAdapter.h"

#include "persistantModelService/PersistantModelService.h"

#include "oam/detail/Syslog.h"

#include <boost/make_shared.hpp>

#include <system_error>

namespace oamtoolkit {
namespace mavewrapper {

MaveProxy2MaveViewAdapter::MaveProxy2MaveViewAdapter(bool supportDeprecated)
    : logger_("MaveProxy2MaveViewAdapter"), supportDeprecated_(supportDeprecated)
{
}

MaveProxy2MaveViewAdapter::~MaveProxy2MaveViewAdapter() = default;

// ---------------------------------------------------------------- over a view

MaveProxy2MaveViewAdapter_ImViewImpl::MaveProxy2MaveViewAdapter_ImViewImpl(std::shared_ptr<mave::ImView> view)
    : MaveProxy2MaveViewAdapter(false)
{
    // The caller's view is never kept: the base is a clone of it, and the working view is a second
    // clone of the base. A null view leaves the base null, which the check below reports.
    if (view)
        baseView_ = view->clone();
    if (!baseView_)
        oam::detail::VerificationFailed("ImViewPtr is null! What have you tried to achieve ... ?",
                                        "MaveProxy2MaveViewAdapter_ImViewImpl", __FILE__, __LINE__);
    // Each adapter built this way makes its own persistent model service; clones made from it
    // share that service.
    persistantModelService_ = std::make_shared<PersistantModelService>();
    view_ = baseView_->clone();
    if (!view_)
        oam::detail::VerificationFailed("ImViewPtr is null! What have you tried to achieve ... ?",
                                        "MaveProxy2MaveViewAdapter_ImViewImpl", __FILE__, __LINE__);
}

// This is the constructor clone and clearClone use; it takes the views and the service as given,
// without null checks.
MaveProxy2MaveViewAdapter_ImViewImpl::MaveProxy2MaveViewAdapter_ImViewImpl(
    std::shared_ptr<mave::ImView> base, std::shared_ptr<mave::ImView> current,
    std::shared_ptr<IPersistantModelService> service)
    : MaveProxy2MaveViewAdapter(false), baseView_(std::move(base)), view_(std::move(current)),
      persistantModelService_(std::move(service))
{
}

MaveProxy2MaveViewAdapter_ImViewImpl::~MaveProxy2MaveViewAdapter_ImViewImpl() = default;

MoBaseCPtr MaveProxy2MaveViewAdapter_ImViewImpl::getMo(mave::DistName const& dn)
{
    return view_->getMo(dn);
}

std::vector<MoBaseCPtr> MaveProxy2MaveViewAdapter_ImViewImpl::getAllMos(mave::ClassName const& cls, MoPredicate pred)
{
    return view_->find(cls, pred);
}

std::vector<MoBaseCPtr> MaveProxy2MaveViewAdapter_ImViewImpl::getMos(std::vector<mave::DistName> const& dns)
{
    return view_->getMos(dns);
}

void MaveProxy2MaveViewAdapter_ImViewImpl::walk(mave::DistName const& root, MoVisitor visitor)
{
    view_->walk(root, visitor);
}

std::vector<MoBaseCPtr> MaveProxy2MaveViewAdapter_ImViewImpl::getGraphMos()
{
    return view_->getGraphMos();
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::commit(std::vector<MoBaseCPtr> const& mos,
                                                  std::vector<mave::DistName> const& dns)
{
    return view_->commit(mos, dns);
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::commit(std::vector<ExecutorPair> const& pairs,
                                                  std::vector<MoBaseCPtr> const& mos,
                                                  std::vector<mave::DistName> const& dns)
{
    return view_->commit(pairs, mos, dns);
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::execute(MoBaseCPtr mo, CompletionCallback cb)
{
    // The callback is wrapped in the std::function type that the view's execute takes.
    std::function<void(mave::EOperationStatus)> f = [cb](mave::EOperationStatus status) { cb(status); };
    return view_->execute(mo, f);
}

SubscriptionId MaveProxy2MaveViewAdapter_ImViewImpl::subscribe(std::vector<mave::ClassName> const& classes,
                                                               NotificationCallback cb)
{
    return view_->subscribe(classes, cb);
}

HandlerPtr MaveProxy2MaveViewAdapter_ImViewImpl::subscribeHandler(std::vector<mave::ClassName> const&,
                                                                  NotificationCallback)
{
    // Handler-based subscriptions are not served over a view: an empty handler comes back, and
    // callers must use the class-list subscribe.
    logger_ << oam::error << "You cannot use this subscribe version with imview impl!";
    return HandlerPtr();
}

void MaveProxy2MaveViewAdapter_ImViewImpl::subscribe(HandlerPtr, std::vector<mave::ClassName> const&)
{
    logger_ << oam::error << "You cannot use this subscribe version with imview impl!";
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::unsubscribe(SubscriptionId const& id)
{
    return view_->unsubscribe(id);
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::unsubscribe(HandlerPtr)
{
    logger_ << oam::error << "You cannot use this unsubscribe version with imview impl!";
    return false;
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::acquireOwnership(mave::DistName const& target,
                                                            boost::shared_ptr<mave::IOwner> owner)
{
    return view_->acquireOwnership(target, owner);
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::releaseOwnership(mave::DistName const& target)
{
    return view_->releaseOwnership(target);
}

std::shared_ptr<IPersistantModelService> MaveProxy2MaveViewAdapter_ImViewImpl::getPersistantModelService()
{
    // The warning only logs; the null service is still returned, which can happen only through the
    // three-argument constructor.
    if (!persistantModelService_)
        logger_ << oam::warning << "persistantModelService_ not set!";
    return persistantModelService_;
}

bool MaveProxy2MaveViewAdapter_ImViewImpl::setPersistantModelService(std::shared_ptr<mave::ModelArchiver> archiver,
                                                                     std::vector<MoBaseCPtr> mos)
{
    if (!persistantModelService_) {
        logger_ << oam::warning << "persistantModelService_ not set!";
        return false;
    }
    // The result of setModel is the return value.
    return persistantModelService_->setModel(archiver, mos);
}

void MaveProxy2MaveViewAdapter_ImViewImpl::expand(std::vector<mave::ClassName> const& classes,
                                                  boost::optional<mave::DistName> const& root)
{
    view_->expand(classes, root);
}

void MaveProxy2MaveViewAdapter_ImViewImpl::shrink(std::vector<mave::ClassName> const& classes,
                                                  boost::optional<mave::DistName> const& root)
{
    view_->shrink(classes, root);
}

std::shared_ptr<MaveProxy2MaveViewAdapter> MaveProxy2MaveViewAdapter_ImViewImpl::clone() const
{
    // The clone shares the base view and the service, and its working view is a clone of the
    // current one, so uncommitted changes carry over.
    return std::make_shared<MaveProxy2MaveViewAdapter_ImViewImpl>(baseView_, view_->clone(), persistantModelService_);
}

std::shared_ptr<MaveProxy2MaveViewAdapter> MaveProxy2MaveViewAdapter_ImViewImpl::clearClone() const
{
    // The working view is a fresh clone of the base, so changes made in this adapter's working
    // view are not carried over.
    return std::make_shared<MaveProxy2MaveViewAdapter_ImViewImpl>(baseView_, baseView_->clone(),
                                                                  persistantModelService_);
}

// ---------------------------------------------------------------- over a proxy

MaveProxy2MaveViewAdapter_ProxyImpl::MaveProxy2MaveViewAdapter_ProxyImpl(
    boost::shared_ptr<mave::IProxy> proxy, boost::shared_ptr<mave::imgraph::IImGraph> imGraph)
    : MaveProxy2MaveViewAdapter(true), proxy_(std::move(proxy)), imGraph_(std::move(imGraph))
{
    // Only the proxy is checked; imGraph may be null, and getGraphMos handles that case.
    if (!proxy_)
        oam::detail::VerificationFailed("ProxyPtr is null! What have you tried to achieve ... ?",
                                        "MaveProxy2MaveViewAdapter_ProxyImpl", __FILE__, __LINE__);
}

MaveProxy2MaveViewAdapter_ProxyImpl::~MaveProxy2MaveViewAdapter_ProxyImpl() = default;

MoBaseCPtr MaveProxy2MaveViewAdapter_ProxyImpl::getMo(mave::DistName const& dn)
{
    // ec starts at no error. If fetch sets an error, a null object is returned whatever fetch gave
    // back.
    std::error_code ec(0, std::system_category());
    auto mo = proxy_->fetch(dn, ec);
    if (ec) {
        logger_ << oam::error << "Proxy fetch failed for " << dn.getString() << ": " << ec;
        return MoBaseCPtr();
    }
    return mo;
}

std::vector<MoBaseCPtr> MaveProxy2MaveViewAdapter_ProxyImpl::getAllMos(mave::ClassName const& cls, MoPredicate pred)
{
    std::function<bool(MoBaseCPtr const&)> filter;
    // An empty predicate stays an empty std::function instead of a wrapper around nothing.
    if (pred)
        filter = [pred](MoBaseCPtr const& mo) { return pred(mo); };
    std::error_code ec(0, std::system_category());
    auto mos = proxy_->fetch(cls, filter, ec);
    if (ec) {
        logger_ << oam::error << "Proxy fetch failed for " << std::string(cls) << ": " << ec;
        return {};
    }
    return mos;
}

std::vector<MoBaseCPtr> MaveProxy2MaveViewAdapter_ProxyImpl::getMos(std::vector<mave::DistName> const&)
{
    // Fetching by a list of names is not served over a proxy and always gives an empty vector.
    return {};
}

void MaveProxy2MaveViewAdapter_ProxyImpl::walk(mave::DistName const&, MoVisitor)
{
    logger_ << oam::error << "You are using proxy impl. Walk is not supported";
}

std::vector<MoBaseCPtr> MaveProxy2MaveViewAdapter_ProxyImpl::getGraphMos()
{
    if (!imGraph_) {
        logger_ << oam::error << "Invalid imGraph pointer! Returning empty container.";
        return {};
    }
    return imGraph_->getGraph().mos;
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::commit(std::vector<MoBaseCPtr> const& mos,
                                                 std::vector<mave::DistName> const& dns)
{
    // The proxy tells creations from updates: sort the objects by whether their name
    // exists (a failed fetch counts as absent).
    std::vector<MoBaseCPtr> updates;
    std::vector<MoBaseCPtr> creates;
    for (auto const& mo : mos) {
        // For example, with {A existing, B new} the result is updates {A} and creates {B}. Each
        // test is a full fetch through getMo, whose own failures are logged there.
        if (mo && getMo(mo->getDistName()))
            updates.push_back(mo);
        else
            creates.push_back(mo);
    }
    bool ok = true;
    // All three steps run even after one fails. The completion callbacks ignore their status, so
    // only the error code returned at once decides ok.
    auto check = [&](std::error_code const& ec) {
        if (ec) {
            logger_ << oam::error << "Proxy commit failed: " << ec;
            ok = false;
        }
    };
    // The order is creations, then updates, then deletions of the given names; an empty group
    // sends nothing.
    if (!creates.empty())
        check(proxy_->createMos(creates, [](mave::EOperationStatus) {}));
    if (!updates.empty())
        check(proxy_->updateMos(updates, [](mave::EOperationStatus) {}));
    if (!dns.empty())
        check(proxy_->deleteMos(dns, [](mave::EOperationStatus) {}));
    return ok;
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::commit(std::vector<ExecutorPair> const& pairs,
                                                 std::vector<MoBaseCPtr> const& mos,
                                                 std::vector<mave::DistName> const& dns)
{
    bool ok = true;
    // The executor pairs go through the proxy's commit first, and the plain objects and deletions
    // follow through the other overload; both run even if the first fails.
    const std::error_code ec = proxy_->commit(pairs, [](mave::EOperationStatus) {});
    if (ec) {
        logger_ << oam::error << "Proxy commit failed: " << ec;
        ok = false;
    }
    const bool rest = commit(mos, dns);
    return ok && rest;
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::execute(MoBaseCPtr mo, CompletionCallback cb)
{
    // The caller's callback goes to the proxy unchanged; false means only that the call itself
    // returned an error.
    const std::error_code ec = proxy_->execute(mo, cb);
    if (ec) {
        logger_ << oam::error << "Proxy execute failed: " << ec;
        return false;
    }
    return true;
}

SubscriptionId MaveProxy2MaveViewAdapter_ProxyImpl::subscribe(std::vector<mave::ClassName> const&,
                                                              NotificationCallback)
{
    logger_ << oam::error << "You cannot use this subscribe version with proxy impl!";
    return SubscriptionId();
}

HandlerPtr MaveProxy2MaveViewAdapter_ProxyImpl::subscribeHandler(std::vector<mave::ClassName> const& classes,
                                                                 NotificationCallback cb)
{
    // The handler wraps the callback and is returned, so the caller can pass it to unsubscribe
    // later.
    HandlerPtr handler = boost::make_shared<CommonUpdateNotificationHandler>(cb);
    proxy_->subscribe(handler, classes);
    return handler;
}

void MaveProxy2MaveViewAdapter_ProxyImpl::subscribe(HandlerPtr handler, std::vector<mave::ClassName> const& classes)
{
    proxy_->subscribe(handler, classes);
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::unsubscribe(SubscriptionId const&)
{
    logger_ << oam::error << "You cannot use this unsubscribe version with proxy impl!";
    return false;
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::unsubscribe(HandlerPtr handler)
{
    // Always true; no outcome of the proxy's unsubscribe is checked.
    proxy_->unsubscribe(handler);
    return true;
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::acquireOwnership(mave::DistName const& target,
                                                           boost::shared_ptr<mave::IOwner> owner)
{
    const std::error_code ec = proxy_->acquireOwnership(target, owner);
    if (ec) {
        logger_ << oam::error << "Proxy acquireOwnership failed: " << ec;
        return false;
    }
    return true;
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::releaseOwnership(mave::DistName const& target)
{
    const std::error_code ec = proxy_->releaseOwnership(target);
    if (ec) {
        logger_ << oam::error << "Proxy releaseOwnership failed: " << ec;
        return false;
    }
    return true;
}

std::shared_ptr<IPersistantModelService> MaveProxy2MaveViewAdapter_ProxyImpl::getPersistantModelService()
{
    logger_ << oam::error << "You can not use getPersistantModelService inside proxyImpl";
    return std::shared_ptr<IPersistantModelService>();
}

bool MaveProxy2MaveViewAdapter_ProxyImpl::setPersistantModelService(std::shared_ptr<mave::ModelArchiver>,
                                                                    std::vector<MoBaseCPtr>)
{
    logger_ << oam::error << "You can not use setPersistantModelService inside proxyImpl";
    return false;
}

void MaveProxy2MaveViewAdapter_ProxyImpl::expand(std::vector<mave::ClassName> const&,
                                                 boost::optional<mave::DistName> const&)
{
    logger_ << oam::debug << "You are using proxy impl. Expand takes no effect.";
}

void MaveProxy2MaveViewAdapter_ProxyImpl::shrink(std::vector<mave::ClassName> const&,
                                                 boost::optional<mave::DistName> const&)
{
    logger_ << oam::debug << "You are using proxy impl. Shrink takes no effect.";
}

std::shared_ptr<MaveProxy2MaveViewAdapter> MaveProxy2MaveViewAdapter_ProxyImpl::clone() const
{
    // A proxy adapter keeps no local model state, so a clone just shares the same proxy and graph,
    // and clearClone below gives the same thing.
    return std::make_shared<MaveProxy2MaveViewAdapter_ProxyImpl>(proxy_, imGraph_);
}

std::shared_ptr<MaveProxy2MaveViewAdapter> MaveProxy2MaveViewAdapter_ProxyImpl::clearClone() const
{
    return clone();
}

// ---------------------------------------------------------------- proxy handler

CommonUpdateNotificationHandler::CommonUpdateNotificationHandler(NotificationCallback callback)
    : callback_(std::move(callback))
{
}

CommonUpdateNotificationHandler::~CommonUpdateNotificationHandler() = default;

void CommonUpdateNotificationHandler::handle(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    // Every batch of notifications is passed unchanged to the stored callback.
    callback_(notifications);
}

} // namespace mavewrapper
} // namespace oamtoolkit
