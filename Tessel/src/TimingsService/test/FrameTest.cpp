// The service frame: the request digest, the service's start of each chain, the factory
// and the loopback.
#include "TimingsFixture.h"

#include "TimingsService/AxcDelayCalc.h"
#include "TimingsService/Finalize.h"
#include "TimingsService/Request.h"
#include "TimingsService/RequestHandling.h"
#include "TimingsService/TimingOffsetsCalc.h"
#include "TimingsService/TimingsCalc.h"

#include <type_traits>

namespace tstest {
namespace {

using tessel::ts::Context;
using tessel::ts::Request;
using tessel::ts::State;
using tessel::ts::StateBase;

static_assert(!std::is_copy_constructible<Request>::value && !std::is_move_constructible<Request>::value,
              "a Request's caller points into its own channels");

// Every digest case reuses the same request name under root. Only the channel list differs, so the
// Request under test sees nothing else that changes.
boost::shared_ptr<tessel::ts::RequestMo const> requestMo(std::vector<std::string> channels)
{
    mave::CALCULATE_TIMINGS_REQ data;
    data.channels = std::move(channels);
    return boost::make_shared<tessel::ts::RequestMo>(DistName(root + "/CALCULATE_TIMINGS_REQ-1"), data);
}

// One row of the digest table: the channel texts sent, the ones Request should keep in their
// original order, and the expected caller text, which is empty when there is none.
struct DigestCase {
    char const* name;
    std::vector<std::string> channels;
    std::vector<std::string> kept;
    std::string caller;
};

// A channel is kept only if its path has an MCTRL. Other classes, paths without MCTRL, garbage and
// the empty string are dropped. The caller is the single BBTOP_M prefix that all kept channels
// share. It is empty when two BBTOP_Ms differ, when nothing is kept, or when any kept channel has
// no BBTOP_M.
TEST(Request, KeepsChannelsUnderAnMctrlAndFindsTheirCommonBbtop)
{
    // bb2 sits under a second BBTOP_M, noMctrl is dropped for lacking an MCTRL, and noBbtop is
    // kept but has no BBTOP_M to give a caller.
    const std::string bb2 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-2/CELL_M-1/CHANNEL_M-1";
    const std::string noMctrl = "MRBTS-1/RAT-1/BBTOP_M-6/CELL_M-1/CHANNEL_M-1";
    const std::string noBbtop = "MRBTS-1/RAT-1/MCTRL-2/CELL_M-1/CHANNEL_M-1";
    const DigestCase cases[] = {
        {"one BBTOP_M", {ch(1, 1), ch(2, 2), ch(1, 2)}, {ch(1, 1), ch(2, 2), ch(1, 2)}, bbtop1},
        {"other classes and channels without MCTRL dropped, order kept",
         {ch(1, 2), bbtop1 + "/CELL_M-1", noMctrl, ch(1, 1), "garbage", ""},
         {ch(1, 2), ch(1, 1)},
         bbtop1},
        {"two BBTOP_Ms: no caller", {ch(1, 1), bb2}, {ch(1, 1), bb2}, ""},
        {"no channel: no caller", {}, {}, ""},
        {"none kept: no caller", {noMctrl, "CHANNEL_M-1"}, {}, ""},
        {"no BBTOP_M above: no caller", {noBbtop}, {noBbtop}, ""},
        {"one without BBTOP_M among others: no caller", {ch(1, 1), noBbtop}, {ch(1, 1), noBbtop}, ""},
    };
    // Each case builds a fresh Request from a request object carrying only that case's channels.
    for (auto const& t : cases) {
        const Request digest(requestMo(t.channels));
        EXPECT_EQ(digest.channels, t.kept) << t.name;
        EXPECT_EQ(digest.caller, t.caller) << t.name;
        // Comparing data() pointers, not text, proves caller is a prefix view into
        // channels.front() and not a separate string.
        if (!digest.caller.empty()) {
            EXPECT_EQ(digest.caller.data(), digest.channels.front().data()) << t.name;
        }
    }
    // A Request built from a null request object yields empty channels and an empty caller; it
    // does not fail.
    const Request none(nullptr);
    EXPECT_TRUE(none.channels.empty());
    EXPECT_TRUE(none.caller.empty());
}

// Records what the service asks of its factory and loopback.
class RecordingFactory : public tessel::ts::IStateFactory {
public:
    // Running this state does nothing, so the service's start of a chain can be seen without any
    // chain going further.
    struct Idle : State {
        void execute() override {}
    };
    // Records each Context handed over, in call order. It returns a fresh non-null Idle so that
    // the loopback receives a real state to defer.
    std::shared_ptr<State> makeRequestHandling(Context context) const override
    {
        contexts.push_back(context);
        return std::make_shared<Idle>();
    }
    // The deferred Idle states are never run here, so no chain asks for its later states and these
    // makers can answer null.
    std::shared_ptr<State> makeFinalize(Context, mave::CALCULATE_TIMINGS_RESULT const&) const override
    {
        return nullptr;
    }
    std::shared_ptr<State> makeTimingsCalc(Context, DistName const&, std::vector<std::string> const&) const override
    {
        return nullptr;
    }
    std::shared_ptr<State> makeAxcDelayCalc(Context, DistName const&, std::vector<std::string> const&) const override
    {
        return nullptr;
    }
    std::shared_ptr<State> makeTimingOffsetsCalc(Context, DistName const&,
                                                 std::vector<std::string> const&) const override
    {
        return nullptr;
    }
    // Mutable because the factory's maker overrides are const yet must append.
    mutable std::vector<Context> contexts;
};

// Keeps every deferred state without running it, so the test can count what the service queued and
// nothing executes.
class RecordingLoopback : public tessel::ts::Loopback {
public:
    void defer(std::shared_ptr<State> state) override { deferred.push_back(state); }
    std::vector<std::shared_ptr<State>> deferred;
};

// A view that records how it is widened and passes everything else on.
class RecordingView : public mave::ImView {
public:
    // Wraps a real view from the deployment. Every call is forwarded to v_ unchanged, and only
    // expand also leaves a record.
    explicit RecordingView(std::shared_ptr<mave::ImView> v) : v_(std::move(v)) {}
    MoBaseCPtr getMo(DistName const& dn) const override { return v_->getMo(dn); }
    std::vector<MoBaseCPtr> find(mave::ClassName const& c, mave::MoPredicate const& p) const override
    {
        return v_->find(c, p);
    }
    std::vector<MoBaseCPtr> getMos(std::vector<DistName> const& dns) const override { return v_->getMos(dns); }
    void walk(DistName const& r, mave::MoVisitor const& f) const override { v_->walk(r, f); }
    std::vector<MoBaseCPtr> getGraphMos() const override { return v_->getGraphMos(); }
    bool commit(std::vector<MoBaseCPtr> const& m, std::vector<DistName> const& d) override { return v_->commit(m, d); }
    bool commit(std::vector<mave::ExecutorPair> const& p, std::vector<MoBaseCPtr> const& m,
                std::vector<DistName> const& d) override
    {
        return v_->commit(p, m, d);
    }
    bool execute(MoBaseCPtr const& o, std::function<void(mave::EOperationStatus)> cb) override
    {
        return v_->execute(o, std::move(cb));
    }
    mave::SubscriptionId subscribe(std::vector<mave::ClassName> const& c, mave::NotificationCallback cb) override
    {
        return v_->subscribe(c, std::move(cb));
    }
    bool unsubscribe(mave::SubscriptionId id) override { return v_->unsubscribe(id); }
    bool acquireOwnership(DistName const& t, boost::shared_ptr<mave::IOwner> o) override
    {
        return v_->acquireOwnership(t, std::move(o));
    }
    bool releaseOwnership(DistName const& t) override { return v_->releaseOwnership(t); }
    // Records the class list and optional root before forwarding, so the widening really happens
    // on the wrapped view as well.
    void expand(std::vector<mave::ClassName> const& c, boost::optional<DistName> const& r) override
    {
        expansions.emplace_back(c, r);
        v_->expand(c, r);
    }
    void shrink(std::vector<mave::ClassName> const& c, boost::optional<DistName> const& r) override
    {
        v_->shrink(c, r);
    }
    std::shared_ptr<mave::ImView> clone() const override { return v_->clone(); }

