/*
 * Supplies the error category for the library's Error codes and the Proxy and ImGraph classes that
 * sit on a shared Model. Each Proxy registers a view with the model when built and removes it when
 * destroyed. Its fetches read the store directly. Its commit, create, update and delete calls each
 * build a CommitRequest and hand it to run, which marks it as coming from a proxy, turns a refusal
 * into an error code and otherwise passes the success callback to the model's post. Ownership
 * calls go to the model under the proxy's view id, and ImGraph copies the store out in name order.
 */
#include "Proxy.h"

#include "plinth/UlmoSysLog.h"

namespace mave {

namespace {
class Category : public std::error_category {
public:
    char const* name() const noexcept override { return "mave"; }
    std::string message(int value) const override
    {
        // A value outside the enum matches no case and falls through to the generic text after the
        // switch.
        switch (static_cast<Error>(value)) {
        case Error::NotFound:
            return "no such managed object";
        case Error::Exists:
            return "managed object exists";
        case Error::Refused:
            return "commit refused";
        case Error::NoExecutor:
            return "no executor";
        case Error::Owned:
            return "ownership refused";
        }
        return "unknown error";
    }
};
} // namespace

std::error_category const& errorCategory()
{
    // The function-local static gives one category object for the whole program, and error codes
    // compare their categories by address, so every code made here compares as the same category.
    static Category category;
    return category;
}

std::error_code make_error_code(Error e)
{
    return {static_cast<int>(e), errorCategory()};
}

namespace detail {

Proxy::Proxy(std::shared_ptr<Model> model) : model_(std::move(model)), view_(model_->addView()) {}

Proxy::~Proxy()
{
    model_->removeView(view_);
}

storage::MoBaseCPtr Proxy::fetch(DistName const& dn, std::error_code& ec)
{
    auto mo = model_->get(dn);
    // A missing name is the only failure; a found MO also clears any earlier error in `ec`.
    ec = mo ? std::error_code() : make_error_code(Error::NotFound);
    return mo;
}

std::vector<storage::MoBaseCPtr> Proxy::fetch(ClassName const& className,
                                              std::function<bool(storage::MoBaseCPtr const&)> filter,
                                              std::error_code& ec)
{
    ec = std::error_code();
    std::vector<storage::MoBaseCPtr> found;
    // The callback always returns true, so every MO of the class is visited; a null filter takes
    // all of them.
    model_->forEachOfClass(className, [&](storage::MoBaseCPtr const& mo) {
        if (!filter || filter(mo))
            found.push_back(mo);
        return true;
    });
    return found;
}

std::error_code Proxy::run(CommitRequest request, CompletionCallback callback)
{
    // The origin is overwritten here, so whatever origin a caller set, a proxy commit always
    // counts as a proxy's.
    request.origin = Origin::Proxy;
    std::string error;
    // Refused stands as the answer when the commit fails without setting another code.
    Error code = Error::Refused;
    if (!model_->commit(request, error, &code)) {
        logLine(EUlmoSysLogSeverityLevel_Error, "proxy commit refused: " + error);
        return make_error_code(code);
    }
    // A refused commit returns before this, so the callback only ever hears of success from run;
    // failures reach the caller as the returned code instead.
    complete(std::move(callback), EOperationStatus_Success);
    return {};
}

void Proxy::complete(CompletionCallback callback, EOperationStatus status)
{
    // A null callback is skipped; otherwise a copy is captured in the posted job and is called
    // with the status there, not inside this call.
    if (callback)
        model_->post([callback, status] { callback(status); });
}

std::error_code Proxy::commit(std::vector<ExecutorPair> const& pairs, CompletionCallback callback)
{
    CommitRequest request;
    // Writes and executors are filled index by index, so the executor at i belongs to the write at
    // i.
    for (auto const& pair : pairs) {
        request.writes.push_back(pair.first);
        request.executors.push_back(pair.second);
    }
    return run(std::move(request), std::move(callback));
}

std::error_code Proxy::createMos(std::vector<storage::MoBaseCPtr> const& mos, CompletionCallback callback)
{
    CommitRequest request;
    request.writes = mos;
    // Creation is a commit that the model must refuse if any written name already exists.
    request.requireNew = true;
    return run(std::move(request), std::move(callback));
}

std::error_code Proxy::updateMos(std::vector<storage::MoBaseCPtr> const& mos, CompletionCallback callback)
{
    CommitRequest request;
    request.writes = mos;
    // Update is a commit that the model must refuse if any written name does not exist yet.
    request.requireExisting = true;
    return run(std::move(request), std::move(callback));
}

std::error_code Proxy::deleteMos(std::vector<DistName> const& dns, CompletionCallback callback)
{
    // Every name is checked before a request is built, so one unknown name fails the whole call
    // with NotFound and nothing is deleted.
    for (auto const& dn : dns)
        if (!model_->get(dn))
            return make_error_code(Error::NotFound);
    CommitRequest request;
    request.deletes = dns;
    return run(std::move(request), std::move(callback));
}

void Proxy::subscribe(boost::shared_ptr<IUpdateNotificationHandler> handler, std::vector<ClassName> const& classes)
{
    model_->subscribeHandler(handler, classes);
}

void Proxy::unsubscribe(boost::shared_ptr<IUpdateNotificationHandler> handler)
{
    model_->unsubscribeHandler(handler);
}

std::error_code Proxy::acquireOwnership(DistName const& target, boost::shared_ptr<IOwner> owner)
{
    // A missing target is reported as NotFound here; any refusal by the model after that is
    // reported as Owned.
    if (!model_->get(target))
        return make_error_code(Error::NotFound);
    return model_->acquireOwnership(view_, target, std::move(owner)) ? std::error_code()
                                                                      : make_error_code(Error::Owned);
}

std::error_code Proxy::releaseOwnership(DistName const& target)
{
    // Any false from the model, whatever the reason, is reported as Owned.
    return model_->releaseOwnership(view_, target) ? std::error_code() : make_error_code(Error::Owned);
}

std::error_code Proxy::execute(storage::MoBaseCPtr operation, CompletionCallback callback)
{
    // The wrapper lets the model call back even when the caller passed no callback.
    std::function<void(EOperationStatus)> f = [callback](EOperationStatus status) {
        if (callback)
            callback(status);
    };
    // A false from the model, meaning no executor took the operation, becomes NoExecutor.
    return model_->execute(operation, f) ? std::error_code() : make_error_code(Error::NoExecutor);
}

imgraph::Graph ImGraph::getGraph()
{
    imgraph::Graph graph;
    model_->forEachInOrder([&](storage::MoBaseCPtr const& mo) {
        graph.mos.push_back(mo);
        // Local MOs are listed a second time by name, so `local` is a subset of the names in
        // `mos`.
        if (mo->isLocal())
            graph.local.push_back(*mo->distName);
    });
    // The roots come from the model's top-level names, already in name order.
    graph.roots = model_->topLevel();
    return graph;
}

} // namespace detail
} // namespace mave
