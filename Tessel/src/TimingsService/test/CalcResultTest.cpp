// The merges of the calculation result: which channels end up successful, failed or to be
// recalculated, which status wins, how reasons collect, and that texts which are not
// channel names never get into the channel lists.
#include "TimingsService/CalcResult.h"

#include "plinth/UlmoSysLog.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using tessel::ts::CalcResult;
using Strings = std::vector<std::string>;

// The names a to d are four channels under one BBTOP_M, two in each of two cells. notChannel stops
// at a CELL_M, and malformed has an empty path element. The cases below expect the merges to keep
// these two texts out of every channel list, except through makeRecalculation.
const std::string a = "R-1/MCTRL-1/BBTOP_M-1/CELL_M-1/CHANNEL_M-1";
const std::string b = "R-1/MCTRL-1/BBTOP_M-1/CELL_M-1/CHANNEL_M-2";
const std::string c = "R-1/MCTRL-1/BBTOP_M-1/CELL_M-2/CHANNEL_M-1";
const std::string d = "R-1/MCTRL-1/BBTOP_M-1/CELL_M-2/CHANNEL_M-2";
const std::string notChannel = "R-1/MCTRL-1/BBTOP_M-1/CELL_M-2";
const std::string malformed = "R-1//CHANNEL_M-1";

// logMutex guards logs because capture may run on whatever thread writes a log line. count takes
// the same lock before it reads.
std::mutex logMutex;
std::vector<std::string> logs;
// capture is the log writer that SetUp installs. It ignores its int argument and keeps the text of
// every line, so count can match whole lines.
void capture(int, char const* text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logs.push_back(text);
}

class Merges : public ::testing::Test {
protected:
    // SetUp empties the captured lines before it installs the writer. AxcResults calls it again
    // for each case, so the line counts belong to that case alone.
    void SetUp() override
    {
        logs.clear();
        plinth::setLogWriter(&capture);
    }
    // TearDown installs a null writer, so capture is not called once the fixture has ended.
    void TearDown() override { plinth::setLogWriter(nullptr); }
    static std::size_t count(std::string const& text)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        // The count matches whole lines exactly. A line with any other wording counts as zero.
        return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), text));
    }
};

// These are the exact texts that the cases count: one for a merged success and one for a merged
// failure.
const std::string successLine = "490006 [CalcResult] setting success from one one of TIMINGS_CALC_RESULT";
const std::string failureLine = "490006 [CalcResult] setting failure from one of TIMINGS_CALC_RESULT, contact Dubel";

// failed keeps only each failed group's channel list and drops its stateInfo, so the cases can
// compare the groups as plain string lists.
std::vector<Strings> failed(CalcResult const& result)
{
    std::vector<Strings> groups;
    for (auto const& group : result.failedChannels)
        groups.push_back(group.channels);
    return groups;
}

// axc builds one TIMINGS_CALC_RESULT. Its defaults leave the reason empty and every list empty, so
// a case names only the fields it needs.
mave::TIMINGS_CALC_RESULT axc(std::uint8_t status, Strings channels, std::string reason = "", Strings recalc = {},
                              Strings extra1 = {}, Strings extra2 = {}, std::vector<std::uint8_t> states = {})
{
    mave::TIMINGS_CALC_RESULT r;
    r.status = status;
    r.channels = std::move(channels);
    r.reason = std::move(reason);
    r.recalculationChannels = std::move(recalc);
    r.additionalChannels1 = std::move(extra1);
    r.additionalChannels2 = std::move(extra2);
    r.states = std::move(states);
    return r;
}

// start is the status before any merge, and merged is fed to makeFromAxc in order. The remaining
// fields are the expected state afterwards; the last two are the expected counts of successLine
// and failureLine.
struct AxcCase {
    char const* name;
    std::uint8_t start;
    std::vector<mave::TIMINGS_CALC_RESULT> merged;
    std::uint8_t status;
    std::string reason;
    Strings success;
    std::vector<Strings> failedGroups;
    Strings recalculation;
    Strings extra1;
    Strings extra2;
    std::size_t successLines;
    std::size_t failureLines;
};

