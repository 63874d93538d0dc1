// The writer's syslog client: each line reaches the daemon once, in order, in the form
// syslog(3) gives it; a line that cannot go on the client's own socket (too long for a
// datagram, the daemon gone, no memory to put it together) goes through syslog(3), after
// those before it.
#include "plinth/detail/SyslogClient.h"

#include "FailingAllocation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace {

using plinth::detail::Lines;
using plinth::detail::SyslogClient;
using plinth::detail::SyslogLink;
using testfault::FailingAllocation;

// Checks the syslog client against Link, a fake daemon socket that records each datagram it takes
// and each line handed to syslog(3), so that every test can compare what arrived with what was
// logged. The stamp test compares SyslogStamp with strftime's "%b %e %H:%M:%S " for 2000 random
// times. someLines builds 150 lines, fill puts them into a Lines, and expectArrived checks text,
// priority and route for each. The table test varies how the socket takes datagrams and whether it
// connects; the other tests refuse the socket once mid-stream, or fail each allocation a send
// makes, one per pass, and check that every line still arrives in order.
TEST(SyslogClient, StampsAsTheCLocaleWritesTheTime)
{
    // A fixed seed makes every run test the same 2000 times, below 2,000,000,000 seconds.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const time_t t = static_cast<time_t>(random() % 2000000000u);
        tm local{};
        localtime_r(&t, &local);
        char expected[32];
        // %e pads a one-digit day with a space, so the expected stamp is always 16 characters with
        // its trailing space, the length record() skips.
        std::strftime(expected, sizeof(expected), "%b %e %H:%M:%S ", &local);
        const plinth::detail::SyslogStamp stamp(local);
        ASSERT_EQ(std::string(stamp.text, stamp.length), expected) << t;
    }
}

struct Arrival {
    bool direct;
    int priority;
    std::string text;
};

// A syslog daemon's socket that takes what `take` lets through, and syslog(3) beside it.
class Link final : public SyslogLink {
public:
    // How many of the datagrams the call takes, or -1 with errno; `sent` counts those taken
    // before.
    std::function<int(const iovec* datagrams, size_t count, size_t sent)> take;
    std::function<bool(int tries)> connects = [](int) { return true; };

    bool connect() noexcept override { return connects(++connectTries); }
    void disconnect() noexcept override {}
    int send(const iovec* datagrams, size_t count) noexcept override
    {
        // mostPerCall is the largest batch the client may hand over in one call.
        EXPECT_LE(count, mostPerCall);
        const int taken = take(datagrams, count, sent);
        for (int i = 0; i < taken; ++i)
            record(std::string(static_cast<const char*>(datagrams[i].iov_base), datagrams[i].iov_len));
        // A failed call adds nothing, so `sent` counts only datagrams taken, which the "gone after
        // ten lines" case counts on.
        sent += taken > 0 ? static_cast<size_t>(taken) : 0;
        return taken;
    }
    void direct(int priority, const char* text, size_t length) noexcept override
    {
        arrived.push_back({true, priority, std::string(text, length)});
    }

    std::vector<Arrival> arrived;
    int connectTries = 0;
    size_t sent = 0;

private:
    // "<PRI>Mmm dd hh:mm:ss tag: TEXT"
    void record(std::string const& datagram)
    {
        const size_t close = datagram.find('>');
        ASSERT_EQ(datagram[0], '<');
        // With "<14>" the '>' is at 3, so the 16-character stamp spans 4 to 19 and "tag: " must
        // start at 20; the text follows at 25.
        ASSERT_EQ(datagram.compare(close + 1 + 16, 5, "tag: "), 0) << datagram.substr(0, 40);
        arrived.push_back({false, std::stoi(datagram.substr(1, close - 1)), datagram.substr(close + 1 + 16 + 5)});
    }
};

struct Logged {
    int priority;
    std::string text;
};

std::vector<Logged> someLines()
{
    std::vector<Logged> lines;
    for (int i = 0; i < 150; ++i) {
        std::string text = "line " + std::to_string(i);
        // Longer than a datagram may be, in the first case below, and more than the room
        // the client keeps for a call's lines.
        if (i % 9 == 5)
            text += " " + std::string(5000 + i, 'y');
        // Every third line, 50 of them, carries a facility as well as a level, so the priority
        // check covers both parts.
        lines.push_back({i % 3 == 0 ? LOG_LOCAL3 | LOG_ERR : LOG_INFO, text});
    }
    return lines;
}

void fill(Lines& lines, std::vector<Logged> const& logged)
{
    for (auto const& l : logged)
        lines.add(l.priority, l.text.size(), [&](char* room) { std::memcpy(room, l.text.c_str(), l.text.size() + 1); });
}

// Each line arrived once, in order, at its priority with its facility; those `direct`
// names went through syslog(3), the others on the socket.
void expectArrived(Link const& link, std::vector<Logged> const& logged, std::function<bool(size_t)> const& direct)
{
    ASSERT_EQ(link.arrived.size(), logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(link.arrived[i].text, logged[i].text);
        // The expected priority is what syslogPriority makes of the logged one, for the socket and
        // syslog(3) alike.
        EXPECT_EQ(link.arrived[i].priority, plinth::detail::syslogPriority(logged[i].priority));
        EXPECT_EQ(link.arrived[i].direct, direct(i));
    }
}

