// Both view adapters: the view form over copies of a view, the proxy form against the
// model library's proxy, and the forms each refuses.
#include "ToolkitTestSupport.h"

#include "maveWrapper/MaveProxy2MaveViewAdapter.h"

#include "oam/detail/Syslog.h"

#include <syslog.h>

namespace {

using namespace toolkittest;
using mave::ClientUpdateNotification;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::CommonUpdateNotificationHandler;
using oamtoolkit::mavewrapper::HandlerPtr;
using ViewAdapter = oamtoolkit::mavewrapper::MaveProxy2MaveViewAdapter_ImViewImpl;
using ProxyAdapter = oamtoolkit::mavewrapper::MaveProxy2MaveViewAdapter_ProxyImpl;

// Both adapters' log lines are compared in full, so each expected text is this prefix followed by
// the message.
const std::string prefix = "300001 [MaveProxy2MaveViewAdapter] ";

class Adapters : public ModelTest {
protected:
    // Each test starts from one RAT with two DCSs and one BBTOP_M below it; the BBTOP_M's label is
    // set here so that a later commit can be seen to have replaced it.
    void SetUp() override
    {
        mave::BBTOP_M data;
        data.label = "old";
        load({mo<mave::RAT>("RAT-1"), mo<mave::DCS>("RAT-1/DCS-1"), mo<mave::DCS>("RAT-1/DCS-2"),
              mo<mave::BBTOP_M>("RAT-1/BBTOP_M-1", data)});
    }
    // Builds a proxy adapter over the deployment's proxy; passing false leaves it without a graph,
    // which the constructor accepts but which makes getGraphMos return nothing and log a line.
    std::shared_ptr<ProxyAdapter> proxy(bool withGraph = true)
    {
        return std::make_shared<ProxyAdapter>(deployment->getProxy(),
                                              withGraph ? deployment->getImGraph() : nullptr);
    }
    // Refuses every commit that writes or deletes that name.
    void refuseName(std::string const& dn)
    {
        // The veto returns true to refuse a commit: a written object counts only when its distName
        // is set, and a deletion counts by its name's text.
        deployment->setCommitVeto([dn](std::vector<MoBaseCPtr> const& writes, std::vector<DistName> const& deletes) {
            for (auto const& w : writes)
                if (w->distName && w->distName->getString() == dn)
                    return true;
            for (auto const& d : deletes)
                if (d.getString() == dn)
                    return true;
            return false;
        });
    }
};

// The adapter keeps its own base view and working view, both distinct from the given one, so
// expanding the caller's view afterwards shows nothing new in the adapter.
TEST_F(Adapters, TheViewAdapterWorksOnCopiesOfTheGivenView)
{
    auto given = newView({cls<mave::RAT>()});
    ViewAdapter adapter(given);
    EXPECT_NE(adapter.baseView(), given);
    EXPECT_NE(adapter.view(), adapter.baseView());
    given->expand({cls<mave::DCS>()}, boost::none);
    EXPECT_TRUE(adapter.getAllMos(cls<mave::DCS>(), {}).empty());
    EXPECT_EQ(adapter.getAllMos(cls<mave::RAT>(), {}).size(), 1u);

    // The adapter's own expansion is carried by clone, whereas clearClone starts again from the
    // base view, without the DCSs, yet keeps the same persistent model service.
    adapter.expand({cls<mave::DCS>()}, boost::none);
    auto cloned = adapter.clone();
    auto cleared = cloned->clearClone();
    EXPECT_EQ(cloned->getAllMos(cls<mave::DCS>(), {}).size(), 2u);
    EXPECT_TRUE(cleared->getAllMos(cls<mave::DCS>(), {}).empty());
    EXPECT_EQ(cleared->getPersistantModelService(), adapter.getPersistantModelService());
}

// Both constructors verify their pointer: each refusal throws VerificationError and writes exactly
// one log line, in construction order, naming the adapter form that refused.
TEST_F(Adapters, NullViewsAndProxiesAreFailedVerifications)
{
    EXPECT_THROW(ViewAdapter(std::shared_ptr<mave::ImView>()), oam::detail::VerificationError);
    EXPECT_THROW(ProxyAdapter(nullptr, deployment->getImGraph()), oam::detail::VerificationError);
    auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("MaveProxy2MaveViewAdapter_ImViewImpl: ImViewPtr is null! What have you tried to "
                            "achieve ... ?"),
              std::string::npos);
    EXPECT_NE(lines[1].find("MaveProxy2MaveViewAdapter_ProxyImpl: ProxyPtr is null! What have you tried to "
                            "achieve ... ?"),
              std::string::npos);
    // A null graph is allowed.
    EXPECT_NO_THROW(ProxyAdapter(deployment->getProxy(), nullptr));
}