TEST_F(Merges, AxcResults)
{
    // The traces show how the status moves. Starting from 0, a 1 logs a failure and a following 2
    // logs another, which gives 2 lines. A 1 after a 2 leaves the 2 and logs nothing. Each failing
    // merge adds its own group. A status-0 merge ignores the recalculation list, but a failing or
    // unknown status takes it. An unknown status such as 7 or 200 leaves the status alone yet
    // still fails its channels.
    const AxcCase cases[] = {
        {"reasons collect, each with a semicolon; an empty one adds nothing", 0,
         {axc(0, {a}, "a"), axc(0, {b}, ""), axc(0, {c}, "b")}, 0, "a;b;", {a, b, c}, {}, {}, {}, {}, 3, 0},
        {"success takes the channels and the extra lists, not the recalculation list", 0,
         {axc(0, {a, notChannel, b, malformed}, "", {c}, {c, malformed}, {d, notChannel})}, 0, "", {a, b}, {}, {},
         {c}, {d}, 1, 0},
        {"1 then 2 leaves 2", 0, {axc(1, {a}), axc(2, {b})}, 2, "", {}, {{a}, {b}}, {}, {}, {}, 0, 2},
        {"2 then 1 leaves 2", 0, {axc(2, {a}), axc(1, {b})}, 2, "", {}, {{a}, {b}}, {}, {}, {}, 0, 1},
        {"a 1 on a 1 logs nothing", 1, {axc(1, {a})}, 1, "", {}, {{a}}, {}, {}, {}, 0, 0},
        {"a 2 replaces a 1", 1, {axc(2, {a}, "", {b, malformed})}, 2, "", {}, {{a}}, {b}, {}, {}, 0, 1},
        {"an unknown status changes no status but fails its channels", 0, {axc(7, {a, malformed}, "x", {b})}, 0, "x;",
         {}, {{a}}, {b}, {}, {}, 0, 0},
        {"an unknown status after success keeps both", 0, {axc(0, {a}), axc(200, {b})}, 0, "", {a}, {{b}}, {}, {}, {},
         1, 0},
    };
    for (auto const& t : cases) {
        // SetUp is called again here to clear the lines of the previous case. Installing the same
        // writer twice changes nothing.
        SetUp();
        CalcResult result;
        // Setting status to start makes the result look as if earlier merges had already happened.
        result.status = t.start;
        for (auto const& merged : t.merged)
            result.makeFromAxc(merged);
        EXPECT_EQ(result.status, t.status) << t.name;
        EXPECT_EQ(result.reason, t.reason) << t.name;
        EXPECT_EQ(result.successChannels, t.success) << t.name;
        EXPECT_EQ(failed(result), t.failedGroups) << t.name;
        EXPECT_EQ(result.recalculationChannels, t.recalculation) << t.name;
        EXPECT_EQ(result.additionalChannels1, t.extra1) << t.name;
        EXPECT_EQ(result.additionalChannels2, t.extra2) << t.name;
        // None of these merges is expected to fill additionalChannels3.
        EXPECT_TRUE(result.additionalChannels3.empty()) << t.name;
        EXPECT_EQ(count(successLine), t.successLines) << t.name;
        EXPECT_EQ(count(failureLine), t.failureLines) << t.name;
    }
}

// The state codes are expected to reach the failed group unchanged, with their order and the zero
// kept.
TEST_F(Merges, AFailedAxcResultKeepsItsStateCodes)
{
    CalcResult result;
    result.makeFromAxc(axc(1, {a, b}, "", {}, {}, {}, {3, 0, 9}));
    ASSERT_EQ(result.failedChannels.size(), 1u);
    EXPECT_EQ(result.failedChannels[0].stateInfo.states, (std::vector<std::uint8_t>{3, 0, 9}));
}

// offsets builds a CALCULATE_TIMING_OFFSETS_RESULT from a status, its named channels and an
// optional reason.
mave::CALCULATE_TIMING_OFFSETS_RESULT offsets(std::uint8_t status, Strings channels, std::string reason = "")
{
    mave::CALCULATE_TIMING_OFFSETS_RESULT r;
    r.status = status;
    r.channels = std::move(channels);
    r.reason = std::move(reason);
    return r;
}

// success is successChannels before the merge and successAfter is the expected list after it. The
// result is otherwise fresh apart from start.
struct OffsetsCase {
    char const* name;
    std::uint8_t start;
    Strings success;
    mave::CALCULATE_TIMING_OFFSETS_RESULT merged;
    std::uint8_t status;
    std::string reason;
    Strings successAfter;
    std::vector<Strings> failedGroups;
    Strings recalculation;
};

