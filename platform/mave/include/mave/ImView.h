#pragma once

#include "mave/ClientUpdateNotification.h"
#include "mave/EOperationStatus.h"
#include "mave/IExecutor.h"
#include "mave/SubscriptionId.h"

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace mave {

using MoPredicate = boost::function<bool(storage::MoBaseCPtr const&)>;
using MoVisitor = std::function<bool(storage::MoBaseCPtr const&)>;
using ExecutorPair = std::pair<storage::MoBaseCPtr, boost::shared_ptr<IExecutor>>;

// A view of a deployment's model. All views of a deployment share one store; a view
// sees the classes it was expanded to (under a root when one was given: the root and
// everything below it), and nothing else. A new view sees nothing.
//
// Order: find, getMos, walk, getGraphMos and every set of a delivery list MOs by name
// (the order of DistName: texts compared byte by byte, so "A-10" before "A-9").
//
// Commits are synchronous and atomic: every MO and name is checked first, and either the
// whole change is applied or nothing is (false, one log line). A commit may write MOs of
// any class. Writing an MO at a name that exists updates it; an unnamed MO is named under
// its parent with the next free instance number of its class (free in the store and among
// the names the same commit writes), in place (the committed object itself answers its
// name afterwards), and a commit where that name would be invalid (more than 64 steps or
// 1024 characters) is refused; deleting a name deletes everything below
// it and a name that is not there is skipped. A new MO needs its parent in the store or
// in the same commit (top-level names need none).
//
// Subscriptions: after each commit (of any view, of a peer's message) that changes
// classes of a subscription in the view's scope, its callback gets one delivery, later,
// on the loop: one ClientUpdateNotification per class that changed, in the order of the
// subscribed classes. Never during the commit; commits are never merged; the subscribers
// and the view's scope are those at commit time; no call after unsubscribe (also in the
// middle of a delivery). Destroying the view, and the end of the loop, drop its
// subscriptions.
class ImView {
public:
    virtual ~ImView() = default;

    // Null when the view does not see an MO of that name.
    virtual storage::MoBaseCPtr getMo(DistName const& dn) const = 0;
    // The MOs of the class that the view sees and `predicate` accepts (an empty
    // predicate accepts all). The predicate may commit: it is asked about the MOs the
    // view saw when find began.
    virtual std::vector<storage::MoBaseCPtr> find(ClassName const& className, MoPredicate const& predicate) const = 0;
    // The MOs of those names that the view sees, in the names' order; missing ones left out.
    virtual std::vector<storage::MoBaseCPtr> getMos(std::vector<DistName> const& dns) const = 0;
    // Offers `root` and then, depth first in name order, the MOs below it that the view
    // sees; goes below an offered MO only when the visitor returned true, and always below
    // an MO it does not see. The visitor may commit: below an MO the walk takes the
    // children it has when the visitor returns, less those deleted before their turn.
    virtual void walk(DistName const& root, MoVisitor const& visitor) const = 0;
    // Every MO the view sees.
    virtual std::vector<storage::MoBaseCPtr> getGraphMos() const = 0;
    virtual bool commit(std::vector<storage::MoBaseCPtr> const& mos, std::vector<DistName> const& dns) = 0;
    // As commit, and each pair's MO gets the pair's executor (when not null).
    virtual bool commit(std::vector<ExecutorPair> const& pairs, std::vector<storage::MoBaseCPtr> const& mos,
                        std::vector<DistName> const& dns) = 0;
    // Sends the operation MO to the executor of its name (its own, or the nearest above
    // it: a local one or a peer's); the callback gets the status later, on the loop.
    // False when no executor is known; the callback is then not called.
    virtual bool execute(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> callback) = 0;
    virtual SubscriptionId subscribe(std::vector<ClassName> const& classes, NotificationCallback callback) = 0;
    // False for an id that is not a live subscription of this view.
    virtual bool unsubscribe(SubscriptionId id) = 0;
    // The owner answers for the MO until released; false when another owner holds it or
    // the MO does not exist. Deleting the MO ends the ownership (the owner is told).
    virtual bool acquireOwnership(DistName const& target, boost::shared_ptr<IOwner> owner) = 0;
    // False when the MO is not held through this view.
    virtual bool releaseOwnership(DistName const& target) = 0;
    virtual void expand(std::vector<ClassName> const& classes, boost::optional<DistName> const& root) = 0;
    // Takes back an expansion: the classes under that root (or everywhere).
    virtual void shrink(std::vector<ClassName> const& classes, boost::optional<DistName> const& root) = 0;
    // An independent view with the same scope and no subscriptions.
    virtual std::shared_ptr<ImView> clone() const = 0;
};

// Makes the views of a deployment.
class ImViewFactory {
public:
    virtual ~ImViewFactory() = default;
    virtual std::shared_ptr<ImView> create() = 0;
};

} // namespace mave
