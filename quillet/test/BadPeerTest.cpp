#include "QuilletFixture.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

namespace quillettest {
namespace {

using varnelpeer::Mode;

constexpr const char* executed = "QuilletService::execute() called";
constexpr const char* connectFailed = "Failed to connect inet socket. Error = ";
constexpr const char* gaveUp = "Sub-module takes no messages (";
constexpr const char* sending = "KOV: Sending Msg:";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// A control-socket client that asks one request at a time, each on a new connection,
// until it is destroyed. For every answer it notes what `progress` (a count of what the
// peer has done) said before the request went out and after the answer came back: the
// order of answers and of the peer's deeds, seen from one process.
class Asker {
public:
    struct Answer {
        long before;
        long after;
    };

    Asker(std::function<std::string(size_t)> request, std::function<long()> progress)
        : request_(std::move(request)), progress_(std::move(progress)), thread_([this] { run(); })
    {
    }
    explicit Asker(const std::string& request)
        : Asker([request](size_t) { return request; }, [] { return 0L; })
    {
    }
    ~Asker()
    {
        done_ = true;
        thread_.join();
    }

    std::vector<Answer> answers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }

private:
    void run()
    {
        for (size_t k = 0; !done_; ++k) {
            const long before = progress_();
            testkit::SeqPacketClient c("/tmp/quillet.sock");
            c.send("Singlecast " + request_(k));
            const auto reply = c.recv(30000ms);
            EXPECT_TRUE(reply.has_value()) << "request " << k << " unanswered";
            if (reply && reply->size() >= sizeof(int32_t)) {
                int32_t status;
                std::memcpy(&status, reply->data(), sizeof(status));
                EXPECT_EQ(0, status) << request_(k);
                const long after = progress_();
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back({before, after});
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    const std::function<std::string(size_t)> request_;
    const std::function<long()> progress_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::thread thread_;
};

// True once `n` requests went out after the peer's `base`-th deed and each came back before
// a later deed (the peer's count is `now`): the daemon answered them amid the misbehaviour,
// not after it.
bool answeredAmid(const Asker& asker, long base, long now, size_t n)
{
    size_t amid = 0;
    for (const auto& a : asker.answers()) {
        if (a.before > base && a.after < now && ++amid == n)
            return true;
    }
    return false;
}

// Whatever the sub-module's peer does, the control socket answers, monitors get every
// event, and the link comes back once the peer behaves. "Answers" is proved by order, not
// by how quickly they come: a slow machine must not fail these tests, and a daemon that
// waits on the peer must.
class BadPeer : public QuilletTest {
protected:
    // Runs `during` while a plugin feeds the daemon events (one a millisecond); afterwards
    // every record was handled and monitors kept getting events.
    void whileFed(const std::function<void()>& during)
    {
        const size_t logged = eventsLogged();
        const size_t shown = monitor->events().size();
        std::atomic<bool> fed{false};
        size_t events = 0;
        std::thread feeder([&] {
            PluginClient plugin;
            fakepppd::Record r;
            r.event = fakepppd::LCP_UP;
            r.pid = 4242; // no pppd of ours: link 84
            while (!fed) {
                r.localMru = static_cast<uint16_t>(events++ % 50000);
                EXPECT_TRUE(plugin.write(r));
                std::this_thread::sleep_for(1ms);
            }
        });
        during();
        fed = true;
        feeder.join();
        // The daemon handled every record, and monitors kept getting events. (A monitor
        // that falls far behind loses some: the control socket never waits for one.)
        EXPECT_TRUE(testkit::eventually([&] { return eventsLogged() == logged + events; }, 60000ms, 100ms))
            << eventsLogged() - logged << " of " << events << " records handled";
        EXPECT_TRUE(testkit::eventually([&] { return monitor->events().size() > shown; }))
            << "no events reached the monitor";
    }

    size_t eventsLogged() { return count("Event is:{\"type\": \"LCP_UP\",\"linkNo\": \"84\""); }

    size_t count(const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& t : syslog->texts())
            n += startsWith(t, prefix) ? 1 : 0;
        return n;
    }

    // In the daemon's own log order: the most requests it answered between two
    // consecutive failed connects.
    size_t mostAnsweredBetweenTries()
    {
        size_t most = 0;
        size_t since = 0;
        bool tried = false;
        for (const auto& t : syslog->texts()) {
            if (startsWith(t, connectFailed)) {
                if (tried)
                    most = std::max(most, since);
                tried = true;
                since = 0;
            } else if (t == executed) {
                ++since;
            }
        }
        return most;
    }

    // The inode of the daemon's socket whose connect to the peer is under way (SYN sent,
    // nothing heard back); 0 when there is none.
    unsigned long connectingSocket()
    {
        std::set<unsigned long> owned;
        const std::string dir = "/proc/" + std::to_string(daemon->pid()) + "/fd";
        if (DIR* d = ::opendir(dir.c_str())) {
            char target[64];
            while (dirent* e = ::readdir(d)) {
                const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
                unsigned long inode = 0;
                if (n > 0 && (target[n] = '\0', std::sscanf(target, "socket:[%lu]", &inode) == 1))
                    owned.insert(inode);
            }
            ::closedir(d);
        }
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line); // the header
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const bool toPeer = remote.size() > 5 && remote.compare(remote.size() - 5, 5, ":22B8") == 0; // 8888
            if (state == "02" && toPeer && owned.count(inode) != 0) // SYN_SENT
                return inode;
        }
        return 0;
    }

