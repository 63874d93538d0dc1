// The rule configurator against the kernel of a private namespace: configured rules,
// destination rules, mark rules and their limit, reload by difference, and kernel rules
// that several recorded rules hold.
#include "pellard/RuleConfigurator.h"

#include "Kernel.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>
#include <memory>
#include <syslog.h>

using namespace pellardtest;
using nlohmann::json;

namespace {

// Fixture for the configurator tests. The configurator is not built in SetUp but by make, so each
// test picks its own rule set.
class Rules : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        // The receiver exists before any configurator is built, so the lines the constructor logs
        // at start-up are captured and the first test can wait for them.
        logs = std::make_unique<testkit::SyslogReceiver>();
    }

    // Building the configurator installs every configured rule in the kernel at once, as
    // ConfiguredRulesAreInstalledAtStart checks.
    void make(std::map<std::string, RuleConfig> rules)
    {
        configurator = std::make_unique<RuleConfigurator>(rules);
    }

    // Rules to `dst` looking up `table` at priority `order`.
    static size_t destinationRules(const std::string& dst, const std::string& table, int order)
    {
        const int family = dst.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        // A count rather than a bool, so a duplicated kernel rule shows as 2 and fails an
        // expectation of 1u.
        return kernelRules(family, {{"dst", dst}, {"table", table}, {"priority", order}}).size();
    }
    // The mark is given as the kernel prints it, in hex: a rule made with mark "9" is looked up as
    // "0x9".
    static size_t markRules(const std::string& src, const std::string& mark, const std::string& table, int order)
    {
        const int family = src.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        return kernelRules(family, {{"src", src}, {"fwmark", mark}, {"table", table}, {"priority", order}}).size();
    }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    std::unique_ptr<RuleConfigurator> configurator;
};

const std::map<std::string, RuleConfig> twoCovering = {
    {"rule-a", rule(100, "10.1.0.0", 16, 50)},
    {"rule-b", rule(200, "10.0.0.0", 8, 60)},
    {"rule-marked", rule(300, "10.1.0.1", 32, 70, 7)},
    {"rule-v6", rule(400, "2001:db8::", 32, 80)},
};

TEST_F(Rules, ConfiguredRulesAreInstalledAtStart)
{
    make(twoCovering);
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 100}, {"src", "10.1.0.0"}, {"srclen", 16}, {"table", "50"}}).size());
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 200}, {"src", "10.0.0.0"}, {"srclen", 8}, {"table", "60"}}).size());
    EXPECT_EQ(1u, markRules("10.1.0.1", "0x7", "70", 300));
    EXPECT_EQ(1u, kernelRules(AF_INET6, {{"priority", 400}, {"src", "2001:db8::"}, {"srclen", 32}, {"table", "80"}}).size());
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "Initialising RuleConfigurator module"));
    // The text must match exactly, including the newline and space after the rule, and an unmarked
    // rule prints fwmark 0.
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "adding Rule:  order Num 100 src 10.1.0.0 prefix 16 table 50 fwmark 0\n "));
}

TEST_F(Rules, DestinationRulesGoToEveryCoveringTable)
{
    make(twoCovering);
    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.5.0", true);
    EXPECT_EQ(1u, destinationRules("192.168.5.0", "50", 100));
    EXPECT_EQ(1u, destinationRules("192.168.5.0", "60", 200));
    EXPECT_EQ(0u, destinationRules("192.168.5.0", "70", 300)) << "a mark rule covers no source";

    // Snapshot of every IPv4 rule. The four calls below must each leave it unchanged: a repeated
    // add, a source that no rule covers, the delete of a pair never added, and a delete for an
    // unknown source.
    const auto before = testkit::rules(AF_INET);
    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.5.0", true);
    configurator->configureDestinationRuleForSourceAddress("172.16.0.1", "192.168.6.0", true); // not covered
    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.7.0", false);  // not recorded
    configurator->configureDestinationRuleForSourceAddress("10.9.9.9", "192.168.5.0", false);  // source unknown
    EXPECT_EQ(before, testkit::rules(AF_INET));

    // Deleting the recorded pair removes both kernel rules it added.
    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.5.0", false);
    EXPECT_EQ(0u, destinationRules("192.168.5.0", "50", 100));
    EXPECT_EQ(0u, destinationRules("192.168.5.0", "60", 200));

    // IPv6: the /32 rule covers the source.
    configurator->configureDestinationRuleForSourceAddress("2001:db8:0:1::7", "2001:db9::1", true);
    EXPECT_EQ(1u, destinationRules("2001:db9::1", "80", 400));
}