    // One entry per expand call, in call order: the classes and the root, which is empty when the
    // whole model is meant.
    std::vector<std::pair<std::vector<mave::ClassName>, boost::optional<DistName>>> expansions;

private:
    std::shared_ptr<mave::ImView> v_;
};

TEST_F(Timings, TheServiceWidensItsViewAndStartsOneChainPerNewRequest)
{
    auto recording = std::make_shared<RecordingView>(deployment->imViewFactory()->create());
    auto recordingFactory = std::make_shared<RecordingFactory>();
    auto recordingLoop = std::make_shared<RecordingLoopback>();
    // Widening happens in the constructor. The assertion right after, before any handle or
    // setRoot, expects exactly one expand.
    tessel::ts::TimingsService timings(recording, recordingLoop, recordingFactory);
    ASSERT_EQ(recording->expansions.size(), 1u);
    std::vector<std::string> classes;
    for (auto const& cls : recording->expansions[0].first)
        classes.push_back(cls);
    // Compared as a whole vector, so both the class set and its order are fixed.
    EXPECT_EQ(classes, (std::vector<std::string>{
                           "BBTOP_M", "DCS", "CALCULATE_AXC_DELAY_TASK", "CALCULATION_GROUP",
                           "CALCULATE_TIMING_GROUPS_TASK", "CALCULATE_TIMINGS_REQ", "CALCULATE_TIMINGS_RESULT",
                           "CALCULATE_TIMING_OFFSETS_TASK", "TIMING_GROUP", "PATH",
                           "CALCULATE_TIMING_REFERENCE_POINT_RESULT", "RP301_PORTCONF_L", "OBSAI_PARAMS", "AXCDELAY_L",
                           "OBSAI_AXCDELAY_L", "REF", "CELL_POLICY"}));
    // The expansion carries no root DistName.
    EXPECT_FALSE(recording->expansions[0].second);
    // root stays empty until setRoot. Each Context made afterwards copies it, as checked below.
    EXPECT_TRUE(timings.root.empty());
    timings.setRoot(root);

    // One delivery with two new requests (and an update, which is not read).
    mave::ClientUpdateNotification note;
    // One notification for the request class with two created requests and one updated one.
    note.className = MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className;
    mave::CALCULATE_TIMINGS_REQ data;
    data.channels = {ch(1, 1)};
    auto first = mo(root + "/CALCULATE_TIMINGS_REQ-1", data);
    auto second = mo(root + "/CALCULATE_TIMINGS_REQ-2", data);
    note.createdMos = {first, second};
    note.updatedMos = {mo(root + "/CALCULATE_TIMINGS_REQ-3", data)};
    // Each created request leads to one makeRequestHandling call and one deferred state. The
    // updated request adds neither, so the count is 2, not 3.
    timings.handle(std::vector<mave::ClientUpdateNotification>{note});
    ASSERT_EQ(recordingFactory->contexts.size(), 2u);
    EXPECT_EQ(recordingLoop->deferred.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto const& context = recordingFactory->contexts[i];
        EXPECT_EQ(context.im, recording);
        EXPECT_EQ(context.loop, recordingLoop);
        // Contexts follow createdMos order: the first maker call gets first, the second gets
        // second.
        EXPECT_EQ(context.request.get(), (i == 0 ? first : second).get());
        EXPECT_EQ(context.root, root);
        // Each chain starts from an empty CalcResult: status 0 and no success or failed channels.
        EXPECT_EQ(context.result.status, 0);
        EXPECT_TRUE(context.result.successChannels.empty() && context.result.failedChannels.empty());
    }
    // One handling line per delivery, then two lines for each created request.
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "490006 [TimingsService] handle: Handling updates notifications",
                           "490006 [TimingsService] handle: Handling calculate_timings_req creation",
                           "490006 [TimingsService] handle: making RequestHandling",
                           "490006 [TimingsService] handle: Handling calculate_timings_req creation",
                           "490006 [TimingsService] handle: making RequestHandling",
                       }));

    // A delivery without a new request: only the first line.
    mave::ClientUpdateNotification deleted;
    deleted.className = note.className;
    deleted.deletedDistNames = {DistName(root + "/CALCULATE_TIMINGS_REQ-1")};
    // A delivery that only deletes still logs its opening line but makes no state.
    timings.handle(std::vector<mave::ClientUpdateNotification>{deleted});
    EXPECT_EQ(recordingFactory->contexts.size(), 2u);
    EXPECT_EQ(count("490006 [TimingsService] handle: Handling updates notifications"), 2u);
    // No request at all starts nothing.
    timings.handle(MoBaseCPtr());
    EXPECT_EQ(recordingFactory->contexts.size(), 2u);
}

