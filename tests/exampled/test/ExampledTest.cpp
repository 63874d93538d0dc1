// The framework end to end: the example daemon's executable driven as a user would from a
// shell, its syslog lines captured at /dev/log.
#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Resources.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The daemon's executable, run by every test as a user would run it.
const std::string exe = EXAMPLED_PATH;
// Matches the default ini path in main, so the tests never need -f.
const std::string ini = "/tmp/exampled.ini";
// Where the daemon's socket ends up; the tests wait for it to appear before talking to the daemon.
const std::string sock = "/opt/kelm/etc/exampled.sock";
const std::string usage =
    "Usage:\nexampled [-f <config file>] [-s <socket name>] [-u <user name>] [-g <group name>] [-c <capability>] "
    "start|stop|reload|monitor|execute\n";

// Puts the executable first, e.g. argv({"stop"}) gives {exe, "stop"}.
std::vector<std::string> argv(std::initializer_list<std::string> words)
{
    std::vector<std::string> a{exe};
    a.insert(a.end(), words);
    return a;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// lstat reports a symlink at the path itself; a missing path gives 0, which the socket test treats
// as a failed setup.
ino_t inode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One field of /proc/PID/status, blanks around it removed.
std::string procStatus(pid_t pid, const std::string& key)
{
    // For key "Uid" this matches "Uid:" and returns the rest with outer blanks removed, keeping
    // inner tabs that the identity checks compare; it returns "" when the key is absent.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return value;
    }
    return std::string();
}

// A listening Unix socket of another program, bound at `path`.
class Listener {
public:
    // Unlinks any earlier file at the path so bind can succeed; bind or listen failures are
    // recorded as test failures, not thrown.
    Listener(const std::string& path, int type, int backlog)
    {
        fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        unlink(addr.sun_path);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) << path;
        EXPECT_EQ(0, listen(fd_, backlog)) << path;
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    int fd_;
};

// One request on a raw connection: "STATUS TEXT" of the reply, or what went wrong.
std::string ask(testkit::SeqPacketClient& c, const std::string& command,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    // The request is prefixed with "Singlecast ". The reply is an 8-byte header, a 32-bit status
    // then a 32-bit length in host byte order, followed by packets totalling that length, e.g.
    // status 0 and text "first" give "0 first".
    if (!c.send("Singlecast " + command))
        return "not sent";
    const auto head = c.recv(timeout);
    if (!head || head->size() != 8)
        return "no reply";
    int32_t status = 0;
    int32_t length = 0;
    std::memcpy(&status, head->data(), 4);
    std::memcpy(&length, head->data() + 4, 4);
    std::string text;
    // A long reply comes as several packets; an empty packet means the daemon closed the
    // connection.
    while (text.size() < static_cast<size_t>(length)) {
        const auto p = c.recv(timeout);
        if (!p || p->empty())
            return "reply cut";
        text += *p;
    }
    return std::to_string(status) + " " + text;
}

void closeAll(std::vector<int>& fds)
{
    for (const int fd : fds)
        close(fd);
    fds.clear();
}

class Exampled : public ::testing::Test {
protected:
    // A fresh syslog receiver is made for each test, before any daemon starts.
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        syslog = std::make_unique<testkit::SyslogReceiver>();
    }
    void TearDown() override
    {
        // Stops a daemon that a test left running, so the next test can start one on the same
        // socket.
        if (daemon && daemon->running()) {
            testkit::run(argv({"stop"}));
            daemon->wait(5s);
        }
    }
    void writeIni(const std::string& text) { std::ofstream(ini) << text; }
    // Waits until the socket exists or the process has ended; if it ended, the assertion reports
    // its standard error.
    void startDaemon(const std::string& iniText = "state = ready\nstate = 2 links\n",
                     std::initializer_list<std::string> options = {})
    {
        writeIni(iniText);
        std::vector<std::string> words = argv(options);
        words.push_back("start");
        daemon = std::make_unique<testkit::Process>(words);
        ASSERT_TRUE(testkit::eventually([&] { return exists(sock) || !daemon->running(); }));
        ASSERT_TRUE(daemon->running()) << daemon->err();
    }
    testkit::RunResult cli(std::initializer_list<std::string> words) { return testkit::run(argv(words)); }

    std::unique_ptr<testkit::SyslogReceiver> syslog;
    std::unique_ptr<testkit::Process> daemon;
};

