// The writer's queue: bounded in bytes (one run larger than the bound still goes, alone),
// first in first out, each line's place known as done once its run is sent, and the
// buffers of sent runs handed back for the runs to come.
#include "plinth/detail/RunQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plinth::detail::Run;
using plinth::detail::RunQueue;

// A run of `count` lines of `size` bytes each.
std::unique_ptr<Run> run(size_t count, size_t size = 10)
{
    auto r = std::make_unique<Run>();
    for (size_t i = 0; i < count; ++i)
        r->lines.add(6, size, [&](char* room) { std::memset(room, 'x', size + 1); });
    return r;
}

TEST(RunQueue, HoldsRunsUpToItsBoundAndAnyOneRunAlone)
{
    const size_t bytes = run(1)->lines.bytes(); // one line of 10 bytes with its head
    RunQueue queue(10 * bytes, 4);
    EXPECT_TRUE(queue.hasRoomFor(100 * bytes)) << "an empty queue takes a run larger than its bound";
    auto big = run(100);
    queue.push(big);
    EXPECT_FALSE(queue.hasRoomFor(bytes));
    queue.sent(queue.pop());
    EXPECT_TRUE(queue.empty());

    const struct {
        size_t queuedLines, nextLines;
        bool room;
    } cases[] = {{6, 4, true}, {6, 5, false}, {10, 1, false}, {1, 9, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.queuedLines) + " + " + std::to_string(c.nextLines));
        auto queued = run(c.queuedLines);
        queue.push(queued);
        EXPECT_EQ(queue.hasRoomFor(c.nextLines * bytes), c.room);
        queue.sent(queue.pop());
        EXPECT_TRUE(queue.hasRoomFor(c.nextLines * bytes)) << "the room comes back as a run is taken";
    }
}

TEST(RunQueue, GivesRunsInOrderAndTellsEachPlaceDoneOnceItsRunIsSent)
{
    RunQueue queue(1 << 20, 4);
    std::vector<unsigned long long> places;
    for (size_t count : {3, 2, 5}) {
        auto r = run(count, count);
        places.push_back(queue.push(r));
    }
    EXPECT_EQ(places, (std::vector<unsigned long long>{3, 5, 10}));
    EXPECT_TRUE(queue.done(0));
    for (size_t i = 0; i < places.size(); ++i) {
        EXPECT_FALSE(queue.done(places[i]));
        auto r = queue.pop();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lines.count(), std::vector<size_t>({3, 2, 5})[i]) << "out of order";
        EXPECT_FALSE(queue.done(places[i])) << "done before it was sent";
        queue.sent(std::move(r));
        EXPECT_TRUE(queue.done(places[i]));
        if (i + 1 < places.size()) {
            EXPECT_FALSE(queue.done(places[i] + 1));
        }
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.pop());
}

TEST(RunQueue, HandsBackTheBuffersOfAFewSentRuns)
{
    RunQueue queue(1 << 20, 2);
    for (int i = 0; i < 3; ++i) {
        auto r = run(1);
        queue.push(r);
        EXPECT_FALSE(r) << "no run sent yet, no buffer to hand back";
    }
    for (int i = 0; i < 3; ++i)
        queue.sent(queue.pop());
    for (int i = 0; i < 3; ++i) {
        auto r = run(1);
        queue.push(r);
        if (i < 2) {
            ASSERT_TRUE(r) << "a sent run's buffer";
            EXPECT_TRUE(r->lines.empty());
            EXPECT_FALSE(r->next);
        } else {
            EXPECT_FALSE(r) << "more than the spares kept";
        }
    }
}

} // namespace
