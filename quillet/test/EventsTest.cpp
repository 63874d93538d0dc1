/*
 * Integration tests that drive the running daemon through fake pppd processes and raw plugin
 * connections, then check what reaches the monitors, the sub-module peer and syslog. Each test
 * starts a connected daemon through the fixture and starts links with startLink. It then feeds
 * alarm records either by commanding a fake pppd or by writing them on a PluginClient. The tests
 * cover the event texts and sub-module messages, and the single restart once both a link's LCP
 * down and its process end are seen. They also cover the joining of split records, the cap on
 * plugin connections, and recovery after file descriptors run out.
 */
#include "QuilletFixture.h"

#include "testkit/Resources.h"

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace quillettest {
namespace {

class Events : public QuilletTest {
protected:
    // The sub-module's event message without its padding, marker first.
    std::string kov(const std::vector<std::string>& f)
    {
        std::string text;
        for (const auto& x : f)
            text += (text.empty() ? "" : "$") + x;
        return text;
    }
    std::vector<std::string> kovMessages()
    {
        std::vector<std::string> out;
        for (const auto& m : peer->messages()) {
            const auto f = m.fields();
            // Keeps only messages whose second field starts with KOV, so restart commands and
            // other traffic are left out.
            if (f.size() > 1 && f[1].rfind("KOV", 0) == 0)
                out.push_back(kov(f));
        }
        return out;
    }
};

TEST_F(Events, PppdEventsReachMonitorsAndTheSubmodule)
{
    startConnected();
    const int pid = startLink(3, 2, {"1"});
    ASSERT_GT(pid, 0);
    const std::string p = std::to_string(pid);
    // Each row gives a fake pppd command, the text monitors must get and the sub-module message
    // expected. With 0xff0a the message carries 65290, while only the low byte 0x0a decides acfc
    // and pfc. IPCP_PROTO_REJECT goes out as KOV7, and unknown pids fall back to link 84 and
    // bundle 16, as in the unit tests.
    const struct {
        std::string command;
        std::string text;
        std::string kov; // empty: nothing goes to the sub-module
    } rows[] = {
        {"event LCP_UP status_flags=0xff0a localMru=1500 peerMru=1400",
         R"({"type": "LCP_UP","linkNo": "3","acfcResult": "IN_USE","localMruResult": "1500","pfcResult": "IN_USE",)"
         R"("remoteMru": "1400"})",
         "[ORLA_EVENT]$KOV6$3$1$65290$0$0$1500$1400$0$0$0$0$0$0$0$0$0"},
        {"event IPCP_UP negoLinkType=1 negoNumClasses=2 localMrru=1600 peerMrru=1500 status_flags=0x30 "
         "negoLocalIpAddr=10.0.0.1 negRemoteIpAddr=10.0.0.2 iphcEnable=1 max_period=256 max_time=5 max_header=168 "
         "tcp_space=15 non_tcp_space=16",
         R"({"type": "IPCP_UP","bundleId": "2","fMaxPeriodPeer": "256","fMaxTimePeer": "5",)"
         R"("ipHeaderCompressionResult": "IN_USE","maxHeaderPeer": "168","nonTcpSpacePeer": "16",)"
         R"("localMrruResult": "1600","endpointDiscriminatorResult": "IN_USE","multiClassResult": "1",)"
         R"("remoteMrru": "1500","shortSeqNbrFormatResult": "IN_USE","negoLocalIpAddr": "10.0.0.1",)"
         R"("negRemoteIpAddr": "10.0.0.2"})",
         "[ORLA_EVENT]$KOV8$3$65$48$1$2$0$0$1600$1500$167772162$1$256$5$168$15$16"},
        {"event IPCP_DOWN", R"({"type": "IPCP_DOWN","bundleId": "2"})",
         "[ORLA_EVENT]$KOV9$3$66$0$0$0$0$0$0$0$0$0$0$0$0$0$0"},
        {"event IPCP_NEGO_FAILURE", R"({"type": "IPCP_NEGO_FAILURE","bundleId": "2"})", ""},
        {"event LCP_NEGO_FAILURE", R"({"type": "LCP_NEGO_FAILURE","linkNo": "3"})", ""},
        {"event AUTH_FAILURE", R"({"type":  event : AUTH_FAILURE)", ""},
        {"event STATE_INFO", R"({"type":  event : STATE_INFO)", ""},
        {"event IPCP_PROTO_REJECT localMru=9", R"({"type":  event : INVALID_EVENT)",
         "[ORLA_EVENT]$KOV7$3$64$0$0$0$9$0$0$0$0$0$0$0$0$0$0"},
        {"event 99", R"({"type":  event : INVALID_EVENT)", ""},
        // Records that name no pppd of this daemon.
        {"event LCP_UP pid=99999", R"({"type": "LCP_UP","linkNo": "84","acfcResult": "NOT_IN_USE",)"
                                   R"("localMruResult": "0","pfcResult": "NOT_IN_USE","remoteMru": "0"})",
         "[ORLA_EVENT]$KOV6$84$1$0$0$0$0$0$0$0$0$0$0$0$0$0$0"},
        {"event LCP_DOWN pid=0", R"({"type": "LCP_DOWN","linkNo": "84"})",
         "[ORLA_EVENT]$KOV7$84$64$0$0$0$0$0$0$0$0$0$0$0$0$0$0"},
        {"event IPCP_UP pid=-1", R"({"type": "IPCP_UP","bundleId": "16","fMaxPeriodPeer": "0","fMaxTimePeer": "0",)"
                                 R"("ipHeaderCompressionResult": "NOT_IN_USE","maxHeaderPeer": "0",)"
                                 R"("nonTcpSpacePeer": "0","localMrruResult": "0",)"
                                 R"("endpointDiscriminatorResult": "NOT_IN_USE","multiClassResult": "0",)"
                                 R"("remoteMrru": "0","shortSeqNbrFormatResult": "NOT_IN_USE",)"
                                 R"("negoLocalIpAddr": "0.0.0.0","negRemoteIpAddr": "0.0.0.0"})",
         "[ORLA_EVENT]$KOV8$84$65$0$0$0$0$0$0$0$0$0$0$0$0$0$0"},
    };
    std::vector<std::string> texts;
    std::vector<std::string> kovs;
    for (const auto& row : rows) {
        // Each row is awaited before the next is sent, so the monitor's event list matches the row
        // order one for one.
        pppdCommand(3, row.command);
        texts.push_back(row.text);
        ASSERT_TRUE(monitor->waitEvents(texts.size())) << row.command;
        EXPECT_EQ(row.text, monitor->events().back()) << row.command;
        if (!row.kov.empty()) {
            kovs.push_back(row.kov);
            ASSERT_TRUE(peer->waitFor([&](const Message& m) { return kov(m.fields()) == row.kov; })) << row.command;
        }
    }
    // The peer got exactly the non-empty rows' messages, in row order, and nothing more.
    EXPECT_EQ(kovs, kovMessages());
    EXPECT_EQ(texts, monitor->events());
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, " handlePppdNotificationEvent() received IPCP_PROTO_REJECT from pppd"));
    // Pid -1 matches no link, so its state cannot be updated.
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Could not update state for pid:-1"));
    // The rejected IPCP went out as LCP down but started no restart rendezvous.
    EXPECT_EQ(0u, syslog->count(LOG_INFO, "removePid():Changed link state:1 to state:1"));

    // A new monitor gets the same texts as state lines. The last text joins the list only
    // after its event went to the sub-module, so a monitor that comes in between misses
    // it: monitors come until one has it.
    std::vector<std::string> packets;
    ASSERT_TRUE(testkit::eventually([&] {
        Monitor late;
        // Each try uses a fresh Monitor and gives it up to 500 ms to receive the last state line.
        late.waitFor("[STATE] " + texts.back(), 500ms);
        packets = late.packets();
        return !packets.empty() && packets.back() == "[STATE] " + texts.back();
    })) << ::testing::PrintToString(packets);
    std::vector<std::string> states;
    // substr(8) drops the 8-character "[STATE] " prefix.
    for (const auto& s : packets)
        states.push_back(s.substr(8));
    EXPECT_EQ(texts, states);
}

