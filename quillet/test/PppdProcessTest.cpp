#include "QuilletFixture.h"

#include "testkit/Resources.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace quillettest {
namespace {

constexpr const char* holdDir = "/tmp/holdpoints";

// pppd's processes as the daemon starts, watches, hangs up and restarts them, with the
// parents, crashes and scheduling that real systems bring.
class PppdProcess : public QuilletTest {
protected:
    void TearDown() override
    {
        // Let any held thread go before the daemon is stopped.
        release("spawn");
        release("reap");
        release("throw");
        for (const pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        QuilletTest::TearDown();
    }

    // The daemon with the hold points preloaded.
    void startHeld(std::vector<std::string> env = {})
    {
        ASSERT_EQ(0, ::mkdir(holdDir, 0755));
        env.push_back(std::string("LD_PRELOAD=") + HOLDPOINTS_PATH);
        env.push_back(std::string("HOLDPOINTS_DIR=") + holdDir);
        startConnected(env);
    }
    static void arm(const std::string& point) { writeFile(std::string(holdDir) + "/" + point, ""); }
    static void release(const std::string& point) { ::unlink((std::string(holdDir) + "/" + point).c_str()); }
    static bool waitHold(const std::string& line)
    {
        return testkit::eventually([&] {
            std::istringstream log(readFile(std::string(holdDir) + "/log"));
            std::string l;
            while (std::getline(log, l)) {
                if (l == line)
                    return true;
            }
            return false;
        });
    }

    // A process of the test that waits until it is killed (by SIGHUP too).
    pid_t child()
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;)
                ::pause();
        }
        children_.push_back(pid);
        return pid;
    }
    // A new process given exactly `pid`, as the system may give a freed pid to anyone;
    // -1 when some other process got it first every time.
    pid_t childAt(pid_t pid)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1 << std::flush;
            const pid_t got = child();
            if (got == pid)
                return got;
            ::kill(got, SIGKILL);
        }
        return -1;
    }
    // How a child of the test ended: -1 while it runs, else its wait status.
    static int ended(pid_t pid)
    {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid ? status : -1;
    }
    static std::string lockPath(int link) { return "/var/lock/LCK..llp_tty" + std::to_string(link); }
    // The tty lock of `link` as pppd writes it.
    static void lockTty(int link, pid_t owner)
    {
        char text[16];
        std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(owner));
        writeFile(lockPath(link), text);
    }
    // A start command of `link` whose option file says `mru`.
    static std::string start(int link, int mru)
    {
        std::vector<std::string> f = {"0", std::to_string(link)};
        while (f.size() < 26)
            f.push_back(f.size() == 8 ? std::to_string(mru) : f.size() == 12 ? "0.0.0.0" : "0");
        f.push_back("0");
        return VarnelPeer::command(f);
    }
    size_t pppdLogged(const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& l : pppdLog())
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    std::vector<pid_t> children_;
};

