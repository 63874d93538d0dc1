#include "quillet/ExitWatcher.h"
#include "quillet/SubmoduleCommands.h"
#include "quillet/SubmoduleReceiver.h"
#include "quillet/VarnelUtils.h"

#include <gtest/gtest.h>

#include <climits>

using namespace quillet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(VarnelUtils, PaddMsgFillsOrCutsToOneFrame)
{
    const std::string filled = VarnelUtils::paddMsg("[ORLA_EVENT]$reload");
    EXPECT_EQ(256u, filled.size());
    EXPECT_EQ("[ORLA_EVENT]$reload" + std::string(256 - 19, '$'), filled);
    const std::string long300(300, 'x');
    EXPECT_EQ(std::string(256, 'x'), VarnelUtils::paddMsg(long300));
}

TEST(VarnelUtils, SplitDropsEmptyPieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "b"}), VarnelUtils::split("$a$$b$", "$"));
    EXPECT_EQ((V{"0", "5"}), VarnelUtils::split("0$$5", "$"));
    EXPECT_EQ((V{"17$up$", "2$3"}), VarnelUtils::split("[ORLA_EVENT]17$up$[ORLA_EVENT]2$3", "[ORLA_EVENT]"));
    EXPECT_EQ(V{}, VarnelUtils::split("$$$", "$"));
    EXPECT_EQ(V{}, VarnelUtils::split("", "$"));
}

TEST(VarnelUtils, GetCmdTypeTakesNamesAndKovNumbersUpTo23)
{
    const struct {
        const char* token;
        bool accepted;
        int type;
    } cases[] = {
        {"MLPPP_CONTROLLER_CMDTYPE_START_PPPD", true, 0},
        {"MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", true, 10},
        {"MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS", true, 23},
        {"MLPPP_CONTROLLER_CMDTYPE_ADD_BUNDLE", false, -1}, // a number only, no text form
        {"KOV0", true, 0},
        {"KOV23", true, 23},
        {"KOV7", true, 7},
        {"KOV24", false, -1},
        {"KOV-1", false, -1},
        {"KOV", false, -1},
        {"KOV99999999999999999999", false, -1},
        // The number whatever its digits.
        {"KOV0023", true, 23},
        {"KOV00000000000000000000000000006", true, 6},
        {"KOV0024", false, -1},
        {"KOV00000000000000000000000000024", false, -1},
        {"xKOV8y", true, 8},
        {"17", false, -1},
    };
    for (const auto& c : cases) {
        MlpppControllerMsgTypes_t type = static_cast<MlpppControllerMsgTypes_t>(-1);
        EXPECT_EQ(c.accepted, VarnelUtils::getCmdType(c.token, type)) << c.token;
        EXPECT_EQ(c.type, static_cast<int>(type)) << c.token;
    }
    EXPECT_EQ(11u, VarnelUtils::initCmdStringMap().size());
}

TEST(VarnelUtils, ParseTakesTheTypeOffTheFields)
{
    MlpppControllerMsgTypes_t type{};
    std::vector<std::string> fields;
    ASSERT_TRUE(VarnelUtils::parse("KOV6$3$1$$", type, fields));
    EXPECT_EQ(6, type);
    EXPECT_EQ((std::vector<std::string>{"3", "1"}), fields);
    EXPECT_FALSE(VarnelUtils::parse("nothing$1", type, fields));
    EXPECT_FALSE(VarnelUtils::parse("", type, fields));
    EXPECT_EQ("bc", VarnelUtils::removeFirstChar("abc"));
    EXPECT_EQ("", VarnelUtils::removeFirstChar(""));
}

TEST(Numbers, ToIntIsAtoiWithoutOverflow)
{
    const struct {
        const char* text;
        int value;
        bool number;
    } cases[] = {
        {"17", 17, true},    {" 17", 17, true},     {"-3", -3, true},        {"+4", 4, true},
        {"12abc", 12, false}, {"abc", 0, false},    {"", 0, false},          {"-", 0, false},
        {"2147483647", INT_MAX, true}, {"2147483648", INT_MAX, true},    {"-2147483648", INT_MIN, true},
        {"99999999999999999999999999", INT_MAX, true}, {"-99999999999999999999", INT_MIN, true},
        {"1.5", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, toInt(c.text)) << c.text;
        EXPECT_EQ(c.number, isNumber(c.text)) << c.text;
    }
}

TEST(Encoding, CounterRestartAndFastPathIds)
{
    EXPECT_EQ(VarnelUtils::paddMsg("[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$2$"),
              encodeCounterMessage("$execute$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$2"));
    EXPECT_EQ(VarnelUtils::paddMsg("[ORLA_EVENT]$$"), encodeCounterMessage("$exec"));
    EXPECT_EQ(VarnelUtils::paddMsg("[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD$5$"), encodeRestartPppd(5));
    EXPECT_EQ(16, fastPathId(0));
    EXPECT_EQ(17, fastPathId(1));
    EXPECT_EQ(60, fastPathId(300));
    EXPECT_EQ(15, fastPathId(255));
}

