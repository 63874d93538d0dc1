/*
 * Tests for RouteConfigParser that write INI text to a fixed file under /tmp, parse it, and
 * compare the resulting Config and the syslog lines the parse emits with what each case expects. A
 * fixture-owned SyslogReceiver captures the log lines; debug marker lines logged by the test
 * itself show when all earlier lines have arrived. The first suite covers values, sections,
 * refusals and the reader's line rules. The IniHandler test calls the static handler directly. The
 * Reread suite checks a parser that reads a file again, whole or as changes only, against a fresh
 * parse of the text readWhole gives.
 */
#include "pellard/RouteConfigParser.h"

#include "WholeReading.h"

#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <syslog.h>
#include <utility>
#include <vector>

namespace {

using Logs = std::vector<std::pair<int, std::string>>;
using pellardtest::describe;
using pellardtest::readWhole;

// One table-driven parse case: the INI text, a check run on the parsed Config (or none when the
// parse must be refused), and the exact log lines expected after the parser's creation line.
struct ParseCase {
    ParseCase(const char* name, std::string ini, std::function<void(const Config&)> check, Logs logs = {})
        : name(name), ini(std::move(ini)), check(std::move(check)), logs(std::move(logs))
    {
    }
    const char* name;
    std::string ini;
    std::function<void(const Config&)> check; // null: the parse must fail
    Logs logs; // every line after the parser's own "created" line, in order; "%PATH%" is the file
};

// gtest calls this to print a parameter in failure output, so a failing case shows its name rather
// than its INI bytes.
void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name;
}

// Looks up a route section, failing the test when it is absent.
const RouteConfig& route(const Config& config, const std::string& section)
{
    // A default object to return when the section is missing, so a check lambda can go on reading
    // fields instead of dereferencing end().
    static const RouteConfig missing;
    const auto it = config.routes.find(section);
    EXPECT_NE(config.routes.end(), it) << "no route section " << section;
    return it == config.routes.end() ? missing : it->second;
}

// Same as route(), but looks in the rules map.
const RuleConfig& rule(const Config& config, const std::string& section)
{
    static const RuleConfig missing;
    const auto it = config.rules.find(section);
    EXPECT_NE(config.rules.end(), it) << "no rule section " << section;
    return it == config.rules.end() ? missing : it->second;
}

// Expected logs for a refused file: any per-line lines first, then the closing LOG_ERR line whose
// %PATH% the test replaces with the real path.
Logs failed(Logs before = {})
{
    before.emplace_back(LOG_ERR, "Parsing configuration file %PATH% failed");
    return before;
}

// Starts with "route", so the file treats it as a route section; at 60 characters it is longer
// than the 49 a section name keeps.
const std::string longName = "route" + std::string(55, 'x'); // 60 characters

