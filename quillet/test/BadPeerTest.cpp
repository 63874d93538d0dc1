#include "QuilletFixture.h"

#include <atomic>
#include <syslog.h>

namespace quillettest {
namespace {

using varnelpeer::Mode;

// Whatever the sub-module's peer does, the control socket answers, monitors get every
// event, and the link comes back once the peer behaves.
class BadPeer : public QuilletTest {
protected:
    // Runs `during` while a client asks the daemon again and again and a plugin feeds it
    // events (one a millisecond); returns the slowest answer.
    std::chrono::milliseconds whileBusy(const std::function<void()>& during)
    {
        std::atomic<bool> done{false};
        std::atomic<long> slowest{0};
        std::thread asker([&] {
            while (!done) {
                testkit::SeqPacketClient c(socketPath);
                const auto began = std::chrono::steady_clock::now();
                c.send("Singlecast $execute$ping");
                const auto reply = c.recv(20000ms);
                const long took = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                        .count());
                EXPECT_TRUE(reply.has_value());
                if (took > slowest)
                    slowest = took;
                std::this_thread::sleep_for(20ms);
            }
        });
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
        EXPECT_TRUE(testkit::eventually([&] { return eventsLogged() == logged + events; }, 30000ms, 100ms))
            << eventsLogged() - logged << " of " << events << " records handled";
        EXPECT_TRUE(testkit::eventually([&] { return monitor->events().size() > shown; }))
            << "no events reached the monitor";
        done = true;
        asker.join();
        return std::chrono::milliseconds(slowest.load());
    }

    size_t eventsLogged()
    {
        size_t n = 0;
        for (const auto& t : syslog->texts())
            n += t.rfind("Event is:{\"type\": \"LCP_UP\",\"linkNo\": \"84\"", 0) == 0 ? 1 : 0;
        return n;
    }

    size_t connectFailures()
    {
        size_t n = 0;
        for (const auto& t : syslog->texts())
            n += t.rfind("Failed to connect inet socket. Error = ", 0) == 0 ? 1 : 0;
        return n;
    }

    void expectRecovery()
    {
        peer->setMode(Mode::Normal);
        ASSERT_TRUE(peer->waitConnections(1, 5000ms));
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

TEST_F(BadPeer, absentPeerIsRetriedOncePerSecond)
{
    peer = std::make_unique<VarnelPeer>(Mode::Absent);
    startDaemon();
    const auto slowest = whileBusy([&] { std::this_thread::sleep_for(3000ms); });
    EXPECT_LT(slowest, 500ms);
    const size_t tries = connectFailures();
    EXPECT_GE(tries, 3u);
    EXPECT_LE(tries, 5u) << "tries are at least a second apart";
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to connect inet socket. Error = Connection refused"));
    // Messages while unconnected are lost, not queued.
    expectRecovery();
    for (const auto& m : peer->messages())
        EXPECT_NE("KOV6", m.fields().at(1));
}

TEST_F(BadPeer, blackHoledConnectsTimeOut)
{
    peer = std::make_unique<VarnelPeer>(Mode::BlackHole);
    startDaemon();
    const auto slowest = whileBusy([&] {
        ASSERT_TRUE(syslog->waitFor(LOG_ERR, "Failed to connect inet socket. Error = Connection timed out", 6000ms));
    });
    EXPECT_LT(slowest, 500ms);
    const auto r = client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_API"});
    EXPECT_EQ("Failed\n", r.out);
    expectRecovery();
}

TEST_F(BadPeer, resetAndFlappingConnectionsAreReplacedCleanly)
{
    startConnected();
    // Counted once the monitor's connection is surely accepted.
    ASSERT_TRUE(peer->send(VarnelPeer::command({"17", "counting"})));
    ASSERT_TRUE(monitor->waitFor("[EVENT] counting"));
    const int sockets = openSockets(daemon->pid());
    ASSERT_GT(sockets, 0);
    peer->setMode(Mode::Refuse);
    const auto refusing = whileBusy([&] { std::this_thread::sleep_for(500ms); });
    EXPECT_LT(refusing, 500ms);

    const size_t greeted = peer->greetings().size();
    peer->setMode(Mode::Flap, 1000);
    const auto flapping = whileBusy([&] {
        ASSERT_TRUE(testkit::eventually([&] { return peer->greetings().size() >= greeted + 1000; }, 60000ms))
            << peer->greetings().size() - greeted << " flaps";
    });
    EXPECT_LT(flapping, 500ms);
    expectRecovery();
    // Every connection got its greeting, and nothing was left open.
    EXPECT_EQ(std::vector<std::string>{}, peer->violations());
    EXPECT_TRUE(testkit::eventually([&] { return openSockets(daemon->pid()) == sockets; }))
        << openSockets(daemon->pid()) << " sockets, " << sockets << " before\n"
        << testkit::run({"/bin/sh", "-c", "ls -l /proc/" + std::to_string(daemon->pid()) + "/fd"}).out;
    EXPECT_TRUE(testkit::eventually([] { return ::access("/tmp/OrlaDaemonStatus.txt", F_OK) == 0; }));
}

TEST_F(BadPeer, aPeerThatStopsReadingLosesItsConnection)
{
    startConnected();
    peer->setMode(Mode::StopReading);
    ASSERT_TRUE(testkit::eventually([&] { return peer->greetings().size() == 2; }));
    const auto began = std::chrono::steady_clock::now();
    const auto slowest = whileBusy(
        [&] {
            ASSERT_TRUE(syslog->waitFor(
                [](const testkit::LogRecord& r) {
                    return r.priority == LOG_ERR && r.text.rfind("Sub-module takes no messages (", 0) == 0;
                },
                30000ms));
        });
    EXPECT_LT(slowest, 1000ms);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
    expectRecovery();
}

} // namespace
} // namespace quillettest
