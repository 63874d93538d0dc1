#include "QuilletFixture.h"

#include <csignal>
#include <fstream>
#include <sstream>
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
    // A start command of `link` whose option file says `mru`.
    static std::string start(int link, int mru)
    {
        std::vector<std::string> f = {"0", std::to_string(link)};
        while (f.size() < 26)
            f.push_back(f.size() == 8 ? std::to_string(mru) : f.size() == 12 ? "0.0.0.0" : "0");
        f.push_back("0");
        return VarnelPeer::command(f);
    }
    std::vector<std::string> restarts()
    {
        std::vector<std::string> out;
        for (const auto& f : peerMessages("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD"))
            out.push_back(f.at(2));
        return out;
    }

    std::vector<pid_t> children_;
};

TEST_F(PppdProcess, aParentThatIgnoresAndBlocksSigchldHidesNoChildsEnd)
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

TEST_F(PppdProcess, aReapedPppdsPidIsNeverSignalled)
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

TEST_F(PppdProcess, aRecordSentAtOnceNamesTheLinkOfItsPppd)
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
