// A thread's batches hand every line on exactly once and in the order it was logged,
// whatever allocation fails on the way: a line that cannot be held goes at once, after
// the lines handed on before it. Nothing is held past a batch's end, and the outermost end
// returns once every line has been sent.
#include "plinth/detail/BatchLines.h"

#include "FailingAllocation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using plinth::detail::BatchLines;
using plinth::detail::Run;
using testfault::FailingAllocation;

// The writer as the thread sees it: queued lines reach the daemon only once drained (at
// the latest), a direct one at once, so a direct line sent while one logged before it
// waits in the queue arrives out of order.
class Sink final : public plinth::detail::LineSink {
public:
    explicit Sink(unsigned seed) : random_(seed) {}

    unsigned long long queue(std::unique_ptr<Run>& run) noexcept override
    {
        run->lines.forEach([&](int, const char* text, size_t length) { waiting.emplace_back(text, length); });
        queued += run->lines.count();
        // The writer gives back a sent run's buffer, or nothing.
        if (random_() % 2 == 0)
            run.reset();
        else
            run->lines.clear();
        return queued;
    }

    void drain(unsigned long long place) noexcept override
    {
        EXPECT_LE(place, queued);
        for (; sent < place; ++sent) {
            arrived.push_back(waiting.front());
            waiting.pop_front();
        }
    }

    void direct(int, const char* text, size_t length) noexcept override
    {
        arrived.emplace_back(text, length);
        ++heldSentNow;
    }

    std::vector<std::string> arrived;
    std::deque<std::string> waiting;
    unsigned long long queued = 0, sent = 0;
    size_t heldSentNow = 0;

private:
    std::mt19937 random_;
};

// A line of the test: the NUL that its writing adds must fit in the room.
struct Line {
    const std::string& text;
    Sink& sink;

    long length() const noexcept { return static_cast<long>(text.size()); }
    void write(char* room, size_t size) const noexcept
    {
        EXPECT_EQ(size, text.size() + 1);
        std::memcpy(room, text.c_str(), size);
    }
    void sendNow(int) const noexcept { sink.arrived.push_back(text); }
};

struct Step {
    enum { begin, end, line } kind;
    std::string text;
};

// Nested batches with lines in and out of them, short ones and some longer than any room
// held so far.
std::vector<Step> script(unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Step> steps;
    int depth = 0, n = 0;
    while (n < 300 || depth > 0) {
        const unsigned pick = random() % 40;
        if (pick == 0 && depth < 3) {
            steps.push_back({Step::begin, {}});
            ++depth;
        } else if (pick == 1 && depth > 0) {
            steps.push_back({Step::end, {}});
            --depth;
        } else if (n >= 300) {
            steps.push_back({Step::end, {}});
            --depth;
        } else {
            const size_t size = random() % 50 == 0 ? 3000 + random() % 5000 : random() % 60;
            std::string text = "line " + std::to_string(n++) + " ";
            text.append(size, static_cast<char>('a' + n % 26));
            steps.push_back({Step::line, text});
        }
    }
    return steps;
}

// Runs the script with the `nth` allocation failing; what arrived in the end.
struct Outcome {
    bool fired;
    size_t seen;
    size_t heldSentNow;
};
Outcome play(std::vector<Step> const& steps, unsigned seed, size_t nth)
{
    Sink sink(seed);
    BatchLines lines;
    std::vector<std::string> logged;
    int depth = 0;
    Outcome outcome{};
    {
        FailingAllocation failing(nth);
        for (auto const& step : steps) {
            if (step.kind == Step::begin) {
                lines.begin(&sink);
                ++depth;
            } else if (step.kind == Step::end) {
                lines.end();
                --depth;
                EXPECT_EQ(sink.arrived.size() + sink.waiting.size(), logged.size()) << "lines held past a batch's end";
                if (depth == 0) {
                    EXPECT_TRUE(sink.waiting.empty()) << "the outermost end returned before its lines were sent";
                }
            } else {
                Line line{step.text, sink};
                lines.handOn(6, line);
                logged.push_back(step.text);
            }
        }
        outcome = {failing.fired(), failing.seen(), sink.heldSentNow};
    }
    EXPECT_EQ(sink.arrived, logged);
    return outcome;
}

TEST(BatchLines, EveryLineArrivesOnceInOrderWhateverAllocationFails)
{
    bool heldLinesWentNow = false;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        const auto steps = script(seed);
        const Outcome counted = play(steps, seed, 0);
        ASSERT_FALSE(counted.fired);
        ASSERT_GT(counted.seen, 0u);
        for (size_t nth = 1; nth <= counted.seen; ++nth) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", allocation " + std::to_string(nth));
            const Outcome failed = play(steps, seed, nth);
            ASSERT_TRUE(failed.fired);
            heldLinesWentNow = heldLinesWentNow || failed.heldSentNow > 0;
            if (HasFailure())
                return;
        }
    }
    // Some failure came while lines were held: they went at once, before the line that
    // could not join them.
    EXPECT_TRUE(heldLinesWentNow);
}

// Without a writer (none could be started) a batch's lines go at once, in order.
TEST(BatchLines, WithoutAWriterLinesGoAtOnce)
{
    Sink sink(1);
    BatchLines lines;
    const std::vector<std::string> texts = {"one", "two", std::string(5000, 't')};
    lines.begin(nullptr);
    for (auto const& text : texts) {
        Line line{text, sink};
        lines.handOn(6, line);
    }
    lines.end();
    EXPECT_EQ(sink.arrived, texts);
    EXPECT_EQ(sink.queued, 0u);
}

} // namespace