TEST_F(PppdProcess, AParentThatIgnoresAndBlocksSigchldHidesNoChildsEnd)
{
    launcher = {ODD_PARENT_PATH, "-i", std::to_string(SIGCHLD), "-b", std::to_string(SIGCHLD),
                "-i", std::to_string(SIGHUP)};
    peer = std::make_unique<VarnelPeer>();
    startConnected();
    const int pid = startLink(2);
    ASSERT_GT(pid, 0);
    const PppdRun run = pppdRun(2, pid);
    EXPECT_EQ("", run.info.at("ignored"));
    EXPECT_EQ("", run.info.at("blocked"));

    // The end of pppd is seen: with its LCP down the link is restarted.
    pppdCommand(2, "event LCP_DOWN");
    pppdCommand(2, "exit 0");
    EXPECT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", 1)) << daemon->err();
    EXPECT_EQ(std::vector<std::string>{"2"}, restarts());
    EXPECT_EQ(0u, syslog->count(LOG_ERR, "Error in waitpid:-1, err:No child processes"));

    // So is tftp's: an upload that worked is a reload that worked.
    const auto r = client({"reload"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_TRUE(peer->waitCount("reload", 1));
}

TEST_F(PppdProcess, AStaleTtyLockDoesNotDelayTheStart)
{
    startConnected();
    const struct {
        const char* what;
        int link;
        std::function<pid_t()> leaveLock; // the pid the lock names
    } cases[] = {
        {"pppd killed with its lock in place", 3,
         [&] {
             const pid_t pid = startLink(3);
             pppdCommand(3, "killed");
             EXPECT_TRUE(waitPppdLog("killed link=3 pid=" + std::to_string(pid)));
             return pid;
         }},
        {"a lock naming a pid that no process has", 4,
         [&] {
             pid_t unused = 30000;
             while (::kill(unused, 0) == 0 || errno != ESRCH)
                 ++unused;
             lockTty(4, unused);
             return unused;
         }},
    };
    for (const auto& c : cases) {
        const pid_t owner = c.leaveLock();
        ASSERT_GT(owner, 0) << c.what;
        struct stat st;
        ASSERT_EQ(0, ::stat(lockPath(c.link).c_str(), &st)) << c.what;

        const size_t ready = pppdLogged("ready link=" + std::to_string(c.link) + " ");
        ASSERT_TRUE(peer->send(start(c.link, 0)));
        // Either the new pppd runs or the daemon gives up on the lock; only one may happen.
        const std::string refused = "Failed to start pppd for link " + std::to_string(c.link) + ": tty still locked";
        ASSERT_TRUE(testkit::eventually([&] {
            return pppdLogged("ready link=" + std::to_string(c.link) + " ") > ready || syslog->count(LOG_ERR, refused) > 0;
        }, 30000ms)) << c.what;
        EXPECT_EQ(0u, syslog->count(LOG_ERR, refused)) << c.what;
        EXPECT_EQ(1u, pppdLogged("stale-lock owner=" + std::to_string(owner) + " ")) << c.what;
        EXPECT_EQ(1u, syslog->count(LOG_WARNING, "Stale tty lock " + lockPath(c.link) + " of pid " +
                                                     std::to_string(owner) + ", not waiting for it"))
            << c.what;
    }
}

TEST_F(PppdProcess, StartsWaitingForALiveLockLeaveTheDaemonAnswering)
{
    startConnected();
    // A process that still runs holds the ttys of links 5 and 6, as a pppd that is still
    // ending does.
    const pid_t holder = child();
    lockTty(5, holder);
    lockTty(6, holder);
    ASSERT_TRUE(peer->send(start(5, 0) + start(6, 0)));

    // Both starts wait; the control socket answers meanwhile.
    const auto r = client({"execute", "anything"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_EQ(0u, syslog->count(LOG_ERR, "Failed to start pppd for link 5: tty still locked"));
    EXPECT_EQ(0u, syslog->count(LOG_ERR, "Failed to start pppd for link 6: tty still locked"));
    EXPECT_EQ(0u, pppdLogged("start link=5 ") + pppdLogged("start link=6 "));

    // The sub-module's commands run meanwhile, in order: a stop of link 6 withdraws its
    // waiting start, the start after it stays.
    command({"2", "6"});
    ASSERT_TRUE(peer->send(start(6, 1234)));
    sync();
    EXPECT_EQ(0u, pppdLogged("start link=5 ") + pppdLogged("start link=6 "));

    // The holder lets go of one tty cleanly and dies with the other still locked.
    ::unlink(lockPath(5).c_str());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    children_.clear();
    const int five = waitPppd(5);
    const int six = waitPppd(6);
    ASSERT_GT(five, 0);
    ASSERT_GT(six, 0);
    EXPECT_NE(std::string::npos, pppdRun(6, six).options.find("mru 1234 \n")) << "the withdrawn start ran";
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "Start of pppd for link 6 withdrawn by a stop command"));
    sync();
    EXPECT_EQ(1u, pppdLogged("start link=6 "));
    EXPECT_EQ(1u, pppdLogged("start link=5 "));
}

TEST_F(PppdProcess, AStopBehindStartsWaitingForTheirTtyWithdrawsThemAtOnce)
{
    startConnected();
    // Two starts of one link wait for its tty, which a running process holds; the
    // sub-module then stops the link.
    const pid_t holder = child();
    lockTty(6, holder);
    ASSERT_TRUE(peer->send(start(6, 0) + start(6, 1234) + VarnelPeer::command({"2", "6"})));

    // The stop neither waits for the tty nor lets the starts it came after run.
    const auto r = client({"execute", "anything"});
    EXPECT_EQ("Successful\n", r.out);
    const std::string withdrawn = "Start of pppd for link 6 withdrawn by a stop command";
    EXPECT_TRUE(testkit::eventually([&] { return syslog->count(LOG_INFO, withdrawn) == 2; }))
        << syslog->count(LOG_INFO, withdrawn);
    EXPECT_EQ(0u, syslog->count(LOG_ERR, "Failed to start pppd for link 6: tty still locked"));

    // The tty is let go: nothing of what was withdrawn starts; a start after the stop does.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    children_.clear();
    ASSERT_TRUE(peer->send(start(6, 4321)));
    const int pid = waitPppd(6);
    ASSERT_GT(pid, 0);
    EXPECT_NE(std::string::npos, pppdRun(6, pid).options.find("mru 4321 \n"));
    sync();
    EXPECT_EQ(1u, pppdLogged("start link=6 "));
    EXPECT_EQ(2u, syslog->count(LOG_INFO, withdrawn));
}

TEST_F(PppdProcess, CommandsOfALinkTakeEffectInTheOrderTheyCame)
{
    startConnected();
    // Starts go on while the next commands are read: a stop right behind a start still
    // finds the pppd that start made, and hangs it up.
    ASSERT_TRUE(peer->send(start(8, 0) + VarnelPeer::command({"2", "8"}) + start(9, 0)));
    EXPECT_GT(waitPppd(9), 0);
    // Hung up this early, pppd may die of the signal before it can report LCP down (its
    // end is then the first half of the link's restart), or report it and end.
    EXPECT_TRUE(testkit::eventually([&] {
        return syslog->count(LOG_INFO, "removePid():Changed link state:4 to state:4") > 0 || restarts().size() == 1;
    })) << "pppd of link 8 runs on";
    const auto texts = syslog->texts();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.rfind("executeCmd() Pid:", 0) == 0; }))
        << "the stop did not find the pppd";
}

