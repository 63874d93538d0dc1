#pragma once

#include "maveWrapper/DistNames.h"
#include "maveWrapper/MaveWrapperInterface.h"

#include "mave/MoBaseT.h"

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oamtoolkit {
namespace mavewrapper {

// Hands work to a calculator component through the model: writes a task MO (with extra
// MOs), listens for result MOs of a class, and calls the requester back for each result
// MO that shows up under the task. Tasks waiting for one result class share one
// subscription. Works on a view of its own (a clearClone of the facade it is given).
//
// A task is open from a successful create until destroy; a result is never closed by
// itself: the requester decides.
class Request {
public:
    using ResultHandler = std::function<void(mave::DistName const& task, MoBaseCPtr result)>;

    explicit Request(MaveWrapperInterface const& wrapper);
    ~Request();
    Request(Request const&) = delete;
    Request& operator=(Request const&) = delete;

    // Names the task PARENT/CLASS-N (N counted per parent and class from 1, never reused
    // while this object lives), builds it from `data` and opens it. The task MO, or null
    // when its commit failed (nothing is left open then).
    template <class T>
    MoBaseCPtr create(mave::DistName const& parent, T const& data, std::vector<MoBaseCPtr> const& extra,
                      mave::ClassName const& resultClass, ResultHandler handler)
    {
        const std::string key = parent.getString() + "/" + std::string(mave::MoBaseT<T>::className);
        const unsigned n = ++counters_[key];
        const mave::DistName name = DistNames::create(parent, mave::MoBaseT<T>::className, n);
        MoBaseCPtr task = boost::make_shared<mave::MoBaseT<T>>(name, data);
        if (!create(task, extra, resultClass, std::move(handler)))
            return MoBaseCPtr();
        return task;
    }

    // Opens a request for a task MO the caller built and named. False when the task is
    // open already (nothing changes) or its commit failed (what was opened is closed).
    bool create(MoBaseCPtr task, std::vector<MoBaseCPtr> const& extra, mave::ClassName const& resultClass,
                ResultHandler handler);
    bool create(MoBaseCPtr task, mave::ClassName const& resultClass, ResultHandler handler);

    // Deletes the task MO and closes its request; nothing for a task that is not open.
    void destroy(mave::DistName const& task);

    bool isOpen(mave::DistName const& task) const { return handlers_.count(task) != 0; }
    std::size_t subscriptionCount() const { return subscriptions_.size(); }

private:
    struct ResultHandlerQuery {
        ResultHandler handler;
        mave::DistName task;
        MoBaseCPtr result;
    };

    bool createRequest(MoBaseCPtr const& task, std::vector<MoBaseCPtr> const& extra, ResultHandler handler);
    void destroyRequest(mave::DistName const& task);
    void forget(mave::DistName const& task);
    void subscribeFor(mave::ClassName const& resultClass);
    void createSubscription(mave::ClassName const& resultClass);
    void rememberSubscriptionClient(mave::ClassName const& resultClass, mave::DistName const& task);
    void removeSubscriptionClient(mave::DistName const& task);
    boost::optional<mave::ClassName> getResultClassFor(mave::DistName const& task) const;
    boost::optional<ResultHandlerQuery> findHandlerForResult(MoBaseCPtr const& result) const;
    void onResult(std::vector<mave::ClientUpdateNotification> const& notifications);

    MaveWrapperInterface view_;
    std::map<mave::DistName, ResultHandler> handlers_;
    std::map<mave::ClassName, std::shared_ptr<Subscription>> subscriptions_;
    std::multimap<mave::ClassName, mave::DistName> subscriptionClients_;
    std::map<std::string, unsigned> counters_;
};

} // namespace mavewrapper
} // namespace oamtoolkit
