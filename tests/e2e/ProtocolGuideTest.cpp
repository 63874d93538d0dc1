// The peer's guide to the model protocol (docs/model-protocol.md), held to what Tessel does:
// its exchanges are replayed in order, with the model peer tool, against a Tessel started
// without a model; the lines it marks as refused are refused, the others accepted, and what
// it shows received are the bytes received. The rules it states for the edges of a message
// hold too.
#include "modelpeer/ModelPeer.h"

#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <syslog.h>

namespace {

struct Guide {
    std::vector<std::string> commands;   // for the tool: send/expect ID JSON, in order
    std::vector<std::string> received;   // the "<" lines without their mark, in order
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
        if (line[0] == '<')
            guide.received.push_back(line.substr(2));
    }
    return guide;
}

// How many log lines hold `text`.
std::size_t linesWith(testkit::SyslogReceiver const& syslog, std::string const& text)
{
    std::size_t n = 0;
    for (auto const& r : syslog.records())
        n += r.text.find(text) != std::string::npos;
    return n;
}

TEST(ProtocolGuide, TesselDoesWhatTheGuideShows)
{
    TESTKIT_REQUIRE_SANDBOX();
    const Guide guide = readGuide(GUIDE_PATH);
    // Every message of the protocol has an example, and refusals are shown too.
    EXPECT_EQ(guide.identifiers, (std::set<std::string>{"0x1B9C", "0x3623", "0x3625", "0x3628", "0x362A"}));
    EXPECT_GT(guide.refused, 0u);
    // The other examples are written as the component writes: no spaces, members in
    // name order.
    for (auto const& block : guide.jsonBlocks) {
        const auto value = nlohmann::json::parse(block, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << block;
        EXPECT_EQ(value.dump() + "\n", block);
    }

    testkit::SyslogReceiver syslog;
    testkit::Process tessel({TESSEL_PATH});
    std::vector<std::string> args = {PEER_PATH, "--connect", "/tmp/Tessel.tolk", "--timeout", "10"};
    args.insert(args.end(), guide.commands.begin(), guide.commands.end());
    auto run = testkit::run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // The tool prints each message it expected as it came: the guide shows those bytes.
    std::vector<std::string> printed;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);)
        printed.push_back(line);
    EXPECT_EQ(printed, guide.received);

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

// The guide's rules for what the examples do not show: NUL bytes after the JSON text, a
// sync's answer however its token is written, an update that writes and deletes one name.
TEST(ProtocolGuide, TesselHoldsToTheGuidesRulesAtTheEdges)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver syslog;
    testkit::Process tessel({TESSEL_PATH});
    modelpeer::ModelPeer peer;
    ASSERT_TRUE(peer.connect("/tmp/Tessel.tolk"));
    ASSERT_TRUE(peer.hello());
    auto mos = [&] { return peer.hello()->value("mos", -1); };
    auto refusals = [&] { return linesWith(syslog, "refused message 0x3623"); };
    auto update = [](std::string const& text) { return std::string("\x36\x23", 2) + text; };

    struct Payload {
        char const* what;
        std::string packet;
        int mosAfter;
        std::size_t refusedAfter;
    };
    const std::string one = R"({"created":[{"dn":"MRBTS-1"}]})";
    const std::vector<Payload> payloads = {
        {"NUL bytes after the text: applied", update(one + std::string(3, '\0')), 1, 0},
        {"text after a NUL byte: refused, not applied up to the NUL",
         update(R"({"created":[{"dn":"MRBTS-2"}]})" + std::string(1, '\0') + R"({"deleted":["MRBTS-1"]})"), 1, 1},
        {"a NUL byte, then NULs and text", update(R"({"deleted":["MRBTS-1"]})" + std::string("\0\0x\0", 4)), 1, 2},
        {"a name written and deleted in one message: gone",
         update(
             R"({"created":[{"dn":"MRBTS-3"},{"dn":"MRBTS-3/RAT-1"},{"dn":"MRBTS-1/RAT-1"}],"deleted":["MRBTS-3"]})"),
         3, 2},
        {"half of a surrogate pair in a string field: refused",
         update(R"({"created":[{"dn":"MRBTS-1/RAT-1/TESSEL-9","data":{"configurationDN":"\ud800"}}]})"), 3, 3},
    };
    for (auto const& p : payloads) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(peer.sendRaw(p.packet));
        ASSERT_TRUE(peer.sync());
        EXPECT_EQ(mos(), p.mosAfter);
        EXPECT_TRUE(testkit::eventually([&] { return refusals() >= p.refusedAfter; }));
        EXPECT_EQ(refusals(), p.refusedAfter);
    }
    EXPECT_TRUE(syslog.waitFor([](testkit::LogRecord const& r) {
        return r.text.find("refused message 0x3623") != std::string::npos &&
               r.text.find("text after a NUL byte") != std::string::npos;
    }));
    // Of the two RATs, the one written and deleted at once made no root: one was published.
    peer.pump(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.updates().size(), 1u);
    EXPECT_EQ(peer.countOf("TESSEL"), 1u);
    EXPECT_EQ(peer.known().count("MRBTS-1/RAT-1/TESSEL-1"), 1u);

    // A sync is answered with its token as written, however long and however a JSON
    // library would write it again: up to a sync of the longest payload there is.
    struct Sync {
        char const* what;
        std::string payload;
        std::string answer;
    };
    const std::size_t max = 1u << 20;
    std::string numbers = R"({"op":"sync","token":[1e5)";
    while (numbers.size() + 5 < max)
        numbers += ",1e5";
    numbers += "]}";
    std::string padded = R"({"token":")" + std::string(max - 24, 'p') + R"(","op":"sync"})";
    const std::vector<Sync> syncs = {
        {"a number", R"({"op":"sync","token":7})", R"({"op":"sync","token":7})"},
        {"no token", R"({"op":"sync"})", R"({"op":"sync","token":null})"},
        {"spaces, escapes, members out of order",
         R"({ "token" : { "b" : [1, 2.50, "\u0041"], "a":null } , "op":"sync" })",
         R"({"op":"sync","token":{ "b" : [1, 2.50, "\u0041"], "a":null }})"},
        {"an escaped member name", R"({"op":"sync","\u0074oken":[true]})", R"({"op":"sync","token":[true]})"},
        {"1 MiB of numbers a library writes longer", numbers, numbers.substr(0, numbers.size() - 1) + "}"},
        {"the longest payload there is", padded, R"({"op":"sync","token":")" + std::string(max - 24, 'p') + R"("})"},
    };
    for (auto const& s : syncs) {
        SCOPED_TRACE(s.what);
        ASSERT_LE(s.payload.size(), max);
        ASSERT_TRUE(peer.send(modelpeer::registry, s.payload));
        std::optional<modelpeer::Message> got;
        while ((got = peer.receive(std::chrono::seconds(10))) && got->id != modelpeer::registry)
            peer.keep(*got);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload.size(), s.answer.size());
        EXPECT_TRUE(got->payload == s.answer) << got->payload.substr(0, 200);
    }
    tessel.kill(SIGTERM);
    EXPECT_EQ(tessel.wait(), 0);
}

