/*
 * Declares the adapter layer through which the model facade reaches its data: an abstract base
 * with a pure virtual for each kind of operation, and two implementations behind it. The
 * operations are reads, walks, commits, execution, subscriptions, ownership, persistence, view
 * expansion and cloning. One implementation works over view copies; the other works over a proxy
 * and an optional graph. The base keeps only the supportDeprecated flag and a logger, and each
 * implementation keeps its own backing handles. Copying is deleted, so callers hold adapters by
 * shared_ptr and get new ones through clone or clearClone. CommonUpdateNotificationHandler carries
 * proxy notification batches to a callback.
 */
#pragma once

#include "maveWrapper/Types.h"
#include "persistantModelService/IPersistantModelService.h"

#include "mave/IProxy.h"
#include "mave/ImView.h"
#include "oam/BaseLogger.h"

#include <boost/optional.hpp>

#include <memory>

namespace oamtoolkit {
namespace mavewrapper {

// The one interface between the facade and the model library: over a view (the form
// this program builds) or over a proxy and its graph. Users choose the subscription and
// descendant-query forms by supportDeprecated(): false for the view, true for the proxy.
//
// The proxy-style subscribe that returns a handler is named subscribeHandler: it takes
// the same arguments as the view-style subscribe, which returns an id.
class MaveProxy2MaveViewAdapter {
public:
    // The flag is fixed here for the adapter's lifetime and returned unchanged by
    // supportDeprecated(). The facade reads it to choose between walking below an ancestor and
    // filtering a whole-class query.
    explicit MaveProxy2MaveViewAdapter(bool supportDeprecated);
    virtual ~MaveProxy2MaveViewAdapter();
    // A second adapter can only come from clone() or clearClone(), each returned by shared_ptr.
    MaveProxy2MaveViewAdapter(MaveProxy2MaveViewAdapter const&) = delete;
    MaveProxy2MaveViewAdapter& operator=(MaveProxy2MaveViewAdapter const&) = delete;

    bool supportDeprecated() const { return supportDeprecated_; }

    virtual MoBaseCPtr getMo(mave::DistName const& dn) = 0;
    // pred is applied to each object of class cls. The facade passes MoBaseSelectors::alwaysTrue
    // when no filter is wanted, so pred is always a callable filter.
    virtual std::vector<MoBaseCPtr> getAllMos(mave::ClassName const& cls, MoPredicate pred) = 0;
    virtual std::vector<MoBaseCPtr> getMos(std::vector<mave::DistName> const& dns) = 0;
    // visitor is called for root and for objects below it. Its boolean result decides whether the
    // walk continues below the object just visited, and the facade's child and descendant queries
    // rely on that.
    virtual void walk(mave::DistName const& root, MoVisitor visitor) = 0;
    virtual std::vector<MoBaseCPtr> getGraphMos() = 0;
    // Writes mos and deletes dns in one call. The facade passes an empty vector for the side it
    // does not use, so either list may be empty. False means the commit failed.
    virtual bool commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns) = 0;
    // Same as the two-list commit with ExecutorPair entries added; createMos(pairs) calls it with
    // both other lists empty.
    virtual bool commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                        std::vector<mave::DistName> const& dns) = 0;
    // cb receives the completion status. The facade's execute overload without a callback passes a
    // lambda that ignores the status, so cb is never empty from there.
    virtual bool execute(MoBaseCPtr mo, CompletionCallback cb) = 0;
    virtual SubscriptionId subscribe(std::vector<mave::ClassName> const& classes, NotificationCallback cb) = 0;
    virtual HandlerPtr subscribeHandler(std::vector<mave::ClassName> const& classes, NotificationCallback cb) = 0;
    // Registers an already existing handler for classes. The two unsubscribe overloads mirror the
    // two subscription forms: one takes an id, the other a handler.
    virtual void subscribe(HandlerPtr handler, std::vector<mave::ClassName> const& classes) = 0;
    virtual bool unsubscribe(SubscriptionId const& id) = 0;
    virtual bool unsubscribe(HandlerPtr handler) = 0;
    virtual bool acquireOwnership(mave::DistName const& target, boost::shared_ptr<mave::IOwner> owner) = 0;
    virtual bool releaseOwnership(mave::DistName const& target) = 0;
    virtual std::shared_ptr<IPersistantModelService> getPersistantModelService() = 0;
    // The facade forwards both persistence calls without checks or changes.
    virtual bool setPersistantModelService(std::shared_ptr<mave::ModelArchiver> archiver,
                                           std::vector<MoBaseCPtr> mos) = 0;
    // root is optional, and the facade forwards expand and shrink with exactly the arguments it
    // was given.
    virtual void expand(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) = 0;
    virtual void shrink(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) = 0;
    virtual std::shared_ptr<MaveProxy2MaveViewAdapter> clone() const = 0;
    // The facade wraps the result of either clone call in a new MaveWrapperInterface and leaves
    // its own adapter untouched.
    virtual std::shared_ptr<MaveProxy2MaveViewAdapter> clearClone() const = 0;

protected:
    // Shared with the subclasses for their own diagnostics.
    oam::BaseLogger<0x300001, 255> logger_;

private:
    bool supportDeprecated_;
};

// Over a view. It works on copies: baseView_ is a copy of the given view, and the working
// view a copy of that; clearClone starts again from baseView_. The persistent model
// service is made by the first adapter of a chain and shared by every clone.
class MaveProxy2MaveViewAdapter_ImViewImpl : public MaveProxy2MaveViewAdapter {
public:
    explicit MaveProxy2MaveViewAdapter_ImViewImpl(std::shared_ptr<mave::ImView> view);
    // Used when one adapter is derived from another: the base view, working view and persistence
    // service are all passed in rather than created.
    MaveProxy2MaveViewAdapter_ImViewImpl(std::shared_ptr<mave::ImView> base, std::shared_ptr<mave::ImView> current,
                                         std::shared_ptr<IPersistantModelService> service);
    ~MaveProxy2MaveViewAdapter_ImViewImpl() override;