// The receiver joins what arrives in pieces and hands on whole messages only.
TEST(SubmoduleReceiver, JoinsPiecesAndKeepsTheUnfinishedTail)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::vector<std::string> dropped;
    const std::string frame = VarnelUtils::paddMsg("[ORLA_EVENT]0$3$0");

    // A frame cut in two: nothing until the second part.
    r.append(frame.substr(0, 14), t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    r.append(frame.substr(14), t0);
    EXPECT_EQ(frame, r.takeComplete(dropped));

    // Two short messages: the first is complete when the second begins.
    r.append("[ORLA_EVENT]17$a$[ORLA_EVENT]17$b$", t0);
    EXPECT_EQ("[ORLA_EVENT]17$a$", r.takeComplete(dropped));
    EXPECT_EQ("", r.takeStale(t0 + 50ms, dropped));
    EXPECT_EQ("[ORLA_EVENT]17$b$", r.takeStale(t0 + SubmoduleReceiver::quietTime, dropped));

    // A marker cut at the end of a read belongs to the next message.
    r.append(frame + "[ORLA_EV", t0);
    EXPECT_EQ(frame, r.takeComplete(dropped));
    r.append("ENT]17$c$", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ("[ORLA_EVENT]17$c$", r.takeStale(t0 + 1s, dropped));

    // A NUL ends the text at once, without waiting for the rest of the frame.
    r.append(std::string("[ORLA_EVENT]17$d", 16) + std::string(3, '\0'), t0);
    EXPECT_EQ("[ORLA_EVENT]17$d", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{}, dropped);
}

TEST(SubmoduleReceiver, DropsTextOutsideMessagesOnceItsRunIsOver)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::vector<std::string> dropped;
    r.append("garbage[ORLA_EVENT]17$x$", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{"garbage"}, dropped);
    EXPECT_EQ("[ORLA_EVENT]17$x$", r.takeStale(t0 + 1s, dropped));

    // Held until the run ends: here by silence.
    dropped.clear();
    r.append("no marker at all [ORL", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{}, dropped);
    EXPECT_EQ(t0 + SubmoduleReceiver::quietTime, r.staleAt());
    EXPECT_EQ("", r.takeStale(t0 + 1s, dropped));
    EXPECT_EQ(std::vector<std::string>{"no marker at all [ORL"}, dropped);
    EXPECT_EQ(0u, r.held());
}

// What the receiver hands on when `stream` arrives cut at `cuts` and the peer then goes
// quiet: the messages joined, and the dropped runs.
std::pair<std::string, std::vector<std::string>> received(const std::string& stream, std::vector<size_t> cuts)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::string messages;
    std::vector<std::string> dropped;
    cuts.push_back(stream.size());
    size_t from = 0;
    for (const size_t cut : cuts) {
        r.append(stream.substr(from, cut - from), t0);
        messages += r.takeComplete(dropped);
        from = cut;
    }
    messages += r.takeStale(t0 + SubmoduleReceiver::quietTime, dropped);
    EXPECT_EQ(0u, r.held());
    return {messages, dropped};
}

TEST(SubmoduleReceiver, WhatIsHandedOnDoesNotDependOnHowReadsCutTheBytes)
{
    using V = std::vector<std::string>;
    const std::string nul(1, '\0');
    const auto dollars = [](const std::string& text) { return VarnelUtils::paddMsg(text); };
    const auto nuls = [](std::string text) {
        text.resize(VarnelUtils::messageSize, '\0');
        return text;
    };
    const std::string x250(250, 'x');
    const std::string y235(235, 'y');
    const struct {
        const char* what;
        std::string stream;
        std::string messages;
        V dropped;
    } cases[] = {
        {"frames filled with $ and with NULs, with and without a closing $",
         dollars("[ORLA_EVENT]17$a$") + nuls("[ORLA_EVENT]17$b") + nuls("[ORLA_EVENT]0$3$") + dollars("[ORLA_EVENT]17$c"),
         dollars("[ORLA_EVENT]17$a$") + "[ORLA_EVENT]17$b" + "[ORLA_EVENT]0$3$" + dollars("[ORLA_EVENT]17$c"),
         {}},
        {"text after a full frame is no part of it",
         dollars("[ORLA_EVENT]17$a$") + "noise" + nuls("[ORLA_EVENT]17$b") + "more noise",
         dollars("[ORLA_EVENT]17$a$") + "[ORLA_EVENT]17$b", V{"noise", "more noise"}},
        {"a message is at most one frame", "[ORLA_EVENT]17$" + x250 + "[ORLA_EVENT]17$b$",
         "[ORLA_EVENT]17$" + x250.substr(0, 241) + "[ORLA_EVENT]17$b$", V{x250.substr(241)}},
        {"a marker that begins on the frame's last bytes begins the next message",
         "[ORLA_EVENT]17$" + y235 + "[ORLA_EVENT]17$c$", "[ORLA_EVENT]17$" + y235 + "[ORLA_EVENT]17$c$", {}},
        {"NUL-terminated messages back to back", "[ORLA_EVENT]17$a" + nul + "[ORLA_EVENT]17$b" + nul + nul,
         "[ORLA_EVENT]17$a[ORLA_EVENT]17$b", {}},
        {"text before the first marker; NULs in dropped text are filling",
         "junk" + nul + "more" + dollars("[ORLA_EVENT]17$a$"), dollars("[ORLA_EVENT]17$a$"), V{"junkmore"}},
        {"long dropped text is reported in pieces", std::string(1500, 'j') + nuls("[ORLA_EVENT]17$a"),
         "[ORLA_EVENT]17$a", V{std::string(1024, 'j'), std::string(476, 'j')}},
        {"a short message last, then silence", "[ORLA_EVENT]17$short$", "[ORLA_EVENT]17$short$", {}},
        {"a marker begun and never finished", dollars("[ORLA_EVENT]17$a$") + "[ORLA_EV",
         dollars("[ORLA_EVENT]17$a$"), V{"[ORLA_EV"}},
    };
    for (const auto& c : cases) {
        const auto whole = received(c.stream, {});
        EXPECT_EQ(c.messages, whole.first) << c.what;
        EXPECT_EQ(c.dropped, whole.second) << c.what;
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.stream.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(whole, received(c.stream, everyByte)) << c.what << ", byte by byte";
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            EXPECT_EQ(whole, received(c.stream, {cut})) << c.what << ", cut at " << cut;
    }
}