std::vector<ParseCase> parseCases()
{
    // Each row is one instantiated test. A null check means parse() must return null and the logs
    // must end with failed().
    return {
        {"OnlyCommon", "[common]\ntriggerSock = /tmp/hestrel.sock\n",
         [](const Config& c) {
             EXPECT_EQ("/tmp/hestrel.sock", c.triggerSock);
             EXPECT_TRUE(c.routes.empty());
             EXPECT_TRUE(c.rules.empty());
         }},
        {"EmptyFile", "", [](const Config& c) { EXPECT_TRUE(c.triggerSock.empty() && c.routes.empty() && c.rules.empty()); }},
        {"RouteDefaults", "[route1]\ndestination = 10.1.0.0\n",
         [](const Config& c) {
             // Untouched fields show their defaults: prefix 0, metric 1, table 254, and empty
             // gateway, source and trigger.
             EXPECT_EQ("10.1.0.0/0 via  src  mtu 0 metric 1 table 254 trigger ", describe(route(c, "route1")));
         }},
        {"EveryRouteAndRuleKey",
         "[route_b]\ndestination=2001:db9::\nprefix=64\ngateway=fe80::1\nprefsource=2001:db8:1::1\nmtu=1300\n"
         "preference=5\ntableId=100\ntriggerId=t1\n"
         "[rule_a]\norder=100\ntableId=50\nsource=10.1.0.0\nprefix=16\nfwmark=7\n",
         [](const Config& c) {
             EXPECT_EQ("2001:db9::/64 via fe80::1 src 2001:db8:1::1 mtu 1300 metric 5 table 100 trigger t1",
                       describe(route(c, "route_b")));
             // The rule has no destination, so the text after "to" stays empty.
             EXPECT_EQ("order 100 from 10.1.0.0/16 to  table 50 mark 7", describe(rule(c, "rule_a")));
         }},
        {"SectionKindBySubstringCommonThenRouteThenRule",
         "[route-common]\ntriggerSock=/tmp/t.sock\n[rule-route]\ndestination=10.2.0.0\n[my_rule]\norder=5\n",
         [](const Config& c) {
             // Kind is chosen by substring, checked in order "common", "route", "rule".
             // "route-common" holds "common", so it is the common section. "rule-route" holds
             // "route" before "rule" is looked at, so it is a route.
             EXPECT_EQ("/tmp/t.sock", c.triggerSock);
             EXPECT_EQ(1u, c.routes.size());
             EXPECT_EQ("10.2.0.0", route(c, "rule-route").destination);
             EXPECT_EQ(1u, c.rules.size());
             EXPECT_EQ(5, rule(c, "my_rule").order);
         }},
        {"HexOctalGarbageNumbersAndWidths",
         "[route1]\ndestination=10.0.0.0\nprefix=0x18\npreference=010\nmtu=abc\ntableId=0x1FF\n"
         "[rule1]\norder=65537\ntableId=300\nprefix=012\n",
         [](const Config& c) {
             // Numbers are read with their C prefixes. 0x18 is 24, 010 is octal 8, and "abc" gives
             // 0.
             const auto& r = route(c, "route1");
             EXPECT_EQ(24u, r.prefix);
             EXPECT_EQ(8u, r.preference);
             EXPECT_EQ(0u, r.mtu);
             EXPECT_EQ(511u, r.tableId) << "a route keeps its full table id";
             const auto& u = rule(c, "rule1");
             // 65537 is 0x10001, and its low 16 bits give 1.
             EXPECT_EQ(1, u.order) << "order keeps its low 16 bits";
             // 300 is 0x12C, and its low 8 bits give 0x2C, which is 44. The route above keeps all
             // of 0x1FF as 511.
             EXPECT_EQ(44, u.tableId) << "a rule's table keeps its low 8 bits";
             // 012 is octal, which is 10.
             EXPECT_EQ(10u, u.prefix);
         }},
        {"FwmarkZeroAndNinetyNine", "[rule0]\nfwmark=0\n[rule99]\nfwmark=99\n[rulehex]\nfwmark=0x10\n",
         [](const Config& c) {
             // Marks from 0 through 99 are taken, hex included. The next two cases refuse 100 and
             // -1.
             EXPECT_EQ(0u, rule(c, "rule0").fwmark);
             EXPECT_EQ(99u, rule(c, "rule99").fwmark);
             EXPECT_EQ(16u, rule(c, "rulehex").fwmark);
         }},
        {"FwmarkHundredRefused", "[rule1]\nfwmark=100\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [fwmark, 100]"}})},
        {"FwmarkNegativeRefused", "[rule1]\nfwmark=-1\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [fwmark, -1]"}})},
        {"UnknownRouteKeyRefused", "[route1]\ndestination=10.0.0.0\nnexthop=10.0.0.1\n", nullptr,
         failed({{LOG_INFO, "Unable to parse unknown parameter[nexthop]"}})},
        {"TriggerSockInRouteRefused", "[route1]\ntriggerSock=/tmp/x\n", nullptr,
         failed({{LOG_INFO, "Unable to parse unknown parameter[triggerSock]"}})},
        {"UnknownRuleKeyRefused", "[rule1]\ngateway=10.0.0.1\n", nullptr,
         failed({{LOG_WARNING, "Unable to parse unknown parameter[gateway]"}})},
        {"UnknownCommonKeyRefused", "[common]\nfoo = bar\n", nullptr,
         failed({{LOG_INFO, "Unknown value:bar in COMMON"}})},
        {"UnknownSectionRefused", "[general]\na=b\n", nullptr,
         failed({{LOG_WARNING, "Unknown section:general in ini file"}})},
        {"KeyBeforeFirstSectionRefused", "a=b\n[common]\ntriggerSock=/x\n", nullptr,
         failed({{LOG_WARNING, "Unknown section: in ini file"}})},
        {"LineWithoutSeparatorRefusedByTheReader", "[route1]\ndestination=10.0.0.0\njustaword\n", nullptr, failed()},
        {"LinesAfterARefusedLineAreStillRead", "[route1]\nnexthop=1\n[common]\nfoo=bar\n", nullptr,
         failed({{LOG_INFO, "Unable to parse unknown parameter[nexthop]"}, {LOG_INFO, "Unknown value:bar in COMMON"}})},
        {"ContinuationLineReplacesTheValue", "[route1]\ndestination=10.0.0.0\ngateway=10.0.0.1\n  10.0.0.2\n",
         [](const Config& c) { EXPECT_EQ("10.0.0.2", route(c, "route1").gateway); }},
        {"KeyGivenTwiceKeepsTheLast", "[route1]\ndestination=10.0.0.0\nmtu=1400\nmtu=1500\n",
         [](const Config& c) { EXPECT_EQ(1500u, route(c, "route1").mtu); }},
        // A section that comes back later adds to what it had; a later key wins, and a
        // mark of 0 stores nothing.
        {"SectionGivenAgainLaterAddsToItself",
         "[route-b]\ndestination=10.0.0.0\nmtu=1400\n[route-a]\ndestination=10.1.0.0\n"
         "[rule-x]\norder=5\nfwmark=7\n[route-b]\ngateway=10.0.0.1\nmtu=1500\n[rule-x]\nfwmark=0\ntableId=9\n",
         [](const Config& c) {
             // route-b's two blocks merge into one entry, so there are two routes, not three.
             ASSERT_EQ(2u, c.routes.size());
             EXPECT_EQ("10.0.0.0", route(c, "route-b").destination);
             EXPECT_EQ("10.0.0.1", route(c, "route-b").gateway);
             EXPECT_EQ(1500u, route(c, "route-b").mtu);
             // The later block never set preference, so the default of 1 remains.
             EXPECT_EQ(1u, route(c, "route-b").preference);
             EXPECT_EQ("10.1.0.0", route(c, "route-a").destination);
             EXPECT_EQ(5u, rule(c, "rule-x").order);
             // fwmark=0 in the later block leaves the earlier 7 in place.
             EXPECT_EQ(7u, rule(c, "rule-x").fwmark);
             EXPECT_EQ(9u, rule(c, "rule-x").tableId);
         }},
        {"CommentsColonsInlineCommentsAndByteOrderMark",
         "\xEF\xBB\xBF; a comment\n# another\n[route1]\ndestination : 10.0.0.0 ; the network\n"
         "  ; an indented comment\ntriggerId = t1;not a comment\n",
         [](const Config& c) {
             // An inline comment after " ;" is stripped. In the next key, ';' with no space before
             // it stays part of the value.
             EXPECT_EQ("10.0.0.0", route(c, "route1").destination);
             EXPECT_EQ("t1;not a comment", route(c, "route1").triggerId);
         }},
        {"NamesAreCutTo49Characters", "[" + longName + "]\ndestination=10.0.0.0\n",
         [](const Config& c) {
             ASSERT_EQ(1u, c.routes.size());
             // 60 characters cut to 49 leave "route" followed by 44 'x'.
             EXPECT_EQ(longName.substr(0, 49), c.routes.begin()->first);
         }},
        // The reader cuts a key name only where it repeats it for a continuation line.
        {"LongKeyIsUnknown", "[route1]\ndestination" + std::string(50, 'x') + "=10.0.0.0\n", nullptr,
         failed({{LOG_INFO, "Unable to parse unknown parameter[destination" + std::string(50, 'x') + "]"}})},
        {"LongKeyCutOnItsContinuationLine", "[route1]\ndestination" + std::string(50, 'x') + "=10.0.0.0\n  more\n",
         nullptr,
         failed({{LOG_INFO, "Unable to parse unknown parameter[destination" + std::string(50, 'x') + "]"},
                 {LOG_INFO, "Unable to parse unknown parameter[destination" + std::string(38, 'x') + "]"}})},
        {"EmptyAddressesMeanNone", "[route1]\ndestination=\ngateway=\nprefsource=\n",
         [](const Config& c) {
             const auto& r = route(c, "route1");
             // An empty destination with the default prefix of 0 is taken, per the message, as the
             // IPv6 default route.
             EXPECT_EQ("", r.destination) << "an IPv6 default route";
             EXPECT_EQ("", r.gateway);
             EXPECT_EQ("", r.prefsource);
         }},
        {"LongestPrefixesOfEachFamily", "[route4]\ndestination=10.0.0.1\nprefix=32\n[route6]\ndestination=::1\nprefix=128\n",
         [](const Config& c) {
             // 32 and 128 are the largest prefixes for IPv4 and IPv6. The refusal cases below show
             // 33 and 129 rejected.
             EXPECT_EQ(32u, route(c, "route4").prefix);
             EXPECT_EQ(128u, route(c, "route6").prefix);
         }},
        {"DestinationOctetTooLargeRefused", "[route1]\ndestination=10.0.0.256\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [destination, 10.0.0.256]"}})},
        {"ShortenedIpv4GatewayRefused", "[route1]\ndestination=10.0.0.0\ngateway=10.1\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [gateway, 10.1]"}})},
        {"WordAsSourceRefused", "[route1]\ndestination=10.0.0.0\nprefsource=word\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [prefsource, word]"}})},
        {"GatewayOfTheOtherFamilyRefused", "[route1]\ngateway=fe80::1\ndestination=10.0.0.0\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [gateway, fe80::1]"}})},
        {"Ipv4SourceOnIpv6RouteRefused", "[route1]\ndestination=2001:db8::\nprefsource=10.0.0.1\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [prefsource, 10.0.0.1]"}})},
        {"Ipv4PrefixOf33Refused", "[route1]\nprefix=33\ndestination=10.0.0.0\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [prefix, 33]"}})},
        {"Ipv6PrefixOf129Refused", "[route1]\ndestination=2001:db8::\nprefix=129\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for route 'route1' [prefix, 129]"}})},
        // A rule's source is held to the same: no half-read address ever matches a subnet.
        {"RuleSourcesOfEachFamilyAndNone",
         "[rule4]\nsource=10.1.0.0\nprefix=32\n[rule6]\nsource=2001:db8::\nprefix=128\n[rule-all]\nsource=\nfwmark=3\n",
         [](const Config& c) {
             // The empty source of rule-all is accepted, together with its mark.
             EXPECT_EQ("10.1.0.0", rule(c, "rule4").source);
             EXPECT_EQ(32u, rule(c, "rule4").prefix);
             EXPECT_EQ("2001:db8::", rule(c, "rule6").source);
             EXPECT_EQ("", rule(c, "rule-all").source);
         }},
        {"ShortenedRuleSourceRefused", "[rule1]\norder=100\nsource=10.1\nprefix=16\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [source, 10.1]"}})},
        {"RuleSourceOctetTooLargeRefused", "[rule1]\nsource=10.1.0.256\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [source, 10.1.0.256]"}})},
        {"WordAsRuleSourceRefused", "[rule1]\nsource=office\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [source, office]"}})},
        {"RuleSourcePrefixOf33Refused", "[rule1]\nprefix=33\nsource=10.1.0.0\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [prefix, 33]"}})},
        {"RuleSourcePrefixOf129Refused", "[rule1]\nsource=2001:db8::\nprefix=129\n", nullptr,
         failed({{LOG_WARNING, "Parsing failed for rule 'rule1' [prefix, 129]"}})},
    };
}

