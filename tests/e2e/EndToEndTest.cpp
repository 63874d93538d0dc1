// A component on the framework and the model library in its own process, a model peer on
// its communication point: the peer's MOs reach the component through a subscription and
// the component's commits reach the peer.
#include "modelpeer/ModelPeer.h"

#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Resources.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

using modelpeer::Json;
using namespace std::chrono_literals;

const std::string point = "/tmp/echo.tolk";
// util-linux's, to start the component with a descriptor limit and change it as it runs.
char const* const PRLIMIT_PATH = "/usr/bin/prlimit";

// CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Whether a process keeps a CPU busy over a while: a loop that spins uses all of it, one
// that waits almost none.
bool spins(pid_t pid)
{
    const long before = cpuTicks(pid);
    std::this_thread::sleep_for(1s);
    return cpuTicks(pid) - before > ::sysconf(_SC_CLK_TCK) / 4;
}

// The descriptors a process has open, by number, with what they refer to.
std::map<int, std::string> descriptors(pid_t pid)
{
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return fds;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        fds[std::stoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    ::closedir(d);
    return fds;
}

bool closeOnExec(pid_t pid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "flags:") == 0)
            return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    return false;
}

std::string packet(unsigned short id, std::string const& payload)
{
    return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)} + payload;
}

// What a raw peer hears after its hello: "served", "closed" or "nothing".
std::string helloOutcome(testkit::SeqPacketClient& client)
{
    if (!client.send(packet(modelpeer::registry, R"({"op":"hello"})")))
        return "closed";
    auto reply = client.recv(10s);
    if (!reply)
        return "nothing";
    return reply->empty() ? "closed" : "served";
}

TEST(EndToEnd, PeerAndComponentSeeEachOthersCommits)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver syslog;
    testkit::Process component({ECHO_PATH, "--commpoint", point});
    modelpeer::ModelPeer peer;
    ASSERT_TRUE(peer.connect(point));
    auto hello = peer.hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["mos"], 0);

    ASSERT_TRUE(peer.create(Json::array({modelpeer::mo("RAT-1")})));
    auto roots = peer.waitFor("TESSEL");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["dn"], "RAT-1/TESSEL-1");

    // Two requests in two messages: two commits, two answers under them.
    ASSERT_TRUE(peer.create(modelpeer::mo("RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-1", {{"cells", {"a", "b"}}})));
    ASSERT_TRUE(peer.create(modelpeer::mo("RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-2")));
    auto results = peer.waitFor("RESULT", 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["dn"], "RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-1/RESULT-1");
    EXPECT_EQ(results[0]["data"]["status"], 2);
    EXPECT_EQ(results[1]["dn"], "RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-2/RESULT-1");
    EXPECT_EQ(results[1]["data"]["status"], 0);

    // A malformed message and an empty one are refused; the component goes on serving.
    ASSERT_TRUE(peer.send(modelpeer::updateNotification, R"({"created":[{"dn":"RAT-1/TESSEL-1/X-1"}]})"));
    ASSERT_TRUE(peer.sendRaw(""));
    ASSERT_TRUE(peer.create(modelpeer::mo("RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-3", {{"cells", {"c"}}})));
    ASSERT_EQ(peer.waitFor("RESULT", 3).size(), 3u);
    EXPECT_TRUE(syslog.waitFor([](testkit::LogRecord const& r) {
        return r.text.find("refused message 0x3623") != std::string::npos &&
               r.text.find("unknown class \"X\"") != std::string::npos;
    }));
    EXPECT_TRUE(syslog.waitFor(LOG_ERR, "100000 [tolk] message of 0 bytes without identifier refused from connection 1"));
    EXPECT_TRUE(syslog.waitFor(LOG_INFO, "490001 [EchoComponent] Answered RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-3 "
                                         "with RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-3/RESULT-1"));

    // Deleting the root takes the requests and answers with it.
    ASSERT_TRUE(peer.remove({"RAT-1/TESSEL-1"}));
    ASSERT_TRUE(peer.sync());
    auto again = peer.hello();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["mos"], 1);

    component.kill(SIGTERM);
    auto status = component.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(syslog.waitFor(LOG_INFO, "490001 [EchoComponent] Torn down."));
}

