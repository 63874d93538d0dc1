// Tree functions and MO templates on a real store: ancestry by text, descendants by the
// tree in the view's order, numbering past the last instance, class-checked downcasts.
#include "Common/MaveUtils.h"
#include "Common/ModelTree.h"

#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using mave::DistName;
using mave::MoBaseT;
using mave::storage::MoBaseCPtr;

// An unstored MO of class T with the given name, built with the named-MO constructor.
template <class T>
MoBaseCPtr make(std::string const& dn, T const& data = T())
{
    return boost::make_shared<MoBaseT<T>>(DistName(dn), data);
}

// A null element shows as "null", so the tests can see where the nulls are.
std::vector<std::string> names(std::vector<MoBaseCPtr> const& mos)
{
    std::vector<std::string> result;
    for (auto const& mo : mos)
        result.push_back(mo ? mo->getDistName().getString() : "null");
    return result;
}

struct TextCase {
    std::string child;
    std::string ancestor;
    bool below;
};

// Trace of the less obvious rows: "A-1/" is below "A-1" because only the character after the
// prefix is checked. "/A-1" is below the empty name because its first character is "/". "A-1" is
// not below the empty name because its first character is "A".
TEST(ModelTree, AncestryEndsAtAStepBoundary)
{
    const TextCase cases[] = {
        {"A-1/B-2", "A-1", true},
        {"A-10/B-2", "A-1", false},
        {"A-1", "A-1", false},
        {"A-1/B-2/C-3", "A-1", true},
        {"A-1/B-2/C-3", "A-1/B-2", true},
        {"A-1/", "A-1", true},
        {"A-1", "", false},
        {"/A-1", "", true},
        {"B-1/A-1", "A-1", false},
    };
    // The message names the failing pair.
    for (auto const& c : cases)
        EXPECT_EQ(tessel::common::hasAncestor(c.child, c.ancestor), c.below) << c.child << " below " << c.ancestor;
}

TEST(ModelTree, AncestryOfMosAndTheFilters)
{
    const DistName top("A-1");
    auto inside = make<mave::DCS>("A-1/DCS-2");
    auto outside = make<mave::DCS>("A-10/DCS-2");
    // newUniqueObject gives an MO that is not yet named, whose name is the parent passed in.
    // unnamedAtTop's name therefore equals top, and it still counts as below it.
    auto unnamed = MoBaseT<mave::CALCULATION_GROUP>::newUniqueObject(DistName("A-1/DCS-2"));
    auto unnamedAtTop = MoBaseT<mave::DCS>::newUniqueObject(top);

    EXPECT_FALSE(tessel::common::hasAncestor(MoBaseCPtr(), top));
    EXPECT_TRUE(tessel::common::hasAncestor(inside, top));
    EXPECT_FALSE(tessel::common::hasAncestor(outside, top));
    // A named MO is not below its own name.
    EXPECT_FALSE(tessel::common::hasAncestor(inside, DistName("A-1/DCS-2")));
    // An MO still to be named goes below the name it holds.
    EXPECT_TRUE(tessel::common::hasAncestor(unnamed, top));
    EXPECT_TRUE(tessel::common::hasAncestor(unnamedAtTop, top));

    auto below = tessel::common::hasAncestor(top);
    auto notBelow = tessel::common::hasntAncestor(top);
    EXPECT_TRUE(below(inside));
    EXPECT_FALSE(below(outside));
    EXPECT_FALSE(notBelow(inside));
    EXPECT_TRUE(notBelow(outside));
    // A null MO fails hasAncestor, so hasntAncestor, which wants false, accepts it.
    EXPECT_TRUE(notBelow(MoBaseCPtr()));
    EXPECT_FALSE(below(MoBaseCPtr()));
}

struct NextIdCase {
    std::vector<std::string> dns;
    unsigned next;
    bool wrapped;
};

