/*
 * Tests the message helpers in VarnelUtils (padding, splitting, command-type parsing), the
 * overflow-safe integer parser, the encoders of counter and restart messages, fastPathId and
 * SubmoduleReceiver. The receiver takes bytes through append() with a time. It hands on whole
 * messages through takeComplete(), takeStale() once the peer has been quiet, and takeAtEnd() when
 * the connection closes. Text outside messages goes to `dropped`, and an unfinished message goes
 * to `cut`. The last test checks that what the receiver hands on does not depend on where the
 * reads cut the stream.
 */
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
    // The 19-character text is filled with 237 "$" to 256 bytes; text longer than a frame is cut
    // to its first 256 bytes.
    const std::string filled = VarnelUtils::paddMsg("[ORLA_EVENT]$reload");
    EXPECT_EQ(256u, filled.size());
    EXPECT_EQ("[ORLA_EVENT]$reload" + std::string(256 - 19, '$'), filled);
    const std::string long300(300, 'x');
    EXPECT_EQ(std::string(256, 'x'), VarnelUtils::paddMsg(long300));
}

TEST(VarnelUtils, SplitDropsEmptyPieces)
{
    using V = std::vector<std::string>;
    // Empty pieces vanish wherever they fall, and the separator may be several characters long, as
    // with the message marker.
    EXPECT_EQ((V{"a", "b"}), VarnelUtils::split("$a$$b$", "$"));
    EXPECT_EQ((V{"0", "5"}), VarnelUtils::split("0$$5", "$"));
    EXPECT_EQ((V{"17$up$", "2$3"}), VarnelUtils::split("[ORLA_EVENT]17$up$[ORLA_EVENT]2$3", "[ORLA_EVENT]"));
    EXPECT_EQ(V{}, VarnelUtils::split("$$$", "$"));
    EXPECT_EQ(V{}, VarnelUtils::split("", "$"));
}

// Names map to their numbers. "KOV" followed by a number accepts 0 to 23 whatever its leading
// zeros, even with text around it as in "xKOV8y", and rejects numbers that overflow or exceed 23.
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
        // -1 is a sentinel: every rejected token expects it unchanged, so getCmdType leaves `type`
        // alone when it fails.
        MlpppControllerMsgTypes_t type = static_cast<MlpppControllerMsgTypes_t>(-1);
        EXPECT_EQ(c.accepted, VarnelUtils::getCmdType(c.token, type)) << c.token;
        EXPECT_EQ(c.type, static_cast<int>(type)) << c.token;
    }
    // Only eleven names have a text form; ADD_BUNDLE above is not among them.
    EXPECT_EQ(11u, VarnelUtils::initCmdStringMap().size());
}

TEST(VarnelUtils, ParseTakesTheTypeOffTheFields)
{
    MlpppControllerMsgTypes_t type{};
    std::vector<std::string> fields;
    // The first field gives the type (KOV6 is 6), and the trailing empty fields are dropped,
    // leaving {"3", "1"}.
    ASSERT_TRUE(VarnelUtils::parse("KOV6$3$1$$", type, fields));
    EXPECT_EQ(6, type);
    EXPECT_EQ((std::vector<std::string>{"3", "1"}), fields);
    EXPECT_FALSE(VarnelUtils::parse("nothing$1", type, fields));
    EXPECT_FALSE(VarnelUtils::parse("", type, fields));
    EXPECT_EQ("bc", VarnelUtils::removeFirstChar("abc"));
    EXPECT_EQ("", VarnelUtils::removeFirstChar(""));
}