// Parameterised fixture for single-file parses. Each test gets a new syslog receiver, so earlier
// tests' lines do not leak in.
class IniFile : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override
    {
        // The receiver is made before any parser, so the parser's "created" line is captured.
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
    }

    // Writes the case text to one fixed path, which every case reuses.
    std::string write(const std::string& text)
    {
        const std::string path = "/tmp/pellard.ini";
        // Binary mode keeps the bytes as given. The temporary stream is closed at the end of this
        // statement, so the file is complete before the parser opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Every line logged after the parser's "created" line, once all have arrived.
    Logs loggedAfterCreation(const std::string& path)
    {
        // The marker is logged after the parse. Waiting for it relies on lines arriving in order,
        // so every parser line is in records() when it shows up.
        syslog(LOG_DEBUG, "end of parse");
        EXPECT_TRUE(logs->waitFor(LOG_DEBUG, "end of parse"));
        Logs out;
        bool created = false;
        for (const auto& r : logs->records()) {
            // Stop at the marker, so lines logged after it are never compared.
            if (r.text == "end of parse")
                break;
            if (created)
                out.emplace_back(r.priority, r.text);
            // The flag is set after the push, so the creation line itself is left out. The path in
            // it must match exactly.
            created = created || r.text == "RouteConfigParser created with configFile[" + path + "]";
        }
        // Without the creation line, every later line would have been skipped, so this is checked
        // too.
        EXPECT_TRUE(created);
        return out;
    }

    // Created per test in SetUp and released with the fixture.
    std::unique_ptr<testkit::SyslogReceiver> logs;
};

} // namespace

