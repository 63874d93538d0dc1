/*
 * Drives RuleNetlink's three configure calls against the kernel through KernelTest and reads the
 * rules back as JSON, finding each case's rule by its priority. RuleForms runs each case as add,
 * repeat add, delete and a second delete, and checks the listing after each step.
 * RuleRefusalsAreLoggedOnce feeds in malformed addresses, an overlong prefix and a missing rule.
 * Unlike the route calls, these return 0 on success and -1 on failure, and each failure logs
 * exactly one error.
 */
#include "KernelFixture.h"

#include "netlinkutils/RuleNetlink.h"

#include <functional>
#include <string>

using nlohmann::json;

namespace {

struct RuleCase {
    const char* name;
    int family;
    // One lambda serves both steps: it adds when add is true and deletes otherwise.
    std::function<int(RuleNetlink&, bool add)> call;
    json expected; // as `ip -j rule show` reports it; null: absent
};

void PrintTo(const RuleCase& c, std::ostream* out)
{
    *out << c.name;
}

class RuleForms : public KernelTest, public ::testing::WithParamInterface<RuleCase> {};

std::vector<json> atPriority(int family, const json& expected)
{
    // Every case uses its own priority, so the rules found at that priority are exactly the ones
    // the case made.
    return testkit::select(KernelTest::rules(family), {{"priority", expected["priority"]}});
}

} // namespace

TEST_P(RuleForms, InstalledOnceAsAskedThenRemoved)
{
    const RuleCase& c = GetParam();
    RuleNetlink nl;
    ASSERT_EQ(0, c.call(nl, true));
    auto found = atPriority(c.family, c.expected);
    ASSERT_EQ(1u, found.size()) << rules(c.family).dump();
    EXPECT_TRUE(has(found[0], c.expected));

    // Adding it again succeeds and leaves one rule, so one delete removes it.
    EXPECT_EQ(0, c.call(nl, true));
    EXPECT_EQ(1u, atPriority(c.family, c.expected).size());

    ASSERT_EQ(0, c.call(nl, false));
    EXPECT_TRUE(atPriority(c.family, c.expected).empty()) << rules(c.family).dump();
    syncLogs();
    EXPECT_EQ(0u, errorCount()) << testing::PrintToString(logs->texts());

    // A second delete finds nothing: refused and logged once.
    EXPECT_EQ(-1, c.call(nl, false));
    syncLogs();
    // Only the failed second delete counts as an error.
    EXPECT_EQ(1u, errorCount());
}

// The source call takes address, prefix, table, add and priority. The destination call takes
// address, table, add and priority, with no prefix. The fwmark call takes table, mark, add,
// priority and source. A prefix of 0 lists as "all", table 254 as "main", and mark 99 as 0x63.
INSTANTIATE_TEST_SUITE_P(
    Kernel, RuleForms,
    ::testing::Values(
        RuleCase{"SourceSubnet", AF_INET,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithIpSourceEnabled("10.1.0.0", 16, 50, add, 100); },
                 {{"priority", 100}, {"src", "10.1.0.0"}, {"srclen", 16}, {"table", "50"}, {"dst", nullptr},
                  {"fwmark", nullptr}}},
        RuleCase{"SourcePrefixZeroIsFromAll", AF_INET,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithIpSourceEnabled("10.1.0.0", 0, 51, add, 110); },
                 {{"priority", 110}, {"src", "all"}, {"table", "51"}}},
        RuleCase{"SourceIpv6", AF_INET6,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithIpSourceEnabled("2001:db8::", 32, 70, add, 400); },
                 {{"priority", 400}, {"src", "2001:db8::"}, {"srclen", 32}, {"table", "70"}}},
        RuleCase{"SourceHostInMainTable", AF_INET,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithIpSourceEnabled("10.1.0.9", 32, 254, add, 120); },
                 {{"priority", 120}, {"src", "10.1.0.9"}, {"srclen", nullptr}, {"table", "main"}}},
        RuleCase{"Destination", AF_INET,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithIpDestination("192.168.5.0", 60, add, 300); },
                 {{"priority", 300}, {"src", "all"}, {"dst", "192.168.5.0"}, {"dstlen", nullptr}, {"table", "60"}}},
        RuleCase{"DestinationIpv6", AF_INET6,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithIpDestination("2001:db8:5::1", 61, add, 310); },
                 {{"priority", 310}, {"dst", "2001:db8:5::1"}, {"table", "61"}}},
        RuleCase{"MarkAndSource", AF_INET,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithFwmarkEnabled(60, 5, add, 200, "10.1.0.7"); },
                 {{"priority", 200}, {"src", "10.1.0.7"}, {"fwmark", "0x5"}, {"table", "60"}}},
        RuleCase{"MarkIpv6", AF_INET6,
                 [](RuleNetlink& nl, bool add) { return nl.configureIpRuleWithFwmarkEnabled(62, 99, add, 210, "2001:db8::7"); },
                 {{"priority", 210}, {"src", "2001:db8::7"}, {"fwmark", "0x63"}, {"table", "62"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, RuleRefusalsAreLoggedOnce)
{
    RuleNetlink nl;
    const json before4 = rules(AF_INET), before6 = rules(AF_INET6);
    // The first four messages name the bad input instead of a kernel error. 288 exceeds the 32
    // bits of an IPv4 address. The last message carries the strerror text of ENOENT for a delete
    // with no matching rule.
    struct Case {
        std::function<int()> call;
        const char* log;
    } cases[] = {
        {[&] { return nl.configureIpRuleWithIpSourceEnabled("10.1.0.256", 24, 50, true, 100); },
         "RuleNetlink: add rule failed: invalid source address '10.1.0.256'"},
        {[&] { return nl.configureIpRuleWithIpDestination("word", 50, true, 100); },
         "RuleNetlink: add rule failed: invalid destination address 'word'"},
        {[&] { return nl.configureIpRuleWithFwmarkEnabled(50, 5, false, 100, "10.1"); },
         "RuleNetlink: delete rule failed: invalid source address '10.1'"},
        {[&] { return nl.configureIpRuleWithIpSourceEnabled("10.1.0.0", 288, 50, true, 100); },
         "RuleNetlink: add rule failed: prefix 288 is too long for 10.1.0.0"},
        {[&] { return nl.configureIpRuleWithIpSourceEnabled("10.1.0.0", 16, 50, false, 100); },
         "RuleNetlink: delete rule from 10.1.0.0/16 lookup 50 priority 100 failed: No such file or directory"},
    };
    for (const auto& c : cases) {
        // Clearing the logs before each call ties the counts that follow to that call alone.
        logs->clear();
        EXPECT_EQ(-1, c.call()) << c.log;
        syncLogs();
        EXPECT_EQ(1u, logs->count(LOG_ERR, c.log)) << testing::PrintToString(logs->texts());
        EXPECT_EQ(1u, errorCount()) << c.log;
    }
    // None of the five calls may have changed either family's rules.
    EXPECT_EQ(before4, rules(AF_INET));
    EXPECT_EQ(before6, rules(AF_INET6));
}
