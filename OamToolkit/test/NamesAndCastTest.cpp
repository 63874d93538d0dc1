// moCast and the name utilities.
#include "ToolkitTestSupport.h"

#include "maveWrapper/DistNames.h"
#include "maveWrapper/MoCast.h"

#include <syslog.h>

namespace {

using namespace toolkittest;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::DistNames;
using oamtoolkit::mavewrapper::moCast;
using Result = mave::MoBaseT<mave::RESULT>;

TEST(MoCast, ChecksTheClassName)
{
    // Collects the log lines written while it exists, so the test can check what moCast logged.
    LogRecorder log;
    mave::RESULT data;
    data.status = mave::RESULT::EStatus_Failed;
    MoBaseCPtr result = mo<mave::RESULT>("RAT-1/RESULT-1", data);
    MoBaseCPtr other = mo<mave::DCS>("RAT-1/DCS-1");

    // The count before the cast. Inside the block it is one higher, so the cast shares ownership
    // of the same object and does not copy it.
    const long before = result.use_count();
    {
        auto cast = moCast<Result>(result);
        ASSERT_TRUE(cast);
        EXPECT_EQ(cast.get(), result.get());
        EXPECT_EQ(cast->data.status, mave::RESULT::EStatus_Failed);
        EXPECT_EQ(result.use_count(), before + 1);
    }
    // A successful cast logs nothing.
    EXPECT_TRUE(log.lines().empty());

    // An empty pointer gives an empty result and a debug line; an object of another class gives an
    // empty result and a warning naming its DN.
    EXPECT_FALSE(moCast<Result>(MoBaseCPtr()));
    EXPECT_FALSE(moCast<Result>(other));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].priority, LOG_DEBUG);
    EXPECT_EQ(log.lines()[0].text, "300001 [moCast] Cast to type: RESULT of null object");
    EXPECT_EQ(log.lines()[1].priority, LOG_WARNING);
    EXPECT_EQ(log.lines()[1].text, "300001 [moCast] Bad cast to type: RESULT of object RAT-1/DCS-1");

    log.clear();
    // The vector form keeps every position: a failed cast leaves an empty pointer in its slot, and
    // each failure logs once.
    auto cast = moCast<Result>(std::vector<MoBaseCPtr>{result, other, MoBaseCPtr()});
    ASSERT_EQ(cast.size(), 3u);
    EXPECT_EQ(cast[0].get(), result.get());
    EXPECT_FALSE(cast[1]);
    EXPECT_FALSE(cast[2]);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(moCast<Result>(std::vector<MoBaseCPtr>{}).empty());
}

TEST(DistNames, ChildNames)
{
    // A child name is the parent, then "/", then the class, then "-", then the index. The largest
    // 32-bit unsigned index, 4294967295, is printed in full.
    EXPECT_EQ(DistNames::create(DistName("RAT-1"), cls<mave::DCS>(), 7).getString(), "RAT-1/DCS-7");
    EXPECT_EQ(DistNames::create(DistName("RAT-1"), cls<mave::DCS>(), 4294967295u).getString(),
              "RAT-1/DCS-4294967295");
    EXPECT_TRUE(DistNames::create(DistName("RAT-1"), cls<mave::DCS>(), 10).isValid());
    std::ostringstream s;
    s << "RAT-1";
    // createImpl appends one "/CLASS-index" element per pair to a stream that already holds the
    // parent.
    DistNames::createImpl(s, cls<mave::DCS>(), 2, cls<mave::CALCULATION_GROUP>(), 30u);
    EXPECT_EQ(s.str(), "RAT-1/DCS-2/CALCULATION_GROUP-30");
}

TEST(DistNames, PathQueries)
{
    const DistName group("MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-3");
    const auto dcs = cls<mave::DCS>();
    const auto rat = cls<mave::RAT>();
    const auto cg = cls<mave::CALCULATION_GROUP>();

    // hasAncestorOfClass does not count the name's own last element, so the group's own class is
    // false. hasDistNameClassNameInPath counts every element.
    EXPECT_TRUE(DistNames::hasAncestorOfClass(group, dcs));
    EXPECT_FALSE(DistNames::hasAncestorOfClass(group, cg));
    EXPECT_TRUE(DistNames::hasDistNameClassNameInPath(group, cg));
    EXPECT_FALSE(DistNames::hasDistNameClassNameInPath(group, cls<mave::DELTA>()));
    EXPECT_EQ(DistNames::getAncestorOfClass(group, rat)->getString(), "MRBTS-1/RAT-1");

    // The result ends at the element just below RAT. It is empty when the name ends at RAT or has
    // no RAT at all.
    EXPECT_EQ(DistNames::getRatChildDistName(group)->getString(), "MRBTS-1/RAT-1/DCS-2");
    EXPECT_EQ(DistNames::getRatChildDistName(DistName("MRBTS-1/RAT-1/DCS-2"))->getString(), "MRBTS-1/RAT-1/DCS-2");
    EXPECT_FALSE(DistNames::getRatChildDistName(DistName("MRBTS-1/RAT-1")));
    EXPECT_FALSE(DistNames::getRatChildDistName(DistName("MRBTS-1/DCS-2")));

    // A name counts as inside its own subtree, and an empty name is inside none.
    EXPECT_TRUE(DistNames::isInSubtreeOf(group, group));
    EXPECT_TRUE(DistNames::isInSubtreeOf(group, DistName("MRBTS-1")));
    EXPECT_FALSE(DistNames::isInSubtreeOf(group, DistName("MRBTS-1/RAT-2")));
    EXPECT_FALSE(DistNames::isInSubtreeOf(DistName(), DistName("MRBTS-1")));

    DistName moving = group;
    // A name already of the class is left as it is, and the call returns true.
    EXPECT_TRUE(DistNames::moveUpToClass(moving, cg));
    EXPECT_EQ(moving, group);
    EXPECT_TRUE(DistNames::moveUpToClass(moving, rat));
    EXPECT_EQ(moving.getString(), "MRBTS-1/RAT-1");
    // When no element matches, the call returns false, and moving is left shorter than before:
    // "MRBTS-1/RAT-1" becomes "MRBTS-1".
    EXPECT_FALSE(DistNames::moveUpToClass(moving, cls<mave::DELTA>()));
    EXPECT_EQ(moving.getString(), "MRBTS-1");

    struct Case {
        std::string text;
        bool dcs;
    };
    // Each case is a text and whether it is read as a DCS name. The last element must be DCS with
    // a non-empty index, empty elements are rejected, an unknown class earlier in the path is
    // accepted, and a 2000-character text is rejected.
    for (auto const& c : std::vector<Case>{{"", false},
                                           {"RAT-1/DCS-1", true},
                                           {"RAT-1/RAT-1", false},
                                           {"RAT-1/DCS-", false},
                                           {"RAT-1//DCS-1", false},
                                           {"NOCLASS-1/DCS-1", true},
                                           {std::string(2000, 'a'), false}}) {
        // Only the first 40 characters go into the trace, so the long case stays readable.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(DistNames::isDistNameOfClass(c.text, dcs), c.dcs);
    }
    // what() is the exception's name, then ": ", then the parent DN it was built with.
    const DistNames::ParentDnNotFoundException e("RAT-1");
    EXPECT_STREQ(e.what(), "ParentDnNotFoundException: RAT-1");
}

} // namespace
