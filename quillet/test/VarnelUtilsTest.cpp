#include "quillet/QuilletService.h"
#include "quillet/SubmoduleReceiver.h"
#include "quillet/VarnelUtils.h"

#include <gtest/gtest.h>

#include <climits>

using namespace quillet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(VarnelUtils, paddMsgFillsOrCutsToOneFrame)
{
    const std::string filled = VarnelUtils::paddMsg("[ORLA_EVENT]$reload");
    EXPECT_EQ(256u, filled.size());
    EXPECT_EQ("[ORLA_EVENT]$reload" + std::string(256 - 19, '$'), filled);
    const std::string long300(300, 'x');
    EXPECT_EQ(std::string(256, 'x'), VarnelUtils::paddMsg(long300));
}

TEST(VarnelUtils, splitDropsEmptyPieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "b"}), VarnelUtils::split("$a$$b$", "$"));
    EXPECT_EQ((V{"0", "5"}), VarnelUtils::split("0$$5", "$"));
    EXPECT_EQ((V{"17$up$", "2$3"}), VarnelUtils::split("[ORLA_EVENT]17$up$[ORLA_EVENT]2$3", "[ORLA_EVENT]"));
    EXPECT_EQ(V{}, VarnelUtils::split("$$$", "$"));
    EXPECT_EQ(V{}, VarnelUtils::split("", "$"));
}

TEST(VarnelUtils, getCmdTypeTakesNamesAndKovNumbersUpTo23)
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

TEST(VarnelUtils, parseTakesTheTypeOffTheFields)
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

TEST(Numbers, toIntIsAtoiWithoutOverflow)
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

TEST(Encoding, counterRestartAndFastPathIds)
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
TEST(SubmoduleReceiver, joinsPiecesAndKeepsTheUnfinishedTail)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::string dropped;
    const std::string frame = VarnelUtils::paddMsg("[ORLA_EVENT]0$3$0");

    // A frame cut in two: nothing until the second part.
    r.append(frame.substr(0, 14), t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    r.append(frame.substr(14), t0);
    EXPECT_EQ(frame, r.takeComplete(dropped));
    EXPECT_EQ("", dropped);

    // Two short messages: the first is complete when the second begins.
    r.append("[ORLA_EVENT]17$a$[ORLA_EVENT]17$b$", t0);
    EXPECT_EQ("[ORLA_EVENT]17$a$", r.takeComplete(dropped));
    EXPECT_EQ("", r.takeStale(t0 + 50ms));
    EXPECT_EQ("[ORLA_EVENT]17$b$", r.takeStale(t0 + SubmoduleReceiver::quietTime));

    // A marker cut at the end of a read belongs to the next message.
    r.append(frame + "[ORLA_EV", t0);
    EXPECT_EQ(frame, r.takeComplete(dropped));
    r.append("ENT]17$c$", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ("[ORLA_EVENT]17$c$", r.takeStale(t0 + 1s));
}

TEST(SubmoduleReceiver, dropsTextOutsideMessages)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::string dropped;
    r.append("garbage[ORLA_EVENT]17$x$", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ("garbage", dropped);
    EXPECT_EQ("[ORLA_EVENT]17$x$", r.takeStale(t0 + 1s));

    r.append("no marker at all [ORL", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ("no marker at all ", dropped);
    // Only the beginning of a marker, and then silence: nothing.
    EXPECT_EQ("", r.takeStale(t0 + 1s));
    EXPECT_EQ(0u, r.held());
}
