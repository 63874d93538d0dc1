#include "QuilletFixture.h"

#include <atomic>
#include <csignal>
#include <syslog.h>

namespace quillettest {
namespace {

class Load : public QuilletTest {};

// "stop" while every thread of the daemon is busy: pppd events, exits and restarts,
// sub-module commands, control requests and monitors. The daemon ends cleanly (no
// sanitizer report, status 0) and leaves its pppds running.
TEST_F(Load, StopUnderLoadIsClean)
{
    startConnected({"FAKEPPPD_ON_START=LCP_UP"});
    std::string starts;
    for (int link = 0; link < 84; ++link) {
        std::vector<std::string> f = {"0", std::to_string(link)};
        while (f.size() < 26)
            f.push_back(f.size() == 12 ? "0.0.0.0" : "0");
        f.push_back(std::to_string(link % 16));
        starts += VarnelPeer::command(f);
    }
    ASSERT_TRUE(peer->send(starts));
    ASSERT_TRUE(peer->waitCount("KOV6", 84, 60000ms));
    std::vector<int> pids;
    for (int link = 0; link < 84; ++link)
        pids.push_back(waitPppd(link));

    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    // Plugins writing events for the running pppds.
    for (int t = 0; t < 3; ++t) {
        load.emplace_back([&, t] {
            PluginClient plugin;
            fakepppd::Record r;
            for (unsigned i = 0; !stop; ++i) {
                r.event = (i % 2) != 0 ? fakepppd::IPCP_UP : fakepppd::LCP_UP;
                r.pid = pids[(i * 7 + static_cast<unsigned>(t)) % pids.size()];
                if (!plugin.write(r))
                    return;
                if (i % 8 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
    }
    // The sub-module: state texts and fast-path commands.
    load.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            peer->send(VarnelPeer::command({"17", "load" + std::to_string(i)}) +
                       VarnelPeer::command({"12", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0.0.0.0",
                                            "0", "0", "0", "0", "0", "0", "1", "2", "3", "4", "5", "6", "1500",
                                            std::to_string(i % 16)}));
            std::this_thread::sleep_for(2ms);
        }
    });
    // Control requests and a second monitor.
    load.emplace_back([&] {
        Monitor second;
        while (!stop) {
            testkit::SeqPacketClient c(socketPath);
            c.send("Singlecast $execute$ping");
            c.recv(2000ms);
        }
    });
    // pppds ending and their links restarting.
    for (int link = 60; link < 70; ++link)
        pppdCommand(link, link % 2 == 0 ? "event LCP_DOWN" : "exit 0");

    // Under way once the daemon has seen each first half (not after some fixed time), and
    // monitors keep getting events meanwhile.
    const auto halves = [&](int state) {
        return syslog->count(LOG_INFO, "removePid():Changed link state:" + std::to_string(state) +
                                           " to state:" + std::to_string(state));
    };
    EXPECT_TRUE(testkit::eventually([&] { return halves(1) >= 5 && halves(4) >= 5; }, 60000ms))
        << halves(1) << " LCP downs, " << halves(4) << " ends seen";
    EXPECT_TRUE(testkit::eventually([&] { return monitor->events().size() > 100u; }, 60000ms))
        << monitor->events().size() << " events";
    PluginClient late;
    for (int link = 60; link < 70; ++link) {
        if (link % 2 == 0) {
            pppdCommand(link, "exit 0");
        } else {
            fakepppd::Record down; // after the end of its pppd
            down.event = fakepppd::LCP_DOWN;
            down.pid = pids[static_cast<size_t>(link)];
            late.write(down);
        }
    }
    for (int link = 70; link < 84; ++link)
        pppdCommand(link, "exit 0"); // exit watchers busy while stopping

    const auto stopped = client({"stop"});
    EXPECT_EQ(0, stopped.status);
    const auto status = daemon->wait(20000ms);
    stop = true;
    for (auto& t : load)
        t.join();
    ASSERT_TRUE(status.has_value()) << "daemon did not end";
    EXPECT_EQ(0, *status) << daemon->err();
    EXPECT_EQ(std::string::npos, daemon->err().find("Sanitizer")) << daemon->err();
    EXPECT_EQ(std::string::npos, daemon->err().find("runtime error")) << daemon->err();
    EXPECT_TRUE(monitor->closedByDaemon() || testkit::eventually([&] { return monitor->closedByDaemon(); }));

    // pppds go on without the daemon.
    for (int link = 0; link < 60; ++link)
        EXPECT_EQ(0, ::kill(pids[static_cast<size_t>(link)], 0)) << "pppd of link " << link;
}

} // namespace
} // namespace quillettest
