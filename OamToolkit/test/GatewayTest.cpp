// The request gateway over a real deployment: root creation, the accept/refuse table,
// the mode map, the root's fields, and commit failures and deletions driven on the store.
#include "ToolkitTestSupport.h"

#include "incomingReqGateway/IncomingReqGateway.h"

#include "oam/Context.h"

#include <syslog.h>

namespace {

using namespace toolkittest;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::incomingreqgateway::IReqHandler;
using Gateway = oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL>;

// Every gateway log line the tests check starts with this text, so expected lines are built by
// appending the message to it.
const std::string prefix = "300001 [TESSELIncomingReqGateway] ";
// The DN the gateway is expected to make under the preloaded RAT-1, with index 1 because no TESSEL
// exists there yet.
const std::string root = "RAT-1/TESSEL-1";

// Records what it is told; confirms at once unless told to hold its confirmations.
class Handler : public IReqHandler {
public:
    // The name comes back from getName, and the gateway's registration log line shows it.
    explicit Handler(std::string name) : name_(std::move(name)) {}
    std::string getName() override { return name_; }
    // One entry per call, so a test can check that a handler heard of the root exactly once.
    void handleRootCreation(DistName root) override { roots.push_back(root.getString()); }
    // Each call appends one entry to configurations, targets and modes. The three vectors
    // therefore stay index-aligned, and back() always describes the latest configuration.
    void handleConfiguration(std::function<void()> done, boost::optional<DistName> const& configuration,
                             std::vector<DistName> const& dns, WorkingMode mode) override
    {
        // "none" keeps one entry per call when the request carries no configuration name, so the
        // vectors stay aligned.
        configurations.push_back(configuration ? configuration->getString() : "none");
        targets.push_back(names(dns));
        modes.push_back(mode);
        // With hold set, the confirmation is stored and not called. The gateway's request then
        // stays in progress until release(), which is how the tests build their "in progress"
        // states.
        hold ? held.push_back(done) : done();
    }
    // Shares the hold rule with handleConfiguration, so an activation can be left in progress in
    // the same way.
    void handleActivation(std::function<void()> done, std::vector<DistName> const& dns, bool flag) override
    {
        activations.push_back(names(dns));
        flags.push_back(flag);
        hold ? held.push_back(done) : done();
    }
    void release()
    {
        // The callbacks are moved out and held is cleared first. A callback that leads the gateway
        // back into this handler while hold is set then adds to a fresh held, not to the vector
        // being walked.
        auto pending = std::move(held);
        held.clear();
        for (auto& done : pending)
            done();
    }

