// Configured routes as the kernel holds them: which of them a delete of another takes,
// which share one kernel entry, and what a removal does beside the routes that stay.
#include "pellard/KernelRoute.h"

#include "Records.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace pellardtest;
using pellard::kernelRoute;

namespace {

// One case: two configured routes, compared after each is turned into its kernel form.
struct Pair {
    const char* name;
    RouteConfig removed;
    RouteConfig other;
    bool takes;     // the delete of `removed` takes `other`'s entry
    bool sameEntry; // one kernel entry
};

// In TableOfItsLowEightBits the two tables agree in their low eight bits (300 = 256 + 44), so the
// two routes share one entry. NoGatewayTakesAnyGateway and MetricZeroTakesAnyMetric show that a
// delete which leaves a member out takes any value of it, while sameEntry still tells the two
// apart. In Ipv4HostBitsAreNoRoute a destination with host bits set takes nothing.
const Pair pairs[] = {
    {"TableOfItsLowEightBits", R{"11.4.0.0", 24, "10.1.0.2", "", 44}, R{"11.4.0.0", 24, "10.1.0.2", "", 300}, true,
     true},
    {"AnotherTable", R{"11.4.0.0", 24, "10.1.0.2", "", 44}, R{"11.4.0.0", 24, "10.1.0.2", "", 45}, false, false},
    {"Ipv6Spellings", R{"2001:db8:7::", 48, "2001:db8:1::2"}, R{"2001:DB8:7:0::0", 48, "2001:db8:1:0::2"}, true, true},
    {"Ipv6HostBitsAreCleared", R{"2001:db8:7::1", 48, "2001:db8:1::2"}, R{"2001:db8:7::", 48, "2001:db8:1::2"}, true,
     true},
    {"Ipv4HostBitsAreNoRoute", R{"11.4.0.1", 24, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.2"}, false, false},
    {"NotAnAddress", R{"11.4.0.0", 24, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.x"}, false, false},
    {"Ipv4NoGatewaySpelledOut", R{"11.4.0.0", 24, ""}, R{"11.4.0.0", 24, "0.0.0.0"}, true, true},
    {"AnotherGateway", R{"11.4.0.0", 24, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.3"}, false, false},
    {"NoGatewayTakesAnyGateway", R{"11.4.0.0", 24, ""}, R{"11.4.0.0", 24, "10.1.0.3"}, true, false},
    {"AnotherMetric", R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1}, R{"11.4.0.0", 24, "10.1.0.2", "", 254, 2}, false,
     false},
    {"MetricZeroTakesAnyMetric", R{"11.4.0.0", 24, "10.1.0.2", "", 254, 0}, R{"11.4.0.0", 24, "10.1.0.2", "", 254, 7},
     true, false},
    {"Ipv6MetricZeroIsInstalledAs1024", R{"2001:db8:7::", 48, "", "", 254, 1024}, R{"2001:db8:7::", 48, "", "", 254, 0},
     true, true},
    {"Ipv4DeleteNamesItsMtu", R{"11.4.0.0", 24, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 1400}, false,
     false},
    {"Ipv6DeleteIgnoresTheMtu", R{"2001:db8:7::", 48, "2001:db8:1::2"},
     R{"2001:db8:7::", 48, "2001:db8:1::2", "", 254, 1, 1400}, true, true},
    {"Ipv4KeepsSourcesApart", R{"11.4.0.0", 24, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 0, "10.1.0.1"},
     true, false},
    {"TriggerIsNoPartOfTheKernelRoute", R{"11.4.0.0", 24, "10.1.0.2", "t1"}, R{"11.4.0.0", 24, "10.1.0.2", "t2"}, true,
     true},
};

class KernelPair : public testing::TestWithParam<Pair> {};

TEST_P(KernelPair, DeleteAndEntry)
{
    const Pair& c = GetParam();
    // Each route is converted once, and the same kernel forms feed all three checks.
    const auto removed = kernelRoute(c.removed);
    const auto other = kernelRoute(c.other);
    EXPECT_EQ(c.takes, pellard::deleteTakes(removed, other));
    EXPECT_EQ(c.sameEntry, pellard::sameEntry(removed, other));
    // sameEntry is checked both ways because it must be symmetric. deleteTakes need not be: in
    // NoGatewayTakesAnyGateway the reverse delete names a gateway.
    EXPECT_EQ(c.sameEntry, pellard::sameEntry(other, removed));
    // Routes a delete may take are looked for by place.
    if (c.takes) {
        // A delete that takes a route must hash to the same place as that route, or a lookup by
        // place would miss it.
        EXPECT_EQ(pellard::kernelPlaceHash(c.removed), pellard::kernelPlaceHash(c.other));
    }
}

// Each case's name becomes the test's name, so every name must be a valid, unique identifier.
INSTANTIATE_TEST_SUITE_P(Kernel, KernelPair, testing::ValuesIn(pairs),
                         [](const testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// The routes a removal meets in the kernel: `twins[i]` are the places, in `staying` list
// after list and then in `coming`, of the twins of `gone[i]`, in that order.
struct TwinCase {
    const char* name;
    std::vector<RouteConfig> gone;
    std::vector<std::vector<RouteConfig>> staying;
    std::vector<RouteConfig> coming;
    // The indexes count through the staying lists one after another and then through coming. In
    // EachToItsOwnInOrder, places 0 and 1 are the first staying list, 2 is the second and 3 is the
    // coming route, which gives {1, 2, 3} for the first removed route.
    std::vector<std::vector<size_t>> twins;
};

const TwinCase twinCases[] = {
    {"NothingElseThere", {R{"11.4.0.0", 24, "10.1.0.2"}}, {}, {}, {{}}},
    {"AnotherTableIdOfTheSameEightBits",
     {R{"11.4.0.0", 24, "10.1.0.2", "", 44}},
     {{R{"11.4.0.0", 24, "10.1.0.2", "", 300}, R{"11.4.0.0", 24, "10.1.0.2", "", 45}}},
     {},
     {{0}}},
    {"Ipv6SpellingsOfOneAddress",
     {R{"2001:db8:7::", 48, "2001:db8:1::2"}},
     {{R{"2001:DB8:7:0::0", 48, "2001:db8:1:0::2"}, R{"2001:db8:7::1", 48, "2001:db8:1::2"}}},
     {},
     {{0, 1}}},
    // An IPv4 delete names its MTU but not its source; an IPv6 one neither.
    {"DifferingInSourceOrMtu",
     {R{"11.4.0.0", 24, "10.1.0.2"}, R{"2001:db8:7::", 48, "2001:db8:1::2"}},
     {{R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 0, "10.1.0.1"}, R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 1400},
       R{"2001:db8:7::", 48, "2001:db8:1::2", "", 254, 1, 1400, "2001:db8:1::1"}}},
     {},
     {{0}, {2}}},
    {"AnotherMetricOrGatewayIsNoTwin",
     {R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1}},
     {{R{"11.4.0.0", 24, "10.1.0.2", "", 254, 2}, R{"11.4.0.0", 24, "10.1.0.3"}, R{"11.4.0.0", 25, "10.1.0.2"}}},
     {},
     {{}}},
    // A delete without a gateway or metric takes what it finds at the place.
    {"NoGatewayOrMetricTakesAny",
     {R{"11.4.0.0", 24, "", "", 254, 0}},
     {{R{"11.4.0.0", 24, "10.1.0.3", "", 254, 7}}},
     {},
     {{0}}},
    {"NoValidRouteHasTwins",
     {R{"11.4.0.1", 24, "10.1.0.2"}},
     {{R{"11.4.0.1", 24, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.2"}}},
     {R{"11.4.0.1", 24, "10.1.0.2"}},
     {{}}},
    // A route installed after the delete counts only when it puts back the very same.
    {"ComingOnlyWhenIdentical",
     {R{"11.4.0.0", 24, "10.1.0.2"}},
     {},
     {R{"11.4.0.0", 24, "10.1.0.2", "t1", 510}, R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 0, "10.1.0.1"},
      R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 1400}},
     {{0}}},
    // Each removed route has its own twins: staying ones list by list, then coming ones.
    {"EachToItsOwnInOrder",
     {R{"11.4.0.0", 24, "10.1.0.2"}, R{"12.4.0.0", 16, "10.1.0.2"}, R{"11.4.0.0", 24, "10.1.0.2", "t2", 44}},
     {{R{"12.4.0.0", 16, "10.1.0.2", "t1"}, R{"11.4.0.0", 24, "10.1.0.2", "t1", 510}},
      {R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 0, "10.1.0.9"}}},
     {R{"11.4.0.0", 24, "10.1.0.2"}},
     {{1, 2, 3}, {0}, {}}},
};

// With this, gtest prints the case's name on a failure instead of the struct's raw bytes.
void PrintTo(const TwinCase& c, std::ostream* os)
{
    *os << c.name;
}

class Twins : public testing::TestWithParam<TwinCase> {};

TEST_P(Twins, OfEachRemovedRoute)
{
    const TwinCase& c = GetParam();
    // kernelTwins hands back the pointers it is given, so the test passes addresses into the
    // parameter's own vectors and compares twins by address.
    std::vector<const RouteConfig*> gone;
    for (const RouteConfig& r : c.gone)
        gone.push_back(&r);
    // places is numbered in the same order as twins: the staying lists in turn, then coming.
    std::vector<const RouteConfig*> places;
    std::vector<std::vector<const RouteConfig*>> lists;
    for (const auto& list : c.staying) {
        lists.emplace_back();
        for (const RouteConfig& r : list) {
            lists.back().push_back(&r);
            places.push_back(&r);
        }
    }
    // lists is complete before its addresses are taken. Growing it afterwards could move its
    // elements and leave these pointers dangling.
    std::vector<const std::vector<const RouteConfig*>*> staying;
    for (const auto& list : lists)
        staying.push_back(&list);
    std::vector<const RouteConfig*> coming;
    for (const RouteConfig& r : c.coming) {
        coming.push_back(&r);
        places.push_back(&r);
    }

    const std::vector<pellard::Going> going = pellard::kernelTwins(gone, staying, coming);
    ASSERT_EQ(c.gone.size(), going.size());
    for (size_t i = 0; i < going.size(); ++i) {
        const auto own = kernelRoute(c.gone[i]);
        // Each removed route's kernel form must agree with a fresh conversion on validity, and it
        // is compared in full only when valid.
        EXPECT_EQ(own.valid, going[i].kernel.valid) << i;
        if (own.valid) {
            EXPECT_TRUE(pellard::identical(own, going[i].kernel)) << i;
        }
        std::vector<const RouteConfig*> expected;
        for (const size_t at : c.twins[i])
            expected.push_back(places[at]);
        std::vector<const RouteConfig*> found;
        // Every twin carries its kernel form, which must equal a fresh conversion of the route it
        // points to.
        for (const auto& [route, kernel] : going[i].twins) {
            found.push_back(route);
            EXPECT_TRUE(pellard::identical(kernelRoute(*route), kernel)) << i;
        }
        // Comparing pointer vectors checks both which routes were found and their order.
        EXPECT_EQ(expected, found) << "twins of removed route " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, Twins, testing::ValuesIn(twinCases),
                         [](const testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

TEST(KernelRemoval, TakesOnlyWhatNoRouteInForceHolds)
{
    const RouteConfig gone = R{"11.4.0.0", 24, "10.1.0.2"};
    const RouteConfig sameEntry = R{"11.4.0.0", 24, "10.1.0.2", "", 510}; // installed in 254
    const RouteConfig ownSource = R{"11.4.0.0", 24, "10.1.0.2", "", 254, 1, 0, "10.1.0.1"};
    // Pairs each route with its kernel form, in the shape planRemoval takes.
    const auto taken = [](std::initializer_list<const RouteConfig*> routes) {
        std::vector<std::pair<const RouteConfig*, pellard::KernelRoute>> out;
        for (const RouteConfig* r : routes)
            out.emplace_back(r, kernelRoute(*r));
        return out;
    };
    const struct {
        const char* name;
        bool installedHere;
        std::vector<std::pair<const RouteConfig*, pellard::KernelRoute>> taken;
        bool remove;
        std::vector<const RouteConfig*> reinstall;
    } cases[] = {
        {"NothingElseThere", false, {}, true, {}},
        {"ItsEntryStaysInForce", true, taken({&ownSource, &sameEntry}), false, {}},
        {"PerhapsLeftByAnEarlierRun", false, taken({&ownSource}), false, {}},
        // The kernel may take the other route's entry instead of ours.
        {"InstalledBesideAnotherEntry", true, taken({&ownSource}), true, {&ownSource}},
    };
    for (const auto& c : cases) {
        // Trace of the cases. With no other route, the entry is removed. If a route in force holds
        // the same entry, it is kept. If the route was not installed here and another is taken, it
        // is kept, since the entry may be another route's. If it was installed here beside
        // ownSource's entry, it is removed and ownSource is put back.
        const pellard::Removal plan = pellard::planRemoval(kernelRoute(gone), c.installedHere, c.taken);
        EXPECT_EQ(c.remove, plan.remove) << c.name;
        EXPECT_EQ(c.reinstall, plan.reinstall) << c.name;
    }
}

} // namespace