// toInt accepts a leading space and sign, stops at the first other character and clamps at INT_MAX
// or INT_MIN instead of overflowing. isNumber is false for any trailing junk, but true for clamped
// values such as "2147483648".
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
    // Each expected value here equals (n + 16) mod 256: 255 gives 271, which wraps to 15, and 300
    // gives 316, which wraps to 60.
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

    // Short messages: the first is complete when the second begins, the last once the
    // peer is quiet.
    r.append("[ORLA_EVENT]17$a$[ORLA_EVENT]17$b$", t0);
    // The first message is complete because another marker follows it; the second is complete only
    // once the peer goes quiet.
    EXPECT_EQ("[ORLA_EVENT]17$a$", r.takeComplete(dropped));
    EXPECT_EQ("", r.takeStale(t0 + 50ms, dropped));
    EXPECT_EQ("[ORLA_EVENT]17$b$", r.takeStale(t0 + SubmoduleReceiver::quietTime, dropped));

    // A marker cut at the end of a read belongs to the next message.
    r.append("[ORLA_EV", t0);
    // A partial marker never goes stale, since the rest of it may still arrive.
    EXPECT_EQ("", r.takeStale(t0 + 1s, dropped));
    r.append("ENT]17$c$", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ("[ORLA_EVENT]17$c$", r.takeStale(t0 + 1s, dropped));

    // Cut inside a field: not whole, however quiet the peer, until its rest comes.
    r.append("[ORLA_EVENT]2$1", t0);
    // A text that ends inside a field, without its closing "$", has no stale time at all.
    EXPECT_EQ(Clock::time_point::max(), r.staleAt());
    EXPECT_EQ("", r.takeStale(t0 + 1s, dropped));
    r.append("2$", t0 + 300ms);
    // The quiet time counts from the last append: 50 ms after the 300 ms append is too soon, 100
    // ms is enough.
    EXPECT_EQ("", r.takeStale(t0 + 350ms, dropped));
    EXPECT_EQ("[ORLA_EVENT]2$12$", r.takeStale(t0 + 400ms, dropped));

    // What came next showed that it was whole.
    r.append("[ORLA_EVENT]0$21", t0);
    // endMessage marks the held text as whole, so its stale time is already past and takeComplete
    // returns it.
    r.endMessage();
    EXPECT_EQ(Clock::time_point::min(), r.staleAt());
    EXPECT_EQ("[ORLA_EVENT]0$21", r.takeComplete(dropped));
    EXPECT_FALSE(r.framed());
    r.append("[ORLA_EV", t0);
    // A partial marker that endMessage closes is not a message, so it goes to `dropped`.
    r.endMessage();
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{"[ORLA_EV"}, dropped);
    dropped.clear();

    // A NUL ends the text at once, without waiting for the rest of the frame.
    r.append(std::string("[ORLA_EVENT]17$d", 16) + std::string(3, '\0'), t0);
    EXPECT_EQ("[ORLA_EVENT]17$d", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{}, dropped);
    EXPECT_EQ(0u, r.held());
}

// A peer that frames its messages: each is whole only with its frame (or its NUL).
TEST(SubmoduleReceiver, AFramedPeersMessageIsWholeOnlyWithItsFrame)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::vector<std::string> dropped;
    std::string cut;
    const std::string frame = VarnelUtils::paddMsg("[ORLA_EVENT]0$3$0");

    // A frame cut in two: nothing until the second part.
    r.append(frame.substr(0, 14), t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_FALSE(r.framed());
    r.append(frame.substr(14), t0);
    // The whole frame comes out with its "$" fill, and from then on the peer counts as framed.
    EXPECT_EQ(frame, r.takeComplete(dropped));
    EXPECT_TRUE(r.framed());

    // Cut right after a field: the quiet time does not end it.
    const std::string start = VarnelUtils::paddMsg("[ORLA_EVENT]0$5$0$7$");
    // Eighteen bytes is "[ORLA_EVENT]0$5$0$", ending just after a "$". For a framed peer the quiet
    // time still does not end it, unlike the unframed "17$b$" above.
    r.append(start.substr(0, 18), t0);
    EXPECT_EQ(Clock::time_point::max(), r.staleAt());
    EXPECT_EQ("", r.takeStale(t0 + 1s, dropped));
    r.append(start.substr(18), t0 + 1s);
    EXPECT_EQ(start, r.takeComplete(dropped));

    // The connection ends in the middle of one: it is cut, not run.
    r.append(start.substr(0, 18), t0);
    // At the end of the connection the unfinished frame is reported as `cut`, neither handed on
    // nor dropped.
    EXPECT_EQ("", r.takeAtEnd(dropped, cut));
    EXPECT_EQ(start.substr(0, 18), cut);
    EXPECT_EQ(std::vector<std::string>{}, dropped);
    EXPECT_EQ(0u, r.held());
}

