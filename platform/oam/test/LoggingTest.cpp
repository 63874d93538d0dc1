// The component logging layer, seen where its records end up: syslog.
#include "oam/BaseLogger.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <thread>

namespace {

using testkit::SyslogReceiver;

// Shared by every BaseLogger test: its records carry the prefix "300001 [Probe] ", and the 255
// matches the piece length the first test checks.
oam::BaseLogger<0x300001, 255> logger("Probe");

// Waits for `n` records and returns them.
std::vector<testkit::LogRecord> collect(SyslogReceiver& receiver, size_t n)
{
    testkit::eventually([&] { return receiver.records().size() >= n; });
    // Anything more that was sent arrives too, so tests see it.
    testkit::eventually([] { return false; }, std::chrono::milliseconds(50));
    return receiver.records();
}

// A message length, and the piece lengths it is expected to be sent in, in order.
struct ChunkCase {
    size_t length;
    std::vector<size_t> pieces;
};

TEST(BaseLogger, LongMessagesGoOutIn255CharacterPieces)
{
    TESTKIT_REQUIRE_SANDBOX();
    // For example, 600 characters go out as 255 + 255 + 90, and 256 as 255 + 1, while 255 still
    // fits in one record.
    const std::vector<ChunkCase> cases = {
        {1, {1}}, {254, {254}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {600, {255, 255, 90}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        SyslogReceiver receiver;
        std::string text;
        // The text cycles through a to z, so a piece that starts at the wrong offset has different
        // text and fails the comparison.
        for (size_t i = 0; i < c.length; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        logger << oam::warning << text;
        // A marker message proves that nothing else followed the pieces.
        logger << oam::info << "end";
        auto records = collect(receiver, c.pieces.size() + 1);
        ASSERT_EQ(records.size(), c.pieces.size() + 1);
        size_t offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(records[i].priority, LOG_WARNING);
            // Every piece repeats the full prefix, and the prefix does not count toward the 255
            // characters.
            EXPECT_EQ(records[i].text, "300001 [Probe] " + text.substr(offset, c.pieces[i]));
            offset += c.pieces[i];
        }
        EXPECT_EQ(records.back().text, "300001 [Probe] end");
    }
}

TEST(BaseLogger, LevelsAndEmptyMessages)
{
    TESTKIT_REQUIRE_SANDBOX();
    SyslogReceiver receiver;
    // Setting a level without writing any text sends nothing, so only four records are expected
    // from five statements.
    logger << oam::debug;   // empty: no record
    logger << oam::debug << "d";
    logger << oam::info << "i";
    logger << oam::warning << "w";
    // Values written to one message are joined without separators, giving "e4".
    logger << oam::error << "e" << 4;
    auto records = collect(receiver, 4);
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_DEBUG, "d"}, {LOG_INFO, "i"}, {LOG_WARNING, "w"}, {LOG_ERR, "e4"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].priority, expected[i].first);
        EXPECT_EQ(records[i].text, "300001 [Probe] " + expected[i].second);
    }
}

TEST(BaseLogger, FormatFlagsLastOneMessageAndVectorsHaveTheirForm)
{
    TESTKIT_REQUIRE_SANDBOX();
    SyslogReceiver receiver;
    oam::BaseLogger<0x490006, 255> other("Other");
    // std::hex makes 255 print as ff, and std::showbase then makes 16 print as 0x10.
    logger << oam::info << std::hex << 255 << " " << std::showbase << 16;
    // A decimal 255 here shows that the previous message's stream flags did not carry over to this
    // one.
    other << oam::info << 255;
    // A vector prints each element followed by a comma, "[ a, b, ]", and an empty vector prints "[
    // ]".
    logger << oam::info << std::vector<std::string>{"a", "b"} << " " << std::vector<std::string>{};
    auto records = collect(receiver, 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "300001 [Probe] ff 0x10");
    EXPECT_EQ(records[1].text, "490006 [Other] 255");
    EXPECT_EQ(records[2].text, "300001 [Probe] [ a, b, ] [ ]");
}