TEST_F(Exampled, UsageAndMissingIni)
{
    // Each malformed command line prints the usage text on standard output and exits non-zero.
    for (auto words : {std::initializer_list<std::string>{}, {"-f", "/tmp/x.ini"}, {"bogus"}, {"stop", "-s"}}) {
        const auto r = cli(words);
        EXPECT_EQ(usage, r.out);
        EXPECT_NE(0, r.status);
    }
    const auto r = cli({"start"});
    EXPECT_EQ("ERR: config file '/tmp/exampled.ini' does not exist!\n", r.err);
    EXPECT_NE(0, r.status);
}

TEST_F(Exampled, RepliesAsAUserSeesThem)
{
    startDaemon();
    // The start-up line shows the ini path and the full socket path the name resolved to.
    EXPECT_TRUE(daemon->waitForOut("INFO: Starting exampled[/tmp/exampled.ini, /opt/kelm/etc/exampled.sock]\n"));

    auto r = cli({"execute", "echo", "hello", "world"});
    EXPECT_EQ("Successful \nhello world\n", r.out);
    EXPECT_EQ(0, r.status);

    r = cli({"execute", "notify", "nobody", "listens"});
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_EQ(0, r.status);

    r = cli({"execute", "fail"});
    EXPECT_EQ("Failed\n", r.out);
    EXPECT_NE(0, r.status);

    r = cli({"execute", "size", "131071"});
    EXPECT_EQ(0, r.status);
    // The reply is "Successful \n", then 131071 letters, then a final newline, so only the length
    // is compared.
    EXPECT_EQ(std::string("Successful \n").size() + 131071 + 1, r.out.size());

    r = cli({"stop"});
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_EQ(0, r.status);
    ASSERT_TRUE(daemon->wait(20s));
    EXPECT_EQ(0, daemon->exitCode());
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "processRcvdCommand():Received exampled stop message"));
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "stop():example service stopped"));

    // Nothing listens any more.
    r = cli({"stop"});
    // With the daemon gone, the CLI prints nothing on standard output and fails.
    EXPECT_EQ("", r.out);
    EXPECT_NE(0, r.status);
}

TEST_F(Exampled, MonitorPrintsStateThenEventsWithTimeStamps)
{
    startDaemon();
    testkit::Process monitor(argv({"monitor"}));
    // Waiting for the last state line means both states were printed before the event is sent,
    // which keeps the order the regex expects.
    ASSERT_TRUE(monitor.waitForOut("[STATE] 2 links\n"));
    ASSERT_EQ(0, cli({"execute", "notify", "link", "up"}).status);
    ASSERT_TRUE(monitor.waitForOut("[EVENT] link up\n"));

    ASSERT_EQ(0, cli({"stop"}).status);
    ASSERT_TRUE(monitor.wait(20s));
    EXPECT_EQ(0, monitor.exitCode());
    // Every monitor line starts with a bracketed date and time, e.g. "[2000-01-01 00:00:00] ".
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
    const std::regex shape(stamp + R"(\[STATE\] ready\n)" + stamp + R"(\[STATE\] 2 links\n)" + stamp +
                           R"(\[EVENT\] link up\n)");
    EXPECT_TRUE(std::regex_match(monitor.out(), shape)) << monitor.out();
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "processRcvdCommand():Received exampled monitor message"));
}

