// Subscriptions through the facade: their lifetime, fetch-and-subscribe, the prepared
// records, extending, and fetch-and-subscribe-once.
#include "ToolkitTestSupport.h"

#include "maveWrapper/MaveWrapperInterface.h"
#include "maveWrapper/Subscription.h"

#include "oam/detail/Syslog.h"

namespace {

using namespace toolkittest;
using mave::ClientUpdateNotification;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::MaveWrapperInterface;
using oamtoolkit::mavewrapper::Subscription;
using Deliveries = std::vector<std::vector<ClientUpdateNotification>>;

std::vector<std::string> classesOf(std::vector<ClientUpdateNotification> const& notes)
{
    std::vector<std::string> out;
    for (auto const& n : notes)
        out.push_back(std::string(n.className));
    return out;
}

std::vector<std::string> created(ClientUpdateNotification const& n)
{
    return names(std::vector<MoBaseCPtr>(n.createdMos.begin(), n.createdMos.end()));
}

class Subscriptions : public ModelTest {
protected:
    void SetUp() override
    {
        load({mo<mave::RAT>("RAT-1"), mo<mave::DCS>("RAT-1/DCS-1"), mo<mave::DCS>("RAT-1/DCS-2")});
        facade = std::make_unique<MaveWrapperInterface>(
            newView({cls<mave::RAT>(), cls<mave::DCS>(), cls<mave::BBTOP_M>(), cls<mave::CALCULATION_GROUP>()}));
    }
    std::function<void(std::vector<ClientUpdateNotification> const&)> recorder()
    {
        return [this](std::vector<ClientUpdateNotification> const& notes) { deliveries.push_back(notes); };
    }
    void write(std::string const& dn)
    {
        if (dn.find("BBTOP_M") != std::string::npos)
            ASSERT_TRUE(store().commit({mo<mave::BBTOP_M>(dn)}, {}));
        else
            ASSERT_TRUE(store().commit({mo<mave::CALCULATION_GROUP>(dn)}, {}));
    }

