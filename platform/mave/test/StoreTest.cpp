// The store seen through views, the proxy and the graph of one deployment on a loop.
#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"

#include "oam/Application.h"
#include "oam/detail/EventLoop.h"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using mave::ClassName;
using mave::MoBaseT;

// Copied by this file's static initialiser, which may run before the generated class
// table's: the class constant must already hold its name then.
ClassName const earlyRat = MoBaseT<mave::RAT>::className;

using mave::ClientUpdateNotification;
using mave::DistName;
using mave::storage::MoBaseCPtr;

// Returns the static class constant of MoBaseT<T>, the value that views, subscriptions and find
// take as a class.
template <class T>
ClassName cls()
{
    return MoBaseT<T>::className;
}

// Builds a shared MO of class T named dn, with data defaulting to a value-initialised T. The name
// goes into DistName unchecked, so tests can build invalid or misplaced names on purpose and hand
// them to a commit.
template <class T>
boost::shared_ptr<MoBaseT<T>> mo(std::string const& dn, T data = T{})
{
    return boost::make_shared<MoBaseT<T>>(DistName(dn), data);
}

// Keeps the vector's order, so it checks ordering where the call returns one. A null entry becomes
// "null", so a stray null shows up in the assertion message instead of being dereferenced.
std::vector<std::string> names(std::vector<MoBaseCPtr> const& mos)
{
    std::vector<std::string> out;
    for (auto const& m : mos)
        out.push_back(m ? m->distName->getString() : "null");
    return out;
}

// A std::set iterates in DistName order, so this result is sorted. Notifications can then be
// compared without depending on the order the store filled them in.
std::vector<std::string> names(std::set<DistName> const& dns)
{
    std::vector<std::string> out;
    for (auto const& d : dns)
        out.push_back(d.getString());
    return out;
}

// Goes through a set: duplicates collapse and the result comes out in DistName order, not in the
// vector's order.
std::vector<std::string> names(std::vector<DistName> const& dns)
{
    return names(std::set<DistName>(dns.begin(), dns.end()));
}

// Names come out in MoSet's iteration order, which callers compare against sorted text
// ("RESULT-10" before "RESULT-2").
std::vector<std::string> names(mave::MoSet const& mos)
{
    return names(std::vector<MoBaseCPtr>(mos.begin(), mos.end()));
}

// A deployment on a loop of this thread, with a small tree:
// RAT-1 / TESSEL-1 / {ACTIVATION_REQ-1, CONFIGURATION_REQ-1}, RAT-1/DCS-1, RAT-2/DCS-1
class Store : public ::testing::Test {
protected:
    // The second vector gives one flag per MO, in the same order. Only the fifth is true, so
    // RAT-1/DCS-1 is the one local MO that later tests expect from isLocal and from graph.local.
    // An ASSERT in SetUp stops the test and prints the load error.
    void SetUp() override
    {
        deployment = mave::ServiceDeployment::createServiceDeployment(0xdead, {}, 100, {});
        std::string error;
        ASSERT_TRUE(deployment->load({mo<mave::RAT>("RAT-1"), mo<mave::TESSEL>("RAT-1/TESSEL-1"),
                                      mo<mave::ACTIVATION_REQ>("RAT-1/TESSEL-1/ACTIVATION_REQ-1"),
                                      mo<mave::CONFIGURATION_REQ>("RAT-1/TESSEL-1/CONFIGURATION_REQ-1"),
                                      mo<mave::DCS>("RAT-1/DCS-1"), mo<mave::RAT>("RAT-2"), mo<mave::DCS>("RAT-2/DCS-1")},
                                     {false, false, false, false, true, false, false}, error))
            << error;
    }
    // With no classes the view sees nothing at all. Otherwise the classes are expanded under root,
    // or everywhere when root is none. Each call makes a fresh, separate view on the same
    // deployment.
    std::shared_ptr<mave::ImView> view(std::vector<ClassName> const& classes = {},
                                       boost::optional<DistName> const& root = boost::none)
    {
        auto v = deployment->imViewFactory()->create();
        if (!classes.empty())
            v->expand(classes, root);
        return v;
    }
    // runOnce(0) is called until it reports that it ran nothing. Deliveries, completions and
    // ownership notices are queued to this loop, so they only happen here. Each test calls this
    // where it expects them.
    void drain() { while (loop.runOnce(0)) {} }

    // Declared before deployment, so members are destroyed in reverse order: the deployment goes
    // first, while the loop it queues work on still exists.
    oam::detail::EventLoop loop;
    std::unique_ptr<mave::ServiceDeployment> deployment;
};

TEST_F(Store, AViewSeesItsClassesUnderItsRootsOnly)
{
    // A view that has expanded no class answers no lookup and has an empty graph, even for MOs
    // that are in the store.
    auto none = view();
    EXPECT_FALSE(none->getMo(DistName("RAT-1")));
    EXPECT_TRUE(none->getGraphMos().empty());

    // The root confines DCS to RAT-1's subtree. RAT-1 itself stays unseen because RAT is not one
    // of the view's classes.
    auto v = view({cls<mave::DCS>()}, DistName("RAT-1"));
    EXPECT_EQ(names(v->find(cls<mave::DCS>(), {})), std::vector<std::string>{"RAT-1/DCS-1"});
    EXPECT_FALSE(v->getMo(DistName("RAT-2/DCS-1")));
    EXPECT_FALSE(v->getMo(DistName("RAT-1")));
    // Expanding with no root adds an "everywhere" scope next to the RAT-1 root. Shrinking with no
    // root then takes back only that scope, leaving RAT-1's.
    v->expand({cls<mave::DCS>()}, boost::none);
    EXPECT_EQ(names(v->find(cls<mave::DCS>(), {})), (std::vector<std::string>{"RAT-1/DCS-1", "RAT-2/DCS-1"}));
    v->shrink({cls<mave::DCS>()}, boost::none);
    EXPECT_EQ(names(v->find(cls<mave::DCS>(), {})), std::vector<std::string>{"RAT-1/DCS-1"});

    // A clone is independent of its origin from then on.
    auto copy = v->clone();
    copy->expand({cls<mave::RAT>()}, boost::none);
    EXPECT_TRUE(copy->getMo(DistName("RAT-1")));
    EXPECT_FALSE(v->getMo(DistName("RAT-1")));
    // The clone's graph holds the RATs it now sees and the DCS under its inherited RAT-1 root, but
    // not RAT-2/DCS-1.
    EXPECT_EQ(names(copy->getGraphMos()), (std::vector<std::string>{"RAT-1", "RAT-1/DCS-1", "RAT-2"}));
    auto isLocal = [](MoBaseCPtr const& m) { return m->isLocal(); };
    // The predicate keeps only MOs flagged local at load, which is RAT-1/DCS-1 alone.
    EXPECT_EQ(names(copy->find(cls<mave::DCS>(), isLocal)), std::vector<std::string>{"RAT-1/DCS-1"});
}