TEST_P(IniFile, Parses)
{
    // GetParam returns the current row from parseCases().
    const ParseCase& c = GetParam();
    const std::string path = write(c.ini);
    RouteConfigParser parser(path);
    // parse() returns an owning pointer, or null when the file is refused.
    std::unique_ptr<Config> config(parser.parse());
    if (c.check) {
        // ASSERT stops the test here, so a null config is never dereferenced.
        ASSERT_NE(nullptr, config);
        c.check(*config);
    } else {
        // Refusal cases have no check, so only the null result and the logs are compared.
        EXPECT_EQ(nullptr, config);
    }
    Logs expected = c.logs;
    // Only the first %PATH% in each line is replaced; 6 is the length of "%PATH%".
    for (auto& [priority, text] : expected)
        if (auto at = text.find("%PATH%"); at != std::string::npos)
            text.replace(at, 6, path);
    // The whole sequence is compared: priorities, texts, order and count.
    EXPECT_EQ(expected, loggedAfterCreation(path));
}

// The name lambda makes each row's name the test name, so names must stay unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Pellard, IniFile, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniFile, MissingFileFailsAndParsingAgainReadsTheFileAgain)
{
    // No file exists at this path when the parser is made.
    const std::string path = "/tmp/missing.ini";
    RouteConfigParser parser(path);
    EXPECT_EQ(nullptr, parser.parse());
    // A missing file gives just the one LOG_ERR line, with no per-line logs before it.
    EXPECT_EQ((Logs{{LOG_ERR, "Parsing configuration file /tmp/missing.ini failed"}}), loggedAfterCreation(path));
    // The creation line is logged once, by the constructor; the failed parse adds no second one.
    EXPECT_EQ(1u, logs->count(LOG_INFO, "RouteConfigParser created with configFile[/tmp/missing.ini]"));

    // A reload reads the file as it is then.
    std::ofstream(path) << "[route1]\ndestination=10.0.0.0\n";
    // The same parser object now finds a file and reads it from scratch.
    std::unique_ptr<Config> config(parser.parse());
    ASSERT_NE(nullptr, config);
    EXPECT_EQ(1u, config->routes.count("route1"));
}

