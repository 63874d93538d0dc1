/*
 * Implements a view. Every read goes to the shared Model and is filtered through this view's
 * Scope. Commits, operations, subscriptions and ownership are forwarded to the model under the id
 * it gave this view in the constructor, and the destructor hands that id back. clone() copies the
 * scope, so two views over the same model can widen or narrow independently.
 */
#include "ImViewImpl.h"

#include "plinth/UlmoSysLog.h"

#include <algorithm>

namespace mave {
namespace detail {

ImViewImpl::ImViewImpl(std::shared_ptr<Model> model, std::shared_ptr<Scope> scope)
    : model_(std::move(model)), scope_(std::move(scope)), id_(model_->addView())
{
}

ImViewImpl::~ImViewImpl()
{
    model_->removeView(id_);
}

bool ImViewImpl::sees(storage::MoBaseCPtr const& mo) const
{
    // An MO without a name is never visible, whatever its class.
    return mo && mo->distName && scope_->sees(mo->getClassName(), *mo->distName);
}

storage::MoBaseCPtr ImViewImpl::getMo(DistName const& dn) const
{
    auto mo = model_->get(dn);
    return sees(mo) ? mo : storage::MoBaseCPtr();
}

std::vector<storage::MoBaseCPtr> ImViewImpl::find(ClassName const& className, MoPredicate const& predicate) const
{
    std::vector<storage::MoBaseCPtr> found;
    auto entry = scope_->classes.find(className);
    // A class outside the scope is answered without asking the model.
    if (entry == scope_->classes.end())
        return found;
    model_->forEachOfClass(className, [&](storage::MoBaseCPtr const& mo) {
        if (scope_->sees(className, *mo->distName))
            found.push_back(mo);
        // Returning true keeps the model iterating over every MO of the class.
        return true;
    });
    if (!predicate)
        return found;
    // The predicate runs after: it may commit, or change this view's scope.
    std::vector<storage::MoBaseCPtr> accepted;
    for (auto const& mo : found)
        if (predicate(mo))
            accepted.push_back(mo);
    return accepted;
}

std::vector<storage::MoBaseCPtr> ImViewImpl::getMos(std::vector<DistName> const& dns) const
{
    std::vector<storage::MoBaseCPtr> found;
    for (auto const& dn : dns)
        if (auto mo = getMo(dn))
            found.push_back(mo);
    return found;
}

void ImViewImpl::walk(DistName const& root, MoVisitor const& visitor) const
{
    if (!visitor)
        return;
    // MOs outside the scope never reach the visitor; for them the model gets true.
    model_->walk(root, [&](storage::MoBaseCPtr const& mo) { return sees(mo) ? visitor(mo) : true; });
}

std::vector<storage::MoBaseCPtr> ImViewImpl::getGraphMos() const
{
    std::vector<storage::MoBaseCPtr> found;
    // Keeps the model's iteration order, minus what this view cannot see.
    model_->forEachInOrder([&](storage::MoBaseCPtr const& mo) {
        if (sees(mo))
            found.push_back(mo);
    });
    return found;
}

bool ImViewImpl::commit(std::vector<storage::MoBaseCPtr> const& mos, std::vector<DistName> const& dns)
{
    return commit({}, mos, dns);
}

bool ImViewImpl::commit(std::vector<ExecutorPair> const& pairs, std::vector<storage::MoBaseCPtr> const& mos,
                        std::vector<DistName> const& dns)
{
    CommitRequest request;
    // Executors line up with the first writes: pair i gives write i and executor i, and the plain
    // MOs follow after them.
    for (auto const& pair : pairs) {
        request.writes.push_back(pair.first);
        request.executors.push_back(pair.second);
    }
    request.writes.insert(request.writes.end(), mos.begin(), mos.end());
    request.deletes = dns;
    request.origin = Origin::View;
    std::string error;
    if (model_->commit(request, error))
        return true;
    // The model's reason goes only to the log; the caller just sees false.
    logLine(EUlmoSysLogSeverityLevel_Error, "commit refused: " + error);
    return false;
}

bool ImViewImpl::execute(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> callback)
{
    return model_->execute(operation, std::move(callback));
}

SubscriptionId ImViewImpl::subscribe(std::vector<ClassName> const& classes, NotificationCallback callback)
{
    // The model receives this view's scope object itself, not a copy.
    return model_->subscribe(id_, scope_, classes, std::move(callback));
}

bool ImViewImpl::unsubscribe(SubscriptionId id)
{
    return model_->unsubscribe(id_, id);
}

bool ImViewImpl::acquireOwnership(DistName const& target, boost::shared_ptr<IOwner> owner)
{
    return model_->acquireOwnership(id_, target, std::move(owner));
}

bool ImViewImpl::releaseOwnership(DistName const& target)
{
    return model_->releaseOwnership(id_, target);
}

void ImViewImpl::expand(std::vector<ClassName> const& classes, boost::optional<DistName> const& root)
{
    scope_->expand(classes, root);
}

void ImViewImpl::shrink(std::vector<ClassName> const& classes, boost::optional<DistName> const& root)
{
    scope_->shrink(classes, root);
}

std::shared_ptr<ImView> ImViewImpl::clone() const
{
    // The clone owns its copy of the scope and shares the model.
    return std::make_shared<ImViewImpl>(model_, std::make_shared<Scope>(*scope_));
}

std::shared_ptr<ImView> ViewFactory::create()
{
    // A new view starts with a default-constructed scope.
    return std::make_shared<ImViewImpl>(model_, std::make_shared<Scope>());
}

} // namespace detail
} // namespace mave
