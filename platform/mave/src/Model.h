#pragma once

// The store of a deployment and everything that works on it: views' scopes,
// subscriptions and their deliveries, executors and ownership. Internal to the library.

#include "InstanceNumbers.h"

#include "mave/ClientUpdateNotification.h"
#include "mave/Filter.h"
#include "mave/IExecutor.h"
#include "mave/IProxy.h"
#include "mave/ImView.h"
#include "mave/ServiceDeployment.h"

#include "oam/tolk/CommunicationPoint.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace oam {
namespace detail {
class EventLoop;
}
} // namespace oam

namespace mave {
namespace detail {

// What a view sees: per class, everywhere or below some roots. The roots are kept by
// their name records, so "is this name at or below a root" costs at most one lookup per
// step of the name, however many roots a class has (a view may be widened under every
// task it ever makes).
struct Scope {
    struct Entry {
        bool everywhere = false;
        std::unordered_map<detail::DistNameData const*, DistName> roots;   // the value keeps the record
    };
    std::map<ClassName, Entry> classes;

    bool seesClass(ClassName const& className) const { return classes.count(className) != 0; }
    bool sees(ClassName const& className, DistName const& dn) const;
    void expand(std::vector<ClassName> const& names, boost::optional<DistName> const& root);
    void shrink(std::vector<ClassName> const& names, boost::optional<DistName> const& root);
};

enum class Origin { View, Proxy, Peer, Load };

struct CommitRequest {
    std::vector<storage::MoBaseCPtr> writes;
    std::vector<boost::shared_ptr<IExecutor>> executors;  // per write; may be shorter
    std::vector<DistName> deletes;
    // Per write, for Peer and Load; none keeps the flag of an MO that exists (a new one is
    // not local).
    std::vector<boost::optional<bool>> local;
    Origin origin = Origin::View;
    bool requireNew = false;       // every written name must be new
    bool requireExisting = false;  // every written name must exist
};

class Model : public std::enable_shared_from_this<Model> {
public:
    Model(oam::detail::EventLoop* loop, oam::tolk::CommunicationPoint* point, std::uint32_t address,
          ServiceDeployment::Settings settings, std::uint32_t count, Filter filter);
    ~Model();

    // Called once the model is shared: hooks into the loop and the communication point.
    void attach();
    // The end of the loop or of the deployment: drops every subscription, queued
    // delivery and pending execution, and lets go of the loop and the point.
    void detach();
    bool attached() const { return loop_ != nullptr; }

    // --- the store
    storage::MoBaseCPtr get(DistName const& dn) const;
    std::size_t size() const { return nodes_.size(); }
    // MOs of a class in name order, as the store held them when the call began; `f`
    // returns false to stop and may change the store.
    void forEachOfClass(ClassName const& className, std::function<bool(storage::MoBaseCPtr const&)> const& f) const;
    // Every MO in name order; `f` must not change the store.
    void forEachInOrder(std::function<void(storage::MoBaseCPtr const&)> const& f) const;
    // Depth first in name order from root; `f(mo)` says whether to go below it, and may
    // change the store.
    void walk(DistName const& root, std::function<bool(storage::MoBaseCPtr const&)> const& f) const;
    std::vector<DistName> topLevel() const { return {topLevel_.begin(), topLevel_.end()}; }

    bool commit(CommitRequest const& request, std::string& error, Error* code = nullptr);
    void setVeto(ServiceDeployment::CommitVeto veto) { veto_ = std::move(veto); }

    // --- views and subscriptions
    std::uint64_t addView();
    void removeView(std::uint64_t view);
    SubscriptionId subscribe(std::uint64_t view, std::shared_ptr<Scope const> scope,
                             std::vector<ClassName> const& classes, NotificationCallback callback);
    bool unsubscribe(std::uint64_t view, SubscriptionId id);
    void subscribeHandler(boost::shared_ptr<IUpdateNotificationHandler> const& handler,
                          std::vector<ClassName> const& classes);
    void unsubscribeHandler(boost::shared_ptr<IUpdateNotificationHandler> const& handler);
    std::size_t subscriptionCount() const { return subscriptions_.size(); }