// The static handler is called the way the INI reader would, with one key at a time. It returns 1
// when it takes the key and 0 when it refuses it.
TEST(IniHandler, MakesTheSectionBeforeLookingAtTheKeyAndKeepsItOnARefusal)
{
    Config config;
    EXPECT_EQ(1, RouteConfigParser::iniHandler(&config, "route1", "destination", "10.1.0.0"));
    EXPECT_EQ(0, RouteConfigParser::iniHandler(&config, "route1", "nexthop", "10.1.0.1"));
    // The refused nexthop left the earlier destination in place.
    EXPECT_EQ("10.1.0.0", config.routes["route1"].destination);
    // The key is refused, but route2 has already been made.
    EXPECT_EQ(0, RouteConfigParser::iniHandler(&config, "route2", "nexthop", "10.1.0.1"));
    ASSERT_EQ(1u, config.routes.count("route2"));
    // The new route still carries the table default of 254, as in RouteDefaults.
    EXPECT_EQ(254u, config.routes["route2"].tableId);
    EXPECT_EQ(0, RouteConfigParser::iniHandler(&config, "rule1", "bogus", "1"));
    // A refused key in a new rule section still leaves that rule in the map.
    EXPECT_EQ(1u, config.rules.count("rule1"));
    // Lookups leave the key tables as they were.
    EXPECT_EQ(9u, initConfigStringMap().size());
    EXPECT_EQ(5u, initRuleConfigStringMap().size());
}

namespace {

std::string routes(int from, int to, const std::string& gatewayOf7 = "10.0.0.2")
{
    std::string text;
    for (int i = from; i < to; ++i)
        text += "[route-" + std::to_string(i) + "]\ndestination = 11.0." + std::to_string(i) +
                ".0\nprefix = 24\ngateway = " + (i == 7 ? gatewayOf7 : "10.0.0.2") + "\n\n";
    return text;
}

// One reread case: the file read first, the file read second, and whether changes only must be
// seen.
struct RereadCase {
    const char* name;
    std::string before;
    std::string after;
    // Both files valid and cut into blocks: a parser told its readings were taken gives
    // changes only.
    bool changesOnly = false;
};

void PrintTo(const RereadCase& c, std::ostream* out)
{
    *out << c.name;
}

// Fixture for rereads. Every parse in a test writes the same path, so the file is rewritten before
// each parse.
class Reread : public ::testing::TestWithParam<RereadCase> {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        logs = std::make_unique<testkit::SyslogReceiver>();
    }