TEST_F(Exampled, ReloadOnlyWhenTheIniChanged)
{
    startDaemon();
    // The ini is unchanged since start, so the reload is refused and reported as Failed.
    auto r = cli({"reload"});
    EXPECT_EQ("Failed\n", r.out);
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(daemon->waitForErr("Configuration change not detected, skipping reload\n"));

    writeIni("state = reloaded\n");
    r = cli({"reload"});
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_EQ(0, r.status);
    // The state reply is each state line ending in a newline, plus the CLI's own final newline.
    EXPECT_EQ("Successful \nreloaded\n\n", cli({"execute", "state"}).out);

    writeIni("garbage\n");
    EXPECT_EQ("Failed\n", cli({"reload"}).out);
    EXPECT_TRUE(daemon->waitForErr("Failed to parse new config; continuing with old config.\n"));
    // After the failed parse, the state from the last good reload is still served.
    EXPECT_EQ("Successful \nreloaded\n\n", cli({"execute", "state"}).out);
}

TEST_F(Exampled, StartUpFailuresExitNonZero)
{
    // Each case gives an ini text, extra options and the exact standard error expected from a
    // start that fails.
    const struct {
        const char* ini;
        std::vector<std::string> extra;
        const char* err;
    } cases[] = {
        {"garbage\n", {}, "Configuration file invalid.\nError loading configuration file\n"},
        {"init = fail\n", {}, "Couldn't initialize service.\nError loading configuration file\n"},
        {"state = x\n", {"-s", "/tmp/no/such/dir/x.sock"}, "Unable to create communication socket /tmp/no/such/dir/x.sock\n"},
    };
    for (const auto& c : cases) {
        writeIni(c.ini);
        std::vector<std::string> a{exe};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        a.push_back("start");
        const auto r = testkit::run(a);
        EXPECT_EQ(c.err, r.err);
        EXPECT_NE(0, r.status);
    }
}

TEST_F(Exampled, IdentityAndCapabilitiesAreSet)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    startDaemon();
    std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/status");
    std::string line;
    std::string capEff;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "CapEff:") == 0)
            capEff = line.substr(8);
    }
    // cap_setgid 6, cap_setuid 7, cap_net_raw 13, cap_dac_override 1, cap_net_admin 12
    EXPECT_EQ("00000000000030c2", capEff);
    // "btssw" does not exist here: logged once, identity kept.
    EXPECT_TRUE(syslog->waitFor(LOG_WARNING, "setCapabilities(): user btssw does not exist; keeping uid 0"));
    // The warning appears once, not once per place that sets capabilities.
    EXPECT_EQ(1u, syslog->count(LOG_WARNING, "setCapabilities(): user btssw does not exist; keeping uid 0"));
}

TEST_F(Exampled, FatalSignalIsLoggedWithBacktraceAndEndsTheProcess)
{
    startDaemon();
    const auto r = cli({"execute", "segv"});
    // The daemon died without answering.
    EXPECT_EQ("Failed\n", r.out);
    EXPECT_NE(0, r.status);
    ASSERT_TRUE(daemon->wait(10s));
    EXPECT_EQ(SIGSEGV, daemon->termSignal());
    // The handler logs the signal number with its description before the process ends.
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "Received signal : 11 (Segmentation fault)"));
    testkit::LogRecord frame;
    EXPECT_TRUE(syslog->waitFor(
        [](const testkit::LogRecord& l) {
            return l.priority == LOG_INFO && std::regex_search(l.text, std::regex(R"(^Backtrace #\d+ : )")) &&
                   l.text.find("exampled::ExampleService::execute(") != std::string::npos;
        },
        5s, &frame));
    // The frame names the demangled function with an offset, the executable, and the mangled
    // symbol with its own offset.
    EXPECT_TRUE(std::regex_match(frame.text, std::regex(R"(Backtrace #\d+ : exampled::ExampleService::execute\(.*\)\+0x[0-9a-f]+ in \S*exampled \(_ZN\S+\+0x[0-9a-f]+\))")))
        << frame.text;
}