// A sync's token may be any JSON value, even one that the component refuses where it reads
// values (a number past every range, half of a surrogate pair); the answer of a sync with a
// token is never longer than the sync. A sync that is not JSON is refused as any message is:
// no answer, one line, and the answer of the sync after it comes first.
TEST(ProtocolGuide, ASyncIsAnsweredForAnyJsonTokenAndRefusedWhenItIsNotJson)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver syslog;
    testkit::Process tessel({TESSEL_PATH});
    modelpeer::ModelPeer peer;
    ASSERT_TRUE(peer.connect("/tmp/Tessel.tolk"));
    ASSERT_TRUE(peer.hello());
    auto sync = [](std::string const& token) { return R"({"op":"sync","token":)" + token + "}"; };
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };

    struct Case {
        char const* what;
        std::string payload;
        std::string answer; // empty: refused
    };
    const std::vector<Case> cases = {
        {"a number past every range", sync("1e400"), sync("1e400")},
        {"a negative one, written long", sync("-1E+999"), sync("-1E+999")},
        {"an integer of 40 digits", sync("1234567890123456789012345678901234567890"),
         sync("1234567890123456789012345678901234567890")},
        {"half of a surrogate pair", sync(R"("\ud800")"), sync(R"("\ud800")")},
        {"a second half alone, then text", sync(R"("\udc00x\u0041")"), sync(R"("\udc00x\u0041")")},
        {"two first halves", sync(R"("\uD800\uDBFF")"), sync(R"("\uD800\uDBFF")")},
        {"both inside an object's name and value", sync(R"({"\ud800":[1e400,"\udfff"]})"),
         sync(R"({"\ud800":[1e400,"\udfff"]})")},
        {"spaced, out of order", R"({ "token" : -1e400 , "op" : "sync" })", sync("-1e400")},
        {"nested as deep as may be", sync(nested(31)), sync(nested(31))},
        {"no token", R"({"op":"sync"})", sync("null")},
        {"a leading zero", sync("01"), ""},
        {"no digit after the point", sync("1."), ""},
        {"an unknown escape", sync(R"("\x")"), ""},
        {"a short \\u escape", sync(R"("\ud80")"), ""},
        {"a control character in a string", sync("\"a\tb\""), ""},
        {"a byte that is no UTF-8", sync("\"\xff\""), ""},
        {"a surrogate written in UTF-8", sync("\"\xed\xa0\x80\""), ""},
        {"a trailing comma", sync("[1,]"), ""},
        {"NaN", sync("NaN"), ""},
        {"no value", R"({"op":"sync","token":})", ""},
        {"two values", sync("1 2"), ""},
        {"nested too deep", sync(nested(32)), ""},
    };
    std::size_t refused = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string after = sync("\"after " + std::to_string(i) + "\"");
        ASSERT_TRUE(peer.send(modelpeer::registry, c.payload));
        ASSERT_TRUE(peer.send(modelpeer::registry, after));
        std::vector<std::string> answers;
        while (answers.empty() || answers.back() != after) {
            auto got = peer.receive(std::chrono::seconds(10));
            ASSERT_TRUE(got) << "no answer to the sync after it";
            if (got->id == modelpeer::registry)
                answers.push_back(got->payload);
            else
                peer.keep(*got);
        }
        if (c.answer.empty()) {
            ++refused;
            EXPECT_EQ(answers, std::vector<std::string>{after});
            continue;
        }
        if (answers.size() != 2) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_EQ(answers[0], c.answer);
        if (c.payload.find("token") != std::string::npos) {
            EXPECT_LE(answers[0].size(), c.payload.size());
        }
    }
    auto refusals = [&] { return linesWith(syslog, "refused message 0x1B9C"); };
    EXPECT_TRUE(testkit::eventually([&] { return refusals() >= refused; }));
    EXPECT_EQ(refusals(), refused);
    tessel.kill(SIGTERM);
    EXPECT_EQ(tessel.wait(), 0);
}

} // namespace