    // The Config of one parse, and its log lines into `lines`.
    std::unique_ptr<Config> parseLogged(RouteConfigParser& parser, Logs& lines)
    {
        // Marking, waiting and then clearing drops every line from earlier steps before this parse
        // starts.
        sync("before");
        logs->clear();
        std::unique_ptr<Config> config(parser.parse());
        // Waiting for the second marker ensures all of this parse's lines are in before they are
        // copied.
        sync("after");
        lines.clear();
        for (const auto& r : logs->records())
            if (r.priority != LOG_DEBUG)
                lines.emplace_back(r.priority, r.text);
        return config;
    }

    // The Config and the log lines of one parse.
    std::pair<std::string, Logs> parsed(RouteConfigParser& parser)
    {
        Logs lines;
        const std::unique_ptr<Config> config = parseLogged(parser, lines);
        // describe gets the raw pointer, null included, so a refused reading compares as well as a
        // valid one.
        return {describe(config.get()), lines};
    }

    // Logs a debug marker and waits until the receiver has it; on a timeout the ASSERT ends the
    // calling function.
    void sync(const std::string& mark)
    {
        syslog(LOG_DEBUG, "%s", mark.c_str());
        ASSERT_TRUE(logs->waitFor(LOG_DEBUG, mark));
    }

    std::unique_ptr<testkit::SyslogReceiver> logs;
    // The same fixed path as IniFile::write uses.
    const std::string path = "/tmp/pellard.ini";
};

} // namespace

// A parser reads a file block by block, and one that has read it before takes over the
// blocks that came back unchanged: whatever changed, both must give exactly what inih
// reading the whole file gives, Config and log lines alike.
TEST_P(Reread, GivesWhatReadingTheWholeFileGives)
{
    const RereadCase& c = GetParam();
    // This parser reads `before` and then `after`, so its second parse may reuse blocks from the
    // first.
    RouteConfigParser reused(path);
    std::ofstream(path, std::ios::binary) << c.before;
    (void)parsed(reused);
    std::ofstream(path, std::ios::binary) << c.after;
    const auto again = parsed(reused);
    // A new parser reads `after` with no earlier reading to reuse.
    RouteConfigParser fresh(path);
    const auto inBlocks = parsed(fresh);
    // The reference is a new parser reading the text readWhole gives for `after`.
    std::ofstream(path, std::ios::binary) << readWhole(c.after);
    RouteConfigParser whole(path);
    const auto reference = parsed(whole);
    EXPECT_EQ(reference, inBlocks);
    // The parser that had read `before` must match the same reference.
    EXPECT_EQ(reference, again);

    // Back to the first file, after a refusal or not, twice.
    std::ofstream(path, std::ios::binary) << readWhole(c.before);
    // `whole` has already parsed; it reads the readWhole text of `before` as the reference.
    const auto wholeBefore = parsed(whole);
    std::ofstream(path, std::ios::binary) << c.before;
    // `reused` last read `after`. Parsing `before` twice checks the return and a reread with no
    // change.
    EXPECT_EQ(wholeBefore, parsed(reused));
    EXPECT_EQ(wholeBefore, parsed(reused));
}

// Once told that the service took its last reading, a parser gives only the routes of
// the sections whose blocks changed, came or went: put in place of those sections in
// what the service holds, they must give what inih reading the whole file gives, with the
// same log lines, reading after reading.
TEST_P(Reread, ChangesOnlyPutInPlaceGiveTheWholeReading)
{
    const RereadCase& c = GetParam();
    // This parser stands for the service's own parser across all the readings below.
    RouteConfigParser reused(path);
    std::ofstream(path, std::ios::binary) << c.before;
    // The service holds the first reading and tells the parser whether it took one; a null reading
    // cannot be taken.
    std::unique_ptr<Config> held(reused.parse());
    reused.readingTaken(held != nullptr);
    bool changesSeen = false;
    // The sequence is after, before, before, after. It covers a change, a change back, the same
    // file twice, and a change again.
    for (const std::string* text : {&c.after, &c.before, &c.before, &c.after}) {
        std::ofstream(path, std::ios::binary) << readWhole(*text);
        RouteConfigParser whole(path);
        // A new parser on the readWhole text gives the expected Config and log lines for this
        // step.
        const auto reference = parsed(whole);

        std::ofstream(path, std::ios::binary) << *text;
        Logs lines;
        std::unique_ptr<Config> next = parseLogged(reused, lines);
        // With changes only, the Config carries just the changed routes, so it is merged into the
        // held Config before comparing.
        if (next != nullptr && next->routeChangesOnly) {
            changesSeen = true;
            ASSERT_NE(nullptr, held);
            // putInPlace applies the changes to held and reports whether that succeeded.
            EXPECT_TRUE(pellardtest::putInPlace(*held, *next));
            EXPECT_EQ(reference, std::make_pair(describe(held.get()), lines));
            // The merged reading is now what the service holds, so the parser is told it was
            // taken.
            reused.readingTaken(true);
        } else {
            // A whole reading, or a refusal, is compared as it stands.
            EXPECT_EQ(reference, std::make_pair(describe(next.get()), lines));
            // A refused reading is not given to the service, which keeps what it held.
            if (next != nullptr) {
                // A whole valid reading replaces what the service held.
                held = std::move(next);
                reused.readingTaken(true);
            }
        }
    }
    // A valid file cut into blocks both times gives changes only.
    if (c.changesOnly) {
        EXPECT_TRUE(changesSeen);
    }
}