TEST_F(Exampled, TerminationSignalIsLoggedAndEndsTheProcess)
{
    startDaemon();
    // A successful echo shows the daemon is back in its loop before the signal is sent.
    ASSERT_EQ(0, cli({"execute", "echo"}).status); // idle in its loop
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(10s));
    EXPECT_EQ(SIGTERM, daemon->termSignal());
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "Received signal : 15 (Terminated)"));
}

TEST_F(Exampled, TerminationSignalEndsTheProcessEvenWhileItLogs)
{
    // The handler's own logging is not async-signal-safe: a signal that lands inside
    // syslog(3) must still end the process, by that signal.
    startDaemon();
    testkit::Process flood(argv({"execute", "logflood", "20"}));
    // Seeing "flood 1000" shows the daemon is in the flood loop; the 15-second wait is shorter
    // than the 20-second flood, so only the signal can end it in time.
    ASSERT_TRUE(syslog->waitFor(LOG_DEBUG, "flood 1000"));
    daemon->kill(SIGTERM);
    ASSERT_TRUE(daemon->wait(15s));
    EXPECT_EQ(SIGTERM, daemon->termSignal());
}

TEST_F(Exampled, OutOfDescriptorsTheLoopNeitherSpinsNorStopsServing)
{
    startDaemon();
    const std::string exhausted = "acceptClient():Error:Too many open files while accepting a client; new clients wait";
    testkit::SeqPacketClient early = testkit::connectWhenReady(sock);
    ASSERT_EQ("0 first", ask(early, "$execute$echo$first"));
    // Room for four more clients, as under a parent that set a small limit.
    const int open = testkit::openDescriptors(daemon->pid());
    ASSERT_GT(open, 0);
    // E.g. with 10 descriptors open the limit is 14, leaving room for four more clients; holding
    // 20 connections then leaves some waiting.
    const int limit = open + 4;
    ASSERT_TRUE(testkit::limitDescriptors(daemon->pid(), static_cast<unsigned long>(limit)));

    for (size_t episode = 1; episode <= 2; ++episode) {
        std::vector<int> held = testkit::holdConnections(sock, SOCK_SEQPACKET, 20);
        // More than four held connections are needed for at least one to go unaccepted.
        ASSERT_GT(held.size(), 4u) << "some clients must be left waiting";
        ASSERT_TRUE(testkit::eventually([&] { return testkit::openDescriptors(daemon->pid()) >= limit; }))
            << "the daemon never reached its limit";
        EXPECT_TRUE(syslog->waitFor(LOG_ERR, exhausted)) << episode;
        // A client it has is served while new ones cannot be taken.
        EXPECT_EQ("0 again", ask(early, "$execute$echo$again")) << episode;
        // Over a second of exhaustion the loop uses little CPU and logs the episode once.
        const auto before = testkit::cpuTime(daemon->pid());
        std::this_thread::sleep_for(1s);
        const auto used = testkit::cpuTime(daemon->pid()) - before;
        // Over one second of sleep, more than 300 ms of daemon CPU time counts as spinning.
        EXPECT_LT(used.count(), 300) << "ms of CPU in episode " << episode << ": the loop spins";
        // The count is cumulative: 1 after the first episode and 2 after the second, so each
        // episode is logged once.
        EXPECT_EQ(episode, syslog->count(LOG_ERR, exhausted));
        // Once the clients are gone, new ones are answered again.
        closeAll(held);
        EXPECT_EQ("Successful \nback\n", cli({"execute", "echo", "back"}).out) << episode;
    }
    // The daemon must still stop cleanly after both episodes.
    const auto r = cli({"stop"});
    EXPECT_EQ("Successful\n", r.out);
    ASSERT_TRUE(daemon->wait(20s));
    EXPECT_EQ(0, daemon->exitCode());
}

