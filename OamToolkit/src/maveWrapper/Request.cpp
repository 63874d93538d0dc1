/*
 * Keeps four maps in step: a handler per open task, one subscription per result class, a multimap
 * from result class to the tasks waiting on it, and the name counters used by the header's
 * template. Opening a task expands the private view, makes sure its result class has a
 * subscription, records the task as a client of that class, then stores the handler and commits.
 * Closing deletes the task MO and forgets the task. The last task leaving a result class drops
 * that class's subscription.
 */
#include "maveWrapper/Request.h"

#include "maveWrapper/Subscription.h"

namespace oamtoolkit {
namespace mavewrapper {

Request::Request(MaveWrapperInterface const& wrapper) : view_(wrapper.clearClone()) {}

Request::~Request() = default;

bool Request::create(MoBaseCPtr task, std::vector<MoBaseCPtr> const& extra, mave::ClassName const& resultClass,
                     ResultHandler handler)
{
    if (!task)
        return false;
    const mave::DistName dn = task->getDistName();
    if (handlers_.count(dn))
        return false;
    std::vector<mave::ClassName> classes{task->getClassName(), resultClass};
    for (auto const& mo : extra)
        if (mo)
            classes.push_back(mo->getClassName());
    // Null extras add no class. A duplicate task returns before this point, so it leaves the view
    // and the subscriptions as they were.
    view_.expand(classes, boost::none);
    subscribeFor(resultClass);
    // The client is recorded before the commit so that forget, on failure, finds the class and
    // drops a subscription that only this task needed.
    rememberSubscriptionClient(resultClass, dn);
    if (createRequest(task, extra, std::move(handler)))
        return true;
    // Nothing was written: a request left open would wait for ever.
    forget(dn);
    return false;
}

bool Request::create(MoBaseCPtr task, mave::ClassName const& resultClass, ResultHandler handler)
{
    return create(std::move(task), {}, resultClass, std::move(handler));
}

void Request::destroy(mave::DistName const& task)
{
    if (!handlers_.count(task))
        return;
    destroyRequest(task);
    forget(task);
}

bool Request::createRequest(MoBaseCPtr const& task, std::vector<MoBaseCPtr> const& extra, ResultHandler handler)
{
    handlers_.emplace(task->getDistName(), std::move(handler));
    std::vector<MoBaseCPtr> mos{task};
    mos.insert(mos.end(), extra.begin(), extra.end());
    return view_.createMos(mos);
}

void Request::destroyRequest(mave::DistName const& task)
{
    view_.deleteMos({task});
}

void Request::forget(mave::DistName const& task)
{
    handlers_.erase(task);
    // The class is looked up before the client entry goes, because the lookup reads that entry.
    // With tasks A and B waiting on one class, forgetting A leaves one client and keeps the
    // subscription; forgetting B then drops it.
    auto resultClass = getResultClassFor(task);
    removeSubscriptionClient(task);
    if (resultClass && subscriptionClients_.count(*resultClass) == 0)
        subscriptions_.erase(*resultClass);
}

void Request::subscribeFor(mave::ClassName const& resultClass)
{
    if (!subscriptions_.count(resultClass))
        createSubscription(resultClass);
}

void Request::createSubscription(mave::ClassName const& resultClass)
{
    subscriptions_.emplace(resultClass,
                           view_.subscribeObject({resultClass}, [this](std::vector<mave::ClientUpdateNotification> const&
                                                                           notifications) { onResult(notifications); }));
}

void Request::rememberSubscriptionClient(mave::ClassName const& resultClass, mave::DistName const& task)
{
    subscriptionClients_.emplace(resultClass, task);
}

void Request::removeSubscriptionClient(mave::DistName const& task)
{
    // Only the first entry for the task is erased, and the loop returns at once, so the erased
    // iterator is never advanced.
    for (auto it = subscriptionClients_.begin(); it != subscriptionClients_.end(); ++it) {
        if (it->second == task) {
            subscriptionClients_.erase(it);
            return;
        }
    }
}

boost::optional<mave::ClassName> Request::getResultClassFor(mave::DistName const& task) const
{
    for (auto const& entry : subscriptionClients_)
        if (entry.second == task)
            return entry.first;
    return boost::none;
}

boost::optional<Request::ResultHandlerQuery> Request::findHandlerForResult(MoBaseCPtr const& result) const
{
    // A result reaches a task only when it sits directly under it: a result named T/X-1 goes to
    // the handler of task T.
    const mave::DistName task = result->getDistName().getParent();
    auto it = handlers_.find(task);
    if (it == handlers_.end())
        return boost::none;
    return ResultHandlerQuery{it->second, task, result};
}

void Request::onResult(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    // All calls are collected first: a handler may close its task (and so end the
    // subscription whose delivery this is).
    std::vector<ResultHandlerQuery> queries;
    for (auto const& notification : notifications) {
        // Each MO once, in name order.
        mave::MoSet mos(notification.createdMos.begin(), notification.createdMos.end());
        mos.insert(notification.updatedMos.begin(), notification.updatedMos.end());
        for (auto const& mo : mos) {
            if (!mo)
                continue;
            if (auto query = findHandlerForResult(mo))
                queries.push_back(*query);
        }
    }
    // Each query holds its own copy of the handler. If one handler closes another task, that
    // task's queued call still runs.
    for (auto& query : queries)
        query.handler(query.task, query.result);
}

} // namespace mavewrapper
} // namespace oamtoolkit