    // Asks `n` requests one after another while a connect of the daemon is under way, and
    // tells whether all of them were answered during that one try: the same socket is
    // still connecting after the last answer, and in the daemon's log no try ended between
    // the first answer and the last. `asked` counts every request so far (this test's are
    // the only ones, so the daemon's i-th "execute" line is the i-th request).
    bool answeredDuringOneConnect(size_t n, size_t& asked)
    {
        const unsigned long held = connectingSocket();
        if (held == 0)
            return false;
        for (size_t i = 0; i < n; ++i) {
            testkit::SeqPacketClient c(socketPath);
            c.send("Singlecast $execute$ping");
            ++asked;
            if (!c.recv(30000ms))
                return false;
        }
        if (connectingSocket() != held)
            return false;
        // Each answer was logged before it was sent: once the last is in, so is all before it.
        if (!testkit::eventually([&] { return count(executed) >= asked; }))
            return false;
        size_t seen = 0;
        size_t tries = 0;
        for (const auto& t : syslog->texts()) {
            if (t == executed && ++seen == asked)
                break;
            if (seen > asked - n && startsWith(t, connectFailed))
                ++tries;
        }
        return tries == 0;
    }

    // Relays "start_loopback <k>" (sent to the sub-module, no answer awaited) are asked one
    // after another while the peer reads nothing. When the daemon gives up on the peer it
    // reports the bytes it still holds: the tail of what it was given to send, whole
    // 256-byte messages. A relay in that tail had not left the daemon when it gave up, so a
    // daemon that waited on that send could not have taken the next request before giving
    // up. Counts the relays answered so: those in the tail whose next request the daemon
    // logged before it gave up.
    size_t relaysAnsweredWhileHeld()
    {
        const auto texts = syslog->texts();
        size_t end = 0;
        unsigned long unsent = 0;
        while (end < texts.size() && !startsWith(texts[end], gaveUp))
            ++end;
        if (end == texts.size() || std::sscanf(texts[end].c_str() + std::strlen(gaveUp), "%lu", &unsent) != 1)
            return 0;
        // Two messages of margin: the event thread and the main thread may log their sends
        // in the other order than they queue them.
        size_t held = unsent / 256 > 2 ? unsent / 256 - 2 : 0;
        const std::string relay = std::string(sending) + "[ORLA_EVENT]$start_loopback$";
        std::set<long> inTail;
        std::set<long> before;
        for (size_t i = end; i-- > 0;) {
            if (!startsWith(texts[i], sending))
                continue;
            const bool tail = held > 0;
            held -= tail ? 1 : 0;
            if (startsWith(texts[i], relay)) {
                const long k = std::atol(texts[i].c_str() + relay.size());
                before.insert(k);
                if (tail)
                    inTail.insert(k);
            }
        }
        size_t answered = 0;
        for (const long k : inTail)
            answered += before.count(k + 1);
        return answered;
    }