TEST_F(Exampled, AReloadThatThrowsFailsAndTheDaemonServesOnUntilStop)
{
    startDaemon();
    writeIni("state = new\nreload = throw\n");
    const auto r = cli({"reload"});
    EXPECT_EQ("Failed\n", r.out);
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "processRcvdCommand():Caught exception: reload refused on purpose"));
    EXPECT_EQ("Successful \nstill here\n", cli({"execute", "echo", "still", "here"}).out);
    // The state lines are the ones from start, since the throwing reload left them untouched.
    EXPECT_EQ("Successful \nready\n2 links\n\n", cli({"execute", "state"}).out);
    ASSERT_TRUE(daemon->running());

    EXPECT_EQ("Successful\n", cli({"stop"}).out);
    ASSERT_TRUE(daemon->wait(20s));
    EXPECT_EQ(0, daemon->exitCode());
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "stop():example service stopped"));
    // The record parsed for the reload went with the exception (LeakSanitizer says so).
    EXPECT_EQ(std::string::npos, daemon->err().find("Sanitizer")) << daemon->err();
}

TEST_F(Exampled, ASocketPathThatSomeoneListensOnIsNeverTakenOver)
{
    // The syslog receiver holds /dev/log as a datagram socket.
    const struct {
        const char* what;
        std::string path;
        // With type 0 no Listener is made, and the test uses a socket that is already there.
        int type;         // 0: the socket is already there
        bool fillQueue;   // a live daemon too busy to accept
        bool noAccess;    // mode 000, and the daemon without cap_dac_override
    } cases[] = {
        {"live stream socket", "/tmp/stream.sock", SOCK_STREAM, false, false},
        {"syslog's datagram socket", "/dev/log", 0, false, false},
        {"live daemon whose queue is full", "/tmp/busy.sock", SOCK_SEQPACKET, true, false},
        {"live socket it may not connect to", "/tmp/closed.sock", SOCK_SEQPACKET, false, true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Listener> listener;
        if (c.type != 0)
            listener = std::make_unique<Listener>(c.path, c.type, 1);
        std::vector<int> queued;
        if (c.fillQueue)
            queued = testkit::holdConnections(c.path, c.type, 10);
        if (c.noAccess) {
            ASSERT_EQ(0, chmod(c.path.c_str(), 0));
        }
        // The inode is taken before start and compared after, so any replacement of the path shows
        // even if the daemon failed.
        const ino_t before = inode(c.path);
        ASSERT_NE(0u, before) << c.what;

        writeIni("state = x\n");
        std::vector<std::string> words = {exe, "-s", c.path};
        if (c.noAccess)
            words.insert(words.end(), {"-c", "cap_net_admin+eip"});
        words.push_back("start");
        testkit::Process start(words);
        // A start that has not exited within 10 seconds counts as a failure.
        if (start.wait(10s)) {
            EXPECT_NE(0, start.exitCode()) << c.what;
            EXPECT_EQ("Unable to create communication socket " + c.path + "\n", start.err()) << c.what;
        } else {
            ADD_FAILURE() << c.what << ": still running (it took the path, or its probe blocks)";
        }
        EXPECT_EQ(before, inode(c.path)) << c.what << ": the path was replaced";
        closeAll(queued);
    }
    // Syslog still has its socket.
    ::syslog(LOG_INFO, "still listening");
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "still listening"));
}

TEST_F(Exampled, AUserWhoseGroupIsMissingRunsWithItsOwnPrimaryGroupNeverRoots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    startDaemon("state = x\n", {"-u", "nobody", "-g", "nosuchgroup"});
    const pid_t pid = daemon->pid();
    // 65534 is the uid and gid expected for "nobody"; all four Uid and Gid fields must match, so
    // no root id is kept anywhere.
    EXPECT_EQ("65534\t65534\t65534\t65534", procStatus(pid, "Uid"));
    EXPECT_EQ("65534\t65534\t65534\t65534", procStatus(pid, "Gid"));
    EXPECT_EQ("65534", procStatus(pid, "Groups"));
    const std::string logged = "setCapabilities(): group nosuchgroup does not exist; using the primary group 65534 of user nobody";
    EXPECT_TRUE(syslog->waitFor(LOG_WARNING, logged));
    // The missing-group warning is logged exactly once.
    EXPECT_EQ(1u, syslog->count(LOG_WARNING, logged));
    EXPECT_EQ("Successful \nok\n", cli({"execute", "echo", "ok"}).out);
}