TEST_F(Rules, AKernelRuleHeldByTwoSourcesStaysUntilBothLetGo)
{
    make(twoCovering);
    // Two sources under the same covering rules ask for the same destination, and the kernel holds
    // a single rule per table for both.
    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.5.0", true);
    configurator->configureDestinationRuleForSourceAddress("10.1.0.8", "192.168.5.0", true);
    ASSERT_EQ(1u, destinationRules("192.168.5.0", "50", 100));

    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.5.0", false);
    EXPECT_EQ(1u, destinationRules("192.168.5.0", "50", 100)) << "10.1.0.8 still sends 192.168.5.0 there";
    EXPECT_EQ(1u, destinationRules("192.168.5.0", "60", 200));
    // The kept rule is logged with an empty source and prefix 0: the destination rule's own
    // fields, not those of rule-a.
    EXPECT_TRUE(logs->waitFor(LOG_INFO, "keeping Rule:  order Num 100 src  prefix 0 table 50 fwmark 0\n still in use"));

    // Once the last holder lets go, the rule is removed from both tables.
    configurator->configureDestinationRuleForSourceAddress("10.1.0.8", "192.168.5.0", false);
    EXPECT_EQ(0u, destinationRules("192.168.5.0", "50", 100));
    EXPECT_EQ(0u, destinationRules("192.168.5.0", "60", 200));
}

TEST_F(Rules, AtMostTwoMarkRulesPerFamily)
{
    make(twoCovering);
    // Key "7" selects rule-marked, so each rule goes to priority 300 and table 70 with the new
    // mark 9. The third address is over the per-family limit and is not installed.
    for (const char* address : {"10.2.0.1", "10.2.0.2", "10.2.0.3"})
        configurator->configureRuleForMark("7", "9", address, true);
    EXPECT_EQ(1u, markRules("10.2.0.1", "0x9", "70", 300));
    EXPECT_EQ(1u, markRules("10.2.0.2", "0x9", "70", 300));
    EXPECT_EQ(0u, markRules("10.2.0.3", "0x9", "70", 300));

    // IPv6 counts apart.
    configurator->configureRuleForMark("0x7", "9", "2001:db8::9", true);
    EXPECT_EQ(1u, markRules("2001:db8::9", "0x9", "70", 300));

    configurator->configureRuleForMark("7", "9", "10.2.0.3", false); // count 3 -> 2: nothing
    EXPECT_EQ(1u, markRules("10.2.0.2", "0x9", "70", 300));
    // With the count at 2, deleting an installed address removes its kernel rule.
    configurator->configureRuleForMark("7", "9", "10.2.0.2", false);
    EXPECT_EQ(0u, markRules("10.2.0.2", "0x9", "70", 300));
    configurator->configureRuleForMark("7", "9", "10.2.0.1", false);
    EXPECT_EQ(0u, markRules("10.2.0.1", "0x9", "70", 300));

    // The counter at 0: a delete wraps it to 255 and removes nothing; the next add
    // brings it back to 0 and installs.
    configurator->configureRuleForMark("7", "9", "10.2.0.4", false);
    configurator->configureRuleForMark("7", "9", "10.2.0.4", true);
    // The add after the wrap installs again, because the count is back below the limit.
    EXPECT_EQ(1u, markRules("10.2.0.4", "0x9", "70", 300));
}

TEST_F(Rules, MarkKeySelectsTheConfiguredRule)
{
    make(twoCovering);
    // Key 0 is the first configured rule without a mark (rule-a).
    configurator->configureRuleForMark("0", "5", "10.3.0.1", true);
    // The mark rule lands at rule-a's priority 100 and table 50, carrying mark 0x5.
    EXPECT_EQ(1u, markRules("10.3.0.1", "0x5", "50", 100));

    const auto before = testkit::rules(AF_INET);
    // Cleared so that only lines logged by the call below are inspected.
    logs->clear();
    // Key 42 matches no configured rule, so the kernel rules must stay exactly as in the snapshot.
    configurator->configureRuleForMark("42", "5", "10.3.0.2", true);
    EXPECT_EQ(before, testkit::rules(AF_INET));
    // Lines arrive on the receiver's thread: a marker logged after the call comes last.
    syslog(LOG_DEBUG, "sync");
    ASSERT_TRUE(logs->waitFor(LOG_DEBUG, "sync"));
    // Only the marker arrived, so the call itself logged nothing.
    EXPECT_EQ(std::vector<std::string>{"sync"}, logs->texts()) << "a key that selects no rule is silent";
}