// Finalize is built with a null factory, while each other state keeps a pointer to the very
// factory that made it.
TEST_F(Timings, TheFactoryGivesEveryStateButFinalizeItself)
{
    mave::CALCULATE_TIMINGS_REQ data;
    // Context is filled in field order: view, loopback, request, result, root. The loopback posts
    // to the fixture's loopback, and the result starts empty.
    Context context{view, std::make_shared<tessel::ts::OamLoopback>(&loopback),
                    boost::make_shared<tessel::ts::RequestMo>(DistName(root + "/CALCULATE_TIMINGS_REQ-1"), data),
                    tessel::ts::CalcResult(), root};
    const DistName group(group1);
    auto finalize = factory->makeFinalize(context, mave::CALCULATE_TIMINGS_RESULT());
    ASSERT_TRUE(std::dynamic_pointer_cast<tessel::ts::Finalize>(finalize));
    EXPECT_FALSE(std::dynamic_pointer_cast<StateBase>(finalize)->factory);

    const std::vector<std::shared_ptr<State>> made = {factory->makeRequestHandling(context),
                                                      factory->makeTimingsCalc(context, group, {ch(1, 1)}),
                                                      factory->makeAxcDelayCalc(context, group, {ch(1, 1)}),
                                                      factory->makeTimingOffsetsCalc(context, group, {ch(1, 1)})};
    EXPECT_TRUE(std::dynamic_pointer_cast<tessel::ts::RequestHandling>(made[0]));
    // Pointer equality shows the stored factory is this fixture's factory, not another instance.
    for (auto const& state : made)
        EXPECT_EQ(std::dynamic_pointer_cast<StateBase>(state)->factory.get(), factory.get());
    // The waiting states can hand out shared references to themselves.
    EXPECT_EQ(std::dynamic_pointer_cast<tessel::ts::TimingsCalc>(made[1])->shared_from_this(), made[1]);
    EXPECT_EQ(std::dynamic_pointer_cast<tessel::ts::AxcDelayCalc>(made[2])->shared_from_this(), made[2]);
    EXPECT_EQ(std::dynamic_pointer_cast<tessel::ts::TimingOffsetsCalc>(made[3])->shared_from_this(), made[3]);
    // The task TimingsCalc prepares carries exactly the channel list given to the factory.
    EXPECT_EQ(std::dynamic_pointer_cast<tessel::ts::TimingsCalc>(made[1])->task.channels,
              (std::vector<std::string>{ch(1, 1)}));
}

TEST_F(Timings, TheLoopbackRunsEachStateLaterAndKeepsItUntilThen)
{
    // Counts executions and live instances through references to the test's own counters.
    struct Counting : State {
        explicit Counting(int& runs, int& alive) : runs(runs), alive(alive) { ++alive; }
        ~Counting() override { --alive; }
        void execute() override { ++runs; }
        int& runs;
        int& alive;
    };
    int runs = 0;
    int alive = 0;
    tessel::ts::OamLoopback oamLoopback(&loopback);
    // A null state is dropped: nothing is posted.
    oamLoopback.defer(nullptr);
    EXPECT_EQ(loopback.posted, 0);
    // A non-null state is posted once, and execute waits for the posted job.
    oamLoopback.defer(std::make_shared<Counting>(runs, alive));
    EXPECT_EQ(loopback.posted, 1);
    EXPECT_EQ(runs, 0);    // never inside defer
    EXPECT_EQ(alive, 1);   // the posted job holds it
    // Running the posted job executes the state once and then releases it, so alive returns to 0:
    // the job held the only remaining reference.
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(alive, 0);
}

} // namespace
} // namespace tstest