TEST_F(Exampled, MonitorPrintsTextAsTextAndEscapesWhatIsNot)
{
    // An empty ini gives no state lines, so the monitor prints only the events sent here.
    startDaemon("");
    testkit::Process monitor(argv({"monitor"}));
    // Waiting for the daemon to log the monitor's request means it is registered before the first
    // notify.
    ASSERT_TRUE(syslog->waitFor(LOG_INFO, "processRcvdCommand():Received exampled monitor message"));
    const struct {
        const char* sent;
        const char* printed;
    } cases[] = {
        {"Zürich", "[EVENT] Zürich\n"},
        {"Z\xfcrich", "[EVENT] Z\\xfcrich\n"}, // Latin-1: not UTF-8
        {"bell\a", "[EVENT] bell\\x07\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, cli({"execute", "notify", c.sent}).status) << c.printed;
        EXPECT_TRUE(monitor.waitForOut(c.printed)) << c.printed << " in:\n" << monitor.out();
    }
}

TEST_F(Exampled, ACommandClientThatNeverReadsItsRepliesHoldsUpNobody)
{
    startDaemon();
    // Sends requests as fast as the daemon takes them and reads no reply, until the
    // daemon lets it go.
    testkit::SeqPacketClient flooder = testkit::connectWhenReady(sock);
    ASSERT_TRUE(flooder.connected());
    std::atomic<bool> done{false};
    std::atomic<bool> dropped{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        const std::string request = "Singlecast $execute$echo$never read";
        while (!done) {
            // MSG_DONTWAIT keeps the send from blocking, and MSG_NOSIGNAL turns a closed
            // connection into an error instead of SIGPIPE.
            if (::send(flooder.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
                ++sent;
                continue;
            }
            // A full queue or an interrupted call waits up to 10 ms for room; any other error
            // means the daemon dropped the client.
            if (errno == EAGAIN || errno == EINTR) {
                pollfd p{flooder.fd(), POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            dropped = true;
            return;
        }
    });
    // Stops and joins the flood thread on every exit, including early returns from failed ASSERTs;
    // destroying a joinable std::thread would terminate the program.
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join()
        {
            done = true;
            thread.join();
        }
    } join{done, flood};

    // Another client is answered throughout, each request within a second, until the
    // flooder is gone and after.
    testkit::SeqPacketClient other = testkit::connectWhenReady(sock);
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    long asked = 0;
    // Stops once the flooder is dropped or after 30 seconds, whichever comes first.
    while (!dropped && std::chrono::steady_clock::now() < giveUp) {
        const std::string reply = ask(other, "$execute$echo$other", 1s);
        ASSERT_EQ("0 other", reply) << "request " << asked << " after " << sent << " unread";
        ++asked;
    }
    ASSERT_TRUE(dropped) << sent << " requests sent, never dropped";
    EXPECT_EQ("0 other", ask(other, "$execute$echo$other", 1s));
    // A raw "stop" is answered with status 0 and empty text.
    EXPECT_EQ("0 ", ask(other, "stop", 1s));
    ASSERT_TRUE(daemon->wait(20s));
    EXPECT_EQ(0, daemon->exitCode());

    const std::regex line(R"(sendCommandOutput\(\):Command client \d+ is not reading its replies; disconnected)");
    size_t lines = 0;
    for (const auto& r : syslog->records())
        lines += r.priority == LOG_WARNING && std::regex_match(r.text, line) ? 1 : 0;
    // The flooder is reported with exactly one warning line.
    EXPECT_EQ(1u, lines);
}

// A client that reads a reply far larger than the socket holds, with short pauses (a
// busy machine's client), gets it whole: each pause is shorter than the daemon waits
// for room, though all of them together are longer.
TEST_F(Exampled, AClientThatReadsALargeReplyWithPausesGetsItWhole)
{
    startDaemon();
    testkit::SeqPacketClient reader = testkit::connectWhenReady(sock);
    // 40 << 20 is 41943040 bytes, far more than a socket holds at once.
    const int size = 40 << 20;
    ASSERT_TRUE(reader.send("Singlecast $execute$size$" + std::to_string(size)));
    const auto header = reader.recv(5s);
    ASSERT_TRUE(header && header->size() == 8);
    int32_t status, length;
    std::memcpy(&status, header->data(), 4);
    std::memcpy(&length, header->data() + 4, 4);
    EXPECT_EQ(0, status);
    ASSERT_EQ(size, length);
    size_t got = 0;
    for (int packets = 1; got < static_cast<size_t>(size); ++packets) {
        const auto part = reader.recv(5s);
        ASSERT_TRUE(part && !part->empty()) << got << " of " << size << " bytes";
        got += part->size();
        // Pauses 25 ms after every 32 packets, e.g. after packets 32, 64 and so on.
        if (packets % 32 == 0)
            std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(static_cast<size_t>(size), got);
    // After the whole reply, the same connection still serves requests.
    EXPECT_EQ("0 after", ask(reader, "$execute$echo$after"));
}

// A reply far larger than the socket holds, to a client that hangs up at once: the
// failure is told once, however many packets the reply would have taken.
TEST_F(Exampled, ALargeReplyToAClientThatHasGoneIsOneErrorLine)
{
    startDaemon();
    {
        testkit::SeqPacketClient gone = testkit::connectWhenReady(sock);
        ASSERT_TRUE(gone.send("Singlecast $execute$size$" + std::to_string(16 << 20)));
    }
    const std::regex line(R"(writeToSocket\(\):Error:.* while writing it to the socket)");
    const auto lines = [&] {
        size_t n = 0;
        for (const auto& r : syslog->records())
            n += r.priority == LOG_ERR && std::regex_match(r.text, line) ? 1 : 0;
        return n;
    };
    // Waits until the failed write is logged, however long that takes.
    ASSERT_TRUE(testkit::eventually([&] { return lines() != 0; }));
    // Requests are served one after another: once this one is answered, the reply
    // before it is over.
    testkit::SeqPacketClient other = testkit::connectWhenReady(sock);
    EXPECT_EQ("0 here", ask(other, "$execute$echo$here", 5s));
    // Still one line after the next request is served, so the dropped reply produced no more.
    EXPECT_EQ(1u, lines());
}

TEST_F(Exampled, AStandardStreamWhoseReaderHasGoneEndsNothing)
{
    // Starts a daemon with the reader of the given standard stream gone, then checks that it
    // survives a write to that stream.
    const auto check = [&](int stream) {
        writeIni("state = ready\n");
        ::unlink(sock.c_str()); // left by the last one
        testkit::Process::Options options;
        options.readerGone = stream;
        testkit::Process start(argv({"start"}), options);
        ASSERT_TRUE(testkit::eventually([&] { return exists(sock) || !start.running(); }));
        ASSERT_TRUE(start.running()) << "ended by signal " << start.termSignal();

        // A failed reload writes its line to standard error.
        writeIni("garbage\n");
        EXPECT_EQ("Failed\n", cli({"reload"}).out);
        EXPECT_EQ("Successful \nstill here\n", cli({"execute", "echo", "still", "here"}).out);
        EXPECT_EQ("Successful\n", cli({"stop"}).out);
        ASSERT_TRUE(start.wait(20s));
        // A termSignal of 0 with exit code 0 means the daemon ended normally, not by a signal.
        EXPECT_EQ(0, start.termSignal());
        EXPECT_EQ(0, start.exitCode());
    };
    const struct {
        const char* what;
        int stream;
    } cases[] = {
        {"standard output", STDOUT_FILENO},
        {"standard error", STDERR_FILENO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.stream);
    }
}

} // namespace