// The view form refuses the handler-based subscription forms: subscribeHandler and unsubscribe
// return false, and subscribe, which returns nothing, only logs, with the same text as
// subscribeHandler.
TEST_F(Adapters, EachAdapterRefusesTheFormsOfTheOther)
{
    ViewAdapter view(newView({cls<mave::RAT>()}));
    // A handler without a callable is enough here, because the view form never delivers to it.
    auto handler = boost::make_shared<CommonUpdateNotificationHandler>(nullptr);
    // Cleared after construction so the comparison below holds the refusals only, one line per
    // call.
    log.clear();
    EXPECT_FALSE(view.subscribeHandler({cls<mave::RAT>()}, [](std::vector<ClientUpdateNotification> const&) {}));
    view.subscribe(handler, {cls<mave::RAT>()});
    EXPECT_FALSE(view.unsubscribe(HandlerPtr(handler)));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               prefix + "You cannot use this subscribe version with imview impl!",
                               prefix + "You cannot use this subscribe version with imview impl!",
                               prefix + "You cannot use this unsubscribe version with imview impl!",
                           }));

    // The proxy form refuses the subscription-id forms and the view-only operations: walk never
    // calls the visitor, and expand and shrink only log; getMos returns empty without any log
    // line.
    auto p = proxy();
    log.clear();
    bool visited = false;
    EXPECT_FALSE(p->subscribe({cls<mave::RAT>()}, [](std::vector<ClientUpdateNotification> const&) {}));
    EXPECT_FALSE(p->unsubscribe(mave::SubscriptionId{1}));
    p->walk(DistName("RAT-1"), [&](MoBaseCPtr const&) { return visited = true; });
    EXPECT_FALSE(visited);
    EXPECT_FALSE(p->getPersistantModelService());
    EXPECT_FALSE(p->setPersistantModelService(nullptr, {}));
    p->expand({cls<mave::RAT>()}, boost::none);
    p->shrink({cls<mave::RAT>()}, boost::none);
    EXPECT_TRUE(p->getMos({DistName("RAT-1")}).empty());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               prefix + "You cannot use this subscribe version with proxy impl!",
                               prefix + "You cannot use this unsubscribe version with proxy impl!",
                               prefix + "You are using proxy impl. Walk is not supported",
                               prefix + "You can not use getPersistantModelService inside proxyImpl",
                               prefix + "You can not use setPersistantModelService inside proxyImpl",
                               prefix + "You are using proxy impl. Expand takes no effect.",
                               prefix + "You are using proxy impl. Shrink takes no effect.",
                           }));
    // The no-op expand is logged at debug, while a refusal such as the first subscribe is an
    // error.
    EXPECT_EQ(log.lines()[5].priority, LOG_DEBUG);
    EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
}

// A name the proxy cannot fetch yields null and one log line with the name and the code the proxy
// returned; class queries filter through the optional predicate; with a graph, getGraphMos returns
// every loaded object, four here.
TEST_F(Adapters, ProxyReadsLogTheirFailures)
{
    auto p = proxy();
    EXPECT_TRUE(p->getMo(DistName("RAT-1")));
    log.clear();
    EXPECT_FALSE(p->getMo(DistName("RAT-1/DCS-9")));
    EXPECT_EQ(log.texts(), std::vector<std::string>{prefix + "Proxy fetch failed for RAT-1/DCS-9: mave:1"});
    EXPECT_EQ(names(p->getAllMos(cls<mave::DCS>(), {})), (std::vector<std::string>{"RAT-1/DCS-1", "RAT-1/DCS-2"}));
    EXPECT_EQ(names(p->getAllMos(cls<mave::DCS>(),
                                 [](MoBaseCPtr const& m) { return m->getDistName().getInstanceId() == 2; })),
              std::vector<std::string>{"RAT-1/DCS-2"});
    EXPECT_EQ(p->getGraphMos().size(), 4u);
    log.clear();
    EXPECT_TRUE(proxy(false)->getGraphMos().empty());
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{prefix + "Invalid imGraph pointer! Returning empty container."});
}

