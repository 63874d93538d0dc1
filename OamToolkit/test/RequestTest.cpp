// Task requests: naming, the shared subscription per result class, result routing, and
// what a failed commit leaves behind.
#include "ToolkitTestSupport.h"

#include "maveWrapper/MaveProxy2MaveViewAdapter.h"
#include "maveWrapper/Request.h"

namespace {

using namespace toolkittest;
using mave::ClientUpdateNotification;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::MaveWrapperInterface;
using oamtoolkit::mavewrapper::Request;

// Two parents under one DCS, so task numbering can be checked per parent.
const std::string group1 = "RAT-1/DCS-1/CALCULATION_GROUP-1";
const std::string group2 = "RAT-1/DCS-1/CALCULATION_GROUP-2";

// One result-handler call: the task DN and the result DN it was given.
struct Call {
    std::string task;
    std::string result;
};

class Requests : public ModelTest {
protected:
    void SetUp() override
    {
        load({mo<mave::RAT>("RAT-1"), mo<mave::DCS>("RAT-1/DCS-1"), mo<mave::CALCULATION_GROUP>(group1),
              mo<mave::CALCULATION_GROUP>(group2)});
        // Counts every commit. It refuses only commits whose first write is a
        // CALCULATE_VM_LAYOUT_TASK while refuse is set, so result commits and other task kinds
        // always pass.
        deployment->setCommitVeto([this](std::vector<MoBaseCPtr> const& writes, std::vector<DistName> const&) {
            ++commits;
            return refuse && !writes.empty() && writes.front()->getClassName() == cls<mave::CALCULATE_VM_LAYOUT_TASK>();
        });
        // The requester's facade sees nothing: the request works on its own view.
        facade = std::make_unique<MaveWrapperInterface>(newView());
        request = std::make_unique<Request>(*facade);
    }
    Request::ResultHandler recorder()
    {
        return [this](DistName const& task, MoBaseCPtr result) {
            calls.push_back({task.getString(), result->getDistName().getString()});
        };
    }
    // Returns the created task's DN, or "null" when create fails. It uses recorder() unless
    // another handler is given.
    std::string task(std::string const& parent, Request::ResultHandler handler = nullptr)
    {
        auto made = request->create<mave::CALCULATE_VM_LAYOUT_TASK>(
            DistName(parent), {}, {}, cls<mave::RESULT>(), handler ? handler : recorder());
        return made ? made->getDistName().getString() : "null";
    }
    // Commits the RESULTs with the veto off and then restores refuse. The drain then runs every
    // handler for this delivery.
    void result(std::vector<std::string> const& dns)
    {
        std::vector<MoBaseCPtr> mos;
        for (auto const& dn : dns)
            mos.push_back(mo<mave::RESULT>(dn));
        const bool before = refuse;
        refuse = false;
        ASSERT_TRUE(store().commit(mos, {}));
        refuse = before;
        drain();
    }

    int commits = 0;
    bool refuse = false;
    std::unique_ptr<MaveWrapperInterface> facade;
    std::unique_ptr<Request> request;
    std::vector<Call> calls;
};

TEST_F(Requests, NumbersTasksPerParentAndNeverReusesANumber)
{
    // The index after a parent counts up within one Request, and a destroyed task's number is not
    // given again.
    EXPECT_EQ(task(group1), group1 + "/CALCULATE_VM_LAYOUT_TASK-1");
    EXPECT_EQ(task(group1), group1 + "/CALCULATE_VM_LAYOUT_TASK-2");
    EXPECT_TRUE(exists(group1 + "/CALCULATE_VM_LAYOUT_TASK-1"));
    request->destroy(DistName(group1 + "/CALCULATE_VM_LAYOUT_TASK-1"));
    EXPECT_FALSE(exists(group1 + "/CALCULATE_VM_LAYOUT_TASK-1"));
    EXPECT_EQ(task(group1), group1 + "/CALCULATE_VM_LAYOUT_TASK-3");
    EXPECT_EQ(task(group2), group2 + "/CALCULATE_VM_LAYOUT_TASK-1");
    // A new Request starts again at 1: it does not ask the model.
    Request other(*facade);
    auto made = other.create<mave::CALCULATE_VM_LAYOUT_TASK>(DistName(group2), {}, {}, cls<mave::RESULT>(), recorder());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getDistName().getString(), group2 + "/CALCULATE_VM_LAYOUT_TASK-1");
}