TEST_F(Store, FindAndWalkListByName)
{
    // No root is given, so the three classes are seen everywhere.
    auto v = view({cls<mave::DCS>(), cls<mave::RAT>(), cls<mave::CALCULATION_GROUP>()});
    std::vector<MoBaseCPtr> groups;
    // The numbers are written out of order, so the expectation shows that find sorts by name text:
    // "10" < "2" < "9", not numerically.
    for (auto n : {"9", "10", "2"})
        groups.push_back(mo<mave::CALCULATION_GROUP>(std::string("RAT-1/DCS-1/CALCULATION_GROUP-") + n));
    ASSERT_TRUE(v->commit(groups, {}));
    EXPECT_EQ(names(v->find(cls<mave::CALCULATION_GROUP>(), {})),
              (std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-10", "RAT-1/DCS-1/CALCULATION_GROUP-2",
                                        "RAT-1/DCS-1/CALCULATION_GROUP-9"}));
    // The walk goes below an offered MO only when told; TESSEL is not seen, yet walked through.
    std::vector<std::string> offered;
    // The visitor's return value decides whether the walk goes below the MO it was offered.
    // Returning false for DCS keeps the CALCULATION_GROUPs under RAT-1/DCS-1 from being offered.
    v->walk(DistName("RAT-1"), [&](MoBaseCPtr const& m) {
        offered.push_back(m->distName->getString());
        return m->getClassName() != cls<mave::DCS>();
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"RAT-1", "RAT-1/DCS-1"}));
    offered.clear();
    v->walk(DistName("RAT-1"), [&](MoBaseCPtr const& m) {
        offered.push_back(m->distName->getString());
        return true;
    });
    // Five: RAT-1, RAT-1/DCS-1 and the three CALCULATION_GROUPs under it. TESSEL-1 and its
    // children are not offered, and RAT-2 lies outside the walk's start.
    EXPECT_EQ(offered.size(), 5u);
    // getMos skips the absent RAT-9 and keeps the order of the request, RAT-2 before RAT-1.
    EXPECT_EQ(names(v->getMos({DistName("RAT-2"), DistName("RAT-9"), DistName("RAT-1")})),
              (std::vector<std::string>{"RAT-2", "RAT-1"}));
}

// One commit's inputs that must be refused as a whole. `what` labels the case in failure messages.
struct RefusedCase {
    std::string what;
    std::vector<MoBaseCPtr> writes;
    std::vector<DistName> deletes;
};

