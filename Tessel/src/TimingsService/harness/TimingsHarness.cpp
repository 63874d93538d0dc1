/*
 * Wires the timings service to run on the framework with a model peer. setUp deploys the model
 * service and makes two views from its factory: one watches requests, and the other, wrapped in
 * ScopeCountingView, belongs to the service. It takes the first TESSEL as the root, subscribes the
 * request view to CALCULATE_TIMINGS_REQ below it, and replays the existing requests as one
 * creation notification, so every request reaches TimingsService::handle the same way.
 * ScopeCountingView passes every call through to its inner view and also records expand and shrink
 * calls under a mutex, which lets scopeRoots and scopeClasses be read from another thread. Both
 * counts are 0 until setUp has made the view.
 */
#include "TimingsHarness.h"

#include "TimingsService/OamLoopback.h"
#include "TimingsService/StateFactory.h"

#include "mave/Classes.h"
#include "oam/BaseLogger.h"

#include <map>
#include <mutex>
#include <set>

namespace tessel {
namespace ts {
namespace harness {

namespace {
oam::BaseLogger<0x490005, 255> logger("TimingsHarness");
}

class ScopeCountingView : public mave::ImView {
public:
    explicit ScopeCountingView(std::shared_ptr<mave::ImView> view) : view_(std::move(view)) {}

    mave::storage::MoBaseCPtr getMo(mave::DistName const& dn) const override { return view_->getMo(dn); }
    std::vector<mave::storage::MoBaseCPtr> find(mave::ClassName const& c, mave::MoPredicate const& p) const override
    {
        return view_->find(c, p);
    }
    std::vector<mave::storage::MoBaseCPtr> getMos(std::vector<mave::DistName> const& dns) const override
    {
        return view_->getMos(dns);
    }
    void walk(mave::DistName const& root, mave::MoVisitor const& visitor) const override { view_->walk(root, visitor); }
    std::vector<mave::storage::MoBaseCPtr> getGraphMos() const override { return view_->getGraphMos(); }
    bool commit(std::vector<mave::storage::MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns) override
    {
        return view_->commit(mos, dns);
    }
    bool commit(std::vector<mave::ExecutorPair> const& pairs, std::vector<mave::storage::MoBaseCPtr> const& mos,
                std::vector<mave::DistName> const& dns) override
    {
        return view_->commit(pairs, mos, dns);
    }
    bool execute(mave::storage::MoBaseCPtr const& operation, std::function<void(mave::EOperationStatus)> cb) override
    {
        return view_->execute(operation, std::move(cb));
    }
    mave::SubscriptionId subscribe(std::vector<mave::ClassName> const& classes,
                                   mave::NotificationCallback callback) override
    {
        return view_->subscribe(classes, std::move(callback));
    }
    bool unsubscribe(mave::SubscriptionId id) override { return view_->unsubscribe(id); }
    bool acquireOwnership(mave::DistName const& target, boost::shared_ptr<mave::IOwner> owner) override
    {
        return view_->acquireOwnership(target, std::move(owner));
    }
    bool releaseOwnership(mave::DistName const& target) override { return view_->releaseOwnership(target); }
    void expand(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A rooted widening counts once per (class, root) pair and an unrooted one once per
            // class. For example, widening a result class below two task DNs adds two pairs, while
            // widening a class everywhere twice still adds one.
            for (auto const& cls : classes) {
                if (root)
                    roots_.insert({std::string(cls), root->getString()});
                else
                    everywhere_.insert(std::string(cls));
            }
        }
        // The inner view is called after the lock is released, so the lock never spans a call into
        // it.
        view_->expand(classes, root);
    }
    void shrink(std::vector<mave::ClassName> const& classes, boost::optional<mave::DistName> const& root) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto const& cls : classes) {
                // Removing a pair or class that was never added does nothing, and one shrink
                // removes an entry however many expands added it.
                if (root)
                    roots_.erase({std::string(cls), root->getString()});
                else
                    everywhere_.erase(std::string(cls));
            }
        }
        view_->shrink(classes, root);
    }
    // The clone is of the inner view and is not wrapped, so its widening is not counted.
    std::shared_ptr<mave::ImView> clone() const override { return view_->clone(); }

    std::size_t roots() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return roots_.size();
    }
    std::size_t classes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return everywhere_.size();
    }

private:
    std::shared_ptr<mave::ImView> view_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::set<std::string> everywhere_;
    std::set<std::pair<std::string, std::string>> roots_;
};

TimingsHarness::TimingsHarness() = default;
TimingsHarness::~TimingsHarness() = default;

std::size_t TimingsHarness::scopeRoots() const
{
    return timingsView_ ? timingsView_->roots() : 0;
}

std::size_t TimingsHarness::scopeClasses() const
{
    return timingsView_ ? timingsView_->classes() : 0;
}

void TimingsHarness::setUp(oam::Context const& context)
{
    deployment_ = mave::ServiceDeployment::createServiceDeployment(context.communicationPoint()->address().pelad(),
                                                                    {}, 100, {});
    // The deployment receives its messages through the component's dispatcher.
    deployment_->subscribeMessages(*context.dispatcher());

    auto factory = deployment_->imViewFactory();
    requests_ = factory->create();
    // The service gets a view of its own, so its widening below task DNs leaves the request view's
    // scope as it was.
    timingsView_ = std::make_shared<ScopeCountingView>(factory->create());
    service_ = std::make_shared<TimingsService>(timingsView_, std::make_shared<OamLoopback>(context.loopback()),
                                                StateFactory::create());

    // TESSEL is brought into the request view's scope before find looks for it.
    requests_->expand({mave::MoBaseT<mave::TESSEL>::className}, boost::none);
    auto roots = requests_->find(mave::MoBaseT<mave::TESSEL>::className, {});
    // Without a root, setUp stops here, with no root set, no subscription and no request handled.
    if (roots.empty()) {
        logger << oam::error << "no TESSEL in the model: no timings request will be served";
        return;
    }
    // When there are several TESSELs, the first one find returns is taken.
    const mave::DistName root = roots.front()->getDistName();
    service_->setRoot(root.getString());
    logger << oam::info << "root " << root;

    using Request = mave::MoBaseT<mave::CALCULATE_TIMINGS_REQ>;
    requests_->expand({Request::className}, root);
    requests_->subscribe({Request::className},
                         [this](std::vector<mave::ClientUpdateNotification> const& n) { onRequests(n); });
    // The requests that exist already come first, as new ones.
    mave::ClientUpdateNotification existing;
    existing.className = Request::className;
    // The found requests are packed as created MOs because TimingsService::handle reads only
    // createdMos.
    for (auto const& mo : requests_->find(Request::className, {})) {
        existing.createdDistNames.insert(mo->getDistName());
        existing.createdMos.insert(mo);
    }
    onRequests({existing});
}

void TimingsHarness::onRequests(std::vector<mave::ClientUpdateNotification> const& notifications)
{
    service_->handle(notifications);
}

// Nothing is released here; the members go when the harness is destroyed.
void TimingsHarness::tearDown()
{
}

} // namespace harness
} // namespace ts
} // namespace tessel