// A value whose output writes a message of its own.
struct Noisy {
};
std::ostream& operator<<(std::ostream& stream, Noisy const&)
{
    // A separate logger with its own id and name, so its record can be told apart from the outer
    // one.
    static oam::BaseLogger<0x490005, 255> inner("Inner");
    inner << oam::debug << "inner";
    return stream;
}

TEST(BaseLogger, AMessageStartedInsideAnotherTakesTheTextHeldSoFar)
{
    TESTKIT_REQUIRE_SANDBOX();
    SyslogReceiver receiver;
    logger << oam::error << "outer " << Noisy{} << "rest";
    // The inner message sends everything held so far under its own level and prefix;
    // the outer one, left without sink, still sends its rest when it ends.
    auto records = collect(receiver, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, LOG_DEBUG);
    EXPECT_EQ(records[0].text, "490005 [Inner] outer inner");
    EXPECT_EQ(records[1].priority, LOG_ERR);
    EXPECT_EQ(records[1].text, "300001 [Probe] rest");
}

TEST(BaseLogger, ThreadsNeverMixTheirMessages)
{
    TESTKIT_REQUIRE_SANDBOX();
    SyslogReceiver receiver;
    // Each 300-character message splits into 255 and 45, so each thread produces two records per
    // message.
    constexpr int perThread = 200;
    auto writer = [](char c) {
        for (int i = 0; i < perThread; ++i)
            logger << oam::info << std::string(300, c);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    auto records = collect(receiver, 4 * perThread);
    ASSERT_EQ(records.size(), 4u * perThread);
    for (auto const& r : records) {
        // With the prefix removed, every body must be a single repeated character, whether it is a
        // 255 or a 45 piece.
        const std::string body = r.text.substr(std::string("300001 [Probe] ").size());
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body, std::string(body.size(), body[0])) << "mixed record: " << r.text;
    }
}

TEST(Emitter, WritesAtInfoWithoutPrefixAndKeepsEarlierText)
{
    TESTKIT_REQUIRE_SANDBOX();
    SyslogReceiver receiver;
    // emit is a static member holding the buffer and stream that the Emitter instances below send
    // from.
    auto& emit = oam::BaseLogger<0x490000, 255>::emit;
    emit.stream << "held ";   // no emitter alive: stays in the buffer
    {
        // When destroyed at the end of this scope, the Emitter sends everything buffered,
        // including the earlier "held ", at info priority, with the hex id and no bracketed name.
        oam::detail::Emitter emitter(0x490000, &emit.buffer, emit.stream);
        emit.stream << std::hex << "Starting " << "Tessel" << " system component.";
    }
    emit.stream << 10;   // flags were restored: decimal again
    {
        // An Emitter destroyed with nothing new written still sends the "10" that was held in the
        // buffer before it was constructed.
        oam::detail::Emitter emitter(0x490000, &emit.buffer, emit.stream);
    }
    auto records = collect(receiver, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, LOG_INFO);
    EXPECT_EQ(records[0].text, "490000 held Starting Tessel system component.");
    EXPECT_EQ(records[1].text, "490000 10");
}

TEST(LogBuffer, WithoutSinkExtraCharactersAreDropped)
{
    // Holds at most 8 characters and has no sink to pass any extra ones to.
    oam::detail::LogBuffer<8> buffer;
    std::ostream stream(&buffer);
    stream << "0123456789";
    // The characters past the capacity are dropped without setting any error state on the stream.
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(buffer.in_avail(), 8);
    EXPECT_STREQ(buffer.c_str(), "01234567");
    // After reset the buffer is empty and its C string is empty again.
    buffer.reset();
    EXPECT_EQ(buffer.in_avail(), 0);
    EXPECT_STREQ(buffer.c_str(), "");
}

} // namespace