TEST_F(Store, ACommitIsAllOrNothing)
{
    auto v = view({cls<mave::RESULT>(), cls<mave::DCS>()});
    std::vector<ClientUpdateNotification> seen;
    int deliveries = 0;
    // Counts deliveries for the classes the refused commits touch. A refused commit must queue
    // none, which is checked after the drain below.
    v->subscribe({cls<mave::RESULT>(), cls<mave::DCS>()}, [&](auto const&) { ++deliveries; });
    auto good = mo<mave::RESULT>("RAT-1/TESSEL-1/ACTIVATION_REQ-1/RESULT-1");
    // Its parent exists, so it alone would be valid. It appears in several cases to show that a
    // refused commit leaves it unnamed.
    auto unique = MoBaseT<mave::RESULT>::newUniqueObject(DistName("RAT-1/TESSEL-1/CONFIGURATION_REQ-1"));
    const std::vector<RefusedCase> cases = {
        {"null MO", {good, nullptr}, {}},
        {"parent missing", {good, mo<mave::RESULT>("RAT-1/TESSEL-1/ACTIVATION_REQ-9/RESULT-1")}, {}},
        {"unnamed without parent in store", {unique, MoBaseT<mave::RESULT>::newUniqueObject(DistName("RAT-7"))}, {}},
        {"unnamed without any name", {unique, MoBaseT<mave::RESULT>::newUniqueObject(boost::none)}, {}},
        {"name of another class",
         {good, boost::make_shared<MoBaseT<mave::RESULT>>(DistName("RAT-1/DCS-5"), mave::RESULT{})}, {}},
        {"invalid name", {good, boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-x"), mave::DCS{})}, {}},
        {"invalid delete", {good}, {DistName("not a name")}},
    };
    const auto before = deployment->moCount();
    // Most cases lead with a valid MO. Finding neither it nor a count change shows that nothing of
    // the commit was applied before its bad entry was hit.
    for (auto const& c : cases) {
        EXPECT_FALSE(v->commit(c.writes, c.deletes)) << c.what;
        EXPECT_EQ(deployment->moCount(), before) << c.what;
        EXPECT_FALSE(v->getMo(DistName("RAT-1/TESSEL-1/ACTIVATION_REQ-1/RESULT-1"))) << c.what;
        EXPECT_FALSE(unique->named) << c.what;
    }
    // A commit refused by the test hook, as a store failure would be.
    deployment->setCommitVeto([](auto const&, auto const&) { return true; });
    EXPECT_FALSE(v->commit({good}, {}));
    deployment->setCommitVeto(nullptr);
    drain();
    EXPECT_EQ(deliveries, 0);
    // Parent and child in one commit, child first: fine. A name that is not there is
    // skipped when deleted.
    EXPECT_TRUE(v->commit({mo<mave::RESULT>("RAT-3/DCS-1/RESULT-1"), mo<mave::DCS>("RAT-3/DCS-1"),
                           mo<mave::RAT>("RAT-3")},
                          {DistName("RAT-9")}));
    EXPECT_TRUE(v->getMo(DistName("RAT-3/DCS-1/RESULT-1")));
}

TEST_F(Store, UniqueObjectsAreNamedInPlaceWithTheNextFreeNumber)
{
    auto v = view({cls<mave::RESULT>()});
    const DistName request("RAT-1/TESSEL-1/ACTIVATION_REQ-1");
    // RESULT-4 and RESULT-1 leave holes at 2 and 3. The expectation below shows that unique MOs
    // still continue after the highest number, taking 5 and 6.
    ASSERT_TRUE(v->commit({mo<mave::RESULT>(request.getString() + "/RESULT-4"),
                           mo<mave::RESULT>(request.getString() + "/RESULT-1")},
                          {}));
    auto a = MoBaseT<mave::RESULT>::newUniqueObject(request);
    auto b = MoBaseT<mave::RESULT>::newUniqueObject(request);
    // No TESSEL exists under RAT-2, so the first number handed out there is 1.
    auto c = MoBaseT<mave::TESSEL>::newUniqueObject(DistName("RAT-2"));
    ASSERT_TRUE(v->commit({a, b, c}, {}));
    EXPECT_TRUE(a->named);
    EXPECT_EQ(a->getDistName().getString(), request.getString() + "/RESULT-5");
    EXPECT_EQ(b->getDistName().getString(), request.getString() + "/RESULT-6");
    EXPECT_EQ(c->getDistName().getString(), "RAT-2/TESSEL-1");
    // Equality here is shared_ptr identity: the store holds the very object that was committed and
    // renamed, not a copy.
    EXPECT_EQ(v->getMo(a->getDistName()), a);
}

TEST_F(Store, AUniqueObjectTakesANumberThatTheSameCommitDoesNotName)
{
    auto v = view({cls<mave::RESULT>()});
    const std::string request = "RAT-1/TESSEL-1/ACTIVATION_REQ-1";
    // One scenario: the store's RESULTs before the commit, optional deletes, then one commit
    // mixing named RESULTs with unique ones.
    struct Case {
        std::string what;
        std::vector<std::string> stored;    // RESULT numbers in the store before
        bool uniqueFirst;                   // the unique MOs before the named ones in the commit
        std::vector<std::string> named;     // RESULT numbers written by name in the commit
        std::vector<std::string> expected;  // the unique MOs' numbers, one per unique MO
        std::vector<std::string> deleted = {};   // RESULT numbers deleted before the commit
    };
    // The expectations follow one rule: continue past the highest stored number while skipping
    // numbers this commit names. Once 4294967295 is stored, go back and fill the lowest free
    // numbers from 1 upward; 0 is never handed out. Example: stored 2 and 4294967293, named
    // 4294967295, three uniques get 4294967294, then 1, then 3, because 2 is taken. Deleted
    // numbers count as free: deleting 4294967295 from {1, 2, 4294967295} makes the next numbers 3
    // and 4.
    const std::vector<Case> cases = {
        {"named after", {}, true, {"1"}, {"2"}},
        {"named before", {}, false, {"1"}, {"2"}},
        {"two in a row", {"4"}, true, {"5", "6"}, {"7"}},
        {"named elsewhere", {"4"}, true, {"9"}, {"5"}},
        {"after a wrap", {"1", "4294967295"}, true, {"2"}, {"3"}},
        {"zero is taken by name only", {"0"}, true, {}, {"1", "2"}},
        {"after a wrap, past zero", {"0", "4294967295"}, true, {}, {"1"}},
        {"after a wrap, the holes in order", {"1", "3", "4", "7", "4294967295"}, true, {"2", "5"}, {"6", "8", "9"}},
        {"up to the last number, then from the lowest free",
         {"2", "4294967293"}, true, {"4294967295"}, {"4294967294", "1", "3"}},
        {"holes left by deletes", {"1", "2", "3", "4", "5", "4294967295"}, true, {}, {"2", "4", "5", "6"}, {"2", "4", "5"}},
        {"the highest deleted", {"1", "2", "4294967295"}, true, {}, {"3", "4"}, {"4294967295"}},
        {"a deleted run's ends", {"1", "2", "3", "9", "4294967295"}, false, {"5"}, {"1", "3", "4", "6"}, {"1", "3"}},
    };
    for (auto const& c : cases) {
        // Deleting the request takes its RESULTs with it, and recreating it gives each case an
        // empty request to start from.
        ASSERT_TRUE(v->commit({}, {DistName(request)}));
        ASSERT_TRUE(v->commit({mo<mave::ACTIVATION_REQ>(request)}, {}));
        std::vector<MoBaseCPtr> before;
        for (auto const& n : c.stored)
            before.push_back(mo<mave::RESULT>(request + "/RESULT-" + n));
        ASSERT_TRUE(v->commit(before, {})) << c.what;
        std::vector<DistName> gone;
        for (auto const& n : c.deleted)
            gone.push_back(DistName(request + "/RESULT-" + n));
        ASSERT_TRUE(v->commit({}, gone)) << c.what;
        std::vector<boost::shared_ptr<MoBaseT<mave::RESULT>>> uniques;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            uniques.push_back(MoBaseT<mave::RESULT>::newUniqueObject(DistName(request)));
        std::vector<MoBaseCPtr> writes;
        for (auto const& n : c.named)
            writes.push_back(mo<mave::RESULT>(request + "/RESULT-" + n));
        // Puts the unique MOs ahead of or behind the named ones. The expected numbers do not
        // depend on that position.
        writes.insert(c.uniqueFirst ? writes.begin() : writes.end(), uniques.begin(), uniques.end());
        ASSERT_TRUE(v->commit(writes, {})) << c.what;
        std::vector<std::string> given;
        for (auto const& u : uniques)
            given.push_back(u->getDistName().getString().substr(request.size() + std::string("/RESULT-").size()));
        EXPECT_EQ(given, c.expected) << c.what;
        // Every MO of the commit is in the store, the unique ones too.
        for (auto const& w : writes)
            EXPECT_EQ(v->getMo(*w->distName), w) << c.what << " " << w->distName->getString();
        // The count covers stored less deleted, plus named and unique. A unique MO that overwrote
        // a named one would make this come up short.
        EXPECT_EQ(v->find(cls<mave::RESULT>(), {}).size(),
                  c.stored.size() - c.deleted.size() + c.named.size() + c.expected.size())
            << c.what;
    }
}

// RAT-1 and MOs of class T below it, one per `step`, `depth` MOs in all.
template <class T>
std::vector<MoBaseCPtr> chain(std::size_t depth, std::string const& step)
{
    // Starts from RAT-1 and appends `step` to the previous name each time. The result is `depth`
    // MOs, each the parent of the next.
    std::vector<MoBaseCPtr> mos{mo<mave::RAT>("RAT-1")};
    std::string dn = "RAT-1";
    while (mos.size() < depth)
        mos.push_back(mo<T>(dn += step));
    return mos;
}

TEST_F(Store, AUniqueObjectWhoseNameWouldBeInvalidIsRefusedWithItsCommit)
{
    // The deepest name, and a name of 989 characters: the child's step makes it 1031.
    auto longName = chain<mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT>(
        20, "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-1234567890");
    // Twenty MOs of the long step plus this DCS give a parent 21 levels deep, well short of the
    // depth limit. Only the name's length matters in this case.
    longName.push_back(mo<mave::DCS>(longName.back()->distName->getString() + "/DCS-1234567890"));
    ASSERT_EQ(longName.back()->distName->getString().size(), 989u);
    const std::vector<std::pair<std::string, std::vector<MoBaseCPtr>>> parents = {
        {"64 steps", chain<mave::DCS>(DistName::maxDepth, "/DCS-1")},
        {"989 characters", longName},
    };
    auto v = view({cls<mave::RESULT>(), cls<mave::RAT>(), cls<mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT>()});
    for (auto const& p : parents) {
        // Clears the previous iteration's chain. On the first pass it clears SetUp's RAT-1 subtree
        // instead, before `before` is taken.
        ASSERT_TRUE(v->commit({}, {DistName("RAT-1")}));
        ASSERT_TRUE(v->commit(p.second, {})) << p.first;
        const DistName parent = *p.second.back()->distName;
        ASSERT_TRUE(parent.isValid()) << p.first;
        const auto before = deployment->moCount();
        auto unique = MoBaseT<mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT>::newUniqueObject(parent);
        // Lies outside the chain. Its absence afterwards shows that the whole commit was refused,
        // not just the unique MO.
        auto good = mo<mave::RESULT>("RAT-2/RESULT-1");
        EXPECT_FALSE(v->commit({good, unique}, {})) << p.first;
        EXPECT_FALSE(unique->named) << p.first;
        // An unnamed unique object keeps its parent's name in distName. A refused commit leaves it
        // that way.
        EXPECT_TRUE(unique->distName && *unique->distName == parent) << p.first;
        EXPECT_EQ(deployment->moCount(), before) << p.first;
        EXPECT_FALSE(v->getMo(DistName("RAT-2/RESULT-1"))) << p.first;
        // Deleting the top of the chain leaves nothing of it behind.
        ASSERT_TRUE(v->commit({}, {DistName("RAT-1")}));
        // Deleting RAT-1 removes every MO of the chain, including those of classes the view does
        // not show.
        EXPECT_EQ(deployment->moCount(), before - p.second.size()) << p.first;
        ASSERT_TRUE(v->commit({mo<mave::RAT>("RAT-1")}, {}));
    }
}

TEST_F(Store, DeliveriesComeLaterOncePerCommitWithTheirSets)
{
    // The writer sees nothing, yet its commits are accepted and reach other views: the scope
    // limits what a view sees, not what it may write.
    auto writer = view();
    auto reader = view({cls<mave::RESULT>(), cls<mave::DCS>()}, DistName("RAT-1"));
    std::vector<std::vector<ClientUpdateNotification>> deliveries;
    reader->subscribe({cls<mave::DCS>(), cls<mave::RESULT>()},
                      [&](std::vector<ClientUpdateNotification> const& n) { deliveries.push_back(n); });

    auto dcs = mo<mave::DCS>("RAT-1/DCS-2");
    // RAT-2/DCS-2 lies outside the reader's RAT-1 root, so it must not show up in any delivery.
    ASSERT_TRUE(writer->commit({mo<mave::RESULT>("RAT-1/DCS-1/RESULT-2"), mo<mave::RESULT>("RAT-1/DCS-1/RESULT-10"),
                                dcs, mo<mave::DCS>("RAT-2/DCS-2")},
                               {}));
    EXPECT_TRUE(deliveries.empty());   // never during the commit
    // Rewrites RAT-1/DCS-2, which makes it an update, and deletes DCS-1, which removes its RESULTs
    // too.
    ASSERT_TRUE(writer->commit({mo<mave::DCS>("RAT-1/DCS-2")}, {DistName("RAT-1/DCS-1")}));
    EXPECT_TRUE(deliveries.empty());
    drain();
    ASSERT_EQ(deliveries.size(), 2u);   // one per commit, not merged

    auto const& first = deliveries[0];
    // Subscribed as DCS then RESULT, while the view expanded RESULT then DCS; the notes follow the
    // subscription.
    ASSERT_EQ(first.size(), 2u);   // in the subscription's class order
    EXPECT_EQ(first[0].className, cls<mave::DCS>());
    EXPECT_EQ(names(first[0].createdDistNames), std::vector<std::string>{"RAT-1/DCS-2"});   // RAT-2 is outside
    // createdMos carries the committed object itself, compared here by pointer.
    EXPECT_EQ(*first[0].createdMos.begin(), dcs);
    EXPECT_EQ(first[1].className, cls<mave::RESULT>());
    EXPECT_EQ(names(first[1].createdMos),
              (std::vector<std::string>{"RAT-1/DCS-1/RESULT-10", "RAT-1/DCS-1/RESULT-2"}));

    auto const& second = deliveries[1];
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(names(second[0].updatedDistNames), std::vector<std::string>{"RAT-1/DCS-2"});
    EXPECT_EQ(names(second[0].deletedDistNames), std::vector<std::string>{"RAT-1/DCS-1"});
    EXPECT_EQ(names(second[1].deletedDistNames),
              (std::vector<std::string>{"RAT-1/DCS-1/RESULT-10", "RAT-1/DCS-1/RESULT-2"}));   // below the deleted
    EXPECT_TRUE(second[1].createdMos.empty());
    // The RESULTs below the deleted DCS are gone from the store as well as reported deleted.
    EXPECT_FALSE(writer->getMo(DistName("RAT-1/DCS-1/RESULT-2")));
}

TEST_F(Store, SubscribersAreThoseOfTheCommitAndNoneIsCalledAfterUnsubscribe)
{
    auto v = view({cls<mave::DCS>()});
    std::vector<std::string> journal;
    mave::SubscriptionId second;
    // Subscribed before the commit, so both were due. Second is dropped from the same delivery
    // because first unsubscribes it mid-delivery.
    const auto first = v->subscribe({cls<mave::DCS>()}, [&](auto const&) {
        journal.push_back("first");
        v->unsubscribe(second);   // in the middle of the delivery
    });
    second = v->subscribe({cls<mave::DCS>()}, [&](auto const&) { journal.push_back("second"); });
    ASSERT_TRUE(v->commit({mo<mave::DCS>("RAT-1/DCS-3")}, {}));
    // Made after the commit: not among its subscribers.
    v->subscribe({cls<mave::DCS>()}, [&](auto const&) { journal.push_back("late"); });
    drain();
    EXPECT_EQ(journal, std::vector<std::string>{"first"});
    // The first unsubscribe succeeds; the repeat returns false because the id is already spent.
    EXPECT_TRUE(v->unsubscribe(first));
    EXPECT_FALSE(v->unsubscribe(first));
    ASSERT_TRUE(v->commit({mo<mave::DCS>("RAT-1/DCS-4")}, {}));
    drain();
    EXPECT_EQ(journal, (std::vector<std::string>{"first", "late"}));
    // A subscription released by its own callback.
    journal.clear();
    mave::SubscriptionId self;
    // Self is subscribed for both commits but is called once: after it unsubscribes in its first
    // call, the DCS-6 delivery skips it. The journal also shows that subscribers are called in the
    // order they subscribed.
    self = v->subscribe({cls<mave::DCS>()}, [&](auto const&) {
        journal.push_back("self");
        v->unsubscribe(self);
    });
    ASSERT_TRUE(v->commit({mo<mave::DCS>("RAT-1/DCS-5")}, {}));
    ASSERT_TRUE(v->commit({mo<mave::DCS>("RAT-1/DCS-6")}, {}));
    drain();
    EXPECT_EQ(journal, (std::vector<std::string>{"late", "self", "late"}));
}

TEST_F(Store, ADeliveryHasTheScopeOfItsCommit)
{
    // Widening the view between a commit and its delivery adds nothing to that delivery:
    // what the wider scope shows, the view fetches itself, and it must not come twice.
    auto writer = view();
    auto reader = view({cls<mave::DCS>()}, DistName("RAT-1"));
    std::vector<std::string> delivered;
    reader->subscribe({cls<mave::DCS>()}, [&](std::vector<ClientUpdateNotification> const& n) {
        for (auto const& note : n)
            for (auto const& dn : note.createdDistNames)
                delivered.push_back(dn.getString());
    });
    // At commit time the reader's scope is RAT-1 only, so only RAT-1/DCS-7 belongs to this
    // commit's delivery.
    ASSERT_TRUE(writer->commit({mo<mave::DCS>("RAT-1/DCS-7"), mo<mave::DCS>("RAT-2/DCS-7")}, {}));
    reader->expand({cls<mave::DCS>()}, DistName("RAT-2"));
    // Expanding makes the view fetch RAT-2/DCS-7 at once, without waiting for the delivery.
    EXPECT_TRUE(reader->getMo(DistName("RAT-2/DCS-7")));
    // Narrowing it does not take back what the commit's scope held either.
    reader->shrink({cls<mave::DCS>()}, DistName("RAT-1"));
    drain();
    EXPECT_EQ(delivered, std::vector<std::string>{"RAT-1/DCS-7"});
}

TEST_F(Store, AViewCannotEndAnotherViewsSubscription)
{
    auto mine = view({cls<mave::DCS>()});
    auto other = view({cls<mave::DCS>()});
    int calls = 0;
    const auto id = mine->subscribe({cls<mave::DCS>()}, [&](auto const&) { ++calls; });
    EXPECT_FALSE(other->unsubscribe(id));
    // A clone gets no power over subscriptions made on its origin.
    EXPECT_FALSE(mine->clone()->unsubscribe(id));   // nor a clone of it
    // The commit comes from a different view, and mine is still called exactly once.
    ASSERT_TRUE(other->commit({mo<mave::DCS>("RAT-1/DCS-3")}, {}));
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(mine->unsubscribe(id));
}

TEST_F(Store, ManyRootsOfOneClassKeepTheirMeaning)
{
    auto writer = view();
    std::vector<MoBaseCPtr> rats;
    for (int i = 1; i <= 300; ++i)
        rats.push_back(mo<mave::RAT>("RAT-" + std::to_string(100 + i)));
    rats.push_back(mo<mave::DCS>("RAT-110/DCS-1"));
    rats.push_back(mo<mave::RAT>("RAT-1100"));
    // "RAT-1100" starts with the text of root "RAT-110". The later lookup shows that roots match
    // whole name steps, not text prefixes.
    rats.push_back(mo<mave::DCS>("RAT-1100/DCS-1"));   // its text starts with a root's
    rats.push_back(mo<mave::DCS>("RAT-111/DCS-1"));
    rats.push_back(mo<mave::RESULT>("RAT-111/DCS-1/RESULT-1"));
    ASSERT_TRUE(writer->commit(rats, {}));
    auto v = view();
    for (int i = 1; i <= 300; ++i)
        v->expand({cls<mave::DCS>(), cls<mave::RESULT>()}, DistName("RAT-" + std::to_string(100 + i)));
    // A repeated root is kept once, so the single shrink below removes RAT-110 completely.
    v->expand({cls<mave::DCS>()}, DistName("RAT-110"));   // twice: one root all the same
    // A root may be the MO itself, which is then visible.
    v->expand({cls<mave::RESULT>()}, DistName("RAT-111/DCS-1/RESULT-1"));   // the root itself
    EXPECT_EQ(names(v->find(cls<mave::DCS>(), {})), (std::vector<std::string>{"RAT-110/DCS-1", "RAT-111/DCS-1"}));
    EXPECT_FALSE(v->getMo(DistName("RAT-1100/DCS-1")));
    EXPECT_FALSE(v->getMo(DistName("RAT-1/DCS-1")));
    EXPECT_TRUE(v->getMo(DistName("RAT-111/DCS-1/RESULT-1")));

    v->shrink({cls<mave::DCS>()}, DistName("RAT-110"));
    EXPECT_EQ(names(v->find(cls<mave::DCS>(), {})), std::vector<std::string>{"RAT-111/DCS-1"});
    // The class stays visible under its own roots once "everywhere" is taken back.
    v->expand({cls<mave::DCS>()}, boost::none);
    EXPECT_TRUE(v->getMo(DistName("RAT-1100/DCS-1")));
    v->shrink({cls<mave::DCS>()}, boost::none);
    EXPECT_FALSE(v->getMo(DistName("RAT-1100/DCS-1")));
    EXPECT_TRUE(v->getMo(DistName("RAT-111/DCS-1")));
    // The RESULT is still seen through the roots it has left (RAT-111 and itself).
    v->shrink({cls<mave::RESULT>()}, DistName("RAT-111"));
    EXPECT_TRUE(v->getMo(DistName("RAT-111/DCS-1/RESULT-1")));
    v->shrink({cls<mave::RESULT>()}, DistName("RAT-111/DCS-1/RESULT-1"));
    EXPECT_FALSE(v->getMo(DistName("RAT-111/DCS-1/RESULT-1")));
}

TEST_F(Store, VisitorsAndPredicatesMayChangeTheStore)
{
    auto v = view({cls<mave::DCS>(), cls<mave::RAT>(), cls<mave::TESSEL>(), cls<mave::ACTIVATION_REQ>()});
    // A visitor that deletes what it is offered: nothing below it is offered after.
    std::vector<std::string> offered;
    // When the visitor deletes TESSEL-1, the children it held are never offered.
    v->walk(DistName("RAT-1"), [&](MoBaseCPtr const& m) {
        offered.push_back(m->distName->getString());
        if (m->getClassName() == cls<mave::TESSEL>()) {
            EXPECT_TRUE(v->commit({}, {*m->distName}));
        }
        return true;
    });
    // Children are offered in name order, DCS-1 before TESSEL-1.
    EXPECT_EQ(offered, (std::vector<std::string>{"RAT-1", "RAT-1/DCS-1", "RAT-1/TESSEL-1"}));
    EXPECT_FALSE(v->getMo(DistName("RAT-1/TESSEL-1")));
    // One that deletes a later sibling and adds many MOs: the walk goes on over the
    // children its parent had when it was offered, less those gone since.
    ASSERT_TRUE(v->commit({mo<mave::TESSEL>("RAT-1/TESSEL-3")}, {}));
    offered.clear();
    // TESSEL-2 is added after RAT-1 was offered and TESSEL-3 is deleted, so neither is offered.
    // depth() < 2 lets the walk go below RAT-1 but, going by the expected result, not below DCS-1,
    // so the 200 new DCS are not offered either.
    v->walk(DistName("RAT-1"), [&](MoBaseCPtr const& m) {
        offered.push_back(m->distName->getString());
        if (m->getClassName() == cls<mave::DCS>()) {
            std::vector<MoBaseCPtr> added{mo<mave::TESSEL>("RAT-1/TESSEL-2")};
            for (int i = 1; i <= 200; ++i)
                added.push_back(mo<mave::DCS>(m->distName->getString() + "/DCS-" + std::to_string(i)));
            EXPECT_TRUE(v->commit(added, {DistName("RAT-1/TESSEL-3")}));
        }
        return m->distName->depth() < 2;
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"RAT-1", "RAT-1/DCS-1"}));

    // Predicates of find that delete the MO they are asked about, and every other one.
    const auto before = v->find(cls<mave::DCS>(), {});
    // The 200 DCS just added under RAT-1/DCS-1, plus RAT-1/DCS-1 and RAT-2/DCS-1 from SetUp.
    ASSERT_EQ(before.size(), 202u);
    std::size_t asked = 0;
    // The predicate deletes the MO it is asked about. Every MO from the start is still asked, and
    // each answer is true, so all of them are returned.
    auto found = v->find(cls<mave::DCS>(), [&](MoBaseCPtr const& m) {
        ++asked;
        EXPECT_TRUE(v->commit({}, {*m->distName}));
        return true;
    });
    EXPECT_EQ(asked, before.size());
    // Compared element by element as shared_ptrs, in the same order as the plain find above.
    EXPECT_EQ(found, before);   // what the store held when find began
    EXPECT_TRUE(v->find(cls<mave::DCS>(), {}).empty());
    auto proxy = deployment->getProxy();
    std::error_code ec;
    ASSERT_TRUE(v->commit({mo<mave::RAT>("RAT-9"), mo<mave::RAT>("RAT-8")}, {}));
    // The first call deletes RAT-8 and RAT-9. Later calls delete names already gone, which is
    // accepted, so the predicate keeps returning true. The fetch still returns all four RATs, as
    // it began with them.
    EXPECT_EQ(proxy->fetch(cls<mave::RAT>(), [&](MoBaseCPtr const&) { return v->commit({}, {DistName("RAT-8"), DistName("RAT-9")}); }, ec)
                  .size(),
              4u);
}

TEST_F(Store, AClassConstantIsSetBeforeAnyStaticInitialiserReadsIt)
{
    // earlyRat was copied during this file's static initialisation, and it already holds the class
    // name.
    EXPECT_EQ(std::string(earlyRat), "RAT");
    EXPECT_EQ(earlyRat, MoBaseT<mave::RAT>::className);
    // A view widened with the early copy sees the class.
    EXPECT_TRUE(view({earlyRat})->getMo(DistName("RAT-1")));
}

TEST_F(Store, DroppedViewsAndTheEndOfTheLoopReleaseCallbacks)
{
    std::weak_ptr<mave::ImView> weak;
    int calls = 0;
    {
        auto v = view({cls<mave::DCS>()});
        weak = v;
        // The callback holds its own view: only the end of the loop breaks the cycle.
        v->subscribe({cls<mave::DCS>()}, [v, &calls](auto const&) { ++calls; });
    }
    EXPECT_FALSE(weak.expired());
    auto writer = view();
    ASSERT_TRUE(writer->commit({mo<mave::DCS>("RAT-1/DCS-3")}, {}));
    // finish drops the delivery queued by the commit before it can run, and drops the
    // subscriptions. That frees the view and leaves calls at 0.
    loop.finish();   // queued delivery dropped, subscriptions dropped
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(calls, 0);

    // A view destroyed with a delivery queued is not called.
    auto other = view({cls<mave::DCS>()});
    other->subscribe({cls<mave::DCS>()}, [&calls](auto const&) { ++calls; });
    ASSERT_TRUE(writer->commit({mo<mave::DCS>("RAT-1/DCS-4")}, {}));
    // The view is destroyed after the commit but before the drain, and its queued delivery is not
    // run.
    other.reset();
    drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(Store, ViewsOutliveTheirDeployment)
{
    auto v = view({cls<mave::DCS>()});
    // Any delivery after the deployment is gone fails the test.
    v->subscribe({cls<mave::DCS>()}, [](auto const&) { FAIL() << "no delivery after the deployment"; });
    deployment.reset();
    // With the deployment gone, the view still answers reads and accepts commits.
    EXPECT_TRUE(v->getMo(DistName("RAT-1/DCS-1")));
    EXPECT_TRUE(v->commit({mo<mave::DCS>("RAT-1/DCS-7")}, {}));
    drain();
    v.reset();
}

TEST_F(Store, ProxyAndGraphSeeTheWholeModel)
{
    auto proxy = deployment->getProxy();
    std::error_code ec;
    EXPECT_TRUE(proxy->fetch(DistName("RAT-2/DCS-1"), ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(proxy->fetch(DistName("RAT-2/DCS-9"), ec));
    // A failed fetch by name returns nothing and reports NotFound through ec.
    EXPECT_EQ(ec, mave::Error::NotFound);
    // An empty predicate keeps everything, so both DCS from SetUp come back.
    EXPECT_EQ(proxy->fetch(cls<mave::DCS>(), std::function<bool(MoBaseCPtr const&)>(), ec).size(), 2u);

    struct Handler : mave::IUpdateNotificationHandler {
        std::vector<std::string> seen;
        void handle(std::vector<ClientUpdateNotification> const& n) override
        {
            for (auto const& note : n)
                for (auto const& dn : note.createdDistNames)
                    seen.push_back(dn.getString());
        }
    };
    auto handler = boost::make_shared<Handler>();
    proxy->subscribe(handler, {cls<mave::DCS>()});
    // The same handler subscribes twice, once per class, and gets both classes' creations.
    proxy->subscribe(handler, {cls<mave::RAT>()});
    std::vector<mave::EOperationStatus> completions;
    // createMos returns a falsy code on success. A child ahead of its parent is accepted, as with
    // commit.
    EXPECT_FALSE(proxy->createMos({mo<mave::DCS>("RAT-3/DCS-1"), mo<mave::RAT>("RAT-3")}, mave::CompletionCallback()));
    // Creating an existing name fails with Exists. Updating or deleting an absent name fails with
    // NotFound.
    EXPECT_EQ(proxy->createMos({mo<mave::DCS>("RAT-1/DCS-1")}, mave::CompletionCallback()), mave::Error::Exists);
    EXPECT_EQ(proxy->updateMos({mo<mave::DCS>("RAT-1/DCS-8")}, mave::CompletionCallback()), mave::Error::NotFound);
    EXPECT_EQ(proxy->deleteMos({DistName("RAT-1/DCS-8")}, mave::CompletionCallback()), mave::Error::NotFound);
    // The completion is not called inside updateMos, only at the next drain.
    EXPECT_FALSE(proxy->updateMos({mo<mave::DCS>("RAT-1/DCS-1")},
                                  [&](mave::EOperationStatus s) { completions.push_back(s); }));
    EXPECT_TRUE(completions.empty());
    drain();
    EXPECT_EQ(completions, std::vector<mave::EOperationStatus>{mave::EOperationStatus_Success});
    // The update of RAT-1/DCS-1 adds nothing to seen, since the handler reads only
    // createdDistNames.
    EXPECT_EQ(handler->seen, (std::vector<std::string>{"RAT-3/DCS-1", "RAT-3"}));
    proxy->unsubscribe(handler);
    EXPECT_FALSE(proxy->deleteMos({DistName("RAT-3")}, mave::CompletionCallback()));
    drain();
    // The handler was unsubscribed, so the delete of RAT-3 adds nothing.
    EXPECT_EQ(handler->seen.size(), 2u);

    auto graph = deployment->getImGraph()->getGraph();
    EXPECT_EQ(graph.mos.size(), deployment->moCount());
    // roots are the top-level MOs. RAT-3 was deleted above, so only SetUp's two remain.
    EXPECT_EQ(names(graph.roots), (std::vector<std::string>{"RAT-1", "RAT-2"}));
    EXPECT_EQ(names(graph.local), std::vector<std::string>{"RAT-1/DCS-1"});
}

TEST_F(Store, ExecutorsAnswerLaterAndOwnershipEndsWithTheMo)
{
    struct Executor : mave::IExecutor {
        std::vector<std::string> operations;
        void execute(MoBaseCPtr const& op, std::function<void(mave::EOperationStatus)> done) override
        {
            operations.push_back(op->distName->getString());
            // done is called inside execute, yet the caller's status appears only after the drain
            // below, so the view does not pass it through synchronously.
            done(mave::EOperationStatus_Failure);
        }
    };
    auto executor = boost::make_shared<Executor>();
    auto v = view({cls<mave::DCS>()});
    ASSERT_TRUE(v->commit({{mo<mave::DCS>("RAT-1/DCS-5"), executor}}, {}, {}));
    std::vector<mave::EOperationStatus> statuses;
    // The RESULT is an operation under RAT-1/DCS-5, and it reaches the executor registered with
    // that DCS in the commit above.
    EXPECT_TRUE(v->execute(mo<mave::RESULT>("RAT-1/DCS-5/RESULT-1"),
                           [&](mave::EOperationStatus s) { statuses.push_back(s); }));
    EXPECT_TRUE(statuses.empty());
    drain();
    EXPECT_EQ(statuses, std::vector<mave::EOperationStatus>{mave::EOperationStatus_Failure});
    EXPECT_EQ(executor->operations, std::vector<std::string>{"RAT-1/DCS-5/RESULT-1"});
    // RAT-1/DCS-1 was committed without an executor, so execute refuses at once.
    EXPECT_FALSE(v->execute(mo<mave::RESULT>("RAT-1/DCS-1/RESULT-1"), {}));

    struct Owner : mave::IOwner {
        std::vector<std::string> lost;
        void ownershipLost(DistName const& dn) override { lost.push_back(dn.getString()); }
    };
    auto owner = boost::make_shared<Owner>();
    auto other = view();
    EXPECT_TRUE(v->acquireOwnership(DistName("RAT-1/DCS-5"), owner));
    // Ownership is exclusive: a second view can neither take it nor release it.
    EXPECT_FALSE(other->acquireOwnership(DistName("RAT-1/DCS-5"), boost::make_shared<Owner>()));
    EXPECT_FALSE(other->releaseOwnership(DistName("RAT-1/DCS-5")));
    // An absent MO cannot be owned.
    EXPECT_FALSE(v->acquireOwnership(DistName("RAT-1/DCS-9"), owner));
    // Deleting RAT-1 takes DCS-5 with it. The owner hears of this only at the drain, and
    // afterwards there is nothing left to release.
    ASSERT_TRUE(other->commit({}, {DistName("RAT-1")}));
    drain();
    EXPECT_EQ(owner->lost, std::vector<std::string>{"RAT-1/DCS-5"});
    EXPECT_FALSE(v->releaseOwnership(DistName("RAT-1/DCS-5")));
}

TEST(Preload, TheConfigFormReportsTheLoadedModelAndItsArchiver)
{
    oam::detail::EventLoop loop;
    // mkstemp replaces the X's in place, so path then holds the real file name used for every
    // case.
    char path[] = "/tmp/fixtureXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string good = R"({"mos": [{"dn": "RAT-1"}, {"dn": "RAT-1/DCS-1", "local": true}]})";
    ASSERT_EQ(::write(fd, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    ::close(fd);
    std::vector<std::string> args = {"Test", "--model", path};
    std::vector<char*> argv;
    // std::string::data() is non-const from C++17, which gives argv the char* it needs.
    for (auto& a : args)
        argv.push_back(a.data());
    // The application gets --model and the temporary path. Each case rewrites that file, so it is
    // the model each deployment is expected to load.
    oam::Application application({"Test", ""}, static_cast<int>(argv.size()), argv.data());

    struct Case {
        bool configFlag;
        std::string content;
        mave::ModelLoadStatus status;
        std::size_t mos;
    };
    const std::vector<Case> cases = {
        {true, good, mave::ModelLoadStatus_Loaded, 2},
        {false, good, mave::ModelLoadStatus_NoModel, 0},
        {true, R"({"mos": [{"dn": "RAT-1/DCS-1"}]})", mave::ModelLoadStatus_Failed, 0},   // no parent: refused whole
        {true, "{", mave::ModelLoadStatus_Failed, 0},
    };
    for (auto const& c : cases) {
        {
            // The stream is closed at the end of this block, so the content is on disk before the
            // deployment reads it.
            std::ofstream out(path, std::ios::trunc);
            out << c.content;
        }
        mave::ServiceDeployment::Config config;
        config.address = 0x5eed;
        config.configFlag = c.configFlag;
        std::vector<MoBaseCPtr> loaded;
        mave::ModelLoadStatus status = mave::ModelLoadStatus_None;
        std::unique_ptr<mave::ModelArchiver> archiver;
        // The status is checked right after construction with no drain, so this callback runs
        // during createServiceDeployment.
        config.modelLoaded = [&](std::vector<MoBaseCPtr> const& mos, mave::ModelLoadStatus s,
                                 std::unique_ptr<mave::ModelArchiver> a) {
            loaded = mos;
            status = s;
            archiver = std::move(a);
        };
        auto deployment = mave::ServiceDeployment::createServiceDeployment(config);
        EXPECT_EQ(status, c.status) << c.content;
        EXPECT_EQ(loaded.size(), c.mos) << c.content;
        EXPECT_EQ(deployment->moCount(), c.mos) << c.content;
        // Every case, even a failed load or no model, is expected to hand over an archiver.
        ASSERT_TRUE(archiver);
        if (c.status == mave::ModelLoadStatus_Loaded) {
            EXPECT_TRUE(loaded[1]->isLocal());
            // The archiver writes the store back; a new deployment loads it again.
            // A text that is not UTF-8 is written with its bad bytes replaced.
            auto view = deployment->imViewFactory()->create();
            mave::BBTOP_M odd;
            odd.label = "\xff";
            ASSERT_TRUE(view->commit({mo<mave::DCS>("RAT-1/DCS-2"), mo<mave::BBTOP_M>("RAT-1/BBTOP_M-1", odd)}, {}));
            EXPECT_TRUE(archiver->archive());
            auto again = mave::ServiceDeployment::createServiceDeployment(config);
            // The two loaded MOs plus DCS-2 and BBTOP_M-1 committed above, read back from the
            // archived file.
            EXPECT_EQ(again->moCount(), 4u);
            EXPECT_EQ(status, mave::ModelLoadStatus_Loaded);
        }
    }
    ::unlink(path);
}

} // namespace
