/*
 * Tests SubmoduleExchange, which a caller feeds by copying bytes to writePosition() and committing
 * them, then asking next() for one Step at a time until the answer to a request is found or its
 * announced size is refused. The exchange() helper drives it the way a read loop would and never
 * copies more than wanted(). The table test then compares the answer, the pieces passed back to
 * the main loop and the unread rest across many read sizes. parseCmd, which sorts a text into
 * header, answer or other, is checked on its own.
 */
#include "quillet/SubmoduleExchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using quillet::SubmoduleExchange;
using Step = SubmoduleExchange::Step;

namespace {

const std::string ack = "MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK";
// The body is 93 bytes, so header(size) announces "93" and its text, ack + "$93$", is 40 bytes
// before the fill.
const std::string body =
    "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$2$counters=42";

// A 256-byte frame as the sub-module sends it, filled with "$" or, as a sender written in
// C does, with NULs.
std::string frame(const std::string& text, char fill = '$')
{
    std::string f = text;
    f.resize(SubmoduleExchange::frameSize, fill);
    return f;
}

std::string header(const std::string& size, char fill = '$')
{
    return frame(ack + "$" + size + "$", fill);
}

std::string shortHeader(const std::string& size)
{
    // Unpadded, the way a peer that does not fill frames sends it.
    return ack + "$" + size + "$";
}

struct Outcome {
    Step last = Step::More; // the last step but More
    std::string answer;
    // The pieces held back for the loop, each that ends a message followed by "|".
    std::string heldBack;
    int headers = 0;
    int loopEnds = 0;
    // What the loop gets besides: read past the answer, or not read at all.
    std::string after;
};

// Feeds `bytes` as reads of at most `cut` bytes until the exchange is over or the bytes are.
Outcome exchange(size_t loopHolds, const std::string& bytes, size_t cut)
{
    SubmoduleExchange x(loopHolds);
    Outcome out;
    size_t at = 0;
    bool over = false;
    while (at < bytes.size() && !over) {
        // The read never goes past wanted(), so bytes after the answer stay in `bytes` and are
        // counted in `after` rather than lost inside the exchange.
        const size_t n = std::min({cut, x.wanted(), bytes.size() - at});
        // A wanted() of zero would make this loop spin forever, so it fails the test and stops.
        EXPECT_LT(0u, n) << "the exchange wants nothing";
        if (n == 0)
            break;
        std::memcpy(x.writePosition(), bytes.data() + at, n);
        at += n;
        x.commit(n);
        // One read can hold several messages, so all steps are drained before the next read.
        while (!over) {
            const Step step = x.next();
            if (step == Step::More)
                break;
            out.last = step;
            // In the expected values, a whole 256-byte frame carries no "|", while an unfilled
            // message, such as "[ORLA_EVENT]17$x$|", does.
            if (step == Step::FrameEnd || step == Step::Other)
                out.heldBack.append(std::string(x.piece()) + (x.pieceEnded() ? "|" : ""));
            if (step == Step::Header)
                ++out.headers;
            if (step == Step::LoopEnd)
                ++out.loopEnds;
            if (step == Step::Answer)
                out.answer = x.text();
            // Answer and Refused end the exchange; any other step needs more bytes.
            over = step == Step::Answer || step == Step::Refused;
        }
    }
    // Joining what the exchange read but did not use with what it never read gives the same text
    // for every read size.
    out.after = std::string(x.after()) + bytes.substr(at);
    return out;
}

} // namespace