    // Read on every handle call, so setting it just before a request decides whether that one
    // request is held.
    bool hold = false;
    std::vector<std::string> roots;
    std::vector<std::string> configurations;
    std::vector<std::vector<std::string>> targets;
    std::vector<WorkingMode> modes;
    std::vector<std::vector<std::string>> activations;
    std::vector<bool> flags;
    // Confirmations kept while hold was set, in arrival order; only release() runs them.
    std::vector<std::function<void()>> held;

private:
    std::string name_;
};

// Each test gets a fresh deployment and log from ModelTest. The service is declared before the
// gateway, so the gateway, which was given the raw service pointer, is destroyed first.
class GatewayTest : public ModelTest {
protected:
    // Loading RAT-1 before the gateway exists lets setUp find it and create the root at once. With
    // false, the gateway starts with no RAT and waits for one to be delivered.
    void start(bool withRat = true)
    {
        if (withRat)
            load({mo<mave::RAT>("RAT-1")});
        service = std::make_unique<TestMaveService>(*deployment);
        gateway = std::make_unique<Gateway>(service.get());
        // The context passes null for all three of its parts; these tests rely on the gateway's
        // setUp not needing them.
        gateway->setUp(oam::Context(nullptr, nullptr, nullptr));
    }
    // A started gateway with its root and one handler.
    void started()
    {
        // The ASSERT_EQ below can only end this helper, not the calling test, if the handler was
        // not told of the root.
        start();
        gateway->registerReqHandler(handler);
        ASSERT_EQ(handler.roots, std::vector<std::string>{root});
    }
    // Commits a CONFIGURATION_REQ under the root and drains, so the gateway has handled it by the
    // time this returns. For example, n = 2 gives "RAT-1/TESSEL-1/CONFIGURATION_REQ-2".
    std::string configuration(int n, mave::CONFIGURATION_REQ data = {})
    {
        const std::string dn = root + "/CONFIGURATION_REQ-" + std::to_string(n);
        EXPECT_TRUE(store().commit({mo<mave::CONFIGURATION_REQ>(dn, data)}, {}));
        // Deliveries reach the gateway only when the test drains; without this, the request would
        // not be seen yet.
        drain();
        return dn;
    }
    // Same as configuration() but for ACTIVATION_REQ. Numbers are per class, so ACTIVATION_REQ-1
    // and CONFIGURATION_REQ-1 can both exist.
    std::string activation(int n, mave::ACTIVATION_REQ data = {})
    {
        const std::string dn = root + "/ACTIVATION_REQ-" + std::to_string(n);
        EXPECT_TRUE(store().commit({mo<mave::ACTIVATION_REQ>(dn, data)}, {}));
        drain();
        return dn;
    }
    // The status of the RESULT under a request; -1 when there is none.
    int result(std::string const& request)
    {
        auto found = get(request + "/RESULT-1");
        if (!found)
            return -1;
        // A second RESULT would mean the gateway answered one request twice; each request must get
        // at most one.
        EXPECT_FALSE(exists(request + "/RESULT-2"));
        // RESULT-1 is assumed to hold a RESULT, since only the gateway writes under the request.
        return boost::static_pointer_cast<mave::MoBaseT<mave::RESULT> const>(found)->data.status;
    }
    mave::TESSEL rootData()
    {
        auto found = get(root);
        EXPECT_TRUE(found);
        // Falls back to a default TESSEL so a missing root fails the EXPECT above rather than
        // dereferencing null.
        return found ? boost::static_pointer_cast<mave::MoBaseT<mave::TESSEL> const>(found)->data : mave::TESSEL{};
    }