TEST_F(PppdProcess, TwoStartsOfALinkBackToBackRunOnePppdThatItsStopHangsUp)
{
    startConnected();
    // The sub-module sends each link's start twice, as it does again after a reconnect,
    // the second with other options; then it stops every link.
    constexpr int links = 20;
    std::string starts;
    for (int link = 0; link < links; ++link)
        starts += start(link, 1000 + link) + start(link, 2000 + link);
    ASSERT_TRUE(peer->send(starts));
    std::vector<int> pids;
    for (int link = 0; link < links; ++link) {
        pids.push_back(waitPppd(link));
        ASSERT_GT(pids.back(), 0) << "link " << link;
    }
    std::string stops;
    for (int link = 0; link < links; ++link)
        stops += VarnelPeer::command({"2", std::to_string(link)});
    ASSERT_TRUE(peer->send(stops));

    // Each link's one pppd, run with the first start's options, is hung up, reports LCP
    // down for its own link, and the link is restarted.
    ASSERT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", links, 30000ms))
        << restarts().size() << " links restarted";
    std::vector<std::string> restarted = restarts();
    std::sort(restarted.begin(), restarted.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    std::vector<std::string> all;
    for (int link = 0; link < links; ++link) {
        const std::string n = std::to_string(link);
        all.push_back(n);
        EXPECT_TRUE(waitPppdLog("exit code=16 link=" + n + " pid=" + std::to_string(pids[link]))) << "link " << n;
        EXPECT_EQ(1u, pppdLogged("start link=" + n + " ")) << "link " << n;
        EXPECT_NE(std::string::npos,
                  pppdRun(link, pids[link]).options.find("mru " + std::to_string(1000 + link) + " \n"))
            << "link " << n;
    }
    EXPECT_EQ(all, restarted);
    std::vector<std::string> downs;
    for (const auto& f : peerMessages("KOV7"))
        downs.push_back(f.at(2));
    std::sort(downs.begin(), downs.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    EXPECT_EQ(all, downs) << "LCP down reported for another link";
    for (const auto& e : monitor->events())
        EXPECT_EQ(std::string::npos, e.find(R"("linkNo": "84")")) << e;
}

TEST_F(PppdProcess, AStartOfALinkWhosePppdRunsWaitsBoundedAndLeavesItsOptionFileAlone)
{
    startConnected();
    ASSERT_TRUE(peer->send(start(4, 1000)));
    const int pid = waitPppd(4);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer->send(start(4, 2000)));
    // The daemon answers while the start waits; the wait ends as one for a held tty.
    const auto r = client({"execute", "anything"});
    EXPECT_EQ("Successful\n", r.out);
    ASSERT_TRUE(syslog->waitFor(LOG_ERR, "Failed to start pppd for link 4: tty still locked", 30000ms));
    EXPECT_NE(std::string::npos, readFile("/opt/kelm/etc/ppp/options4").find("mru 1000 \n"))
        << readFile("/opt/kelm/etc/ppp/options4");
    EXPECT_EQ(1u, pppdLogged("start link=4 "));
    EXPECT_EQ(0, ::kill(pid, 0));
    // Its stop still finds it.
    command({"2", "4"});
    EXPECT_TRUE(waitPppdLog("exit code=16 link=4 pid=" + std::to_string(pid)));
}

TEST_F(PppdProcess, AStartThatThrowsLeavesItsLinkFreeToStartAgain)
{
    startHeld();
    // Looking at the tty's lock throws, with an exception of no standard type.
    writeFile(std::string(holdDir) + "/throw", lockPath(3));
    ASSERT_TRUE(peer->send(start(3, 0)));
    ASSERT_TRUE(waitHold("throw " + lockPath(3)));
    release("throw");
    const std::string failed = "Failed to start pppd for link 3: unknown exception";
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, failed));

    // The link starts again, and its stop is served.
    const int pid = startLink(3);
    ASSERT_GT(pid, 0);
    command({"2", "3"});
    EXPECT_TRUE(waitPppdLog("exit code=16 link=3 pid=" + std::to_string(pid)));
    EXPECT_EQ(1u, syslog->count(LOG_ERR, failed));
}

