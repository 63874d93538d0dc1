// Names taken apart as text: the last "/" and the last "-" decide, any text is safe, and
// instance numbers agree with the model's own on valid names.
#include "Common/NameText.h"

#include "mave/Classes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct IdCase {
    std::string dn;
    unsigned id;
};

// Digits are read from just after the last "-" until the first non-digit. For example, "A-1/B-7x"
// stops at "x" and gives 7, and "A-1/B-x" has no digit and gives 0. 4294967296 is 2^32 and wraps
// to 0, and 4294967297 wraps to 1.
TEST(NameText, InstanceIdIsTheDigitsAfterTheLastDashModulo2To32)
{
    const IdCase cases[] = {
        {"A-1/B-12", 12},
        {"A", 0},
        {"A-1/B-x", 0},
        {"A-1/B-7x", 7},
        {"", 0},
        {"A-", 0},
        {"A-1/B-2147483647", 2147483647u},
        {"A-1/B-2147483648", 2147483648u},
        {"A-1/B-4294967295", 4294967295u},
        {"A-1/B-4294967296", 0},
        {"A-1/B-4294967297", 1},
        // 10^20 mod 2^32
        {"A-1/B-100000000000000000000", 1661992960u},
        {"A-12/B", 12},  // the last "-" may lie in an earlier step
        {"A-3/B-", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tessel::getInstanceId(c.dn), c.id) << c.dn;
}

TEST(NameText, InstanceIdAgreesWithTheModelOnValidNames)
{
    // Each name is first checked as valid, so the comparison covers only names the model accepts.
    // The set includes the largest 32-bit id and a class with an underscore.
    for (std::string dn : {"A-0", "A-1/B-12", "MRBTS-1/RAT-1/TESSEL-4294967295", "X-2147483648/Y_Z-2147483649",
                           "A-1/B-10/C-100"}) {
        const mave::DistName name(dn);
        ASSERT_TRUE(name.isValid()) << dn;
        EXPECT_EQ(tessel::getInstanceId(dn), name.getInstanceId()) << dn;
    }
}

TEST(NameText, InstanceIdNeverReadsPastTheView)
{
    const std::string text = "A-1/B-123456";
    // A view that ends in the middle of the digits reads only what it covers.
    EXPECT_EQ(tessel::getInstanceId(boost::string_view(text.data(), 8)), 12u);
    // Six characters cover "A-1/B-", which ends at the dash, so no digit is read and the result is
    // 0.
    EXPECT_EQ(tessel::getInstanceId(boost::string_view(text.data(), 6)), 0u);
}

struct PartCase {
    std::string dn;
    std::string parent;
    std::string className;
};

// Cases worth noting: "A-1/B" gives class B although its step has no dash, "A-1" has no "/" and
// yields neither part, and "/DCS-7" has an empty parent but still a class.
TEST(NameText, ParentAndClassOfTheLastStep)
{
    const PartCase cases[] = {
        {"A-1/B-2", "A-1", "B"},
        {"A-1", "", ""},
        {"A-1/B", "A-1", "B"},
        {"A-1/B-2/C-3", "A-1/B-2", "C"},
        {"A-1/B_C-2", "A-1", "B_C"},
        {"", "", ""},
        {"/", "", ""},
        {"A/B", "A", ""},        // no "-" at all: no class
        {"/DCS-7", "", "DCS"},
        {"A-1/", "A-1", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(tessel::getParent(c.dn), c.parent) << c.dn;
        EXPECT_EQ(tessel::getClass(c.dn), c.className) << c.dn;
    }
}

TEST(NameText, ReturnedViewsPointIntoTheText)
{
    const std::string dn = "A-1/B-2/C-3";
    const auto parent = tessel::getParent(dn);
    EXPECT_EQ(parent.data(), dn.data());
    const auto cls = tessel::getClass(dn);
    // Offset 8 is the "C" of the last step. These views alias the argument, so the text must
    // outlive them.
    EXPECT_EQ(cls.data(), dn.data() + 8);
    const auto ancestor = tessel::getAncestor(boost::string_view(dn), boost::string_view("B"));
    EXPECT_EQ(ancestor.data(), dn.data());
    EXPECT_EQ(ancestor.size(), 7u);
}

struct AncestorCase {
    std::string dn;
    std::string className;
    std::string ancestor;
};

// The match is on the whole class name: "BB" is not "B", and "B-2" names no class. In
// "A-1/B-2/C-3/B-4/D-5" the nearest B, B-4, wins over B-2.
TEST(NameText, AncestorIsTheNearestProperOneOfTheClass)
{
    const AncestorCase cases[] = {
        {"A-1/B-2/C-3", "B", "A-1/B-2"},
        {"A-1/B-2/C-3", "C", ""},           // not its own ancestor
        {"A-1/B-2", "A", ""},               // the topmost step has no class
        {"A-1/B-2/C-3/B-4/D-5", "B", "A-1/B-2/C-3/B-4"},
        {"A-1/B-2/C-3", "", ""},
        {"", "B", ""},
        {"A-1/BB-2/C-3", "B", ""},          // same prefix, other class
        {"A-1/B-2/C-3", "B-2", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(tessel::getAncestor(boost::string_view(c.dn), boost::string_view(c.className)), c.ancestor)
            << c.dn << " " << c.className;
        // The same cases run through the std::string overload, which must agree with the view
        // overload.
        EXPECT_EQ(tessel::getAncestor(c.dn, c.className), c.ancestor) << c.dn << " " << c.className;
    }
}

// These templates take the class name from the model type; a name of a single step has no class,
// so hasClass is false.
TEST(NameText, ClassTemplatesUseTheModelsClassNames)
{
    const std::string channel = "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-2/CELL_M-1/CHANNEL_M-3";
    EXPECT_TRUE(tessel::hasClass<mave::CHANNEL_M>(channel));
    EXPECT_FALSE(tessel::hasClass<mave::CELL_M>(channel));
    EXPECT_TRUE(tessel::hasAncestor<mave::MCTRL>(channel));
    EXPECT_FALSE(tessel::hasAncestor<mave::MCTRL>("MRBTS-1/RAT-1/BBTOP_M-1/CELL_M-1/CHANNEL_M-3"));
    EXPECT_EQ(tessel::getAncestor<mave::MCTRL>(channel), "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-2");
    EXPECT_EQ(tessel::getAncestor<mave::BBTOP_M>(channel), "MRBTS-1/RAT-1/BBTOP_M-1");
    EXPECT_FALSE(tessel::hasClass<mave::CHANNEL_M>("CHANNEL_M-3"));   // one step: no class
}

} // namespace
