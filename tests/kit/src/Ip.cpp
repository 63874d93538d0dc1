/*
 * Runs the ip tool with the given arguments, with a gtest expectation that it succeeds, and parses
 * its JSON output for routes and rules. The helpers pick or check entries by key and value pairs;
 * in matches, a null expected value means the key must be absent.
 */
#include "testkit/Ip.h"

#include "testkit/Process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace testkit {

std::string ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ipPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run(argv);
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    // A nonzero exit status is recorded as a test failure, with the full command line and stderr,
    // but the output is still returned.
    EXPECT_EQ(0, result.status) << line << ": " << result.err;
    return result.out;
}

nlohmann::json ipJson(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"-j"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = ip(all);
    // Output that is empty or holds only spaces and newlines would not parse, so it becomes an
    // empty array.
    if (out.find_first_not_of(" \n") == std::string::npos)
        return nlohmann::json::array();
    return nlohmann::json::parse(out);
}

std::vector<nlohmann::json> select(const nlohmann::json& list, const nlohmann::json& match)
{
    std::vector<nlohmann::json> out;
    for (const auto& entry : list) {
        bool all = true;
        // An entry is kept only when every key in match is present with an equal value, so an
        // empty match keeps every entry.
        for (auto it = match.begin(); it != match.end() && all; ++it)
            all = entry.contains(it.key()) && entry[it.key()] == it.value();
        if (all)
            out.push_back(entry);
    }
    return out;
}

nlohmann::json routes(int family)
{
    return ipJson({family == AF_INET ? "-4" : "-6", "-d", "route", "show", "table", "all"});
}

nlohmann::json rules(int family)
{
    return ipJson({family == AF_INET ? "-4" : "-6", "rule", "show"});
}

::testing::AssertionResult matches(const nlohmann::json& entry, const nlohmann::json& expected)
{
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (it.value().is_null()) {
            if (entry.contains(it.key()))
                return ::testing::AssertionFailure() << it.key() << " should be absent in " << entry.dump();
        } else if (!entry.contains(it.key()) || entry[it.key()] != it.value()) {
            return ::testing::AssertionFailure()
                   << it.key() << " should be " << it.value().dump() << " in " << entry.dump();
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace testkit