TEST_F(Rules, ReloadAppliesTheDifferenceAndMovesDestinationRules)
{
    // rule-gone covers neither source used below and exists only to be removed by the reload.
    make({{"rule-a", rule(100, "10.1.0.0", 16, 50)}, {"rule-gone", rule(150, "10.5.0.0", 16, 55)}});
    configurator->configureDestinationRuleForSourceAddress("10.1.0.7", "192.168.5.0", true);
    configurator->configureDestinationRuleForSourceAddress("10.1.0.8", "192.168.6.0", true);

    std::map<std::string, RuleConfig> next = {{"rule-a", rule(100, "10.1.0.0", 16, 50)},
                                              {"rule-new", rule(250, "10.1.0.0", 24, 65)}};
    configurator->updateConfig(next);
    EXPECT_EQ(0u, kernelRules(AF_INET, {{"priority", 150}}).size());
    EXPECT_EQ(1u, kernelRules(AF_INET, {{"priority", 250}, {"src", "10.1.0.0"}, {"srclen", 24}}).size());
    // The new rule covers both sources; only the first of them (in source order) gets it.
    EXPECT_EQ(1u, destinationRules("192.168.5.0", "65", 250));
    EXPECT_EQ(0u, destinationRules("192.168.6.0", "65", 250));

    std::map<std::string, RuleConfig> last = {{"rule-a", rule(100, "10.1.0.0", 16, 50)}};
    // Removing rule-new also removes its destination rule, while the destination rule under rule-a
    // stays.
    configurator->updateConfig(last);
    EXPECT_EQ(0u, kernelRules(AF_INET, {{"priority", 250}}).size());
    EXPECT_EQ(0u, destinationRules("192.168.5.0", "65", 250));
    EXPECT_EQ(1u, destinationRules("192.168.5.0", "50", 100));
}

TEST_F(Rules, ReloadKeepsAKernelRuleThatAnotherRecordStillHolds)
{
    // A mark rule made by a command that is the very rule configured: removing the
    // configured one by reload must leave the one the command made.
    make({{"rule-marked", rule(300, "10.1.0.1", 32, 70, 7)}, {"rule-other", rule(100, "10.1.0.0", 16, 50)}});
    configurator->configureRuleForMark("7", "7", "10.1.0.1", true);
    ASSERT_EQ(1u, markRules("10.1.0.1", "0x7", "70", 300));
    std::map<std::string, RuleConfig> next = {{"rule-other", rule(100, "10.1.0.0", 16, 50)}};
    // The reload drops rule-marked; the kernel rule must outlive it because the command's record
    // still holds it.
    configurator->updateConfig(next);
    EXPECT_EQ(1u, markRules("10.1.0.1", "0x7", "70", 300));
}

// One subnet check: two addresses compared over their first `prefix` bits, and the expected
// result.
struct SubnetCase {
    const char* a;
    const char* b;
    unsigned prefix;
    bool matches;
};

TEST(RuleSubnets, CheckIfMatchingSubnet)
{
    // Prefix 0 matches any two IPv4 addresses, /32 and /128 need equal addresses, mixed families
    // never match, and an empty address never matches, even at prefix 0.
    const SubnetCase cases[] = {
        {"10.1.0.7", "10.1.0.0", 16, true},
        {"10.2.0.7", "10.1.0.0", 16, false},
        {"10.1.0.0", "10.1.0.7", 16, true}, // symmetric
        {"192.168.1.1", "10.0.0.0", 0, true},
        {"10.1.0.7", "10.1.0.7", 32, true},
        {"10.1.0.7", "10.1.0.8", 32, false},
        {"2001:db8:1::7", "2001:db8::", 32, true},
        {"2001:db9::7", "2001:db8::", 32, false},
        {"2001:db8::1", "2001:db8::1", 128, true},
        {"2001:db8::1", "10.1.0.0", 0, false}, // mixed families
        {"", "10.1.0.0", 0, false},
        {"10.1.0.7", "", 0, false},
    };
    // checkIfMatchingSubnet is static, so no configurator or kernel is needed here.
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, RuleConfigurator::checkIfMatchingSubnet(c.a, c.b, c.prefix))
            << c.a << " " << c.b << "/" << c.prefix;
}

TEST(RuleSubnets, UnparsableAddressIsLoggedAndNoMatch)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    // "10.1" would read as 10.0.0.1 and "a.word" as 255.255.255.255 if read loosely;
    // even prefix 0, which covers every address, must not take them.
    const SubnetCase cases[] = {
        {"2001:db8::zz", "2001:db8::", 32, false},
        {"10.1", "10.0.0.0", 8, false},
        {"a.word", "10.0.0.0", 0, false},
        {"10.1.0.7", "10.1.0.256", 16, false},
    };
    for (const auto& c : cases) {
        // Cleared on each pass, so the warning found belongs to this case alone.
        logs.clear();
        EXPECT_FALSE(RuleConfigurator::checkIfMatchingSubnet(c.a, c.b, c.prefix)) << c.a << " " << c.b;
        EXPECT_TRUE(logs.waitFor(LOG_WARNING, "could not get network address due to failure in inet_pton")) << c.a;
    }
}

} // namespace