    std::unique_ptr<TestMaveService> service;
    std::unique_ptr<Gateway> gateway;
    Handler handler{"first"};
};

// The root exists after setUp alone. Every handler registered afterwards is told of it once, and a
// later RAT does not make another root.
TEST_F(GatewayTest, APreloadedRatGetsTheRootAtSetUpAndALateHandlerIsToldOnce)
{
    Handler second("second");
    start();
    EXPECT_EQ(names({get(root)}), std::vector<std::string>{root});
    EXPECT_FALSE(gateway->waitingForRat());
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Creating Manager MO: " + root));
    gateway->registerReqHandler(handler);
    gateway->registerReqHandler(second);
    EXPECT_EQ(handler.roots, std::vector<std::string>{root});
    EXPECT_EQ(second.roots, std::vector<std::string>{root});
    // The count in the log includes the fixture's handler, so the second registration reports 2.
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Registering new req handler: second number of handlers: 2"));
    // A later RAT makes no second root.
    ASSERT_TRUE(store().commit({mo<mave::RAT>("RAT-2")}, {}));
    drain();
    // The gateway already has its root under RAT-1, so RAT-2 gets no TESSEL and no handler hears
    // of a second root.
    EXPECT_FALSE(exists("RAT-2/TESSEL-1"));
    EXPECT_EQ(handler.roots.size(), 1u);
}

TEST_F(GatewayTest, TheFirstNewRatGetsTheRootAndHandlersRegisteredBeforeAreToldOnce)
{
    // With no RAT loaded, setUp cannot make the root. A handler registered now must wait for the
    // first RAT to be delivered.
    start(false);
    gateway->registerReqHandler(handler);
    EXPECT_TRUE(gateway->waitingForRat());
    EXPECT_TRUE(handler.roots.empty());
    // The RAT and a TESSEL from another party arrive in one commit, so TESSEL-1 is taken when the
    // gateway picks its index.
    ASSERT_TRUE(store().commit({mo<mave::RAT>("RAT-1"), mo<mave::TESSEL>(root)}, {}));
    drain();
    // The TESSEL the peer wrote is not ours: ours is the next one.
    EXPECT_EQ(handler.roots, std::vector<std::string>{"RAT-1/TESSEL-2"});
    EXPECT_FALSE(gateway->waitingForRat());
    // The start message must come before anything else the gateway logs.
    EXPECT_EQ(log.texts().front(), prefix + "Start of IncomingReqGateway.");
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Broadcasting creation of root mo: RAT-1/TESSEL-2"));
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Subscribing for CONIGURATION_REQ and ACTIVATION_REQ"));
}

TEST_F(GatewayTest, AFailedRootCommitKeepsWaitingForTheNextRat)
{
    // The veto is set before start, so the root commit made during setUp is the one that fails.
    refuseClass(cls<mave::TESSEL>());
    start();
    gateway->registerReqHandler(handler);
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "Couldn't commit RAT-1/TESSEL"));
    EXPECT_FALSE(log.has(LOG_INFO, prefix + "Subscribing for CONIGURATION_REQ and ACTIVATION_REQ"));
    // No root was made, so the registered handler has heard nothing yet.
    EXPECT_TRUE(handler.roots.empty());
    EXPECT_TRUE(gateway->waitingForRat());
    // A delivery without a new RAT changes nothing.
    ASSERT_TRUE(store().commit({mo<mave::RAT>("RAT-1")}, {}));
    drain();
    EXPECT_TRUE(gateway->waitingForRat());

    // Lifting the veto lets the next new RAT get the root on the second try.
    deployment->setCommitVeto(nullptr);
    ASSERT_TRUE(store().commit({mo<mave::RAT>("RAT-2")}, {}));
    drain();
    // The root is placed under the RAT whose delivery made it, with index 1 because RAT-2 has no
    // TESSEL yet.
    EXPECT_EQ(handler.roots, std::vector<std::string>{"RAT-2/TESSEL-1"});
    EXPECT_FALSE(gateway->waitingForRat());
    EXPECT_EQ(*gateway->rootDn(), DistName("RAT-2/TESSEL-1"));
}