    MoBaseCPtr getMo(mave::DistName const& dn) override;
    std::vector<MoBaseCPtr> getAllMos(mave::ClassName const& cls, MoPredicate pred) override;
    std::vector<MoBaseCPtr> getMos(std::vector<mave::DistName> const& dns) override;
    void walk(mave::DistName const& root, MoVisitor visitor) override;
    std::vector<MoBaseCPtr> getGraphMos() override;
    bool commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns) override;
    bool commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                std::vector<mave::DistName> const& dns) override;
    bool execute(MoBaseCPtr mo, CompletionCallback cb) override;
    SubscriptionId subscribe(std::vector<mave::ClassName> const& classes, NotificationCallback cb) override;
    HandlerPtr subscribeHandler(std::vector<mave::ClassName> const& classes, NotificationCallback cb) override;
    void subscribe(HandlerPtr handler, std::vector<mave::ClassName> const& classes) override;
    bool unsubscribe(SubscriptionId const& id) override;
    bool unsubscribe(HandlerPtr handler) override;
    bool acquireOwnership(mave::DistName const& target, boost::shared_ptr<mave::IOwner> owner) override;
    bool releaseOwnership(mave::DistName const& target) override;
    std::shared_ptr<IPersistantModelService> getPersistantModelService() override;
    bool setPersistantModelService(std::shared_ptr<mave::ModelArchiver> archiver,
                                   std::vector<MoBaseCPtr> mos) override;
    void expand(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) override;
    void shrink(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) override;
    std::shared_ptr<MaveProxy2MaveViewAdapter> clone() const override;
    std::shared_ptr<MaveProxy2MaveViewAdapter> clearClone() const override;

    // Both accessors return references to the stored pointers, so they stay valid only while this
    // adapter lives.
    std::shared_ptr<mave::ImView> const& baseView() const { return baseView_; }
    std::shared_ptr<mave::ImView> const& view() const { return view_; }

private:
    // Kept unchanged so clearClone can start again from it; view_ below is the working copy.
    std::shared_ptr<mave::ImView> baseView_;
    std::shared_ptr<mave::ImView> view_;
    // Shared, not copied, between this adapter and the adapters derived from it.
    std::shared_ptr<IPersistantModelService> persistantModelService_;
};

// Over a proxy (and optionally its graph): the proxy's error codes become logged failures
// and empty results; what a proxy cannot do is refused.
class MaveProxy2MaveViewAdapter_ProxyImpl : public MaveProxy2MaveViewAdapter {
public:
    // imGraph may be null, because the facade's proxy-only constructor passes an empty pointer.
    MaveProxy2MaveViewAdapter_ProxyImpl(boost::shared_ptr<mave::IProxy> proxy,
                                        boost::shared_ptr<mave::imgraph::IImGraph> imGraph);
    ~MaveProxy2MaveViewAdapter_ProxyImpl() override;

    MoBaseCPtr getMo(mave::DistName const& dn) override;
    std::vector<MoBaseCPtr> getAllMos(mave::ClassName const& cls, MoPredicate pred) override;
    std::vector<MoBaseCPtr> getMos(std::vector<mave::DistName> const& dns) override;
    void walk(mave::DistName const& root, MoVisitor visitor) override;
    std::vector<MoBaseCPtr> getGraphMos() override;
    bool commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns) override;
    bool commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                std::vector<mave::DistName> const& dns) override;
    bool execute(MoBaseCPtr mo, CompletionCallback cb) override;
    SubscriptionId subscribe(std::vector<mave::ClassName> const& classes, NotificationCallback cb) override;
    HandlerPtr subscribeHandler(std::vector<mave::ClassName> const& classes, NotificationCallback cb) override;
    void subscribe(HandlerPtr handler, std::vector<mave::ClassName> const& classes) override;
    bool unsubscribe(SubscriptionId const& id) override;
    bool unsubscribe(HandlerPtr handler) override;
    bool acquireOwnership(mave::DistName const& target, boost::shared_ptr<mave::IOwner> owner) override;
    bool releaseOwnership(mave::DistName const& target) override;
    std::shared_ptr<IPersistantModelService> getPersistantModelService() override;
    bool setPersistantModelService(std::shared_ptr<mave::ModelArchiver> archiver,
                                   std::vector<MoBaseCPtr> mos) override;
    void expand(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) override;
    void shrink(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) override;
    std::shared_ptr<MaveProxy2MaveViewAdapter> clone() const override;
    std::shared_ptr<MaveProxy2MaveViewAdapter> clearClone() const override;

private:
    // Both handles are held for the adapter's whole lifetime; imGraph_ may be empty.
    boost::shared_ptr<mave::IProxy> proxy_;
    boost::shared_ptr<mave::imgraph::IImGraph> imGraph_;
};

// The proxy's notification handler: forwards each delivery to a callback.
class CommonUpdateNotificationHandler : public mave::IUpdateNotificationHandler {
public:
    // callback is stored as given and not checked here, so an empty one fails only when a batch
    // arrives.
    explicit CommonUpdateNotificationHandler(NotificationCallback callback);
    ~CommonUpdateNotificationHandler() override;
    // An empty callback raises std::bad_function_call.
    void handle(std::vector<mave::ClientUpdateNotification> const& notifications) override;

private:
    NotificationCallback callback_;
};

} // namespace mavewrapper
} // namespace oamtoolkit