TEST(SubmoduleReceiver, DropsTextOutsideMessagesOnceItsRunIsOver)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    std::vector<std::string> dropped;
    std::string cut;
    // The text before the first marker is dropped as soon as the marker arrives.
    r.append("garbage[ORLA_EVENT]17$x$", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{"garbage"}, dropped);
    EXPECT_EQ("[ORLA_EVENT]17$x$", r.takeStale(t0 + 1s, dropped));

    // Held until the run ends: here by silence; a marker that may be beginning, until
    // the connection ends.
    dropped.clear();
    r.append("no marker at all [ORL", t0);
    EXPECT_EQ("", r.takeComplete(dropped));
    EXPECT_EQ(std::vector<std::string>{}, dropped);
    EXPECT_EQ(t0 + SubmoduleReceiver::quietTime, r.staleAt());
    // Silence drops the text before "[ORL" but keeps those 4 bytes held, since they may begin a
    // marker.
    EXPECT_EQ("", r.takeStale(t0 + 1s, dropped));
    EXPECT_EQ(std::vector<std::string>{"no marker at all "}, dropped);
    EXPECT_EQ(4u, r.held());
    // Only the end of the connection drops the partial marker, as its own run and not as `cut`.
    EXPECT_EQ("", r.takeAtEnd(dropped, cut));
    EXPECT_EQ((std::vector<std::string>{"no marker at all ", "[ORL"}), dropped);
    EXPECT_EQ("", cut);
    EXPECT_EQ(0u, r.held());
}

// Equality and PrintTo let EXPECT_EQ compare whole runs and print both sides when they differ.
struct Received {
    std::string messages;
    std::vector<std::string> dropped;
    std::string cut;
    bool operator==(const Received& o) const { return messages == o.messages && dropped == o.dropped && cut == o.cut; }
};

void PrintTo(const Received& r, std::ostream* os)
{
    *os << ::testing::PrintToString(r.messages) << " dropped " << ::testing::PrintToString(r.dropped) << " cut "
        << ::testing::PrintToString(r.cut);
}