// The state table: a request arriving after some earlier ones (whose handling may be
// held by the handler) is accepted or refused.
TEST_F(GatewayTest, AcceptsOrRefusesByState)
{
    // Conf and Act are confirmed at once by the handler; ConfHeld and ActHeld keep their
    // confirmation in held.
    enum Step { Conf, ConfHeld, Act, ActHeld };
    struct Case {
        char const* what;
        std::vector<Step> before;
        Step last;
        // As the rows read, status 0 is accepted and 1 is refused. The states are 0 before
        // anything, 1 while a request is held and 2 once one is applied. For example, in {Conf,
        // ConfHeld} then Act, the held configuration sets configurationState to 1, so the
        // activation is refused and activationState stays 0.
        int status; // of the last request's RESULT; -1: none yet
        int configurationState;
        int activationState;
    };
    const std::vector<Case> cases = {
        {"configuration, none before", {}, Conf, 0, 2, 0},
        {"configuration while one is in progress", {ConfHeld}, Conf, 1, 1, 0},
        {"configuration after one was applied", {Conf}, Conf, 0, 2, 0},
        {"configuration held", {}, ConfHeld, -1, 1, 0},
        {"activation before any configuration", {}, Act, 1, 0, 0},
        {"activation while a configuration is in progress", {ConfHeld}, Act, 1, 1, 0},
        {"activation after a configuration was applied", {Conf}, Act, 0, 2, 2},
        {"activation while a newer configuration is in progress", {Conf, ConfHeld}, Act, 1, 1, 0},
        {"activation while one is in progress", {Conf, ActHeld}, Act, 1, 2, 1},
        {"activation after one was applied", {Conf, Act}, Act, 0, 2, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // reset() gives each row a fresh deployment and log, so no request or state carries over
        // between rows.
        reset();
        Handler h("h");
        start();
        gateway->registerReqHandler(h);
        // One counter serves both kinds, so a row {Conf} then Act makes CONFIGURATION_REQ-1 and
        // then ACTIVATION_REQ-2.
        int n = 0;
        std::string last;
        for (Step step : c.before) {
            // hold is set for each step just before its request, so only the Held steps leave a
            // confirmation pending.
            h.hold = step == ConfHeld || step == ActHeld;
            // last keeps the final earlier request. In every row that holds something and refuses,
            // that final one is the held request.
            last = (step == Conf || step == ConfHeld) ? configuration(++n) : activation(++n);
        }
        h.hold = c.last == ConfHeld || c.last == ActHeld;
        const std::string request = (c.last == Conf || c.last == ConfHeld) ? configuration(++n) : activation(++n);
        EXPECT_EQ(result(request), c.status);
        EXPECT_EQ(gateway->configurationState(), c.configurationState);
        EXPECT_EQ(gateway->activationState(), c.activationState);
        // A refusal leaves the held request in progress; its completion still applies it.
        if (!h.held.empty() && c.status == 1) {
            // Cleared first, so anything the gateway dispatches during release is confirmed at
            // once.
            h.hold = false;
            h.release();
            EXPECT_EQ(result(last), 0);
        }
    }
}

TEST_F(GatewayTest, ModeCodesMapOntoTheWorkingModes)
{
    // Each request here is accepted because the one before was applied and the handler confirms at
    // once.
    started();
    // Pairs of the code written in the request and the working mode expected from it. Traced from
    // the table: 0, 1 and 2 pass through, 3 becomes 0, and 4 up to 255 become 2.
    const std::vector<std::pair<int, int>> modes = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 2}, {200, 2}, {255, 2}};
    int n = 0;
    for (auto const& m : modes) {
        SCOPED_TRACE(m.first);
        mave::CONFIGURATION_REQ data;
        data.mode = static_cast<std::uint8_t>(m.first);
        const auto request = configuration(++n, data);
        EXPECT_EQ(result(request), 0);
        EXPECT_EQ(handler.modes.back(), m.second);
        // The root's mode must match the mode the handler was given for the same request.
        EXPECT_EQ(rootData().mode, m.second);
    }
}

TEST_F(GatewayTest, AppliedRequestsAreCopiedIntoTheRoot)
{
    started();
    mave::CONFIGURATION_REQ conf;
    conf.configurationDN = "RAT-1/CONF-3";
    // A text that is not a valid DN is still passed on to the handler and copied into the root
    // unchanged.
    conf.targetDNs = {"RAT-1/DCS-1", "not a name"};
    // The comment field is set only to show that it reaches neither the handler nor the root's
    // checked fields.
    conf.comment = "ignored";
    const auto first = configuration(1, conf);
    EXPECT_EQ(handler.configurations.back(), "RAT-1/CONF-3");
    EXPECT_EQ(handler.targets.back(), conf.targetDNs);
    EXPECT_EQ(rootData().configurationDN, "RAT-1/CONF-3");
    EXPECT_EQ(rootData().targetDNs, conf.targetDNs);
    EXPECT_TRUE(log.has(LOG_INFO, prefix + root + " updated with new configuration."));
    // This log line carries the request DN and the status written, here 0 for accepted.
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "RESULT object inserted under: " + first + " status: 0"));

    // An empty first field: no configuration name for the handlers, empty text in the root.
    configuration(2);
    EXPECT_EQ(handler.configurations.back(), "none");
    EXPECT_EQ(rootData().configurationDN, "");
    EXPECT_TRUE(rootData().targetDNs.empty());

    mave::ACTIVATION_REQ act;
    act.configurationViewDNs = {"RAT-1/VIEW-1"};
    act.activate = true;
    // The earlier configuration was applied, so this activation is accepted and its view DNs go
    // into the root.
    const auto request = activation(1, act);
    EXPECT_EQ(result(request), 0);
    EXPECT_EQ(handler.activations.back(), act.configurationViewDNs);
    EXPECT_EQ(handler.flags.back(), true);
    EXPECT_EQ(rootData().configurationViewDNs, act.configurationViewDNs);
    // The root now holds configurationViewDNs, which the gateway reports at debug level.
    EXPECT_TRUE(log.has(LOG_DEBUG, prefix + "Root object has configurationViewDNs -> it was updated."));
}