TEST(ModelTree, NextIdFollowsTheLargestAndNeverWrapsOntoAName)
{
    // "X-4294967294" gives 4294967295 with no wrap, because the largest is still below the
    // maximum. {0, max, 1}, sorted as 0, 1, max: 0 is passed over, 1 moves the candidate to 2, and
    // max stops the scan, giving 2.
    const NextIdCase cases[] = {
        {{}, 1, false},
        {{"RAT-1/X-3", "RAT-1/X-7", "RAT-1/X-5"}, 8, false},
        {{"RAT-1/X-0"}, 1, false},
        {{"RAT-1/X-2147483647"}, 2147483648u, false},
        {{"RAT-1/X-2147483648", "RAT-1/X-9"}, 2147483649u, false},
        {{"RAT-1/X-4294967294"}, 4294967295u, false},
        {{"RAT-1/X-4294967295"}, 1, true},
        {{"RAT-1/X-4294967295", "RAT-1/X-1", "RAT-1/X-2", "RAT-1/X-4"}, 3, true},
        {{"RAT-1/X-0", "RAT-1/X-4294967295", "RAT-1/X-1"}, 2, true},
    };
    for (auto const& c : cases) {
        std::vector<MoBaseCPtr> mos;
        for (auto const& dn : c.dns)
            mos.push_back(make<mave::CALCULATE_TIMINGS_RESULT>(dn));
        // The flag starts as the opposite of the expected value, so the check proves nextId writes
        // it in both directions.
        bool wrapped = !c.wrapped;
        EXPECT_EQ(tessel::common::nextId(mos, &wrapped), c.next) << ::testing::PrintToString(c.dns);
        EXPECT_EQ(wrapped, c.wrapped) << ::testing::PrintToString(c.dns);
        // The overload without a flag must give the same number.
        EXPECT_EQ(tessel::common::nextId(mos), c.next);
    }
}

// The store holds nine MOs, but the view sees only CALCULATION_GROUP and DCS, so RAT-1, MCTRL-1
// and PATH-1 are loaded yet not visible through it.
class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        deployment = mave::ServiceDeployment::createServiceDeployment(0x7e57, {}, 0, {});
        const std::vector<MoBaseCPtr> mos = {
            make<mave::RAT>("RAT-1"),
            make<mave::DCS>("RAT-1/DCS-1"),
            make<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-2"),
            make<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-10"),
            make<mave::DCS>("RAT-1/DCS-10"),
            make<mave::CALCULATION_GROUP>("RAT-1/DCS-10/CALCULATION_GROUP-1"),
            make<mave::MCTRL>("RAT-1/DCS-1/MCTRL-1"),
            make<mave::CALCULATION_GROUP>("RAT-1/DCS-1/MCTRL-1/CALCULATION_GROUP-1"),
            make<mave::PATH>("RAT-1/DCS-1/MCTRL-1/PATH-1"),
        };
        std::string error;
        ASSERT_TRUE(deployment->load(mos, std::vector<bool>(mos.size(), false), error)) << error;
        view = deployment->imViewFactory()->create();
        view->expand({MoBaseT<mave::CALCULATION_GROUP>::className, MoBaseT<mave::DCS>::className}, boost::none);
    }
    // TearDown runs before the members are destroyed, so the loop finishes while the view and
    // deployment still exist.
    void TearDown() override { loop.finish(); }

    oam::detail::EventLoop loop;
    std::unique_ptr<mave::ServiceDeployment> deployment;
    std::shared_ptr<mave::ImView> view;
};

TEST_F(Tree, DescendantsAtEveryDepthInTheViewsOrder)
{
    const DistName dcs("RAT-1/DCS-1");
    auto found = tessel::common::descendantsOf<mave::CALCULATION_GROUP>(*view, dcs);
    // The order is text order: "CALCULATION_GROUP-10" comes before "-2" because "1" sorts before
    // "2", and the MCTRL-1 subtree comes last because "M" sorts after "C". The group under MCTRL-1
    // is found although MCTRL-1 itself is outside the view.
    EXPECT_EQ(names(found), (std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-10", "RAT-1/DCS-1/CALCULATION_GROUP-2",
                                                      "RAT-1/DCS-1/MCTRL-1/CALCULATION_GROUP-1"}));
    // The same set and order as the view's find with the ancestor filter.
    auto viaFind = view->find(MoBaseT<mave::CALCULATION_GROUP>::className, tessel::common::hasAncestor(dcs));
    EXPECT_EQ(names(found), names(viaFind));

    // Not the ancestor itself, not DCS-10 (a name that only starts with the same text).
    EXPECT_TRUE(tessel::common::descendantsOf<mave::DCS>(*view, dcs).empty());
    EXPECT_EQ(names(tessel::common::descendantsOf<mave::DCS>(*view, DistName("RAT-1"))),
              (std::vector<std::string>{"RAT-1/DCS-1", "RAT-1/DCS-10"}));
    // Classes the view does not see are not found, even below MOs it sees.
    EXPECT_TRUE(tessel::common::descendantsOf<mave::PATH>(*view, dcs).empty());
    // Missing and invalid ancestors hold nothing.
    EXPECT_TRUE(tessel::common::descendantsOf<mave::CALCULATION_GROUP>(*view, DistName("RAT-1/DCS-7")).empty());
    EXPECT_TRUE(tessel::common::descendantsOf<mave::CALCULATION_GROUP>(*view, DistName("/DCS-1")).empty());
    EXPECT_TRUE(tessel::common::descendantsOf<mave::CALCULATION_GROUP>(*view, DistName()).empty());

    EXPECT_TRUE(tessel::common::getMo(*view, DistName("RAT-1/DCS-1")));
    EXPECT_FALSE(tessel::common::getMo(*view, DistName("RAT-1/DCS-1/MCTRL-1")));   // not in the view
    EXPECT_FALSE(tessel::common::getMo(*view, DistName("RAT-1/DCS-3")));
}