    std::unique_ptr<MaveWrapperInterface> facade;
    Deliveries deliveries;
};

TEST_F(Subscriptions, LastAsLongAsTheirHandle)
{
    auto subscription = facade->subscribeObject({cls<mave::BBTOP_M>()}, recorder());
    write("RAT-1/BBTOP_M-1");
    drain();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(created(deliveries[0][0]), std::vector<std::string>{"RAT-1/BBTOP_M-1"});
    subscription.reset();
    write("RAT-1/BBTOP_M-2");
    drain();
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(Subscriptions, KeepTheAdapterAndViewAliveAfterTheFacadeGoes)
{
    auto subscription = facade->subscribeObject({cls<mave::BBTOP_M>()}, recorder());
    facade.reset();
    write("RAT-1/BBTOP_M-1");
    drain();
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(Subscriptions, FetchAndSubscribeDeliversWhatExistsFirstAsCreated)
{
    // No objects: no call at once; later creations through the subscription.
    auto none = facade->fetchAndSubscribeObject({cls<mave::BBTOP_M>()}, recorder());
    EXPECT_TRUE(deliveries.empty());
    write("RAT-1/BBTOP_M-1");
    drain();
    ASSERT_EQ(deliveries.size(), 1u);
    deliveries.clear();

    // Two classes, only the second with objects: one call, one record, inside the call.
    auto both = facade->fetchAndSubscribeObject({cls<mave::CALCULATION_GROUP>(), cls<mave::DCS>()}, recorder());
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(classesOf(deliveries[0]), std::vector<std::string>{"DCS"});
    auto const& record = deliveries[0][0];
    EXPECT_EQ(created(record), (std::vector<std::string>{"RAT-1/DCS-1", "RAT-1/DCS-2"}));
    EXPECT_EQ(names(std::vector<DistName>(record.createdDistNames.begin(), record.createdDistNames.end())),
              (std::vector<std::string>{"RAT-1/DCS-1", "RAT-1/DCS-2"}));
    EXPECT_TRUE(record.updatedMos.empty() && record.updatedDistNames.empty() && record.deletedDistNames.empty());
}

TEST_F(Subscriptions, PreparedRecordsKeepTheOrderOfTheList)
{
    auto records = facade->prepareNotifications({cls<mave::RAT>(), cls<mave::BBTOP_M>(), cls<mave::DCS>()});
    EXPECT_EQ(classesOf(records), (std::vector<std::string>{"RAT", "DCS"}));
    records = facade->prepareNotifications({cls<mave::DCS>(), cls<mave::RAT>()});
    EXPECT_EQ(classesOf(records), (std::vector<std::string>{"DCS", "RAT"}));
}

TEST_F(Subscriptions, ExtendingSortsTheClassesWithoutDuplicatesUnderANewId)
{
    auto subscription =
        facade->subscribeObject({cls<mave::DCS>(), cls<mave::BBTOP_M>(), cls<mave::DCS>()}, recorder());
    auto as = [](std::vector<mave::ClassName> const& cs) {
        std::vector<std::string> out;
        for (auto const& c : cs)
            out.push_back(std::string(c));
        return out;
    };
    // Kept as given, duplicates included.
    EXPECT_EQ(as(subscription->classes()), (std::vector<std::string>{"DCS", "BBTOP_M", "DCS"}));
    const auto first = subscription->id();
    facade->extendSubscription(subscription, {cls<mave::CALCULATION_GROUP>(), cls<mave::BBTOP_M>()});
    EXPECT_EQ(as(subscription->classes()), (std::vector<std::string>{"BBTOP_M", "CALCULATION_GROUP", "DCS"}));
    const auto second = subscription->id();
    EXPECT_NE(first, second);
    facade->extendSubscription(subscription, {});
    EXPECT_NE(subscription->id(), second);
    EXPECT_EQ(as(subscription->classes()), (std::vector<std::string>{"BBTOP_M", "CALCULATION_GROUP", "DCS"}));

    write("RAT-1/DCS-1/CALCULATION_GROUP-1");
    drain();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(classesOf(deliveries[0]), std::vector<std::string>{"CALCULATION_GROUP"});
}

TEST_F(Subscriptions, ANullAdapterIsAFailedVerification)
{
    EXPECT_THROW(Subscription(nullptr, {cls<mave::DCS>()}, recorder()), oam::detail::VerificationError);
    EXPECT_EQ(log.containing("ERROR - null pointer provided").size(), 1u);
}

TEST_F(Subscriptions, OnceRunsTheWorkAtOnceWhenThePreconditionHolds)
{
    int work = 0;
    auto once = facade->fetchAndSubscribeOnce(
        {cls<mave::DCS>()}, [](std::vector<ClientUpdateNotification> const& n) { return !n.empty(); },
        [&](std::vector<ClientUpdateNotification> const&) { ++work; });
    EXPECT_FALSE(once);
    EXPECT_EQ(work, 1);
    write("RAT-1/DCS-1/CALCULATION_GROUP-1");
    drain();
    EXPECT_EQ(work, 1);
}

TEST_F(Subscriptions, OnceWaitsForTheFirstDeliveryThatSatisfiesIt)
{
    int asked = 0;
    Deliveries worked;
    // Runs when a BBTOP_M with number 2 arrives.
    auto once = facade->fetchAndSubscribeOnce(
        {cls<mave::BBTOP_M>()},
        [&](std::vector<ClientUpdateNotification> const& n) {
            ++asked;
            for (auto const& m : n.front().createdMos)
                if (m->getDistName().getInstanceId() == 2)
                    return true;
            return false;
        },
        [&](std::vector<ClientUpdateNotification> const& n) { worked.push_back(n); });
    ASSERT_TRUE(once);
    EXPECT_EQ(asked, 0); // nothing existed: the precondition is not asked for an empty list
    EXPECT_TRUE(once->subscribed());
    write("RAT-1/BBTOP_M-1");
    drain();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(worked.empty());
    write("RAT-1/BBTOP_M-2");
    drain();
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(worked.size(), 1u);
    EXPECT_FALSE(once->subscribed());
    EXPECT_FALSE(once->subscription());
    write("RAT-1/BBTOP_M-3");
    drain();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(worked.size(), 1u);
}

TEST_F(Subscriptions, DestroyingAWaitingOnceEndsItsSubscription)
{
    int asked = 0;
    auto once = facade->fetchAndSubscribeOnce(
        {cls<mave::BBTOP_M>()},
        [&](std::vector<ClientUpdateNotification> const&) {
            ++asked;
            return false;
        },
        [](std::vector<ClientUpdateNotification> const&) {});
    ASSERT_TRUE(once);
    std::weak_ptr<Subscription> subscription = once->subscription();
    once.reset();
    EXPECT_TRUE(subscription.expired());
    write("RAT-1/BBTOP_M-1");
    drain();
    EXPECT_EQ(asked, 0);
}

} // namespace
