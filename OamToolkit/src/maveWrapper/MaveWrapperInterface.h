#pragma once

#include "maveWrapper/Types.h"
#include "persistantModelService/IPersistantModelService.h"

#include "mave/IProxy.h"
#include "mave/ImView.h"
#include "oam/BaseLogger.h"

#include <boost/optional.hpp>

#include <memory>
#include <vector>

namespace oamtoolkit {
namespace mavewrapper {

class MaveProxy2MaveViewAdapter;
class Subscription;

struct MoBaseSelectors {
    // True for every object, null included.
    static bool alwaysTrue(MoBaseCPtr const& mo);
};

// The handle through which the toolkit and the application read and change the model:
// a small value over one shared adapter. Copies share the adapter, so the same view and
// its expansions; clone and clearClone give facades with views of their own.
class MaveWrapperInterface {
public:
    class FetchAndSubscribeOnce;

    explicit MaveWrapperInterface(std::shared_ptr<mave::ImView> view);
    MaveWrapperInterface(boost::shared_ptr<mave::IProxy> proxy, boost::shared_ptr<mave::imgraph::IImGraph> graph);
    explicit MaveWrapperInterface(boost::shared_ptr<mave::IProxy> proxy);
    explicit MaveWrapperInterface(std::shared_ptr<MaveProxy2MaveViewAdapter> const& adapter);

    // ---- reads; each with a predicate has a form without one that accepts all
    MoBaseCPtr getMo(mave::DistName const& dn) const;
    std::vector<MoBaseCPtr> getAllMos(mave::ClassName const& cls, MoPredicate pred) const;
    std::vector<MoBaseCPtr> getAllMos(mave::ClassName const& cls) const;
    // Direct children of `parent` of the class.
    std::vector<MoBaseCPtr> getChildMos(mave::ClassName const& cls, mave::DistName const& parent,
                                        MoPredicate pred) const;
    std::vector<MoBaseCPtr> getChildMos(mave::ClassName const& cls, mave::DistName const& parent) const;
    // Objects of the class below `ancestor`; in the view form nothing below an object of
    // the class is visited.
    std::vector<MoBaseCPtr> getGrandChildMos(mave::ClassName const& cls, mave::DistName const& ancestor,
                                             MoPredicate pred) const;
    std::vector<MoBaseCPtr> getGrandChildMos(mave::ClassName const& cls, mave::DistName const& ancestor) const;
    // Descendants of `np` that lie outside DELTA subtrees.
    std::vector<MoBaseCPtr> getNonDeltaMosFromNp(mave::ClassName const& cls, mave::DistName const& np,
                                                 MoPredicate pred) const;
    std::vector<MoBaseCPtr> getNonDeltaMosFromNp(mave::ClassName const& cls, mave::DistName const& np) const;
    // The same under the current NP named by the local BTS_L's BTS_CONF.
    std::vector<MoBaseCPtr> getNonDeltaMosFromCurrentNp(mave::ClassName const& cls, MoPredicate pred) const;
    std::vector<MoBaseCPtr> getNonDeltaMosFromCurrentNp(mave::ClassName const& cls) const;
    // Unique forms: the one object found, else null (with a warning when several were).
    MoBaseCPtr getUniqueMo(mave::ClassName const& cls, MoPredicate pred) const;
    MoBaseCPtr getUniqueMo(mave::ClassName const& cls) const;
    MoBaseCPtr getUniqueChildMo(mave::ClassName const& cls, mave::DistName const& parent, MoPredicate pred) const;
    MoBaseCPtr getUniqueChildMo(mave::ClassName const& cls, mave::DistName const& parent) const;
    MoBaseCPtr getUniqueGrandChildMo(mave::ClassName const& cls, mave::DistName const& ancestor,
                                     MoPredicate pred) const;
    MoBaseCPtr getUniqueGrandChildMo(mave::ClassName const& cls, mave::DistName const& ancestor) const;
    MoBaseCPtr getNonDeltaUniqueMoFromCurrentNp(mave::ClassName const& cls, MoPredicate pred) const;
    MoBaseCPtr getNonDeltaUniqueMoFromCurrentNp(mave::ClassName const& cls) const;
    MoBaseCPtr getNonDeltaUniqueMoFromNp(mave::ClassName const& cls, mave::DistName const& np,
                                         MoPredicate pred) const;
    MoBaseCPtr getNonDeltaUniqueMoFromNp(mave::ClassName const& cls, mave::DistName const& np) const;