TEST_F(Events, EachLinkRestartsOnceWhenBothItsEndsAreSeen)
{
    startConnected();
    const int first = startLink(1);
    const int second = startLink(2);
    const int twice = startLink(4);
    const int failed = startLink(5);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(twice, 0);
    ASSERT_GT(failed, 0);

    // LCP down, then the end of the process.
    pppdCommand(1, "event LCP_DOWN");
    // LCP down came first, so the pid stays in place and the restart waits for the process to end.
    ASSERT_TRUE(syslog->waitFor(LOG_INFO, "removePid():Could not remove PID:" + std::to_string(first)));
    ASSERT_TRUE(syslog->waitFor(LOG_INFO, "removePid():Changed link state:1 to state:1"));
    pppdCommand(1, "exit 0");
    // The restart is sent only now that both ends of link 1 are seen.
    ASSERT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", 1));
    EXPECT_EQ(std::vector<std::string>{"1"}, restarts());

    // The end of the process, then its LCP down (here written after it died).
    pppdCommand(2, "exit 0");
    ASSERT_TRUE(syslog->waitFor(LOG_INFO, "removePid():Changed link state:4 to state:4"));
    // The fake pppd is gone, so its LCP down is written on a fresh plugin connection.
    PluginClient plugin;
    fakepppd::Record down;
    down.event = fakepppd::LCP_DOWN;
    down.pid = second;
    ASSERT_TRUE(plugin.write(down));
    ASSERT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", 2));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), restarts());

    // Two LCP downs without an end: no restart.
    pppdCommand(4, "event LCP_DOWN");
    pppdCommand(4, "event LCP_DOWN");
    // The total of 3 is this link's two lines plus the one from link 1. No process end follows, so
    // no restart is sent.
    ASSERT_TRUE(testkit::eventually(
        [&] { return syslog->count(LOG_INFO, "removePid():Changed link state:1 to state:1") == 3; }));

    // pppd could not lock or open the tty: no restart, and the pid is never signalled.
    pppdCommand(5, "exit 6");
    ASSERT_TRUE(syslog->waitFor(LOG_ERR, "Pid is not set:" + std::to_string(failed)));
    // The stop command for link 5 finds no pid to signal.
    command({"2", "5"});
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "executeCmd() Pid:" + std::to_string(failed) + " not found"));

    // Freed slots have nothing to hang up.
    command({"2", "1"});
    command({"2", "2"});
    // After their restarts the slots of links 1 and 2 hold pid -1, so each stop logs "Pid:-1 not
    // found" and the count reaches 2.
    EXPECT_TRUE(testkit::eventually(
        [&] { return syslog->count(LOG_INFO, "executeCmd() Pid:-1 not found") == 2; }));
    sync();
    // Nothing since then added a restart.
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), restarts());
}

