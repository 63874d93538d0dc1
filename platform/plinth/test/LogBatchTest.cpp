// Lines logged through a batch reach the syslog daemon as direct syslog(3) calls would:
// each of them, whole, in each thread's order, and before the batch has ended.
#include "plinth/LogBatch.h"

#include "FailingAllocation.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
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

// A batched line reaches the daemon in the very form of a direct syslog(3) line: the
// priority with its facility, the program's name and the text (the time stamp aside).
TEST(LogBatch, BatchedLinesHaveTheFormOfDirectOnes)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    const struct {
        int priority;
        const char* text;
    } lines[] = {{LOG_WARNING, "form one"}, {LOG_LOCAL3 | LOG_ERR, "form two: 100% %s"}, {LOG_INFO, ""}};
    for (const auto& line : lines) {
        syslog(line.priority, "%s", line.text);
        {
            const plinth::LogBatch batch;
            plinth::logLine(line.priority, "%s", line.text);
        }
    }
    syslog(LOG_DEBUG, "form end");
    ASSERT_TRUE(logs.waitFor(LOG_DEBUG, "form end"));
    // "<PRI>Mmm dd hh:mm:ss " and the rest.
    const auto withoutTime = [](const std::string& raw) {
        const size_t head = raw.find('>') + 1;
        return raw.substr(0, head) + "|" + raw.substr(head + 16);
    };
    const auto records = logs.records();
    ASSERT_EQ(std::size(lines) * 2 + 1, records.size());
    for (size_t i = 0; i < std::size(lines); ++i) {
        EXPECT_EQ(withoutTime(records[2 * i].raw), withoutTime(records[2 * i + 1].raw)) << lines[i].text;
        EXPECT_EQ(lines[i].text, records[2 * i + 1].text);
    }
}

// While the syslog daemon is behind with a batch's lines, the other threads' direct
// syslog(3) calls still go out: the writer holds no lock of theirs while it waits.
TEST(LogBatch, ADaemonBehindWithABatchHoldsUpNoDirectLine)
{
    TESTKIT_REQUIRE_SANDBOX();
    // A syslog daemon that reads nothing until told to.
    ::unlink("/dev/log");
    const int daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(daemon, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, ::bind(daemon, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));

    constexpr int count = 5000;
    std::thread batch([] {
        const plinth::LogBatch lines;
        for (int i = 0; i < count; ++i)
            plinth::logLine(LOG_INFO, "batched %d %s", i, std::string(200, 'x').c_str());
    });
    // The writer has filled what it may have in flight when the daemon's queue holds
    // lines and then stops growing.
    const auto queued = [daemon] {
        int bytes = 0;
        ::ioctl(daemon, FIONREAD, &bytes);
        return bytes;
    };
    ASSERT_TRUE(testkit::eventually([&] { return queued() > 0; }));
    auto direct = std::async(std::launch::async, [] { syslog(LOG_INFO, "direct"); });
    const bool sent = direct.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

    // The daemon catches up: every line arrives, the direct one among them.
    bool seenDirect = false;
    int batched = 0;
    char buffer[4096];
    while (batched < count || !seenDirect) {
        const ssize_t n = ::recv(daemon, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        const std::string datagram(buffer, static_cast<size_t>(n));
        seenDirect = seenDirect || datagram.find(": direct") != std::string::npos;
        batched += datagram.find(": batched ") != std::string::npos;
    }
    batch.join();
    direct.wait();
    ::close(daemon);
    EXPECT_TRUE(sent) << "the direct line waited for the daemon to read the batch's lines";
}

// A syslog daemon that is restarted between two batches gets the second one's lines: the
// writer connects to it again.
TEST(LogBatch, ARestartedDaemonGetsTheLinesThatFollow)
{
    TESTKIT_REQUIRE_SANDBOX();
    for (const char* turn : {"before", "after"}) {
        testkit::SyslogReceiver logs;
        {
            const plinth::LogBatch batch;
            for (int i = 0; i < 100; ++i)
                plinth::logLine(LOG_INFO, "%s the restart %d", turn, i);
        }
        EXPECT_TRUE(logs.waitFor(LOG_INFO, std::string(turn) + " the restart 99"));
        EXPECT_EQ(100u, logs.records().size()) << turn;
    }
}

// A line that there is no memory to hold goes at once through syslog(3), whole, after
// the lines logged before it (those queued for the writer and those still held), and the
// batch goes on with the lines after it.
TEST(LogBatch, ALineWithoutMemoryToHoldItGoesAtOnceAfterThoseBeforeIt)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    // Longer than any room held so far: holding it needs more.
    const std::string big(60000, 'b');
    std::vector<std::string> expected;
    {
        const plinth::LogBatch batch;
        for (int i = 0; i < 100; ++i) {
            plinth::logLine(LOG_INFO, "before %d", i);
            expected.push_back("before " + std::to_string(i));
        }
        {
            testfault::FailingAllocation failing(1);
            plinth::logLine(LOG_WARNING, "no memory %s", big.c_str());
            ASSERT_TRUE(failing.fired());
        }
        expected.push_back("no memory " + big);
        for (int i = 0; i < 10; ++i) {
            plinth::logLine(LOG_INFO, "after %d", i);
            expected.push_back("after " + std::to_string(i));
        }
    }
    ASSERT_TRUE(logs.waitFor(LOG_INFO, "after 9"));
    EXPECT_EQ(logs.texts(), expected);
}

} // namespace