    void expectRecovery()
    {
        peer->setMode(Mode::Normal);
        ASSERT_TRUE(peer->waitConnections(1, 20000ms));
        command({"17", "recovered"});
        PluginClient plugin;
        fakepppd::Record r;
        r.event = fakepppd::IPCP_DOWN;
        r.pid = 4243;
        ASSERT_TRUE(plugin.write(r));
        EXPECT_TRUE(peer->waitFor([](const Message& m) { return m.fields().at(1) == "KOV9"; })) << [&] {
            std::string all;
            const auto texts = syslog->texts();
            for (size_t i = texts.size() > 40 ? texts.size() - 40 : 0; i < texts.size(); ++i)
                all += texts[i].substr(0, 120) + "\n";
            return all;
        }();
    }
};

TEST_F(BadPeer, AbsentPeerIsRetriedOncePerSecond)
{
    peer = std::make_unique<VarnelPeer>(Mode::Absent);
    const auto began = std::chrono::steady_clock::now();
    startDaemon();
    whileFed([&] {
        Asker asker("$execute$ping");
        // A loop that slept through the pause between two tries would take at most one
        // request in it; this one answers one after another.
        EXPECT_TRUE(testkit::eventually([&] { return mostAnsweredBetweenTries() >= 3 && count(connectFailed) >= 3; },
                                        60000ms, 100ms))
            << mostAnsweredBetweenTries() << " answered between two tries, " << count(connectFailed) << " tries";
        // Counted before the time is taken: a slower machine only loosens the bound.
        const size_t tries = count(connectFailed);
        const auto elapsed = std::chrono::steady_clock::now() - began;
        EXPECT_LE(tries, static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1)
            << "tries are at least a second apart";
    });
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to connect inet socket. Error = Connection refused"));
    // Messages while unconnected are lost, not queued.
    expectRecovery();
    for (const auto& m : peer->messages())
        EXPECT_NE("KOV6", m.fields().at(1));
}

TEST_F(BadPeer, BlackHoledConnectsTimeOut)
{
    peer = std::make_unique<VarnelPeer>(Mode::BlackHole);
    startDaemon();
    whileFed([&] {
        // Requests are answered while the black hole holds a connect of the daemon.
        size_t asked = 0;
        EXPECT_TRUE(testkit::eventually([&] { return answeredDuringOneConnect(3, asked); }, 60000ms, 10ms))
            << asked << " requests asked, none three in one try";
        ASSERT_TRUE(syslog->waitFor(LOG_ERR, "Failed to connect inet socket. Error = Connection timed out", 30000ms));
    });
    const auto r = client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_API"});
    EXPECT_EQ("Failed\n", r.out);
    expectRecovery();
}

TEST_F(BadPeer, ResetAndFlappingConnectionsAreReplacedCleanly)
{
    startConnected();
    // Counted once the monitor's connection is surely accepted.
    ASSERT_TRUE(peer->send(VarnelPeer::command({"17", "counting"})));
    ASSERT_TRUE(monitor->waitFor("[EVENT] counting"));
    const int sockets = openSockets(daemon->pid());
    ASSERT_GT(sockets, 0);

    // Requests go out after the peer has reset a connection of the daemon and are answered
    // before it resets another; the peer refuses until that has been seen.
    const long accepted = peer->connections();
    peer->setMode(Mode::Refuse);
    whileFed([&] {
        const auto resets = [&] { return static_cast<long>(peer->connections()); };
        Asker asker([](size_t) { return "$execute$ping"; }, resets);
        EXPECT_TRUE(testkit::eventually([&] { return answeredAmid(asker, accepted, resets(), 3); }, 60000ms, 20ms))
            << resets() - accepted << " resets, " << asker.answers().size() << " answers";
    });

    // The same amid a thousand flaps and more: the peer flaps until it has been seen.
    const long greeted = static_cast<long>(peer->greetings().size());
    peer->setMode(Mode::Flap, INT_MAX);
    whileFed([&] {
        const auto flaps = [&] { return static_cast<long>(peer->greetings().size()); };
        Asker asker([](size_t) { return "$execute$ping"; }, flaps);
        EXPECT_TRUE(testkit::eventually(
            [&] {
                const long now = flaps();
                return now >= greeted + 1000 && answeredAmid(asker, greeted, now, 3);
            },
            120000ms, 20ms))
            << flaps() - greeted << " flaps, " << asker.answers().size() << " answers";
        peer->setMode(Mode::Normal);
    });
    expectRecovery();
    // Every connection got its greeting, and nothing was left open.
    EXPECT_EQ(std::vector<std::string>{}, peer->violations());
    EXPECT_TRUE(testkit::eventually([&] { return openSockets(daemon->pid()) == sockets; }))
        << openSockets(daemon->pid()) << " sockets, " << sockets << " before\n"
        << testkit::run({"/bin/sh", "-c", "ls -l /proc/" + std::to_string(daemon->pid()) + "/fd"}).out;
    EXPECT_TRUE(testkit::eventually([] { return ::access("/tmp/OrlaDaemonStatus.txt", F_OK) == 0; }));
}

TEST_F(BadPeer, APeerThatStopsReadingLosesItsConnection)
{
    // Small send buffers in this namespace, like the peer's small window: the daemon's
    // socket is full after a few messages rather than megabytes.
    writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536\n");
    startConnected();
    peer->setMode(Mode::StopReading);
    ASSERT_TRUE(testkit::eventually([&] { return peer->greetings().size() == 2; }));
    const auto began = std::chrono::steady_clock::now();
    whileFed([&] {
        Asker relays([](size_t k) { return "$execute$start_loopback$" + std::to_string(k); }, [] { return 0L; });
        ASSERT_TRUE(syslog->waitFor(
            [](const testkit::LogRecord& r) { return r.priority == LOG_ERR && startsWith(r.text, gaveUp); }, 120000ms));
    });
    // A lower bound: only a faster daemon than this one could fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms) << "gave up without waiting";
    EXPECT_GE(relaysAnsweredWhileHeld(), 3u) << "requests were not answered while a send was held";
    expectRecovery();
}

} // namespace
} // namespace quillettest