    // ---- writes: true when the commit succeeded. Creating and updating are one thing
    // to the model's commit.
    bool updateMos(std::vector<MoBaseCPtr> const& mos) const;
    bool createMos(std::vector<MoBaseCPtr> const& mos) const;
    bool deleteMos(std::vector<mave::DistName> const& dns) const;
    bool commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns) const;
    bool createMos(std::vector<ExecutorPair> const& pairs) const;
    bool commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                std::vector<mave::DistName> const& dns) const;
    // With a completion: run once with 0 after a successful commit, never after a failed one.
    bool commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns,
                CompletionCallback callback) const;
    bool updateMos(std::vector<MoBaseCPtr> const& mos, CompletionCallback callback) const;
    bool createMos(std::vector<MoBaseCPtr> const& mos, CompletionCallback callback) const;
    bool deleteMos(std::vector<mave::DistName> const& dns, CompletionCallback callback) const;
    bool commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                std::vector<mave::DistName> const& dns, CompletionCallback callback) const;
    bool createMos(std::vector<ExecutorPair> const& pairs, CompletionCallback callback) const;
    bool execute(MoBaseCPtr mo, CompletionCallback callback) const;
    bool execute(MoBaseCPtr mo) const;

    // ---- view, ownership and persistent model
    void expand(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) const;
    void shrink(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) const;
    // A copy of the current view (with its expansions), independent from then on.
    MaveWrapperInterface clone() const;
    // A fresh copy of the view the adapter chain was built from, without later expansions.
    MaveWrapperInterface clearClone() const;
    std::vector<MoBaseCPtr> getGraphMos() const;
    bool acquireOwnership(mave::DistName const& target, boost::shared_ptr<mave::IOwner> owner) const;
    bool releaseOwnership(mave::DistName const& target) const;
    std::shared_ptr<IPersistantModelService> getPersistantModelService() const;
    bool setPersistantModelService(std::shared_ptr<mave::ModelArchiver> const& archiver,
                                   std::vector<MoBaseCPtr> const& mos) const;

    // ---- subscriptions; the returned handle ends its subscription when released
    [[nodiscard]] std::shared_ptr<Subscription> subscribeObject(std::vector<mave::ClassName> const& classes,
                                                                NotificationCallback callback) const;
    // As subscribeObject, and the objects that exist now are delivered at once, inside
    // this call, as if just created.
    [[nodiscard]] std::shared_ptr<Subscription> fetchAndSubscribeObject(std::vector<mave::ClassName> const& classes,
                                                                        NotificationCallback callback) const;
    // One record per class that has objects now, in the order of `classes`.
    std::vector<mave::ClientUpdateNotification> prepareNotifications(std::vector<mave::ClassName> const& classes) const;
    // Runs `work` once, on the first delivery (the existing objects first) for which
    // `precondition` holds; null when it ran at once.
    [[nodiscard]] std::shared_ptr<FetchAndSubscribeOnce> fetchAndSubscribeOnce(
        std::vector<mave::ClassName> const& classes, Precondition precondition, NotificationCallback work) const;
    void extendSubscription(std::shared_ptr<Subscription> const& subscription,
                            std::vector<mave::ClassName> const& classes) const;

    std::shared_ptr<MaveProxy2MaveViewAdapter> const& adapter() const { return adapter_; }

private:
    template <class Find>
    MoBaseCPtr unique(char const* operation, mave::ClassName const& cls, std::string const& under,
                      Find const& find) const;

    std::shared_ptr<MaveProxy2MaveViewAdapter> adapter_;
};

// Behind fetchAndSubscribeOnce: waits (subscribed) until a delivery satisfies the
// precondition, runs the work and ends its subscription. Its subscription's callback
// refers to it by plain pointer; the destructor ends the subscription, so the object
// always outlives it.
class MaveWrapperInterface::FetchAndSubscribeOnce {
public:
    FetchAndSubscribeOnce();
    ~FetchAndSubscribeOnce();
    FetchAndSubscribeOnce(FetchAndSubscribeOnce const&) = delete;
    FetchAndSubscribeOnce& operator=(FetchAndSubscribeOnce const&) = delete;

    void callback(std::vector<mave::ClientUpdateNotification> const& notifications, Precondition const& precondition,
                  NotificationCallback const& work);

    bool subscribed() const { return subscribed_; }
    std::shared_ptr<Subscription> const& subscription() const { return subscription_; }

private:
    friend class MaveWrapperInterface;
    std::shared_ptr<Subscription> subscription_;
    bool subscribed_ = false;
    oam::BaseLogger<0x300001, 255> logger_;
};

} // namespace mavewrapper
} // namespace oamtoolkit