TEST_F(Tree, DowncastsKeepOrderAndNulls)
{
    auto groups = tessel::common::descendantsOf<mave::CALCULATION_GROUP>(*view, DistName("RAT-1/DCS-1"));
    // A null is put at index 1; downcast must keep it at that position and shift the others,
    // giving length 4.
    groups.insert(groups.begin() + 1, MoBaseCPtr());
    auto typed = tessel::common::downcast<MoBaseT<mave::CALCULATION_GROUP>>(groups);
    ASSERT_EQ(typed.size(), 4u);
    EXPECT_EQ(typed[0].get(), groups[0].get());
    EXPECT_FALSE(typed[1]);
    // typed[3] is the group that was at index 2 before the null was inserted.
    EXPECT_EQ(typed[3]->getDistName().getString(), "RAT-1/DCS-1/MCTRL-1/CALCULATION_GROUP-1");
    EXPECT_FALSE(tessel::common::downcast<MoBaseT<mave::DCS>>(MoBaseCPtr()));
}

TEST(ModelTreeDeathTest, ADowncastToAnotherClassStopsWithTheAssertion)
{
    auto dcs = make<mave::DCS>("RAT-1/DCS-1");
    EXPECT_DEATH(tessel::common::downcast<MoBaseT<mave::PATH>>(dcs),
                 "MaveUtils\\.h:50: .*Assertion `mo->getClassName\\(\\) == MoClass::className' failed");
}

TEST(MaveUtils, NamesAndNewMos)
{
    EXPECT_EQ(tessel::makeName<mave::DCS>(7, "A-1/RAT-1"), "A-1/RAT-1/DCS-7");
    EXPECT_EQ(tessel::makeName<mave::DCS>(0, "A-1/RAT-1"), "A-1/RAT-1/DCS-0");
    EXPECT_EQ(tessel::makeName<mave::DCS>(4294967295u, "A-1"), "A-1/DCS-4294967295");
    EXPECT_EQ(tessel::makeName<mave::DCS>(2147483648u, "A-1"), "A-1/DCS-2147483648");
    // An empty parent still gets the "/" separator, so the name starts with "/".
    EXPECT_EQ(tessel::makeName<mave::DCS>(7, ""), "/DCS-7");

    mave::CALCULATE_AXC_DELAY_TASK task;
    task.channels = {"c"};
    // This is 2^32 + 42; makeMo keeps only the low 32 bits, so the instance number becomes 42.
    const unsigned long wide = (1ul << 32) + 42;
    auto mo = tessel::makeMo(task, wide, DistName("RAT-1/DCS-1/CALCULATION_GROUP-2"));
    EXPECT_EQ(mo->getDistName().getString(), "RAT-1/DCS-1/CALCULATION_GROUP-2/CALCULATE_AXC_DELAY_TASK-42");
    // The MO is built with a name, so named is true although it is not stored anywhere.
    EXPECT_TRUE(mo->named);
    EXPECT_EQ(mo->data.channels, task.channels);

    mave::OBSAI_PARAMS params;
    params.channelParameters.emplace_back(std::vector<std::string>{"c"}, 1, -2);
    const std::string parent = mo->getDistName().getString();
    // The parent is given here as std::string, the other overload of parentText; the resulting
    // name is the same as if it were given as a DistName.
    auto child = tessel::makeMo(params, 1u, parent);
    EXPECT_EQ(child->getDistName().getString(), parent + "/OBSAI_PARAMS-1");
    ASSERT_EQ(child->data.channelParameters.size(), 1u);
    EXPECT_EQ(child->data.channelParameters[0].portConfB, -2);
}

} // namespace