// Changes only are given against what the service took, not against a reading it was
// never given or did not take.
TEST_F(Reread, ChangesOnlyAfterTheServiceTookTheLastReading)
{
    // One parser reads every text below; readingOf rewrites the file and parses it.
    RouteConfigParser parser(path);
    const auto readingOf = [&](const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        return std::unique_ptr<Config>(parser.parse());
    };
    // No reading has been reported taken yet, so both of the first two readings are whole.
    EXPECT_FALSE(readingOf(routes(0, 10))->routeChangesOnly);
    EXPECT_FALSE(readingOf(routes(0, 10, "10.0.0.3"))->routeChangesOnly);
    parser.readingTaken(true);
    // Against that reading, only route-7's gateway differs, so route-7 is the single changed route
    // and the only one given.
    auto changes = readingOf(routes(0, 10));
    ASSERT_TRUE(changes->routeChangesOnly);
    EXPECT_EQ(std::vector<std::string>{"route-7"}, changes->changedRoutes);
    ASSERT_EQ(1u, changes->routes.size());
    EXPECT_EQ("10.0.0.2", changes->routes.at("route-7").gateway);
    // Not taken: the service still holds the reading before.
    parser.readingTaken(false);
    // After a reading reported as not taken, the next reading is whole.
    EXPECT_FALSE(readingOf(routes(0, 10, "10.0.0.3"))->routeChangesOnly);
    // This marks as taken the whole reading just made, which has gateway 10.0.0.3.
    parser.readingTaken(true);
    // A refused reading leaves the service with the last one taken.
    EXPECT_EQ(nullptr, readingOf(routes(0, 10, "ten")));
    changes = readingOf(routes(0, 11, "10.0.0.3"));
    ASSERT_TRUE(changes->routeChangesOnly);
    EXPECT_EQ(std::vector<std::string>{"route-10"}, changes->changedRoutes);
    // A reading refused by the checks across sections is kept to compare with, but the
    // service never took it: the next one is whole.
    parser.readingTaken(true);
    // An IPv6 route with an IPv4 gateway is refused; the comment above places this refusal in the
    // checks across sections.
    EXPECT_EQ(nullptr, readingOf(routes(0, 11, "10.0.0.3") + "[route-v6]\ndestination = 2001:db8::\nprefix = 24\n"
                                                            "gateway = 10.0.0.1\n"));
    EXPECT_FALSE(readingOf(routes(0, 11, "10.0.0.3"))->routeChangesOnly);
}

