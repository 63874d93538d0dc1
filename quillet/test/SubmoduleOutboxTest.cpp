#include "quillet/SubmoduleOutbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using quillet::SubmoduleOutbox;
using Clock = SubmoduleOutbox::Clock;
using std::chrono::milliseconds;

namespace {

// The connection's far end: each send takes at most `room` bytes (0: the window is
// full), a broken one takes nothing and fails. `wire` is what the peer receives.
struct Socket {
    size_t room = 0;
    bool broken = false;
    std::string wire;
    int sends = 0;

    ssize_t operator()(const char* data, size_t length)
    {
        ++sends;
        if (broken)
            return -1;
        const size_t n = std::min(room, length);
        wire.append(data, n);
        return static_cast<ssize_t>(n);
    }
};

std::string message(char tag, size_t size = 256)
{
    std::string text = "[ORLA_EVENT]$" + std::string(1, tag) + "$";
    text.resize(size, tag);
    return text;
}

} // namespace

// However little the socket takes at a time, the peer receives every message whole, in
// the order they were offered, with nothing of one inside another.
TEST(SubmoduleOutbox, MessagesReachThePeerWholeAndInOrderHoweverTheSocketTakesThem)
{
    for (const size_t room :
         {size_t{0}, size_t{1}, size_t{100}, size_t{255}, size_t{256}, size_t{700}, size_t{1} << 20}) {
        SubmoduleOutbox box(1 << 20, milliseconds(5000));
        Socket socket;
        socket.room = room;
        const Clock::time_point now{};
        std::string offered;
        for (const char tag : std::string("abcdefg")) {
            const std::string m = message(tag);
            offered += m;
            const bool look = box.offer(m, now, socket);
            EXPECT_EQ(!box.empty(), look) << "room " << room << ", message " << tag;
            if (tag == 'c' || tag == 'e')
                box.flush(now, socket);
        }
        socket.room = size_t{1} << 20;
        box.flush(now, socket);
        EXPECT_TRUE(box.empty()) << "room " << room;
        EXPECT_EQ(offered, socket.wire) << "room " << room;
    }
}

TEST(SubmoduleOutbox, WhatWaitsStallsWhenItDoesNotMoveForTheLimit)
{
    const milliseconds limit(5000);
    SubmoduleOutbox box(1 << 20, limit);
    Socket socket;
    socket.room = 10;
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(Clock::time_point::max(), box.stallAt()) << "nothing waits";

    ASSERT_TRUE(box.offer(message('a'), t0, socket));
    EXPECT_EQ(t0 + limit, box.stallAt());
    EXPECT_FALSE(box.stalled(t0 + limit - milliseconds(1)));
    EXPECT_TRUE(box.stalled(t0 + limit));

    // A message offered while the first waits is no progress.
    const Clock::time_point t1 = t0 + milliseconds(3000);
    ASSERT_TRUE(box.offer(message('b'), t1, socket));
    EXPECT_EQ(t0 + limit, box.stallAt());
    EXPECT_EQ(1, socket.sends) << "nothing is sent past what waits";

    // Nor is a flush that the socket takes nothing of; one it takes some of is.
    socket.room = 0;
    box.flush(t1, socket);
    EXPECT_EQ(t0 + limit, box.stallAt());
    socket.room = 100;
    const Clock::time_point t2 = t0 + milliseconds(4000);
    box.flush(t2, socket);
    EXPECT_EQ(t2 + limit, box.stallAt());
    EXPECT_FALSE(box.stalled(t0 + limit));

    socket.room = 1000;
    box.flush(t2, socket);
    EXPECT_TRUE(box.empty());
    EXPECT_FALSE(box.stalled(Clock::time_point::max() - std::chrono::hours(1)));
}

// More than the limit never waits: the message that does not fit is dropped, the outbox
// is stalled at once, and what it kept is still whole.
TEST(SubmoduleOutbox, AMessageBeyondTheLimitIsDroppedAndStallsTheOutboxAtOnce)
{
    const struct {
        size_t limit;
        size_t kept; // bytes waiting after three messages of 256 and one of 88
        bool stalled;
    } cases[] = {
        {3 * 256 + 88, 3 * 256 + 88, false},
        {3 * 256 + 87, 3 * 256, true},
    };
    for (const auto& c : cases) {
        SubmoduleOutbox box(c.limit, milliseconds(5000));
        Socket full; // takes nothing
        const Clock::time_point now{};
        for (const char tag : std::string("abc"))
            EXPECT_TRUE(box.offer(message(tag), now, full)) << "limit " << c.limit;
        EXPECT_TRUE(box.offer(message('d', 88), now, full)) << "limit " << c.limit;
        EXPECT_EQ(c.kept, box.size()) << "limit " << c.limit;
        EXPECT_EQ(c.stalled, box.stalled(now)) << "limit " << c.limit;

        Socket peer;
        peer.room = 1 << 20;
        box.flush(now, peer);
        const std::string whole = message('a') + message('b') + message('c');
        EXPECT_EQ(c.stalled ? whole : whole + message('d', 88), peer.wire) << "limit " << c.limit;
        box.clear();
        EXPECT_FALSE(box.stalled(now)) << "a new connection starts afresh";
    }
}

TEST(SubmoduleOutbox, ABrokenConnectionLosesTheMessageAndKeepsNothing)
{
    SubmoduleOutbox box(1 << 20, milliseconds(5000));
    Socket socket;
    socket.broken = true;
    EXPECT_FALSE(box.offer(message('a'), Clock::time_point{}, socket));
    EXPECT_TRUE(box.empty());
    EXPECT_FALSE(box.stalled(Clock::time_point::max()));
}