TEST(EndToEnd, APreloadedModelIsThereAtSetUp)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::Process component({ECHO_PATH, "--commpoint", point, "--model", FIXTURE_PATH});
    modelpeer::ModelPeer peer;
    ASSERT_TRUE(peer.connect(point));
    auto hello = peer.hello();
    ASSERT_TRUE(hello);
    // The root was made at set-up, before any peer spoke.
    EXPECT_EQ((*hello)["mos"], 10);
    ASSERT_TRUE(peer.create(modelpeer::mo("MRBTS-1/RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-1")));
    auto results = peer.waitFor("RESULT");
    ASSERT_EQ(results.size(), 1u);
    component.kill(SIGTERM);
    EXPECT_EQ(component.wait(), 0);
}

TEST(EndToEnd, OutOfDescriptorsTheComponentServesWhomItCanAndSaysSoOncePerEpisode)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver syslog;
    testkit::Process component({ECHO_PATH, "--commpoint", point});
    modelpeer::ModelPeer peer;
    ASSERT_TRUE(peer.connect(point));
    ASSERT_TRUE(peer.hello());
    // Sixteen descriptors from here on, as under a parent that set a small limit. Lowered
    // only once a peer is served: with sixteen from its start, a sanitized component may
    // have none left for its own first steps (UBSan's first check of a type needs a pipe,
    // and a program that cannot make one is ended).
    const std::string pid = std::to_string(component.pid());
    ASSERT_EQ(testkit::run({PRLIMIT_PATH, "--pid", pid, "--nofile=16:16"}).status, 0);
    const std::string turnedAway = "100000 [tolk] out of file descriptors: a connecting peer was turned away";

    // Twenty peers connect one after another and hold on: those past the limit are
    // closed at once, the others are served, and the component says so once.
    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        std::vector<testkit::SeqPacketClient> held;
        std::map<std::string, int> outcomes;
        for (int i = 0; i < 20; ++i) {
            held.push_back(testkit::connectWhenReady(point));
            ASSERT_TRUE(held.back().connected());
            ++outcomes[helloOutcome(held.back())];
        }
        EXPECT_GT(outcomes["served"], 0);
        EXPECT_GT(outcomes["closed"], 0);
        EXPECT_EQ(outcomes["served"] + outcomes["closed"], 20);
        ASSERT_TRUE(peer.hello());
        EXPECT_TRUE(syslog.waitFor(LOG_ERR, turnedAway));
        ASSERT_TRUE(peer.sync());
        EXPECT_TRUE(testkit::eventually([&] { return syslog.count(LOG_ERR, turnedAway) >= size_t(episode); }));
        EXPECT_EQ(syslog.count(LOG_ERR, turnedAway), static_cast<size_t>(episode));
        // With descriptors free again (once it has seen the peers leave), peers are
        // served as before.
        held.clear();
        EXPECT_TRUE(testkit::eventually([&] {
            testkit::SeqPacketClient again = testkit::connectWhenReady(point);
            return helloOutcome(again) == "served";
        }));
    }

    // Its spare descriptor no good (the limit lowered under it): peers wait, the loop
    // does not spin, and the one served already still is.
    // The spare is the /dev/null it opened itself: inherited ones are not close-on-exec.
    auto fds = descriptors(component.pid());
    int spare = -1;
    for (auto const& fd : fds)
        if (fd.second == "/dev/null" && closeOnExec(component.pid(), fd.first))
            spare = fd.first;
    ASSERT_GT(spare, 0);
    for (int fd = 0; fd < spare; ++fd)
        ASSERT_TRUE(fds.count(fd)) << "descriptor " << fd << " is free below the spare one " << spare;
    ASSERT_EQ(testkit::run({PRLIMIT_PATH, "--pid", pid, "--nofile=" + std::to_string(spare) + ":16"}).status, 0);
    testkit::SeqPacketClient waiting = testkit::connectWhenReady(point);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(packet(modelpeer::registry, R"({"op":"hello"})")));
    EXPECT_FALSE(waiting.recv(200ms));
    EXPECT_FALSE(spins(component.pid()));
    ASSERT_TRUE(peer.hello());
    const std::string waitLine = "100000 [tolk] out of file descriptors: connecting peers wait until descriptors are free";
    EXPECT_TRUE(syslog.waitFor(LOG_ERR, waitLine));
    ASSERT_EQ(testkit::run({PRLIMIT_PATH, "--pid", pid, "--nofile=16:16"}).status, 0);
    auto reply = waiting.recv(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(0, 2), packet(modelpeer::registry, ""));
    EXPECT_EQ(syslog.count(LOG_ERR, waitLine), 1u);
    EXPECT_EQ(syslog.count(LOG_ERR, turnedAway), 2u);

    component.kill(SIGTERM);
    EXPECT_EQ(component.wait(), 0);
}