// When one delivery creates two requests of one kind, the gateway only logs. Neither request gets
// a RESULT, the state is unchanged and no handler is called.
TEST_F(GatewayTest, TwoNewRequestsOfOneKindInOneDeliveryAreOnlyLogged)
{
    started();
    ASSERT_TRUE(store().commit({mo<mave::CONFIGURATION_REQ>(root + "/CONFIGURATION_REQ-1"),
                                mo<mave::CONFIGURATION_REQ>(root + "/CONFIGURATION_REQ-2")},
                               {}));
    drain();
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "Too many new CONFIGURATION_REQs."));
    EXPECT_EQ(result(root + "/CONFIGURATION_REQ-1"), -1);
    EXPECT_EQ(result(root + "/CONFIGURATION_REQ-2"), -1);
    EXPECT_EQ(gateway->configurationState(), 0);
    EXPECT_TRUE(handler.configurations.empty());

    // This applies a configuration first, so the two activations below are refused only because
    // there are two of them.
    configuration(3);
    ASSERT_TRUE(store().commit({mo<mave::ACTIVATION_REQ>(root + "/ACTIVATION_REQ-1"),
                                mo<mave::ACTIVATION_REQ>(root + "/ACTIVATION_REQ-2")},
                               {}));
    drain();
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "Too many new ACTIVATION_REQs."));
    EXPECT_EQ(result(root + "/ACTIVATION_REQ-1"), -1);
    EXPECT_EQ(gateway->activationState(), 0);
}

TEST_F(GatewayTest, WithoutHandlersARequestCompletesAtOnce)
{
    start();
    const auto request = configuration(1);
    // With no handlers, the broadcast has nobody to wait for, so the request completes and gets
    // status 0 in the same drain.
    EXPECT_EQ(result(request), 0);
    // This line comes from the broadcast component, not the gateway, so it has its own prefix.
    EXPECT_TRUE(log.has(LOG_DEBUG, "300001 [ConfirmedBroadcast] Broadcasting message to: 0 clients. Waiting for "
                                   "confirmation."));
}

TEST_F(GatewayTest, AFailedRootUpdateIsRefusedAndPutsTheStateBack)
{
    started();
    // A configuration and an activation are both applied, so both states are 2 before the root
    // updates start failing.
    configuration(1);
    activation(1);
    refuseClass(cls<mave::TESSEL>());
    // Clearing the log makes the count below cover only the failing request.
    log.clear();
    const auto conf = configuration(2);
    EXPECT_EQ(result(conf), 1);
    // The failed configuration puts the state back to 2, the state of the one applied earlier, not
    // to 1 or 0.
    EXPECT_EQ(gateway->configurationState(), 2);
    EXPECT_EQ(log.containing("not applied").size(), 1u);
    EXPECT_EQ(log.containing("not applied")[0].priority, LOG_ERR);
    EXPECT_FALSE(log.has(LOG_INFO, prefix + root + " updated with new configuration."));
    const auto act = activation(2);
    EXPECT_EQ(result(act), 1);
    EXPECT_EQ(gateway->activationState(), 2);

    // From the very first request: back to "none yet", so an activation is refused.
    reset();
    Handler h("h");
    start();
    gateway->registerReqHandler(h);
    // The veto comes after start so the root itself was created; only the update for the first
    // request fails.
    refuseClass(cls<mave::TESSEL>());
    EXPECT_EQ(result(configuration(1)), 1);
    EXPECT_EQ(gateway->configurationState(), 0);
    deployment->setCommitVeto(nullptr);
    // The veto is lifted, yet the activation is still refused because no configuration was ever
    // applied.
    EXPECT_EQ(result(activation(1)), 1);
}

