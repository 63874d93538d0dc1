#pragma once

#include "mave/ClientUpdateNotification.h"
#include "mave/EOperationStatus.h"
#include "mave/IExecutor.h"
#include "mave/IUpdateNotificationHandler.h"
#include "mave/ImView.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <system_error>
#include <vector>

namespace mave {

// Errors of the proxy's operations.
enum class Error {
    NotFound = 1,     // no MO of that name
    Exists = 2,       // createMos of a name that exists
    Refused = 3,      // the commit was refused (see the log line)
    NoExecutor = 4,   // execute: nobody executes operations there
    Owned = 5,        // acquireOwnership: held by another owner; release: not held
};
std::error_category const& errorCategory();
std::error_code make_error_code(Error e);

using CompletionCallback = boost::function<void(EOperationStatus)>;

// The whole model of a deployment without a view's scope, with error codes instead of
// results. Completion callbacks run later on the loop. A handler subscribed for classes
// gets every delivery of those classes (one per commit) until it is unsubscribed;
// subscribing it again adds classes.
class IProxy {
public:
    virtual ~IProxy() = default;
    virtual storage::MoBaseCPtr fetch(DistName const& dn, std::error_code& ec) = 0;
    virtual std::vector<storage::MoBaseCPtr> fetch(ClassName const& className,
                                                   std::function<bool(storage::MoBaseCPtr const&)> filter,
                                                   std::error_code& ec) = 0;
    virtual std::error_code commit(std::vector<ExecutorPair> const& pairs, CompletionCallback callback) = 0;
    // Every name must be new.
    virtual std::error_code createMos(std::vector<storage::MoBaseCPtr> const& mos, CompletionCallback callback) = 0;
    // Every name must exist.
    virtual std::error_code updateMos(std::vector<storage::MoBaseCPtr> const& mos, CompletionCallback callback) = 0;
    virtual std::error_code deleteMos(std::vector<DistName> const& dns, CompletionCallback callback) = 0;
    virtual void subscribe(boost::shared_ptr<IUpdateNotificationHandler> handler,
                           std::vector<ClassName> const& classes) = 0;
    virtual void unsubscribe(boost::shared_ptr<IUpdateNotificationHandler> handler) = 0;
    virtual std::error_code acquireOwnership(DistName const& target, boost::shared_ptr<IOwner> owner) = 0;
    virtual std::error_code releaseOwnership(DistName const& target) = 0;
    virtual std::error_code execute(storage::MoBaseCPtr operation, CompletionCallback callback) = 0;
};

namespace imgraph {

// The model as a graph: every MO in name order, the top-level names, and the names of
// the MOs that belong to this node.
struct Graph {
    std::vector<storage::MoBaseCPtr> mos;
    std::vector<DistName> roots;
    std::vector<DistName> local;
};

class IImGraph {
public:
    virtual ~IImGraph() = default;
    virtual Graph getGraph() = 0;
};

} // namespace imgraph
} // namespace mave

namespace std {
template <>
struct is_error_code_enum<mave::Error> : true_type {};
} // namespace std
