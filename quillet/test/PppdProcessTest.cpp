#include "QuilletFixture.h"

#include <csignal>
#include <syslog.h>

namespace quillettest {
namespace {

// pppd's processes as the daemon starts, watches, hangs up and restarts them, with the
// parents, crashes and scheduling that real systems bring.
class PppdProcess : public QuilletTest {
protected:
    std::vector<std::string> restarts()
    {
        std::vector<std::string> out;
        for (const auto& f : peerMessages("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD"))
            out.push_back(f.at(2));
        return out;
    }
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

} // namespace
} // namespace quillettest