TEST_F(GatewayTest, AFailedResultCommitIsAnErrorNotASuccess)
{
    started();
    // Only RESULT writes are vetoed; the request and the root update go through.
    refuseClass(cls<mave::RESULT>());
    const auto request = configuration(1);
    // The refused RESULT commit leaves no RESULT-1, and the gateway must report an error rather
    // than success.
    EXPECT_EQ(result(request), -1);
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "Couldn't insert RESULT object under: " + request + " status: 0"));
    EXPECT_FALSE(log.has(LOG_INFO, prefix + "RESULT object inserted under: " + request + " status: 0"));
}

TEST_F(GatewayTest, ARequestDeletedBeforeItsCompletionGetsNothingWritten)
{
    started();
    // The request is held so it can be deleted while still in progress.
    handler.hold = true;
    const auto conf = configuration(1);
    // The deletion is committed but not drained, so the gateway learns the request is gone only
    // when its confirmation runs.
    ASSERT_TRUE(store().commit({}, {DistName(conf)}));
    handler.release();
    EXPECT_FALSE(exists(conf));
    // The gateway found the request gone, so the configuration state is back to 0 and no targets
    // were copied into the root.
    EXPECT_EQ(gateway->configurationState(), 0);
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "CONFIGURATION_REQ " + conf + " is gone; not applied."));
    EXPECT_TRUE(rootData().targetDNs.empty());

    // Created and deleted before its delivery: handled from the delivery's copy, then found gone.
    handler.hold = false;
    const std::string quick = root + "/CONFIGURATION_REQ-2";
    // The creation and the deletion are both committed before one drain delivers them.
    ASSERT_TRUE(store().commit({mo<mave::CONFIGURATION_REQ>(quick)}, {}));
    ASSERT_TRUE(store().commit({}, {DistName(quick)}));
    drain();
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "CONFIGURATION_REQ " + quick + " is gone; not applied."));

    // A configuration is applied so the activation below is accepted and then held.
    configuration(3);
    handler.hold = true;
    const auto act = activation(1);
    ASSERT_TRUE(store().commit({}, {DistName(act)}));
    handler.release();
    // A deleted activation leaves the activation state at 0, just as a deleted configuration did.
    EXPECT_EQ(gateway->activationState(), 0);
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "ACTIVATION_REQ " + act + " is gone; not applied."));
}

TEST_F(GatewayTest, TheRootDeletedUnderAHeldRequestIsNoCrash)
{
    started();
    handler.hold = true;
    const auto conf = configuration(1);
    // The root is deleted while the configuration under it is held.
    ASSERT_TRUE(store().commit({}, {DistName(root)}));
    handler.release();
    EXPECT_EQ(gateway->configurationState(), 0);
    EXPECT_FALSE(exists(root));
    // The store deletes the whole subtree: the request went with its root.
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "CONFIGURATION_REQ " + conf + " is gone; not applied."));
}

TEST_F(GatewayTest, TearDownOnlyLogs)
{
    started();
    // tearDown only writes a log line; the gateway keeps handling requests afterwards.
    gateway->tearDown();
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "TearDown"));
    // A request after tearDown is still accepted with status 0.
    EXPECT_EQ(result(configuration(1)), 0);
}

} // namespace
