// What a reload changes, from the two configurations' routes alone: which records are
// removed, added, changed (removed and installed again) and kept.
#include "pellard/RouteDifference.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using Routes = std::map<std::string, RouteConfig>;

// Fixes the prefix at 24 so that cases differ only in destination, gateway, mtu and trigger. An
// mtu of 0 and an empty trigger are the defaults that most cases use.
RouteConfig route(const std::string& destination, const std::string& gateway, uint32_t mtu = 0,
                  const std::string& trigger = "")
{
    RouteConfig r;
    r.destination = destination;
    r.prefix = 24;
    r.gateway = gateway;
    r.mtu = mtu;
    r.triggerId = trigger;
    return r;
}

// The difference by section names: "old>new" for a pair, a bare name otherwise.
struct Named {
    // Each list keeps the order in which routeDifference reports its records, so the expected
    // vectors check that order as well as the contents.
    std::vector<std::string> removed, added, changed, kept;
};

// Compares addresses, not values, so equal routes under two names resolve correctly: x1 stored as
// "a" in the old map and as "c" in the new one gives "a>c". "?" marks a pointer that points into
// neither entry of the given map.
std::string nameOf(const Routes& routes, const RouteConfig* record)
{
    for (const auto& [name, r] : routes)
        if (&r == record)
            return name;
    return "?";
}

// Removed records are looked up in the old map and added ones in the new map. Each changed or kept
// pair takes its first name from the old map and its second from the new one.
Named named(const Routes& olds, const Routes& news, const pellard::RouteDifference& d)
{
    Named n;
    for (const RouteConfig* r : d.removed)
        n.removed.push_back(nameOf(olds, r));
    for (const RouteConfig* r : d.added)
        n.added.push_back(nameOf(news, r));
    for (const auto& [from, to] : d.changed)
        n.changed.push_back(nameOf(olds, from) + ">" + nameOf(news, to));
    for (const auto& [from, to] : d.kept)
        n.kept.push_back(nameOf(olds, from) + ">" + nameOf(news, to));
    return n;
}

struct Case {
    const char* name;
    Routes olds;
    Routes news;
    Named expected;
};

const RouteConfig x1 = route("11.0.0.0", "10.0.0.2");
const RouteConfig x2 = route("11.0.0.0", "10.0.0.3");
const RouteConfig x3 = route("11.0.0.0", "10.0.0.4");
const RouteConfig y1 = route("11.1.0.0", "10.0.0.2");

// RenamedSectionStays expects "b>b" before "a>c", which follows the new sections' order (b, then
// c) rather than the old one.
const std::vector<Case> cases = {
    {"Unchanged", {{"a", x1}, {"b", y1}}, {{"a", x1}, {"b", y1}}, {{}, {}, {}, {"a>a", "b>b"}}},
    {"GatewayChanged", {{"a", x1}, {"b", y1}}, {{"a", x2}, {"b", y1}}, {{}, {}, {"a>a"}, {"b>b"}}},
    {"MtuAndTriggerAreChangesToo",
     {{"a", x1}, {"b", y1}},
     {{"a", route("11.0.0.0", "10.0.0.2", 1400)}, {"b", route("11.1.0.0", "10.0.0.2", 0, "t1")}},
     {{}, {}, {"a>a", "b>b"}, {}}},
    {"SectionRemovedAndAnotherAdded", {{"a", x1}}, {{"b", y1}}, {{"a"}, {"b"}, {}, {}}},
    {"NewIdentityUnderTheSameName", {{"a", x1}}, {{"a", y1}}, {{"a"}, {"a"}, {}, {}}},
    {"RenamedSectionStays", {{"a", x1}, {"b", y1}}, {{"b", y1}, {"c", x1}}, {{}, {}, {}, {"b>b", "a>c"}}},
    {"RenamedAndChangedIsAChange", {{"a", x1}}, {{"c", x2}}, {{}, {}, {"a>c"}, {}}},
    // Sections repeating one route: an equal one pairs first, the rest in section order.
    {"RepeatedIdentityKeepsTheEqualOne", {{"a", x1}, {"b", x2}}, {{"c", x2}}, {{"a"}, {}, {}, {"b>c"}}},
    {"RepeatedIdentityPairsInSectionOrder",
     {{"a", x1}, {"b", x2}},
     {{"c", x3}, {"d", route("11.0.0.0", "10.0.0.5")}},
     {{}, {}, {"a>c", "b>d"}, {}}},
    {"RepeatedIdentityGrows", {{"a", x1}}, {{"a", x1}, {"b", x2}}, {{}, {"b"}, {}, {"a>a"}}},
    {"EverythingGoes", {{"a", x1}, {"b", y1}}, {}, {{"a", "b"}, {}, {}, {}}},
};

class Difference : public testing::TestWithParam<Case> {};

TEST_P(Difference, OfTwoConfigurations)
{
    const Case& c = GetParam();
    // The maps passed to named must be the same objects given to routeDifference, because nameOf
    // matches by address. Copies would turn every name into "?".
    const Named got = named(c.olds, c.news, pellard::routeDifference(c.olds, c.news));
    EXPECT_EQ(c.expected.removed, got.removed);
    EXPECT_EQ(c.expected.added, got.added);
    EXPECT_EQ(c.expected.changed, got.changed);
    EXPECT_EQ(c.expected.kept, got.kept);
}

// Each Case name becomes the test's name, so names must stay unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reload, Difference, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