TEST(SyslogClient, EachLineArrivesOnceInOrderOnTheSocketOrElseThroughSyslog)
{
    const auto logged = someLines();
    const auto all = [](const iovec*, size_t count, size_t) { return static_cast<int>(count); };
    const auto fail = [](int error) {
        errno = error;
        return -1;
    };
    const struct {
        const char* what;
        std::function<int(const iovec*, size_t, size_t)> take;
        std::function<bool(int)> connects;
        std::function<bool(size_t)> direct;
        int connectTries;
    } cases[] = {
        {"takes all", all, nullptr, [](size_t) { return false; }, 1},
        {"takes five a call",
         [](const iovec*, size_t count, size_t) { return static_cast<int>(std::min<size_t>(count, 5)); }, nullptr,
         [](size_t) { return false; }, 1},
        {"refuses datagrams too long",
         [&](const iovec* d, size_t count, size_t) {
             size_t n = 0;
             while (n < count && d[n].iov_len < 1000)
                 ++n;
             // Takes the leading run of short datagrams; only when the first one is long does the
             // call fail, so each long line meets the refusal once and is expected to go through
             // syslog(3) in its place.
             return n > 0 ? static_cast<int>(n) : fail(EMSGSIZE);
         },
         nullptr, [&](size_t i) { return logged[i].text.size() > 1000; }, 1},
        {"interrupted once",
         [&, interrupted = false](const iovec*, size_t count, size_t) mutable {
             // std::exchange returns the old flag, so only the first call fails with EINTR; every
             // line is still expected on the socket after a single connect.
             return !std::exchange(interrupted, true) ? fail(EINTR) : static_cast<int>(count);
         },
         nullptr, [](size_t) { return false; }, 1},
        {"no daemon", all, [](int) { return false; }, [](size_t) { return true; }, 0},
        {"gone after ten lines",
         [&](const iovec*, size_t count, size_t sent) {
             return sent >= 10 ? fail(ECONNREFUSED) : static_cast<int>(std::min<size_t>(count, 10 - sent));
         },
         [](int tries) { return tries == 1; }, [](size_t i) { return i >= 10; }, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        link.take = c.take;
        if (c.connects)
            link.connects = c.connects;
        Lines lines;
        fill(lines, logged);
        SyslogClient client(link, "tag");
        client.send(lines);
        expectArrived(link, logged, c.direct);
        if (c.connectTries > 0) {
            EXPECT_EQ(link.connectTries, c.connectTries);
        }
    }
}

TEST(SyslogClient, ARestartedDaemonIsConnectedToOnceMore)
{
    const auto logged = someLines();
    Link link;
    bool refused = false;
    link.take = [&](const iovec*, size_t count, size_t sent) {
        // The refusal comes once, after 64 datagrams; the client is expected to connect a second
        // time and send the rest on the socket, none through syslog(3).
        if (sent == 64 && !refused) {
            refused = true;
            errno = ECONNREFUSED;
            return -1;
        }
        return static_cast<int>(count);
    };
    Lines lines;
    fill(lines, logged);
    SyslogClient client(link, "tag");
    client.send(lines);
    expectArrived(link, logged, [](size_t) { return false; });
    EXPECT_EQ(link.connectTries, 2);
}

TEST(SyslogClient, ALineWithoutMemoryToPutItTogetherGoesThroughSyslogInItsPlace)
{
    const auto logged = someLines();
    size_t counted = 0;
    {
        Link link;
        link.take = [](const iovec*, size_t count, size_t) { return static_cast<int>(count); };
        Lines lines;
        fill(lines, logged);
        SyslogClient client(link, "tag");
        // This first pass fails nothing and only counts, through seen(), the allocations one send
        // makes, so that the passes below can fail each of them in turn.
        FailingAllocation failing(0);
        client.send(lines);
        counted = failing.seen();
    }
    ASSERT_GT(counted, 0u);
    // nth runs from 1 to counted, so every allocation in the send is failed once, each on a fresh
    // client and link.
    for (size_t nth = 1; nth <= counted; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        Link link;
        link.take = [](const iovec*, size_t count, size_t) { return static_cast<int>(count); };
        Lines lines;
        fill(lines, logged);
        SyslogClient client(link, "tag");
        {
            FailingAllocation failing(nth);
            client.send(lines);
            // fired() confirms that the nth allocation really came within this send.
            ASSERT_TRUE(failing.fired());
        }
        size_t directs = 0;
        for (auto const& a : link.arrived)
            directs += a.direct;
        // A failed allocation costs just the line being put together, which goes through
        // syslog(3); all 150 lines must still arrive, in order.
        EXPECT_EQ(directs, 1u);
        ASSERT_EQ(link.arrived.size(), logged.size());
        for (size_t i = 0; i < logged.size(); ++i)
            EXPECT_EQ(link.arrived[i].text, logged[i].text) << i;
    }
}

} // namespace