TEST_F(PppdProcess, AReapedPppdsPidIsNeverSignalled)
{
    startHeld();
    const int pid = startLink(5);
    ASSERT_GT(pid, 0);

    // pppd ends; the thread that reaps it is held right after the reap, as a preempted
    // thread may be, and the system gives the freed pid to another process.
    arm("reap");
    pppdCommand(5, "exit 0");
    ASSERT_TRUE(waitHold("reap " + std::to_string(pid)));
    const pid_t other = childAt(pid);
    ASSERT_EQ(pid, other) << "could not give the pid to another process";

    // The sub-module stops the link: nothing of the link runs any more, so nothing is
    // hung up, least of all the other process.
    command({"2", "5"});
    EXPECT_EQ(-1, ended(other)) << "the other process got a signal meant for pppd";
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "executeCmd() Pid:" + std::to_string(pid) + " not found"));

    // Released, the reaper finishes its work: the end is half of the link's restart.
    release("reap");
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "removePid():Changed link state:4 to state:4"));
}

TEST_F(PppdProcess, APidGivenToAPppdOfAnotherLinkBelongsToThatLink)
{
    startHeld();
    const struct {
        const char* what;
        int oldLink;
        int newLink;
        bool heldAfterReap; // the new pppd starts before the old one's end has been handled
    } cases[] = {
        {"the old slot waits for its LCP down", 5, 7, false},
        {"the reaper is held between the reap and its look-up", 6, 2, true},
    };
    size_t waiting = 0;
    std::vector<std::string> restarted;
    for (const auto& c : cases) {
        const int old = startLink(c.oldLink);
        ASSERT_GT(old, 0) << c.what;
        if (c.heldAfterReap)
            arm("reap");
        pppdCommand(c.oldLink, "exit 0");
        if (c.heldAfterReap)
            ASSERT_TRUE(waitHold("reap " + std::to_string(old))) << c.what;
        else
            ASSERT_TRUE(testkit::eventually([&] {
                return syslog->count(LOG_INFO, "removePid():Changed link state:4 to state:4") == waiting + 1;
            })) << c.what;

        // The system gives the freed pid to the next pppd the daemon starts.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << old - 1 << std::flush;
        ASSERT_TRUE(peer->send(start(c.newLink, 0)));
        const int pid = waitPppd(c.newLink);
        ASSERT_EQ(old, pid) << c.what << ": could not give the pid to the new pppd";
        release("reap");
        ASSERT_TRUE(testkit::eventually([&] {
            return syslog->count(LOG_INFO, "removePid():Changed link state:4 to state:4") == waiting + 1;
        })) << c.what;
        ++waiting;

        // The new pppd's events are its link's: LCP down is the first half of that link's
        // restart, its end the second.
        const std::string down = "removePid():Changed link state:1 to state:1";
        const size_t downs = syslog->count(LOG_INFO, down);
        const size_t events = monitor->events().size();
        pppdCommand(c.newLink, "event LCP_UP");
        ASSERT_TRUE(monitor->waitEvents(events + 1)) << c.what;
        EXPECT_NE(std::string::npos,
                  monitor->events().at(events).find("\"linkNo\": \"" + std::to_string(c.newLink) + "\""))
            << c.what << ": " << monitor->events().at(events);
        pppdCommand(c.newLink, "event LCP_DOWN");
        EXPECT_TRUE(testkit::eventually([&] { return syslog->count(LOG_INFO, down) == downs + 1; })) << c.what;
        EXPECT_EQ(restarted, restarts()) << c.what;
        pppdCommand(c.newLink, "exit 0");
        restarted.push_back(std::to_string(c.newLink));
        EXPECT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", restarted.size())) << c.what;
        EXPECT_EQ(restarted, restarts()) << c.what;
    }
}