// What the receiver hands on when `stream` arrives cut at `cuts`, the peer then goes
// quiet and the connection ends: the messages joined, the dropped runs and what was cut.
Received received(const std::string& stream, std::vector<size_t> cuts)
{
    SubmoduleReceiver r;
    const auto t0 = Clock::now();
    Received out;
    // The stream length is added as the last cut so the final chunk runs to the end.
    cuts.push_back(stream.size());
    size_t from = 0;
    for (const size_t cut : cuts) {
        r.append(stream.substr(from, cut - from), t0);
        out.messages += r.takeComplete(out.dropped);
        from = cut;
    }
    // Every append uses t0, so this is the first moment the quiet time has passed; the end of the
    // connection then takes whatever is left.
    out.messages += r.takeStale(t0 + SubmoduleReceiver::quietTime, out.dropped);
    out.messages += r.takeAtEnd(out.dropped, out.cut);
    EXPECT_EQ(0u, r.held());
    return out;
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
    // "[ORLA_EVENT]17$" is 15 bytes, so with 250 x's the message is cut at 256 after 241 of them
    // and the other 9 are dropped. With 235 y's the text ends at byte 250, and the next marker
    // would cross the frame end, so it starts the next message.
    const std::string x250(250, 'x');
    const std::string y235(235, 'y');
    const struct {
        const char* what;
        std::string stream;
        std::string messages;
        V dropped;
        std::string cut;
    } cases[] = {
        {"frames filled with $ and with NULs, with and without a closing $",
         dollars("[ORLA_EVENT]17$a$") + nuls("[ORLA_EVENT]17$b") + nuls("[ORLA_EVENT]0$3$") +
             dollars("[ORLA_EVENT]17$c"),
         dollars("[ORLA_EVENT]17$a$") + "[ORLA_EVENT]17$b" + "[ORLA_EVENT]0$3$" + dollars("[ORLA_EVENT]17$c"),
         {},
         ""},
        {"text after a full frame is no part of it",
         dollars("[ORLA_EVENT]17$a$") + "noise" + nuls("[ORLA_EVENT]17$b") + "more noise",
         dollars("[ORLA_EVENT]17$a$") + "[ORLA_EVENT]17$b", V{"noise", "more noise"}, ""},
        {"a message is at most one frame, and a peer that fills one frames them all",
         "[ORLA_EVENT]17$" + x250 + "[ORLA_EVENT]17$b$", "[ORLA_EVENT]17$" + x250.substr(0, 241), V{x250.substr(241)},
         "[ORLA_EVENT]17$b$"},
        {"a marker that begins on the frame's last bytes begins the next message",
         "[ORLA_EVENT]17$" + y235 + "[ORLA_EVENT]17$c$",
         "[ORLA_EVENT]17$" + y235 + "[ORLA_EVENT]17$c$",
         {},
         ""},
        {"NUL-terminated messages back to back",
         "[ORLA_EVENT]17$a" + nul + "[ORLA_EVENT]17$b" + nul + nul,
         "[ORLA_EVENT]17$a[ORLA_EVENT]17$b",
         {},
         ""},
        {"text before the first marker; NULs in dropped text are filling",
         "junk" + nul + "more" + dollars("[ORLA_EVENT]17$a$"), dollars("[ORLA_EVENT]17$a$"), V{"junkmore"}, ""},
        {"long dropped text is reported in pieces", std::string(1500, 'j') + nuls("[ORLA_EVENT]17$a"),
         "[ORLA_EVENT]17$a", V{std::string(1024, 'j'), std::string(476, 'j')}, ""},
        {"a short message last, then silence", "[ORLA_EVENT]17$short$", "[ORLA_EVENT]17$short$", {}, ""},
        {"a short message cut inside a field",
         "[ORLA_EVENT]17$a$[ORLA_EVENT]2$1",
         "[ORLA_EVENT]17$a$",
         {},
         "[ORLA_EVENT]2$1"},
        {"a framed peer's short message",
         nuls("[ORLA_EVENT]17$a") + "[ORLA_EVENT]0$3$",
         "[ORLA_EVENT]17$a",
         {},
         "[ORLA_EVENT]0$3$"},
        {"a full frame, then the beginning of a marker that ends it too soon", "[ORLA_EVENT]17$" + x250 + "[ORLA",
         "[ORLA_EVENT]17$" + x250.substr(0, 241), V{x250.substr(241), "[ORLA"}, ""},
        {"a marker begun and never finished", dollars("[ORLA_EVENT]17$a$") + "[ORLA_EV", dollars("[ORLA_EVENT]17$a$"),
         V{"[ORLA_EV"}, ""},
    };
    for (const auto& c : cases) {
        const Received whole = received(c.stream, {});
        EXPECT_EQ(c.messages, whole.messages) << c.what;
        EXPECT_EQ(c.dropped, whole.dropped) << c.what;
        EXPECT_EQ(c.cut, whole.cut) << c.what;
        // Each stream must give the same result whole, byte by byte, and split once at every
        // position.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.stream.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(whole, received(c.stream, everyByte)) << c.what << ", byte by byte";
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            EXPECT_EQ(whole, received(c.stream, {cut})) << c.what << ", cut at " << cut;
    }
}
