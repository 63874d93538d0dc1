// The peer's guide to the model protocol (docs/model-protocol.md), held to what Tessel does:
// its exchanges are replayed in order, with the model peer tool, against a Tessel started
// without a model; the lines it marks as refused are refused, the others accepted.
#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <set>
#include <syslog.h>

namespace {

struct Guide {
    std::vector<std::string> commands;   // for the tool: send/expect ID JSON, in order
    std::set<std::string> identifiers;   // of the messages in the exchanges
    std::size_t refused = 0;             // lines the component is to refuse
    std::vector<std::string> jsonBlocks; // the other examples, each one JSON value
};

// Exchanges are the lines "> ID JSON" (sent), "< ID JSON" (received) and "! ID JSON" (sent
// and refused) of the ```text blocks; ```json blocks hold one example each.
Guide readGuide(std::string const& path)
{
    Guide guide;
    std::ifstream in(path);
    std::string fence, line, block;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "```") == 0) {
            if (fence.empty()) {
                fence = line.substr(3);
                block.clear();
                continue;
            }
            if (fence == "json")
                guide.jsonBlocks.push_back(block);
            fence.clear();
            continue;
        }
        if (fence == "json")
            block += line + "\n";
        if (fence != "text" || line.size() < 3 || line[1] != ' ' || std::string("<>!").find(line[0]) == std::string::npos)
            continue;
        const auto space = line.find(' ', 2);
        const std::string id = line.substr(2, space - 2);
        guide.identifiers.insert(id);
        guide.commands.push_back(line[0] == '<' ? "expect" : "send");
        guide.commands.push_back(id);
        guide.commands.push_back(space == std::string::npos ? std::string() : line.substr(space + 1));
        guide.refused += line[0] == '!';
    }
    return guide;
}

TEST(ProtocolGuide, TesselDoesWhatTheGuideShows)
{
    TESTKIT_REQUIRE_SANDBOX();
    const Guide guide = readGuide(GUIDE_PATH);
    // Every message of the protocol has an example, and refusals are shown too.
    EXPECT_EQ(guide.identifiers, (std::set<std::string>{"0x1B9C", "0x3623", "0x3625", "0x3628", "0x362A"}));
    EXPECT_GT(guide.refused, 0u);
    for (auto const& block : guide.jsonBlocks)
        EXPECT_FALSE(nlohmann::json::parse(block, nullptr, false).is_discarded()) << block;

    testkit::SyslogReceiver syslog;
    testkit::Process tessel({TESSEL_PATH});
    std::vector<std::string> args = {PEER_PATH, "--connect", "/tmp/Tessel.tolk", "--timeout", "10"};
    args.insert(args.end(), guide.commands.begin(), guide.commands.end());
    auto run = testkit::run(args);
    EXPECT_EQ(run.status, 0) << run.err;

    // The refused lines were refused, each with its one line, and nothing else was.
    auto refusals = [&] {
        std::size_t n = 0;
        for (auto const& r : syslog.records())
            n += r.text.find("refused") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(testkit::eventually([&] { return refusals() >= guide.refused; }));
    EXPECT_EQ(refusals(), guide.refused);
    tessel.kill(SIGTERM);
    EXPECT_EQ(tessel.wait(), 0);
}

} // namespace