TEST_F(PppdProcess, EndsOfPppdsAreSeenAfterTheFirstWasWatchedWithoutDescriptors)
{
    startHeld();
    // The first pppd is spawned; before it is watched the daemon runs out of descriptors
    // (clients that connect and hold on).
    arm("spawn");
    ASSERT_TRUE(peer->send(start(1, 0)));
    const int first = waitPppd(1);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitHold("spawn " + std::to_string(first)));
    const int open = testkit::openDescriptors(daemon->pid());
    ASSERT_GT(open, 0);
    const unsigned long ownLimit = testkit::descriptorLimit(daemon->pid());
    ASSERT_GT(ownLimit, 0u);
    const int limit = open + 4;
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), static_cast<unsigned long>(limit)));
    const std::vector<int> held = testkit::holdConnections(socketPath, SOCK_SEQPACKET, 20);
    ASSERT_TRUE(testkit::eventually([&] { return testkit::openDescriptors(daemon->pid()) >= limit; }))
        << "the daemon never reached its limit";
    release("spawn");
    ASSERT_TRUE(syslog->waitFor([](const testkit::LogRecord& r) {
        return r.text.rfind(" Created Exit handler thread with stack_size: ", 0) == 0;
    }));
    for (const int fd : held)
        ::close(fd);
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), ownLimit));
    ASSERT_EQ("Successful\n", client({"execute", "anything"}).out);

    // Each link restarts once its pppd has reported LCP down and ended: the first, and
    // one started once descriptors were back.
    std::vector<std::string> restarted;
    for (const int link : {1, 2}) {
        if (link != 1) {
            ASSERT_GT(startLink(link), 0);
        }
        pppdCommand(link, "event LCP_DOWN");
        pppdCommand(link, "exit 0");
        restarted.push_back(std::to_string(link));
        EXPECT_TRUE(peer->waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", restarted.size())) << "link " << link;
        EXPECT_EQ(restarted, restarts());
    }
}

TEST_F(PppdProcess, ARecordSentAtOnceNamesTheLinkOfItsPppd)
{
    startHeld({"FAKEPPPD_ON_START=LCP_UP"});
    // The thread that started pppd is held before it has done anything else, while pppd
    // reports its first event.
    arm("spawn");
    ASSERT_TRUE(peer->send(start(7, 0)));
    const int pid = waitPppd(7);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitHold("spawn " + std::to_string(pid)));
    ASSERT_TRUE(waitPppdLog("sent LCP_UP recordpid=" + std::to_string(pid) + " link=7 pid=" + std::to_string(pid)));
    // Time for the event thread to take the record in (a daemon that reports it early
    // shows it now; one that waits for the start shows nothing).
    monitor->waitForText("LCP_UP", 1000ms);
    release("spawn");

    ASSERT_TRUE(monitor->waitForText("LCP_UP"));
    EXPECT_NE(std::string::npos, monitor->events().at(0).find(R"("linkNo": "7")")) << monitor->events().at(0);
    ASSERT_TRUE(peer->waitCount("KOV6", 1));
    EXPECT_EQ("7", peerMessages("KOV6").at(0).at(2));
}

} // namespace
} // namespace quillettest