// The veto counts the commits that reach the store: an empty commit returns true before any.
TEST_F(Adapters, ProxyCommitsSendCreatesUpdatesAndDeletesSeparately)
{
    int calls = 0;
    deployment->setCommitVeto([&](std::vector<MoBaseCPtr> const&, std::vector<DistName> const&) {
        ++calls;
        return false;
    });
    auto p = proxy();
    EXPECT_TRUE(p->commit(std::vector<MoBaseCPtr>{}, {}));
    EXPECT_EQ(calls, 0);

    // Only a commit holding DCS-9 is refused, yet the label update of the existing BBTOP_M and the
    // deletion of DCS-2 still take effect, so creates, updates and deletes go as separate commits
    // and the call fails if any one fails.
    refuseName("RAT-1/DCS-9");
    mave::BBTOP_M data;
    data.label = "new";
    log.clear();
    EXPECT_FALSE(p->commit({mo<mave::DCS>("RAT-1/DCS-9"), mo<mave::BBTOP_M>("RAT-1/BBTOP_M-1", data)},
                           {DistName("RAT-1/DCS-2")}));
    EXPECT_FALSE(exists("RAT-1/DCS-9"));
    EXPECT_EQ(boost::static_pointer_cast<mave::MoBaseT<mave::BBTOP_M> const>(get("RAT-1/BBTOP_M-1"))->data.label,
              "new");
    EXPECT_FALSE(exists("RAT-1/DCS-2"));
    EXPECT_EQ(log.containing(prefix + "Proxy commit failed: mave:3").size(), 1u);
    // The new name's fetch failed on the way: logged as such.
    EXPECT_EQ(log.containing(prefix + "Proxy fetch failed for RAT-1/DCS-9: mave:1").size(), 1u);

    // Failing executor pairs: the objects and deletions go through all the same.
    refuseName("RAT-1/DCS-8");
    // This form takes executor pairs, plain objects and deletions; the executors here are null.
    EXPECT_FALSE(p->commit({{mo<mave::DCS>("RAT-1/DCS-8"), nullptr}}, {mo<mave::DCS>("RAT-1/DCS-7")},
                           {DistName("RAT-1/DCS-1")}));
    EXPECT_TRUE(exists("RAT-1/DCS-7"));
    EXPECT_FALSE(exists("RAT-1/DCS-1"));
    EXPECT_TRUE(p->commit({{mo<mave::DCS>("RAT-1/DCS-6"), nullptr}}, {}, {}));
    EXPECT_TRUE(exists("RAT-1/DCS-6"));
}

// Against this deployment execute and releaseOwnership both fail; each returns false and logs the
// code it got, in call order.
TEST_F(Adapters, ProxyExecutionAndOwnershipFailuresAreLogged)
{
    auto p = proxy();
    log.clear();
    EXPECT_FALSE(p->execute(mo<mave::DCS>("RAT-1/DCS-1"), [](mave::EOperationStatus) {}));
    EXPECT_FALSE(p->releaseOwnership(DistName("RAT-1/DCS-1")));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{prefix + "Proxy execute failed: mave:4",
                                                     prefix + "Proxy releaseOwnership failed: mave:5"}));
}

TEST_F(Adapters, ProxyHandlersGetDeliveriesUntilUnsubscribed)
{
    auto p = proxy();
    std::vector<std::string> seen;
    auto handler = p->subscribeHandler({cls<mave::DCS>()}, [&](std::vector<ClientUpdateNotification> const& notes) {
        for (auto const& n : notes)
            for (auto const& m : n.createdMos)
                seen.push_back(m->getDistName().getString());
    });
    ASSERT_TRUE(handler);
    ASSERT_TRUE(store().commit({mo<mave::DCS>("RAT-1/DCS-3"), mo<mave::BBTOP_M>("RAT-1/BBTOP_M-2")}, {}));
    drain();
    // Only the DCS reaches the handler: BBTOP_M-2 came in the same commit, but its class was not
    // subscribed.
    EXPECT_EQ(seen, std::vector<std::string>{"RAT-1/DCS-3"});
    // Subscribing the same handler again adds BBTOP_M to what it receives, so the next delivery
    // appends to the same list.
    p->subscribe(handler, {cls<mave::BBTOP_M>()});
    ASSERT_TRUE(store().commit({mo<mave::BBTOP_M>("RAT-1/BBTOP_M-3")}, {}));
    drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"RAT-1/DCS-3", "RAT-1/BBTOP_M-3"}));
    // After unsubscribe a later DCS commit no longer reaches the handler, so seen stays at two.
    EXPECT_TRUE(p->unsubscribe(handler));
    ASSERT_TRUE(store().commit({mo<mave::DCS>("RAT-1/DCS-4")}, {}));
    drain();
    EXPECT_EQ(seen.size(), 2u);

    // A handler built without a callable throws std::bad_function_call when asked to handle
    // anything, even an empty list.
    CommonUpdateNotificationHandler empty(nullptr);
    EXPECT_THROW(empty.handle({}), std::bad_function_call);
}

} // namespace