TEST_F(Merges, OffsetsResults)
{
    // Trace of the first case: successes {a,b,c,a} and a status-0 result naming {a,c}. Both copies
    // of a and the c are removed, b stays, and {a,c} become the recalculation list with status 2.
    // A non-zero status such as 3 sets the status to 1, not 3, even over a 2. It moves every
    // success into a single group and ignores the channels it names. A start status of 1 blocks
    // every change except the reason.
    const OffsetsCase cases[] = {
        {"named channels move to recalculation", 0, {a, b, c, a}, offsets(0, {a, c}), 2, "", {b}, {}, {a, c}},
        {"only channel names reach the recalculation list", 0, {a, b}, offsets(0, {malformed, b, notChannel}), 2, "",
         {a}, {}, {b}},
        {"no channels keep a 0", 0, {a}, offsets(0, {}, "r"), 0, "r;", {a}, {}, {}},
        {"no channels keep a 2", 2, {a}, offsets(0, {}), 2, "", {a}, {}, {}},
        {"a failed result changes nothing but the reason", 1, {a}, offsets(0, {a}, "r"), 1, "r;", {a}, {}, {}},
        {"a failure fails every successful channel, named or not", 0, {a, b}, offsets(3, {c}, "bad"), 1, "bad;", {},
         {{a, b}}, {}},
        {"a failure without successful channels adds one empty group", 2, {}, offsets(1, {a}), 1, "", {}, {{}}, {}},
    };
    for (auto const& t : cases) {
        CalcResult result;
        result.status = t.start;
        result.successChannels = t.success;
        result.makeFromOffsets(t.merged);
        EXPECT_EQ(result.status, t.status) << t.name;
        EXPECT_EQ(result.reason, t.reason) << t.name;
        EXPECT_EQ(result.successChannels, t.successAfter) << t.name;
        EXPECT_EQ(failed(result), t.failedGroups) << t.name;
        EXPECT_EQ(result.recalculationChannels, t.recalculation) << t.name;
    }
}

TEST_F(Merges, FailuresSuccessesAndRecalculations)
{
    CalcResult result;
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.reason.empty() && result.failedChannels.empty() && result.successChannels.empty());

    // A list without any channel still makes one (empty) failed group.
    result.makeFail({notChannel, malformed, ""});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failed(result), (std::vector<Strings>{{}}));

    // makeFail's reason replaces the earlier reason instead of being appended as the merges do:
    // "earlier;" becomes "x;y;".
    CalcResult withReason;
    withReason.reason = "earlier;";
    withReason.makeFail({a, notChannel}, "x;y;");
    EXPECT_EQ(withReason.reason, "x;y;");
    EXPECT_EQ(failed(withReason), (std::vector<Strings>{{a}}));

    CalcResult created;
    // createFail returns the same object, and create returns that object seen as its
    // CALCULATE_TIMINGS_RESULT base.
    EXPECT_EQ(&created.createFail({b}), &created);
    EXPECT_EQ(&created.create(), static_cast<mave::CALCULATE_TIMINGS_RESULT*>(&created));
    EXPECT_EQ(created.status, 1);

    CalcResult full;
    // insertSuccessChannels drops malformed and keeps the order of the remaining names.
    full.insertSuccessChannels({a, malformed, b});
    EXPECT_EQ(full.successChannels, (Strings{a, b}));
    full.makeFail({c});
    full.makeFail({d});
    // The two groups from c and d are expected to be gone afterwards. fullFail leaves one group
    // holding a and b, empties successChannels and sets status 1.
    full.fullFail({a, b, notChannel});
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(full.successChannels.empty());
    EXPECT_EQ(failed(full), (std::vector<Strings>{{a, b}}));

    CalcResult un;
    // On an empty result, unSuccess adds no group, unlike makeFail with an empty list.
    un.unSuccess();
    EXPECT_TRUE(un.failedChannels.empty());
    un.status = 2;
    un.insertSuccessChannels({a, b});
    // With successes present, unSuccess moves them into one failed group but keeps status 2.
    un.unSuccess();
    EXPECT_EQ(un.status, 2);
    EXPECT_TRUE(un.successChannels.empty());
    EXPECT_EQ(failed(un), (std::vector<Strings>{{a, b}}));

    CalcResult recalc;
    // makeRecalculation appends in call order and sets status 2.
    recalc.makeRecalculation(malformed);   // taken as given
    recalc.makeRecalculation(a);
    EXPECT_EQ(recalc.status, 2);
    EXPECT_EQ(recalc.recalculationChannels, (Strings{malformed, a}));
}

} // namespace