TEST_F(Requests, TasksOfOneResultClassShareOneSubscription)
{
    // Two tasks with one result class share one subscription, and the count shows it.
    const auto a = task(group1);
    const auto b = task(group2);
    EXPECT_EQ(request->subscriptionCount(), 1u);
    // The RESULT placed directly under a group belongs to no task, so only two calls are recorded,
    // in the order given.
    result({a + "/RESULT-1", b + "/RESULT-1", group1 + "/RESULT-1"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].task, a);
    EXPECT_EQ(calls[0].result, a + "/RESULT-1");
    EXPECT_EQ(calls[1].task, b);
    request->destroy(DistName(a));
    // The subscription stays while task b is still open. Destroying the last task for the class
    // drops it and also deletes the task MO.
    EXPECT_EQ(request->subscriptionCount(), 1u);
    request->destroy(DistName(b));
    EXPECT_EQ(request->subscriptionCount(), 0u);
    EXPECT_FALSE(exists(b));
}

TEST_F(Requests, UpdatedResultsCountToo)
{
    const auto a = task(group1);
    result({a + "/RESULT-1"});
    // The second commit of the same RESULT is an update, and updates reach the handler as well.
    result({a + "/RESULT-1"});
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Requests, AHandlerThatClosesItsTaskLetsTheRestOfTheDeliveryRun)
{
    // This handler destroys its own task from inside the delivery.
    const auto a = task(group1, [this](DistName const& t, MoBaseCPtr r) {
        calls.push_back({t.getString(), r->getDistName().getString()});
        request->destroy(t);
    });
    // Both results arrive in one delivery, and the second must still reach the handler after the
    // first has closed the task.
    result({a + "/RESULT-1", a + "/RESULT-2"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].result, a + "/RESULT-2");
    EXPECT_FALSE(request->isOpen(DistName(a)));
    // The task written again by someone else, and a result under it: not ours any more.
    ASSERT_TRUE(store().commit({mo<mave::CALCULATE_VM_LAYOUT_TASK>(a)}, {}));
    result({a + "/RESULT-3"});
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Requests, OpeningAnOpenTaskOrClosingAClosedOneChangesNothing)
{
    auto made = mo<mave::CALCULATE_VM_LAYOUT_TASK>(group1 + "/CALCULATE_VM_LAYOUT_TASK-7");
    // Creating from a ready-made MO commits it and opens the task.
    EXPECT_TRUE(request->create(made, cls<mave::RESULT>(), recorder()));
    commits = 0;
    // A second create for an open DN returns false and commits nothing.
    EXPECT_FALSE(request->create(made, cls<mave::RESULT>(), recorder()));
    // Destroying a DN that was never opened commits nothing.
    request->destroy(DistName(group1 + "/CALCULATE_VM_LAYOUT_TASK-9"));
    EXPECT_EQ(commits, 0);
    request->destroy(made->getDistName());
    // Closing an open task takes exactly one commit.
    EXPECT_EQ(commits, 1);
    request->destroy(made->getDistName());
    EXPECT_EQ(commits, 1);
}

