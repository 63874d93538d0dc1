// The facade's reads and writes over a real deployment: the view form (walks) and the
// proxy form (class queries), unique lookups, the current NP, commits with completions.
#include "ToolkitTestSupport.h"

#include "maveWrapper/MaveProxy2MaveViewAdapter.h"
#include "maveWrapper/MaveWrapperInterface.h"

#include <syslog.h>

namespace {

using namespace toolkittest;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::MaveWrapperInterface;

// Lists every class the model knows, by index from zero up to classCount, so the view-form facade
// sees the whole model.
std::vector<mave::ClassName> allClasses()
{
    std::vector<mave::ClassName> every;
    for (std::size_t i = 0; i < mave::detail::classCount(); ++i)
        every.push_back(mave::ClassName::fromIndex(i));
    return every;
}

// RAT-1 with two DCSs, groups below DCS-1 (one group below another), and a DCS inside a
// DELTA subtree.
class Facade : public ModelTest {
protected:
    void SetUp() override
    {
        load({mo<mave::RAT>("RAT-1"), mo<mave::DCS>("RAT-1/DCS-1"), mo<mave::DCS>("RAT-1/DCS-2"),
              mo<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-1"),
              mo<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-2"),
              mo<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-1/CALCULATION_GROUP-1"),
              mo<mave::DELTA>("RAT-1/DELTA-1"), mo<mave::DCS>("RAT-1/DELTA-1/DCS-1"),
              mo<mave::CALCULATION_GROUP>("RAT-1/DELTA-1/DCS-1/CALCULATION_GROUP-1")});
    }
    // The view form, over a view of every class; its descendant reads walk the view.
    MaveWrapperInterface viewFacade()
    {
        return MaveWrapperInterface(newView(allClasses()));
    }
    // The proxy form, with the graph; only this form reports supportDeprecated, and its descendant
    // reads query by class.
    MaveWrapperInterface proxyFacade()
    {
        return MaveWrapperInterface(deployment->getProxy(), deployment->getImGraph());
    }
};

TEST_F(Facade, ChildrenAreOneLevelDownOnly)
{
    auto facade = viewFacade();
    // Only direct children count: the group nested in CALCULATION_GROUP-1 is a level too deep, and
    // the DCS inside DELTA-1 is not a child of RAT-1.
    EXPECT_EQ(names(facade.getChildMos(cls<mave::CALCULATION_GROUP>(), DistName("RAT-1/DCS-1"))),
              (std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-1", "RAT-1/DCS-1/CALCULATION_GROUP-2"}));
    EXPECT_EQ(names(facade.getChildMos(cls<mave::DCS>(), DistName("RAT-1"))),
              (std::vector<std::string>{"RAT-1/DCS-1", "RAT-1/DCS-2"}));
    // The parent itself is never a child of itself.
    EXPECT_TRUE(facade.getChildMos(cls<mave::RAT>(), DistName("RAT-1")).empty());
    // The predicate filters among the direct children, leaving the one whose instance id is not 1.
    auto notFirst = [](MoBaseCPtr const& m) { return m->getDistName().getInstanceId() != 1; };
    EXPECT_EQ(names(facade.getChildMos(cls<mave::DCS>(), DistName("RAT-1"), notFirst)),
              std::vector<std::string>{"RAT-1/DCS-2"});
    // Children of a name the model does not hold: none.
    EXPECT_TRUE(facade.getChildMos(cls<mave::DCS>(), DistName("RAT-9")).empty());
}

TEST_F(Facade, DescendantsByWalkStopAtTheWantedClassAndByClassQueryDoNot)
{
    struct Case {
        char const* what;
        bool proxy;
        std::string ancestor;
        bool rejectFirstGroup;
        std::vector<std::string> expected;
    };
    // The walk returns a match without going below it, so the nested group never appears, not even
    // when the predicate refuses the group above it; the class query returns every match below the
    // ancestor, nested ones included, but never the ancestor itself. Both include the group inside
    // the DELTA subtree.
    const std::vector<Case> cases = {
        {"walk", false, "RAT-1", false,
         {"RAT-1/DCS-1/CALCULATION_GROUP-1", "RAT-1/DCS-1/CALCULATION_GROUP-2",
          "RAT-1/DELTA-1/DCS-1/CALCULATION_GROUP-1"}},
        {"walk, upper group refused: still not below it", false, "RAT-1", true,
         {"RAT-1/DCS-1/CALCULATION_GROUP-2", "RAT-1/DELTA-1/DCS-1/CALCULATION_GROUP-1"}},
        {"walk from a group: the start is offered like the others", false, "RAT-1/DCS-1/CALCULATION_GROUP-1", false,
         {"RAT-1/DCS-1/CALCULATION_GROUP-1"}},
        {"class query", true, "RAT-1", false,
         {"RAT-1/DCS-1/CALCULATION_GROUP-1", "RAT-1/DCS-1/CALCULATION_GROUP-1/CALCULATION_GROUP-1",
          "RAT-1/DCS-1/CALCULATION_GROUP-2", "RAT-1/DELTA-1/DCS-1/CALCULATION_GROUP-1"}},
        {"class query from a group: never the ancestor itself", true, "RAT-1/DCS-1/CALCULATION_GROUP-1", false,
         {"RAT-1/DCS-1/CALCULATION_GROUP-1/CALCULATION_GROUP-1"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto facade = c.proxy ? proxyFacade() : viewFacade();
        // supportDeprecated tells the two forms apart: true for the proxy form only.
        EXPECT_EQ(facade.adapter()->supportDeprecated(), c.proxy);
        // Refuses CALCULATION_GROUP-1 by name only in the case that asks for it; otherwise every
        // object passes.
        auto pred = [&](MoBaseCPtr const& m) {
            return !(c.rejectFirstGroup && m->getDistName().getString() == "RAT-1/DCS-1/CALCULATION_GROUP-1");
        };
        EXPECT_EQ(names(facade.getGrandChildMos(cls<mave::CALCULATION_GROUP>(), DistName(c.ancestor), pred)),
                  c.expected);
    }
}

// Both forms skip DELTA-1 and everything under it, so its DCS and group never appear, and asking
// for DELTA itself gives nothing.
TEST_F(Facade, NonDeltaReadsSkipDeltaSubtrees)
{
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "class query" : "walk");
        auto facade = proxy ? proxyFacade() : viewFacade();
        EXPECT_EQ(names(facade.getNonDeltaMosFromNp(cls<mave::DCS>(), DistName("RAT-1"))),
                  (std::vector<std::string>{"RAT-1/DCS-1", "RAT-1/DCS-2"}));
        EXPECT_TRUE(facade.getNonDeltaMosFromNp(cls<mave::DELTA>(), DistName("RAT-1")).empty());
        // The predicate picks instance 2, which only the group directly under DCS-1 has.
        EXPECT_EQ(names(facade.getNonDeltaMosFromNp(cls<mave::CALCULATION_GROUP>(), DistName("RAT-1"),
                                                    [](MoBaseCPtr const& m) {
                                                        return m->getDistName().getInstanceId() == 2;
                                                    })),
                  std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-2"});
    }
}

// A class with no object gives null without logging, one object gives that object, and more give
// null and a warning with the count.
TEST_F(Facade, UniqueLookupsWarnWithTheCount)
{
    auto facade = viewFacade();
    log.clear();
    EXPECT_FALSE(facade.getUniqueMo(cls<mave::BTS_L>()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(names({facade.getUniqueMo(cls<mave::RAT>())}), std::vector<std::string>{"RAT-1"});
    // The three DCSs include the one inside DELTA-1, since this lookup does not skip delta
    // subtrees.
    EXPECT_FALSE(facade.getUniqueMo(cls<mave::DCS>()));
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "300001 [MaveWrapperInterface::getUniqueMo()] There are 3 DCS managed objects found "
                               "instead of unique expected. Consider changing your predicate"});
    EXPECT_EQ(log.lines()[0].priority, LOG_WARNING);

    log.clear();
    // The scoped lookups count within their scope: two DCS children of RAT-1, two groups reached
    // by the walk below DCS-1 (the nested one is not), and two non-delta DCSs under RAT-1, whose
    // message also names the NP.
    EXPECT_FALSE(facade.getUniqueChildMo(cls<mave::DCS>(), DistName("RAT-1")));
    EXPECT_FALSE(facade.getUniqueGrandChildMo(cls<mave::CALCULATION_GROUP>(), DistName("RAT-1/DCS-1")));
    EXPECT_FALSE(facade.getNonDeltaUniqueMoFromNp(cls<mave::DCS>(), DistName("RAT-1")));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "300001 [MaveWrapperInterface::getUniqueChildMo()] There are 2 DCS managed objects found instead "
                  "of unique expected. Consider changing your predicate",
                  "300001 [MaveWrapperInterface::getUniqueGrandChildMo()] There are 2 CALCULATION_GROUP managed "
                  "objects found instead of unique expected. Consider changing your predicate",
                  "300001 [MaveWrapperInterface::getNonDeltaUniqueMoFromNp()] There are 2 DCS under RAT-1 managed "
                  "objects found instead of unique expected. Consider changing your predicate"}));
    // RAT-1 has exactly one DELTA child, so the unique child lookup returns it.
    EXPECT_EQ(names({facade.getUniqueChildMo(cls<mave::DELTA>(), DistName("RAT-1"))}),
              std::vector<std::string>{"RAT-1/DELTA-1"});
}

TEST_F(Facade, CurrentNpComesFromTheLocalBtsConf)
{
    // bts and conf build a BTS_L with the given type and a BTS_CONF with the given current NP
    // name.
    auto bts = [](std::string const& dn, std::uint8_t type) {
        mave::BTS_L data;
        data.type = type;
        return mo<mave::BTS_L>(dn, data);
    };
    auto conf = [](std::string const& dn, boost::optional<std::string> np) {
        mave::BTS_CONF data;
        data.currentNpDN = np;
        return mo<mave::BTS_CONF>(dn, data);
    };
    const std::string prefix = "300001 [MaveWrapperInterface::getNonDeltaMosFromCurrentNp(DCS)] ";
    const std::string noLocal = prefix + "Could not fetch local BTS_L with type='Local'";
    const std::string noAny = prefix + "Could not fetch any BTS_L with type='Local'";
    const std::string twoBts = "300001 [MaveWrapperInterface::getUniqueMo()] There are 2 BTS_L managed objects "
                               "found instead of unique expected. Consider changing your predicate";
    struct Case {
        char const* what;
        std::vector<MoBaseCPtr> mos;
        // Passed to load alongside mos, one flag per object; the case names call the flagged
        // objects local.
        std::vector<bool> local;
        std::vector<std::string> expected;
        std::vector<std::string> logged;
    };
    // The logs trace the search: a local BTS_L of type Local first, then, after the first failure
    // line, any BTS_L of that type, and the second failure line ends it with nothing. Both lookups
    // are unique ones, so two candidates warn with their count before each failure line. In the
    // second case the local BTS_L of the other type and its RAT-9 are passed over for BTS_L-2.
    // Once one is found, an empty or unset current NP gives nothing and no log, and a BTS_L
    // without BTS_CONF fails in the cast.
    const std::vector<Case> cases = {
        {"local BTS_L of type Local", {bts("BTS_L-1", 0), conf("BTS_L-1/BTS_CONF-1", std::string("RAT-1"))},
         {true, false}, {"RAT-1/DCS-1", "RAT-1/DCS-2"}, {}},
        {"a local one of another type is passed over",
         {bts("BTS_L-1", 1), bts("BTS_L-2", 0), conf("BTS_L-1/BTS_CONF-1", std::string("RAT-9")),
          conf("BTS_L-2/BTS_CONF-1", std::string("RAT-1"))},
         {true, false, false, false}, {"RAT-1/DCS-1", "RAT-1/DCS-2"}, {noLocal}},
        {"only a non-local one", {bts("BTS_L-1", 0), conf("BTS_L-1/BTS_CONF-1", std::string("RAT-1"))},
         {false, false}, {"RAT-1/DCS-1", "RAT-1/DCS-2"}, {noLocal}},
        {"two local ones", {bts("BTS_L-1", 0), bts("BTS_L-2", 0)}, {true, true}, {}, {twoBts, noLocal, twoBts, noAny}},
        {"none at all", {}, {}, {}, {noLocal, noAny}},
        {"NP set to empty text", {bts("BTS_L-1", 0), conf("BTS_L-1/BTS_CONF-1", std::string())}, {true, false}, {},
         {}},
        {"NP unset", {bts("BTS_L-1", 0), conf("BTS_L-1/BTS_CONF-1", boost::none)}, {true, false}, {}, {}},
        {"no BTS_CONF", {bts("BTS_L-1", 0)}, {true}, {}, {"300001 [moCast] Cast to type: BTS_CONF of null object"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the fixture's model, then adds its own objects.
        reset();
        SetUp();
        load(c.mos, c.local);
        auto facade = viewFacade();
        log.clear();
        EXPECT_EQ(names(facade.getNonDeltaMosFromCurrentNp(cls<mave::DCS>())), c.expected);
        EXPECT_EQ(log.texts(), c.logged);
    }
}

TEST_F(Facade, WritesMapOntoOneCommitEachAndCompletionsFollowSuccessOnly)
{
    int commits = 0;
    bool refuse = false;
    // The veto counts every commit that reaches the store and refuses all of them while refuse is
    // set.
    deployment->setCommitVeto([&](std::vector<MoBaseCPtr> const&, std::vector<DistName> const&) {
        ++commits;
        return refuse;
    });
    auto facade = viewFacade();
    std::vector<mave::EOperationStatus> completions;
    auto completion = [&](mave::EOperationStatus s) { completions.push_back(s); };

    // The completion runs once, with success, after the commit goes through.
    EXPECT_TRUE(facade.createMos({mo<mave::DCS>("RAT-1/DCS-3")}, completion));
    EXPECT_EQ(completions, std::vector<mave::EOperationStatus>{mave::EOperationStatus_Success});
    EXPECT_TRUE(exists("RAT-1/DCS-3"));
    // updateMos writes an object the model did not hold, so DCS-4 exists afterwards.
    EXPECT_TRUE(facade.updateMos({mo<mave::DCS>("RAT-1/DCS-4")}));
    EXPECT_TRUE(exists("RAT-1/DCS-4"));
    // commit writes and deletes in one call: DCS-5 appears and DCS-4 goes.
    EXPECT_TRUE(facade.commit({mo<mave::DCS>("RAT-1/DCS-5")}, {DistName("RAT-1/DCS-4")}));
    EXPECT_TRUE(exists("RAT-1/DCS-5"));
    EXPECT_FALSE(exists("RAT-1/DCS-4"));
    EXPECT_TRUE(facade.createMos(std::vector<oamtoolkit::mavewrapper::ExecutorPair>{{mo<mave::DCS>("RAT-1/DCS-6"),
                                                                                     nullptr}}));
    EXPECT_TRUE(exists("RAT-1/DCS-6"));
    commits = 0;
    // Unlike the proxy adapter's empty commit, an empty deleteMos still reaches the store once.
    EXPECT_TRUE(facade.deleteMos({}));
    EXPECT_EQ(commits, 1);

    refuse = true;
    completions.clear();
    // Refused writes return false, never run the completion and leave the model as it was: DCS-5
    // stays and DCS-7 is not created.
    EXPECT_FALSE(facade.deleteMos({DistName("RAT-1/DCS-5")}, completion));
    EXPECT_FALSE(facade.commit(std::vector<oamtoolkit::mavewrapper::ExecutorPair>{}, {mo<mave::DCS>("RAT-1/DCS-7")},
                               {}, completion));
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(exists("RAT-1/DCS-5"));
    EXPECT_FALSE(exists("RAT-1/DCS-7"));
}

TEST_F(Facade, CopiesShareTheViewAndClonesHaveTheirOwn)
{
    MaveWrapperInterface facade(newView({cls<mave::RAT>()}));
    // A copy shares the facade's view, so the copy's expansion below RAT-1 shows in the original:
    // three DCSs, the one under DELTA-1 among them.
    MaveWrapperInterface copy = facade;
    copy.expand({cls<mave::DCS>()}, DistName("RAT-1"));
    EXPECT_EQ(facade.getAllMos(cls<mave::DCS>()).size(), 3u);

    // clone keeps the expansion; clearClone, taken from the same facade, goes back to a view
    // holding the RAT only.
    auto cloned = facade.clone();
    auto cleared = facade.clearClone();
    EXPECT_EQ(cloned.getAllMos(cls<mave::DCS>()).size(), 3u);
    EXPECT_TRUE(cleared.getAllMos(cls<mave::DCS>()).empty());
    EXPECT_EQ(cleared.getAllMos(cls<mave::RAT>()).size(), 1u);
    // From then on independent of each other.
    cloned.expand({cls<mave::DELTA>()}, boost::none);
    EXPECT_TRUE(facade.getAllMos(cls<mave::DELTA>()).empty());
    // A chain of clones clears back to the view the first facade was built from, and
    // shares one persistent model service.
    auto again = cloned.clone().clearClone();
    EXPECT_TRUE(again.getAllMos(cls<mave::DCS>()).empty());
    EXPECT_EQ(again.getPersistantModelService(), facade.getPersistantModelService());
    EXPECT_TRUE(facade.getPersistantModelService());
}

} // namespace