TEST_F(Events, AStopCommandHangsUpPppdAndTheLinkRestarts)
{
    startConnected();
    const int pid = startLink(7);
    ASSERT_GT(pid, 0);
    const size_t mark = traceMark();
    // The stop command hangs up link 7's pppd. The fake pppd logs its exit code, and the daemon
    // then sends one KOV7 and a restart.
    command({"2", "7"});
    ASSERT_TRUE(waitPppdLog("exit code=16 link=7 pid=" + std::to_string(pid)));
    ASSERT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", 1));
    EXPECT_EQ(std::vector<std::string>{"7"}, restarts());
    EXPECT_EQ(1u, peer->messagesOfType("KOV7").size());
    // The first traced call after the stop deletes link 7's MPLS entry.
    EXPECT_EQ("nubo_mpls_deleteMpls4Ppp link=7 -> 0", traceSince(mark).at(0));

    // The sub-module starts it again.
    const int again = startLink(7, 0, {"0"});
    // A new pppd for the same link must run under a new pid.
    EXPECT_GT(again, 0);
    EXPECT_NE(pid, again);

    // A pppd that dies of a signal ends like any other: it waits for its LCP down.
    pppdCommand(7, "crash");
    // As in the first case of the restart test, the pid is kept until its LCP down arrives.
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "removePid():Could not remove PID:" + std::to_string(again)));
}

