// Lines logged through a batch reach the syslog daemon as direct syslog(3) calls would:
// each of them, whole, in each thread's order, and before the batch has ended.
#include "plinth/LogBatch.h"

#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {

// Thread `who`: `count` numbered lines in a batch (a nested one around the middle), one
// of them longer than any short buffer and one holding conversion characters, then a
// direct line once the batch has ended.
void logThrough(const std::string& who, int count)
{
    {
        plinth::LogBatch batch;
        for (int i = 0; i < count; ++i) {
            if (i == count / 2) {
                plinth::LogBatch nested;
                plinth::logLine(LOG_INFO, "%s line %d %s", who.c_str(), i, std::string(3000, 'x').c_str());
            } else if (i == count / 3) {
                plinth::logLine(LOG_WARNING, "%s line %d %s", who.c_str(), i, "100% %s %n");
            } else {
                plinth::logLine(LOG_INFO, "%s line %d", who.c_str(), i);
            }
        }
    }
    plinth::logLine(LOG_INFO, "%s after the batch", who.c_str());
}

TEST(LogBatch, LinesArriveWholeInOrderAndBeforeTheBatchEnds)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    constexpr int count = 3000;
    std::thread a([&] { logThrough("a", count); });
    std::thread b([&] { logThrough("b", count); });
    a.join();
    b.join();
    ASSERT_TRUE(logs.waitFor(LOG_INFO, "a after the batch"));
    ASSERT_TRUE(logs.waitFor(LOG_INFO, "b after the batch"));

    for (const std::string who : {"a", "b"}) {
        std::vector<testkit::LogRecord> own;
        for (const auto& record : logs.records())
            if (record.text.compare(0, who.size() + 1, who + " ") == 0)
                own.push_back(record);
        ASSERT_EQ(static_cast<size_t>(count) + 1, own.size()) << who;
        for (int i = 0; i < count; ++i) {
            std::string expected = who + " line " + std::to_string(i);
            if (i == count / 2)
                expected += " " + std::string(3000, 'x');
            else if (i == count / 3)
                expected += " 100% %s %n";
            EXPECT_EQ(expected, own[static_cast<size_t>(i)].text) << who;
            EXPECT_EQ(i == count / 3 ? LOG_WARNING : LOG_INFO, own[static_cast<size_t>(i)].priority);
        }
        EXPECT_EQ(who + " after the batch", own.back().text) << "sent before the batch's lines";
    }
}

// A batch ended under a lock has its lines queued before those of the thread that takes
// the lock next, though neither thread's outer batch has ended: a deferred-route retry
// and a reload between its batches log in the order they held the configurator's lock.
TEST(LogBatch, BatchesEndedUnderALockKeepTheOrderOfTheLock)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    constexpr int turns = 200;
    std::mutex mutex;
    std::condition_variable turned;
    int turn = 0;
    const auto takeTurns = [&](int me) {
        const plinth::LogBatch whole;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            turned.wait(lock, [&] { return turn >= turns || turn % 2 == me; });
            if (turn >= turns)
                return;
            {
                const plinth::LogBatch step;
                for (int line = 0; line < 3; ++line)
                    plinth::logLine(LOG_INFO, "turn %d line %d", turn, line);
            }
            ++turn;
            turned.notify_all();
        }
    };
    std::thread a(takeTurns, 0);
    std::thread b(takeTurns, 1);
    a.join();
    b.join();
    ASSERT_TRUE(logs.waitFor(LOG_INFO, "turn " + std::to_string(turns - 1) + " line 2"));

    std::vector<std::string> texts;
    for (const auto& record : logs.records())
        if (record.text.compare(0, 5, "turn ") == 0)
            texts.push_back(record.text);
    ASSERT_EQ(static_cast<size_t>(turns) * 3, texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ("turn " + std::to_string(i / 3) + " line " + std::to_string(i % 3), texts[i]) << i;
}

} // namespace