TEST_F(Requests, ExtraMosGoInTheSameCommit)
{
    auto made = mo<mave::CALCULATE_AXC_DELAY_TASK>(group1 + "/CALCULATE_AXC_DELAY_TASK-1");
    auto params = mo<mave::OBSAI_PARAMS>(group1 + "/CALCULATE_AXC_DELAY_TASK-1/OBSAI_PARAMS-1");
    commits = 0;
    // The task and its extra MOs are written in one commit, and the result class here is
    // TIMINGS_CALC_RESULT.
    EXPECT_TRUE(request->create(made, {params}, cls<mave::TIMINGS_CALC_RESULT>(), recorder()));
    EXPECT_EQ(commits, 1);
    EXPECT_TRUE(exists(group1 + "/CALCULATE_AXC_DELAY_TASK-1/OBSAI_PARAMS-1"));
    ASSERT_TRUE(store().commit({mo<mave::TIMINGS_CALC_RESULT>(group1 + "/CALCULATE_AXC_DELAY_TASK-1/TIMINGS_CALC_RESULT-1")}, {}));
    drain();
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Requests, AFailedCommitLeavesNothingOpen)
{
    // The veto refuses the task's own commit, so create returns nothing.
    refuse = true;
    EXPECT_EQ(task(group1), "null");
    EXPECT_FALSE(request->isOpen(DistName(group1 + "/CALCULATE_VM_LAYOUT_TASK-1")));
    // The failed create leaves no task open and no subscription.
    EXPECT_EQ(request->subscriptionCount(), 0u);
    // A task another party writes under that name is not ours.
    refuse = false;
    ASSERT_TRUE(store().commit({mo<mave::CALCULATE_VM_LAYOUT_TASK>(group1 + "/CALCULATE_VM_LAYOUT_TASK-1")}, {}));
    // The task under this name was written by someone else, so its result reaches no handler.
    result({group1 + "/CALCULATE_VM_LAYOUT_TASK-1/RESULT-1"});
    EXPECT_TRUE(calls.empty());
    // A failure does not disturb tasks that are open.
    const auto a = task(group2);
    refuse = true;
    // A failed create does not drop the subscription that the open task still needs.
    EXPECT_EQ(task(group2), "null");
    EXPECT_EQ(request->subscriptionCount(), 1u);
    result({a + "/RESULT-1"});
    // The task that was already open still receives its result.
    EXPECT_EQ(calls.size(), 1u);
}

// An adapter that also hands the test every subscription callback, so that deliveries
// the model never builds can be tried.
class CapturingAdapter : public oamtoolkit::mavewrapper::MaveProxy2MaveViewAdapter_ImViewImpl {
public:
    using Callbacks = std::vector<oamtoolkit::mavewrapper::NotificationCallback>;
    // It is built on the given view and its clone, with null as the third argument. The callbacks
    // list is shared, so every clone reports to the same list.
    CapturingAdapter(std::shared_ptr<mave::ImView> base, std::shared_ptr<Callbacks> callbacks)
        : MaveProxy2MaveViewAdapter_ImViewImpl(base, base->clone(), nullptr), callbacks_(std::move(callbacks))
    {
    }
    using MaveProxy2MaveViewAdapter_ImViewImpl::subscribe;
    // Each callback is stored before the call is passed on, so the test can call it later with
    // notifications of its own.
    mave::SubscriptionId subscribe(std::vector<mave::ClassName> const& classes,
                                   oamtoolkit::mavewrapper::NotificationCallback cb) override
    {
        callbacks_->push_back(cb);
        return MaveProxy2MaveViewAdapter_ImViewImpl::subscribe(classes, cb);
    }
    std::shared_ptr<MaveProxy2MaveViewAdapter> clearClone() const override
    {
        // Clones keep the same callbacks list, so subscriptions made on clones are captured too.
        return std::make_shared<CapturingAdapter>(baseView(), callbacks_);
    }

private:
    std::shared_ptr<Callbacks> callbacks_;
};

TEST_F(Requests, EachResultMoOncePerNotificationAndOnceMorePerFurtherNotification)
{
    auto callbacks = std::make_shared<CapturingAdapter::Callbacks>();
    MaveWrapperInterface capturing(std::make_shared<CapturingAdapter>(newView(), callbacks));
    Request captured(capturing);
    // A task made through the capturing facade, so its one subscription callback lands in
    // callbacks.
    auto made = captured.create<mave::CALCULATE_VM_LAYOUT_TASK>(DistName(group1), {}, {}, cls<mave::RESULT>(),
                                                                recorder());
    ASSERT_TRUE(made);
    ASSERT_EQ(callbacks->size(), 1u);
    MoBaseCPtr answer = mo<mave::RESULT>(made->getDistName().getString() + "/RESULT-1");
    ClientUpdateNotification both;
    both.className = cls<mave::RESULT>();
    // The same RESULT appears as both created and updated in one notification.
    both.createdMos.insert(answer);
    both.updatedMos.insert(answer);
    // One notification holding the MO twice gives one call.
    callbacks->front()({both});
    EXPECT_EQ(calls.size(), 1u);
    // Two such notifications give one call each, so the total goes from 1 to 3.
    callbacks->front()({both, both});
    EXPECT_EQ(calls.size(), 3u);
}

} // namespace