// Whatever the sub-module sends after a request, and however TCP cuts it, the exchange
// finds the same answer and holds back the same bytes for the loop.
TEST(SubmoduleExchange, FindsTheAnswerAndHoldsBackTheRestHoweverReadsCutIt)
{
    const std::string other = frame("[ORLA_EVENT]$17$up$");
    const std::string size = std::to_string(body.size());
    const std::string later = frame("[ORLA_EVENT]17$later$");
    const struct {
        const char* what;
        size_t loopHolds;
        std::string bytes;
        Step last;
        std::string answer;
        std::string heldBack;
        int headers;
        int loopEnds;
        std::string after;
    } cases[] = {
        {"header and answer", 0, header(size) + body, Step::Answer, body, "", 1, 0, ""},
        {"NUL-filled header", 0, header(size, '\0') + body, Step::Answer, body, "", 1, 0, ""},
        {"unfilled header", 0, shortHeader(size) + body, Step::Answer, body, "", 1, 0, ""},
        {"another message first", 0, other + header(size) + body, Step::Answer, body, other, 1, 0, ""},
        {"an unfilled message first", 0, "[ORLA_EVENT]17$x$" + shortHeader(size) + body, Step::Answer, body,
         "[ORLA_EVENT]17$x$|", 1, 0, ""},
        {"an answer frame without header", 0, frame(body, '\0'), Step::Answer, body, "", 0, 0, ""},
        {"the end of the loop's frame first", 100, other.substr(100) + header(size) + body, Step::Answer, body,
         other.substr(100), 1, 0, ""},
        {"the end of the loop's frame looks like fill", 200, std::string(56, '\0') + header(size) + body, Step::Answer,
         body, std::string(56, '\0'), 1, 0, ""},
        {"the rest of the loop's unfilled message, then the answer", 14, "21$" + shortHeader(size) + body, Step::Answer,
         body, "21$|", 1, 0, ""},
        {"the loop's unfilled message was whole: the answer comes at once", 17, header(size) + body, Step::Answer, body,
         "", 1, 1, ""},
        {"the loop's unfilled message was whole: another message comes", 17, other + shortHeader(size) + body,
         Step::Answer, body, other, 1, 1, ""},
        {"the loop holds whole frames", 2 * 256, header(size) + body, Step::Answer, body, "", 1, 0, ""},
        {"fill left of a frame whose text the loop took", 0, std::string(40, '$') + header(size) + body, Step::Answer,
         body, "", 1, 0, ""},
        {"a header without a size is another message", 0, header("") + header(size) + body, Step::Answer, body,
         header(""), 1, 0, ""},
        {"what comes after the answer is the loop's", 0, shortHeader(size) + body + later, Step::Answer, body, "", 1, 0,
         later},
        {"a size that does not fit the buffer", 0, header("50000") + body, Step::Refused, "", "", 0, 0,
         header("50000").substr(43) + body},
        {"a size of nothing", 0, header("0") + body, Step::Refused, "", "", 0, 0, header("0").substr(39) + body},
        {"no answer yet", 0, other + header(size), Step::Header, "", other, 1, 0, ""},
    };
    // In the refused cases only the header text has been used: ack + "$50000$" is 43 bytes, so
    // `after` starts with that frame's fill, followed by the body.
    for (const auto& c : cases) {
        // Read sizes range from single bytes to 1 MiB, which hands over everything wanted at once.
        for (const size_t cut : {size_t{1}, size_t{7}, size_t{100}, size_t{256}, size_t{1} << 20}) {
            const Outcome out = exchange(c.loopHolds, c.bytes, cut);
            EXPECT_EQ(c.last, out.last) << c.what << ", reads of " << cut;
            EXPECT_EQ(c.answer, out.answer) << c.what << ", reads of " << cut;
            EXPECT_EQ(c.heldBack, out.heldBack) << c.what << ", reads of " << cut;
            EXPECT_EQ(c.headers, out.headers) << c.what << ", reads of " << cut;
            EXPECT_EQ(c.loopEnds, out.loopEnds) << c.what << ", reads of " << cut;
            EXPECT_EQ(c.after, out.after) << c.what << ", reads of " << cut;
        }
    }
}

// After the Header step, wanted() is exactly the announced size, e.g. 93 for header("93"), up to
// one below bufferSize.
TEST(SubmoduleExchange, TheHeaderAnnouncesHowMuchIsReadNext)
{
    for (const size_t size : {size_t{1}, body.size(), SubmoduleExchange::bufferSize - 1}) {
        SubmoduleExchange x(0);
        const std::string h = header(std::to_string(size));
        std::memcpy(x.writePosition(), h.data(), h.size());
        x.commit(h.size());
        ASSERT_EQ(Step::Header, x.next()) << size;
        EXPECT_EQ(Step::More, x.next()) << size;
        EXPECT_EQ(size, x.wanted()) << size;
    }
}

// parseCmd gives 0 for a header, 1 for an answer and 2 for anything else. A size with leading
// zeros or trailing junk still parses, one that is not a number or is negative becomes 0, and any
// too large comes out as 50001.
TEST(SubmoduleExchange, ParseCmdTellsHeadersAnswersAndOthersApart)
{
    const struct {
        std::string text;
        int result;
        int size;
    } cases[] = {
        {ack + "$12$", 0, 12},
        {ack + "$0012$", 0, 12},
        {ack + "$12x$", 0, 12},
        {ack + "$x$", 0, 0},
        {ack + "$-5$", 0, 0},
        {ack + "$123456$", 0, 50001},
        {ack + "$99999999999999999999999$", 0, 50001},
        {ack + "$$", 2, -1},
        {ack + "$12", 2, -1},
        {ack, 2, -1},
        {body, 1, -1},
        {"[ORLA_EVENT]$17$up$", 2, -1},
        {"", 2, -1},
    };
    for (const auto& c : cases) {
        // Starting at -1 shows whether parseCmd wrote a size; for every result-2 case it stays -1.
        int size = -1;
        EXPECT_EQ(c.result, SubmoduleExchange::parseCmd(c.text, &size)) << c.text;
        EXPECT_EQ(c.size, size) << c.text;
    }
}