TEST(EndToEnd, PeersThatNeverReadCostBoundedMemoryAndAReaderGetsEveryUpdate)
{
    TESTKIT_REQUIRE_SANDBOX();
    constexpr long residentLimitKb = 256 * 1024;
    // Built with AddressSanitizer, the component's freed memory waits in the checker's
    // quarantine (256 MB unless told): that is the checker's memory, so it gets little.
    char const* asan = std::getenv("ASAN_OPTIONS");
    testkit::Process::Options options;
    options.env = {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                   "quarantine_size_mb=16"};
    testkit::Process component({ECHO_PATH, "--commpoint", point}, options);
    modelpeer::ModelPeer reader;
    ASSERT_TRUE(reader.connect(point));
    ASSERT_TRUE(reader.hello());
    std::vector<testkit::SeqPacketClient> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(testkit::connectWhenReady(point));
        ASSERT_TRUE(idle.back().connected());
    }
    ASSERT_TRUE(reader.create(modelpeer::mo("RAT-1")));
    ASSERT_EQ(reader.waitFor("TESSEL").size(), 1u);

    // 10,000 requests of about a kilobyte each, answered one commit each: every idle
    // peer would be sent some 14 MB.
    constexpr int requests = 10000, perMessage = 400;
    const std::string channel(1000, 'c');
    for (int first = 1; first <= requests; first += perMessage) {
        Json mos = Json::array();
        for (int n = first; n < first + perMessage; ++n)
            mos.push_back(modelpeer::mo("RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-" + std::to_string(n),
                                        {{"channels", {channel + std::to_string(n)}}}));
        ASSERT_TRUE(reader.create(mos));
        ASSERT_EQ(reader.waitFor("CALCULATE_TIMINGS_RESULT", first + perMessage - 1, 60s).size(),
                  static_cast<size_t>(first + perMessage - 1));
    }
    for (int n = 1; n <= requests; ++n) {
        const std::string dn = "RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-" + std::to_string(n) + "/CALCULATE_TIMINGS_RESULT-1";
        auto it = reader.known().find(dn);
        ASSERT_NE(it, reader.known().end()) << dn;
        ASSERT_EQ(it->second["data"]["successChannels"], Json({channel + std::to_string(n)})) << dn;
    }
    const long resident = testkit::memoryKb(component.pid(), "VmHWM");
    EXPECT_GT(resident, 0);
    EXPECT_LT(resident, residentLimitKb);
    component.kill(SIGTERM);
    EXPECT_EQ(component.wait(), 0);
}

TEST(EndToEnd, TheCommandLineToolDrivesAComponent)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::Process component({ECHO_PATH, "--commpoint", point});
    auto run = testkit::run({PEER_PATH, "--connect", point, "--timeout", "10", "hello", "load", FIXTURE_PATH, "wait", "TESSEL", "create",
                             R"({"dn":"MRBTS-1/RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-4","data":{"cells":["c"]}})",
                             "wait", "RESULT", "sync"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"dn\":\"MRBTS-1/RAT-1/TESSEL-1/CALCULATE_VM_LAYOUT_REQ-4/RESULT-1\""), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"dn\":\"MRBTS-1/RAT-1/TESSEL-1\""), std::string::npos) << run.out;
    auto bad = testkit::run({PEER_PATH, "--connect", point, "--timeout", "1", "wait", "NOTHING"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(testkit::run({PEER_PATH, "--connect", point, "frobnicate"}).status, 2);
    EXPECT_EQ(testkit::run({ECHO_PATH, "--bogus"}).status, 2);
    component.kill(SIGTERM);
    EXPECT_EQ(component.wait(), 0);
}

} // namespace