// Case notes. NamesCutToTheSameSection uses names of "route", 60 'a' and a digit; each is cut to
// 49 characters, "route" plus 44 'a', so both blocks land in one section. NulByte passes an
// explicit length, so the bytes after the embedded NUL are kept. LastLineWithoutNewlineRunsOn
// starts the second file with the first file's bytes, yet the unterminated "mtu = 14" line
// continues as "1400". Each case name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Pellard, Reread,
    ::testing::Values(
        RereadCase{"OneGatewayChanged", routes(0, 40), routes(0, 40, "10.0.0.9"), true},
        RereadCase{"SectionsAddedAndRemoved", routes(0, 40), routes(2, 20) + routes(50, 52) + routes(21, 40), true},
        RereadCase{"SectionsReordered", routes(0, 20) + routes(20, 40), routes(20, 40) + routes(0, 20)},
        RereadCase{"ChangedSectionNowRefused", routes(0, 20), routes(0, 20, "10.0.0.256")},
        RereadCase{"RefusedFileNowValid", routes(0, 20, "ten"), routes(0, 20)},
        RereadCase{"CommonSectionChangesOrStays",
                   "[common]\ntriggerSock = /tmp/a.sock\n" + routes(0, 10),
                   "[common]\ntriggerSock = /tmp/a.sock\n" + routes(0, 10, "10.0.0.5") +
                       "[common]\ntriggerSock = /tmp/b.sock\n"},
        RereadCase{"SectionGivenTwiceOneHalfChanged",
                   "[route-x]\ndestination = 10.0.0.0\nmtu = 1400\n" + routes(0, 5) + "[route-x]\ngateway = 10.0.0.1\n",
                   "[route-x]\ndestination = 10.0.0.0\nmtu = 1500\n" + routes(0, 5) + "[route-x]\ngateway = 10.0.0.1\n",
                   true},
        RereadCase{"SectionGivenTwiceInARow", "[route-x]\ndestination = 10.0.0.0\n[route-x]\nmtu = 1400\n",
                   "[route-x]\ndestination = 10.0.0.1\n[route-x]\nmtu = 1400\n"},
        RereadCase{"EmptySectionsAndComments", "; head\n[route-e]\n" + routes(0, 3) + "# tail\n",
                   "; head\n[route-e]\n; now a comment\n" + routes(0, 3) + "# tail\n"},
        RereadCase{"ByteOrderMarkAndKeyBeforeAnySection", "\xEF\xBB\xBF[route-a]\ndestination = 10.0.0.0\n",
                   "\xEF\xBB\xBFkey = 1\n[route-a]\ndestination = 10.0.0.0\n"},
        RereadCase{"HeadersThatAreNotHeaders",
                   "[route-a]\ndestination = 10.0.0.0\ngateway = 10.0.0.1\n[route-b]\ndestination = 10.1.0.0\n",
                   "[route-a]\ndestination = 10.0.0.0\ngateway = 10.0.0.1\n  [route-b]\ndestination = 10.1.0.0\n"},
        RereadCase{"HeaderWithAnInlineComment",
                   "[route-a] ; first\ndestination = 10.0.0.0\n[route-b]\ndestination = 10.1.0.0\n",
                   "[route-a] ; first\ndestination = 10.0.0.0\n[route-b ;]\ndestination = 10.1.0.0\n"},
        // The same bytes as a block of the last reading are that block again only where
        // a block ends after them.
        RereadCase{"LastLineWithoutNewlineRunsOn", routes(0, 3) + "[route-b]\nmtu = 14",
                   routes(0, 3) + "[route-b]\nmtu = 1400\n[route-c]\nmtu = 1\n"},
        RereadCase{"LongLinesAreReadWhole", routes(0, 5),
                   routes(0, 5) + "; " + std::string(300, 'x') + "\n[route-z]\ndestination = 10.9.0.0\n"},
        RereadCase{"LongLineGoneAgain", routes(0, 5) + "; " + std::string(300, 'x') + "\n", routes(0, 5)},
        RereadCase{"NulByte", routes(0, 5), routes(0, 2) + std::string("[route-n]\0x\ndestination = 10.9.0.0\n", 36)},
        RereadCase{"NamesCutToTheSameSection",
                   "[route" + std::string(60, 'a') + "1]\ndestination = 10.0.0.0\n[route" + std::string(60, 'a') +
                       "2]\nmtu = 1400\n",
                   "[route" + std::string(60, 'a') + "1]\ndestination = 10.0.0.0\n[route" + std::string(60, 'a') +
                       "2]\nmtu = 1500\n"},
        // An indented header is a header to inih when no key came before it in its
        // section: a block can hold more than one section.
        RereadCase{"IndentedHeaderRightAfterAHeader", "[route-a]\n [route-b]\ndestination = 10.0.0.0\n" + routes(0, 3),
                   "[route-a]\n [route-b]\ndestination = 10.0.0.0\n" + routes(0, 3, "10.0.0.5")},
        RereadCase{"SeveralSectionsInARefusedBlock", routes(0, 3),
                   "[common]\ntriggerSock = /tmp/a\n=\n [rule-m]\n=\n [rule-n]\nfwmark = 5\n" + routes(0, 3)},
        RereadCase{"RulesAndMarks", "[rule-a]\norder = 100\nsource = 10.1.0.0\nprefix = 16\ntableId = 50\n" + routes(0, 3),
                   "[rule-a]\norder = 100\nsource = 10.1.0.0\nprefix = 16\ntableId = 50\n" + routes(0, 3) +
                       "[rule-m]\norder = 200\nfwmark = 7\ntableId = 51\n"}),
    [](const auto& info) { return std::string(info.param.name); });