TEST_F(Events, RecordsWrittenInPiecesAreJoined)
{
    startConnected();
    const int pid = startLink(8);
    ASSERT_GT(pid, 0);
    // Each record goes out in two writes split at byte 1, 50 or 135. localMru carries the split
    // offset, so the events can be told apart.
    for (const char* at : {"1", "50", "135"})
        pppdCommand(8, std::string("split LCP_UP localMru=") + at + " at=" + at);
    ASSERT_TRUE(monitor->waitEvents(3));
    const auto events = monitor->events();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(std::string::npos, events[i].find(R"("linkNo": "8")")) << events[i];
    EXPECT_NE(std::string::npos, events[0].find(R"("localMruResult": "1")"));
    EXPECT_NE(std::string::npos, events[2].find(R"("localMruResult": "135")"));

    // A connection that ends inside a record loses only that record.
    {
        PluginClient plugin;
        fakepppd::Record r;
        r.event = fakepppd::LCP_UP;
        r.pid = pid;
        const auto bytes = r.encode();
        // One whole record, then the first 60 bytes of another. The client closes at the end of
        // the block, so only the partial record is lost.
        ASSERT_TRUE(plugin.writeBytes(std::string(bytes.begin(), bytes.end()) +
                                      std::string(bytes.begin(), bytes.begin() + 60)));
    }
    EXPECT_TRUE(syslog->waitFor(
        LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: connection closed inside a record, 60 bytes dropped"));
    // The whole record still reached the monitors as the fourth event.
    EXPECT_TRUE(monitor->waitEvents(4));

    // The endpoint value is logged within its 23 bytes even when unterminated.
    pppdCommand(8, "event STATE_INFO peerEpValue=ABCDEFGHIJKLMNOPQRSTUVW peerEpLength=23");
    EXPECT_TRUE(syslog->waitFor([](const testkit::LogRecord& r) {
        return r.text.find("peerEpLenth = 23, peerEpValue = ABCDEFGHIJKLMNOPQRSTUVW, peeripcpaddress") !=
               std::string::npos;
    }));
}

TEST_F(Events, ConnectionsBeyondThePollListAreRefusedAndTheRestKeepWorking)
{
    rlimit files;
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The soft limit is raised only where the hard limit allows, so the 1100 clients below can be
    // opened.
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096; // for the daemon too, which inherits it
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    startConnected();
    const int pid = startLink(9); // its own plugin connection is one of the entries
    ASSERT_GT(pid, 0);
    std::vector<std::unique_ptr<PluginClient>> clients;
    for (int i = 0; i < 1100; ++i) {
        clients.push_back(std::make_unique<PluginClient>());
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // 1024 entries: the listening socket, the fake pppd and 1022 of ours.
    const auto refused = [&] {
        size_t n = 0;
        for (const auto& t : syslog->texts())
            n += t.rfind("GSM_NUBO:: pppd_wait_for_event: too many connections (1023), closing ", 0) == 0 ? 1 : 0;
        return n;
    };
    // 1100 clients against 1022 free entries leaves 1100 - 1022 = 78 refused.
    ASSERT_TRUE(testkit::eventually([&] { return refused() == 78; }, 20000ms)) << refused();

    fakepppd::Record r;
    r.event = fakepppd::LCP_UP;
    r.pid = pid;
    // The first client was connected before the list filled, so its record is served.
    ASSERT_TRUE(clients.front()->write(r));
    ASSERT_TRUE(monitor->waitEvents(1));
    pppdCommand(9, "event IPCP_DOWN");
    ASSERT_TRUE(monitor->waitEvents(2));

    // Closing all 1100 frees their entries, so a fresh connection is served and the refusal count
    // stays at 78.
    clients.clear();
    PluginClient fresh;
    ASSERT_TRUE(fresh.write(r));
    ASSERT_TRUE(monitor->waitEvents(3));
    EXPECT_EQ(78u, refused());
}

TEST_F(Events, OutOfDescriptorsBothAcceptLoopsPauseServeWhatTheyHaveAndRecover)
{
    startConnected();
    const std::string controlExhausted =
        "acceptClient():Error:Too many open files while accepting a client; new clients wait";
    const std::string pluginExhausted = "GSM_NUBO:: pppd_wait_for_event: accept error :Too many open files";
    // A command client and a plugin connection taken in before descriptors run out.
    testkit::SeqPacketClient control = testkit::connectWhenReady(socketPath);
    // A served request is expected to be answered with eight zero bytes.
    const auto answered = [&] {
        if (!control.send("Singlecast $execute$show$links"))
            return false;
        const auto reply = control.recv();
        return reply && reply->size() == 8 && std::memcmp(reply->data(), "\0\0\0\0\0\0\0\0", 8) == 0;
    };
    ASSERT_TRUE(answered());
    fakepppd::Record r;
    r.event = fakepppd::IPCP_DOWN;
    r.pid = 4242;
    PluginClient plugin;
    ASSERT_TRUE(plugin.write(r));
    ASSERT_TRUE(monitor->waitEvents(1));

    const int open = testkit::openDescriptors(daemon->pid());
    ASSERT_GT(open, 0);
    const unsigned long ownLimit = testkit::descriptorLimit(daemon->pid());
    ASSERT_GT(ownLimit, 0u);
    // Only four descriptors are left to the daemon. The 40 connections held below are more than
    // enough to exhaust them in both accept loops.
    const int limit = open + 4;
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), static_cast<unsigned long>(limit)));
    std::vector<int> held = testkit::holdConnections(socketPath, SOCK_SEQPACKET, 20);
    const std::vector<int> heldPlugins = testkit::holdConnections("/tmp/pppd_alarm_plugin", SOCK_STREAM, 20);
    held.insert(held.end(), heldPlugins.begin(), heldPlugins.end());
    // Opening descriptors is asynchronous, so the test polls until the daemon's count reaches the
    // limit.
    ASSERT_TRUE(testkit::eventually([&] { return testkit::openDescriptors(daemon->pid()) >= limit; }))
        << "the daemon never reached its limit";
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, controlExhausted));
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, pluginExhausted));

    // What each loop already has is served while it cannot take more.
    EXPECT_TRUE(answered());
    ASSERT_TRUE(plugin.write(r));
    EXPECT_TRUE(monitor->waitEvents(2));
    // Neither loop spins, and each logs its episode once.
    const auto before = testkit::cpuTime(daemon->pid());
    std::this_thread::sleep_for(1s);
    // Less than 300 ms of CPU over a one-second sleep shows that neither loop retries accept() in
    // a busy loop.
    EXPECT_LT((testkit::cpuTime(daemon->pid()) - before).count(), 300) << "ms of CPU: an accept loop spins";
    EXPECT_EQ(1u, syslog->count(LOG_ERR, controlExhausted));
    EXPECT_EQ(1u, syslog->count(LOG_ERR, pluginExhausted));

    // Once descriptors are free, new clients and plugins are served again.
    for (const int fd : held)
        ::close(fd);
    // The daemon's own limit is restored only after the held connections are closed.
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), ownLimit));
    EXPECT_EQ("Successful\n", client({"execute", "show", "links"}).out);
    PluginClient fresh;
    ASSERT_TRUE(fresh.write(r));
    EXPECT_TRUE(monitor->waitEvents(3));
}

} // namespace
} // namespace quillettest