    // --- executions and ownership
    bool execute(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> callback);
    void registerRemoteExecutor(DistName const& dn, oam::tolk::ConnectionId connection);
    void operationExecuted(std::uint64_t id, EOperationStatus status);
    // A peer's execution request: run by a local executor, answered through `reply`.
    void executeForPeer(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> reply);
    bool acquireOwnership(std::uint64_t view, DistName const& target, boost::shared_ptr<IOwner> owner);
    bool releaseOwnership(std::uint64_t view, DistName const& target);

    // --- the deployment around it
    void post(std::function<void()> job);
    oam::tolk::CommunicationPoint* point() const { return point_; }
    std::uint32_t address() const { return address_; }
    ServiceDeployment::Settings const& settings() const { return settings_; }
    Filter const& filter() const { return filter_; }

private:
    struct Node {
        storage::MoBaseCPtr mo;
        std::set<DistName> children;
        // The children's instance numbers per class, for naming unique MOs.
        std::map<ClassName, InstanceNumbers> childNumbers;
        boost::shared_ptr<IExecutor> executor;
    };
    struct Subscription {
        std::uint64_t view = 0;
        std::vector<ClassName> classes;
        std::shared_ptr<Scope const> scope;  // null: the whole model
        std::shared_ptr<NotificationCallback> callback;
        boost::shared_ptr<IUpdateNotificationHandler> handler;
    };
    struct Change {
        storage::MoBaseCPtr before;
        storage::MoBaseCPtr after;
    };
    using Delivery = std::vector<std::pair<std::uint64_t, std::vector<ClientUpdateNotification>>>;
    struct PendingExecution {
        std::function<void(EOperationStatus)> callback;
        oam::tolk::ConnectionId connection;
    };

    bool validate(CommitRequest const& request, std::string& error, Error& code) const;
    void put(DistName const& dn, storage::MoBaseCPtr const& mo, std::map<DistName, Change>& changes);
    void removeSubtree(DistName const& dn, std::map<DistName, Change>& changes);
    // The names the commit gives its unique MOs (at their indexes in `names`), planned
    // before anything changes. False with `error` when one cannot be named.
    bool nameUnique(CommitRequest const& request, std::vector<std::size_t> const& order,
                    std::vector<DistName>& names, std::string& error) const;
    void index(std::vector<std::uint64_t> const& ids, std::vector<ClassName> const& classes, bool add);
    void notify(std::map<DistName, Change> const& changes);
    void publish(std::map<DistName, Change> const& changes, std::uint64_t sequence);
    void deliver(Delivery const& delivery);
    void connectionChanged(oam::tolk::ConnectionId connection, bool up);

    oam::detail::EventLoop* loop_;
    oam::tolk::CommunicationPoint* point_;
    std::uint32_t address_;
    ServiceDeployment::Settings settings_;
    std::uint32_t count_;
    Filter filter_;
    int finishHook_ = 0;
    int connectionObserver_ = 0;

    std::unordered_map<DistName, Node> nodes_;
    std::set<DistName> topLevel_;
    std::map<ClassName, std::set<DistName>> byClass_;

    std::uint64_t nextView_ = 1;
    std::set<std::uint64_t> views_;
    std::uint64_t nextSubscription_ = 1;
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::map<ClassName, std::vector<std::uint64_t>> subscribersByClass_;
    std::map<IUpdateNotificationHandler*, std::uint64_t> handlerSubscriptions_;

    std::map<DistName, oam::tolk::ConnectionId> remoteExecutors_;
    std::uint64_t nextExecution_ = 1;
    std::map<std::uint64_t, PendingExecution> pendingExecutions_;
    std::map<DistName, std::pair<std::uint64_t, boost::shared_ptr<IOwner>>> owners_;

    std::uint64_t commitSequence_ = 0;
    ServiceDeployment::CommitVeto veto_;
};

// Logging of the library: one model log line at the level.
void logLine(unsigned level, std::string const& text, char const* file = __builtin_FILE(),
             unsigned line = __builtin_LINE());
// JSON as text for a message or a file; bytes that are not UTF-8 become U+FFFD.
std::string messageText(nlohmann::json const& j, int indent = -1);

} // namespace detail
} // namespace mave
