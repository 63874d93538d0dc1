// The control socket's bytes, spoken raw over SOCK_SEQPACKET against a ClientHandler
// running its loop in a thread, with a scripted service behind it.
#include "daemon/ClientHandler.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <syslog.h>
#include <thread>

using namespace std::chrono_literals;
using testkit::SeqPacketClient;

namespace {

const std::string socketPath = "/tmp/ctl.sock";

// "size N" replies with N bytes that cycle a to z, so chunk boundaries can be checked by content.
// "throw" throws. "fail" returns 5 with text "no". Any other command echoes as "ok:" plus the
// command.
class ScriptedService : public ServiceInterface {
public:
    std::vector<std::string> getState() override
    {
        if (stateThrows)
            throw std::runtime_error("no state");
        return state;
    }
    int init() override { return 0; }
    int start(NotifyInterface*) override { return 0; }
    int reload() override
    {
        if (reloadThrows)
            throw std::runtime_error("bad reload");
        return reloadStatus;
    }
    int stop() override { return stopStatus; }
    int execute(const std::string& command, std::string& output) override
    {
        {
            // Commands are recorded under the mutex, because execute runs on the loop thread while
            // the test thread reads them through taken.
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(command);
        }
        if (command.compare(0, 5, "size ") == 0) {
            // stoul throws on text that is not a number. Only numeric sizes are sent.
            output.assign(std::stoul(command.substr(5)), 'x');
            for (size_t i = 0; i < output.size(); ++i)
                output[i] = static_cast<char>('a' + i % 26);
            return 0;
        }
        if (command == "throw")
            throw std::runtime_error("boom");
        if (command == "fail") {
            output = "no";
            return 5;
        }
        output = "ok:" + command;
        return 0;
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

    std::vector<std::string> state;
    // Set by the test while the loop runs.
    std::atomic<bool> stateThrows{false};
    std::atomic<bool> reloadThrows{false};
    // A default of 1 gives reload a status distinct from the 0 of stop and execute, as
    // ReloadAndStop checks.
    int reloadStatus = 1;
    int stopStatus = 0;

private:
    std::mutex mutex;
    std::vector<std::string> commands;
};

struct Header {
    int32_t status;
    int32_t length;
};

// Returns -1000 in both fields when no packet arrived or it is not exactly 8 bytes. A missing or
// wrong header then fails the status checks instead of being read as garbage.
Header header(const std::optional<std::string>& packet)
{
    Header h{-1000, -1000};
    if (packet && packet->size() == 8)
        std::memcpy(&h, packet->data(), 8);
    return h;
}

class ControlSocket : public ::testing::Test {
protected:
    // The handler must be good before the loop thread starts. start runs until a served stop, and
    // its result is stored for ReloadAndStop.
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        syslog = std::make_unique<testkit::SyslogReceiver>();
        handler = std::make_unique<ClientHandler>(socketPath, "testd", &service);
        ASSERT_TRUE(handler->isGood());
        loop = std::thread([this] { loopResult = handler->start(); });
    }
    // If a test has not already ended the loop, a fresh client sends stop and waits for the reply
    // before the join. The handler is destroyed only after its loop thread has returned.
    void TearDown() override
    {
        if (loop.joinable()) {
            SeqPacketClient c(socketPath);
            c.send("Singlecast stop");
            c.recv();
            loop.join();
        }
        handler.reset();
    }
    // Sends and returns the reply header.
    Header ask(SeqPacketClient& c, const std::string& request)
    {
        EXPECT_TRUE(c.send(request));
        return header(c.recv());
    }

    ScriptedService service;
    std::unique_ptr<testkit::SyslogReceiver> syslog;
    std::unique_ptr<ClientHandler> handler;
    std::thread loop;
    std::atomic<int> loopResult{0};
};

TEST_F(ControlSocket, LongReplyArrivesAsHeaderAndChunks)
{
    SeqPacketClient c(socketPath);
    // 131071 = 2 × 65535 + 1, so after the header the text must arrive in exactly three packets:
    // 65535, 65535 and 1 bytes.
    const Header h = ask(c, "Singlecast size 131071");
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(131071, h.length);
    std::string text;
    for (const size_t expected : {65535u, 65535u, 1u}) {
        const auto packet = c.recv();
        ASSERT_TRUE(packet);
        EXPECT_EQ(expected, packet->size());
        text += *packet;
    }
    // An empty optional after the 100 ms wait means no further packet was sent.
    EXPECT_FALSE(c.recv(100ms)) << "no fourth packet";
    ASSERT_EQ(131071u, text.size());
    EXPECT_EQ('a', text[0]);
    EXPECT_EQ(static_cast<char>('a' + 131070 % 26), text.back());
}

// The header fields are compared as native int32 values, which checks that status and length are
// sent in host byte order.
TEST_F(ControlSocket, ReplyStatusAndTextInHostOrder)
{
    SeqPacketClient c(socketPath);
    Header h = ask(c, "Singlecast fail");
    EXPECT_EQ(5, h.status);
    EXPECT_EQ(2, h.length);
    EXPECT_EQ("no", c.recv().value_or(""));

    h = ask(c, "Singlecast size 0");
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(0, h.length);
    EXPECT_FALSE(c.recv(100ms)) << "no data packet after an empty reply";
}

// The first word, even an unknown one such as "Other", is dropped and the rest is executed. Only
// stop, reload and monitor take another path.
TEST_F(ControlSocket, EveryTextButStopReloadMonitorGoesToExecute)
{
    SeqPacketClient c(socketPath);
    for (const char* request : {"Singlecast start", "Singlecast execute", "Singlecast $execute$show$a b",
                                "Broadcast $execute$x", "Other prefix"}) {
        const Header h = ask(c, request);
        EXPECT_EQ(0, h.status) << request;
        // Discards the "ok:" text packet so the next ask reads a header.
        c.recv();
    }
    const std::vector<std::string> expected = {"start", "execute", "$execute$show$a b", "$execute$x", "prefix"};
    EXPECT_EQ(expected, service.taken());
}

// A packet whose command part is empty, with or without a prefix word, gets no reply and an error
// log. The connection still serves the next request.
TEST_F(ControlSocket, InvalidPacketGetsNoReplyAndConnectionStaysUsable)
{
    SeqPacketClient c(socketPath);
    for (const char* bad : {"stop", "Singlecast "}) {
        ASSERT_TRUE(c.send(bad));
        EXPECT_FALSE(c.recv(200ms)) << bad;
        EXPECT_TRUE(syslog->waitFor(LOG_ERR, std::string("processRcvdCommand():Invalid command ") + bad));
    }
    EXPECT_EQ(0, ask(c, "Singlecast hello").status);
    EXPECT_EQ("ok:hello", c.recv().value_or(""));
}

TEST_F(ControlSocket, ExceptionFromTheServiceIsAFailedReplyNotTheEnd)
{
    const struct {
        const char* request;
        // Captureless lambdas convert to this function pointer. Each one sets the flag that makes
        // the service throw for its case.
        void (*arrange)(ScriptedService&);
        const char* logged;
        bool replied; // a monitor gets state lines, never a header
    } cases[] = {
        {"Singlecast throw", [](ScriptedService&) {}, "processRcvdCommand():Caught exception: boom", true},
        {"Singlecast reload", [](ScriptedService& s) { s.reloadThrows = true; },
         "processRcvdCommand():Caught exception: bad reload", true},
        {"Broadcast monitor", [](ScriptedService& s) { s.stateThrows = true; },
         "processRcvdCommand():Caught exception: no state", false},
    };
    for (const auto& c : cases) {
        c.arrange(service);
        SeqPacketClient client(socketPath);
        if (c.replied) {
            const Header h = ask(client, c.request);
            EXPECT_EQ(-1, h.status) << c.request;
            EXPECT_EQ(0, h.length) << c.request;
        } else {
            ASSERT_TRUE(client.send(c.request));
        }
        EXPECT_TRUE(syslog->waitFor(LOG_ERR, c.logged)) << c.request;
        // Flags are cleared before the follow-up requests so that those requests succeed.
        service.reloadThrows = service.stateThrows = false;
        // The loop goes on: the same client and a new one are both served.
        SeqPacketClient other(socketPath);
        EXPECT_EQ(0, ask(other, "Singlecast after").status) << c.request;
        EXPECT_EQ("ok:after", other.recv().value_or("")) << c.request;
        EXPECT_EQ(0, ask(client, "Singlecast again").status) << c.request;
    }
}

// A reload whose status is -1 still gets a reply, and the loop keeps serving. Only stop makes
// start return, as ReloadAndStop shows.
TEST_F(ControlSocket, OnlyAServedStopEndsTheLoop)
{
    // A reload whose result is -1 is a failed reload, not the end.
    service.reloadStatus = -1;
    SeqPacketClient c(socketPath);
    EXPECT_EQ(-1, ask(c, "Singlecast reload").status);
    EXPECT_EQ(0, ask(c, "Singlecast after").status);
    EXPECT_EQ("ok:after", c.recv().value_or(""));
}

TEST_F(ControlSocket, RequestIsCutAtItsLimit)
{
    SeqPacketClient c(socketPath);
    const std::string prefix = "Singlecast ";
    // The 100000-byte request is cut to maxRequestSize bytes. Removing the 11-byte "Singlecast "
    // prefix leaves maxRequestSize - 11 bytes of command.
    ask(c, prefix + std::string(100000 - prefix.size(), 'q'));
    const auto commands = service.taken();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(ClientHandler::maxRequestSize - prefix.size(), commands[0].size());
}

// A Singlecast and a Broadcast monitor both receive every state line with a "[STATE] " prefix.
// Events from notify carry "[EVENT] " and reach only clients whose latest request was Broadcast.
TEST_F(ControlSocket, MonitorGetsStateLinesAndOnlyBroadcastGetsEvents)
{
    service.state = {"first line", "second line"};
    SeqPacketClient single(socketPath);
    SeqPacketClient broad(socketPath);
    ASSERT_TRUE(single.send("Singlecast monitor"));
    ASSERT_TRUE(broad.send("Broadcast monitor"));
    for (auto* c : {&single, &broad}) {
        EXPECT_EQ("[STATE] first line", c->recv().value_or(""));
        EXPECT_EQ("[STATE] second line", c->recv().value_or(""));
    }
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "processRcvdCommand():Received testd monitor message"));

    handler->notify("link up");
    EXPECT_EQ("[EVENT] link up", broad.recv().value_or(""));
    EXPECT_FALSE(single.recv(200ms));

    // Each request sets the kind anew: a later Singlecast request ends the events.
    EXPECT_EQ(0, ask(broad, "Singlecast x").status);
    // Discards the "ok:x" text so the later 200 ms wait sees only events.
    broad.recv();
    handler->notify("link down");
    EXPECT_FALSE(broad.recv(200ms));
}

TEST_F(ControlSocket, AThousandStateLinesAllReachAMonitor)
{
    // Each line is 112 to 114 bytes, 120 to 122 with the "[STATE] " prefix, about 120 kB for all
    // 1000.
    for (int i = 0; i < 1000; ++i)
        service.state.push_back("state line " + std::to_string(i) + std::string(100, '.'));
    SeqPacketClient c(socketPath);
    ASSERT_TRUE(c.send("Broadcast monitor"));
    // Read only once the daemon has sent them all: they were sent without blocking.
    SeqPacketClient probe(socketPath);
    ASSERT_EQ(0, ask(probe, "Singlecast x").status);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ("[STATE] " + service.state[i], c.recv().value_or("")) << i;
}

// An empty state sends no packet, yet the client is still registered for events.
TEST_F(ControlSocket, EmptyStateAnswersMonitorWithNothing)
{
    SeqPacketClient c(socketPath);
    ASSERT_TRUE(c.send("Broadcast monitor"));
    EXPECT_FALSE(c.recv(200ms));
    handler->notify("first");
    EXPECT_EQ("[EVENT] first", c.recv().value_or(""));
}

TEST_F(ControlSocket, ReloadAndStop)
{
    SeqPacketClient c(socketPath);
    Header h = ask(c, "Singlecast reload");
    // Status 1 is the service's reloadStatus, passed through unchanged.
    EXPECT_EQ(1, h.status);
    EXPECT_EQ(0, h.length);
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "processRcvdCommand():Received testd reload message"));

    service.stopStatus = 0;
    h = ask(c, "Singlecast stop");
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(0, h.length);
    // The test joins the loop itself, so TearDown finds it no longer joinable and skips its own
    // stop.
    loop.join();
    EXPECT_EQ(-1, loopResult.load());
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "processRcvdCommand():Received testd stop message"));
}

// The client closes while its 200000-byte reply is still due. The handler must survive sending to
// a closed peer and go on serving the next client.
TEST_F(ControlSocket, ClientThatLeavesBeforeItsReplyDoesNotHurt)
{
    {
        SeqPacketClient gone(socketPath);
        ASSERT_TRUE(gone.send("Singlecast size 200000"));
    }
    SeqPacketClient c(socketPath);
    EXPECT_EQ(0, ask(c, "Singlecast still").status);
    EXPECT_EQ("ok:still", c.recv().value_or(""));
}

TEST_F(ControlSocket, MoreThan1024ClientsAreAllServed)
{
    constexpr int clients = 1100;
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // The test skips unless the hard limit allows three descriptors per client. The soft limit is
    // then raised to the hard one.
    if (limit.rlim_max < 3 * clients)
        GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));

    std::vector<SeqPacketClient> all;
    for (int i = 0; i < clients; ++i) {
        all.emplace_back(socketPath);
        ASSERT_TRUE(all.back().connected()) << i;
    }
    // Confirms that the handler is really given descriptor numbers above 1024.
    EXPECT_GT(all.back().fd(), 1024);
    for (int i = 0; i < clients; ++i)
        ASSERT_TRUE(all[i].send("Singlecast n" + std::to_string(i)));
    // Replies are read newest first, so the earlier replies sit queued until the end. The 60 s
    // timeouts allow for the slow drain.
    for (int i = clients - 1; i >= 0; --i) {
        ASSERT_EQ(0, header(all[i].recv(60s)).status) << i;
        ASSERT_EQ("ok:n" + std::to_string(i), all[i].recv(60s).value_or("")) << i;
    }
}

TEST_F(ControlSocket, MonitorThatNeverReadsStallsNothingAndIsDisconnected)
{
    SeqPacketClient sleeper(socketPath);
    SeqPacketClient reader(socketPath);
    ASSERT_TRUE(sleeper.send("Broadcast monitor"));
    ASSERT_TRUE(reader.send("Broadcast monitor"));
    // Wait until both are monitors.
    ASSERT_TRUE(testkit::eventually([&] {
        handler->notify("ping");
        return reader.recv(10ms).has_value();
    }));

    std::atomic<bool> done{false};
    std::atomic<long> readerGot{0};
    std::thread readerThread([&] {
        while (!done) {
            if (reader.recv(20ms))
                ++readerGot;
        }
    });
    std::thread notifier([&] {
        for (long i = 0; !done; ++i) {
            handler->notify("event " + std::to_string(i) + std::string(200, '.'));
            std::this_thread::sleep_for(200us);
        }
    });
    // Commands keep being answered while events pile up at the sleeper, until it is dropped.
    const auto dropped = [](const testkit::LogRecord& r) {
        return r.priority == LOG_WARNING && r.text.find("is not reading; disconnected") != std::string::npos;
    };
    SeqPacketClient c(socketPath);
    int answered = 0;
    // Keeps issuing commands, up to 100000 of them, until the warning is logged. Every command
    // must be answered while the sleeper's queue fills.
    while (!syslog->waitFor(dropped, 0ms) && answered < 100000) {
        ASSERT_EQ(0, ask(c, "Singlecast q").status);
        ASSERT_TRUE(c.recv());
        ++answered;
    }
    EXPECT_TRUE(syslog->waitFor(dropped, 0ms));
    done = true;
    notifier.join();
    readerThread.join();

    EXPECT_GT(readerGot.load(), 0);
    // The sleeper finds its connection closed once it has read what was queued.
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) {
        const auto p = sleeper.recv(1s);
        // A timeout or an empty packet, which is what a closed SOCK_SEQPACKET peer reads as, both
        // count as closed. Queued events are read and skipped until then.
        closed = !p || p->empty();
    }
    EXPECT_TRUE(closed);
    size_t lines = 0;
    for (const auto& t : syslog->texts())
        lines += t.find("is not reading; disconnected") != std::string::npos ? 1 : 0;
    // Exactly one disconnect line is expected: the sleeper is dropped once, and the reader never
    // is.
    EXPECT_EQ(1u, lines);
    EXPECT_EQ(0, ask(c, "Singlecast after").status);
}

// Three threads call notify nonstop while, in each of 100 rounds, a monitor connects and registers
// and both clients close at scope end. Commands must keep being answered throughout.
TEST_F(ControlSocket, NotifyFromOtherThreadsWhileClientsComeAndGo)
{
    std::atomic<bool> done{false};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 3; ++t) {
        notifiers.emplace_back([&, t] {
            while (!done)
                handler->notify("from " + std::to_string(t));
        });
    }
    for (int round = 0; round < 100; ++round) {
        SeqPacketClient m(socketPath);
        ASSERT_TRUE(m.send("Broadcast monitor"));
        SeqPacketClient c(socketPath);
        ASSERT_EQ(0, ask(c, "Singlecast r" + std::to_string(round)).status);
    }
    done = true;
    for (auto& t : notifiers)
        t.join();
}

TEST(ControlSocketCreation, FailureLeavesHandlerNotGood)
{
    TESTKIT_REQUIRE_SANDBOX();
    ScriptedService service;
    // The directory does not exist, so the socket cannot be created and isGood reports false.
    ClientHandler bad("/tmp/no/such/dir/ctl.sock", "testd", &service);
    EXPECT_FALSE(bad.isGood());
    // A path that holds something else than a socket is not taken over.
    std::ofstream("/tmp/precious.txt") << "keep me";
    ClientHandler onFile("/tmp/precious.txt", "testd", &service);
    EXPECT_FALSE(onFile.isGood());
    std::string kept;
    std::getline(std::ifstream("/tmp/precious.txt"), kept);
    EXPECT_EQ("keep me", kept);
    // A socket file nobody listens on is left over from an earlier run and is replaced,
    // whatever program left it.
    {
        ClientHandler first(socketPath, "testd", &service);
        ASSERT_TRUE(first.isGood());
    }
    ClientHandler second(socketPath, "testd", &service);
    EXPECT_TRUE(second.isGood());
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const std::string stale = "/tmp/stale" + std::to_string(type) + ".sock";
        // Binding and then closing without unlinking leaves a stream or datagram socket file that
        // nobody listens on.
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        close(fd);
        ClientHandler taking(stale, "testd", &service);
        EXPECT_TRUE(taking.isGood()) << type;
    }
}

TEST_F(ControlSocket, ASecondDaemonDoesNotTakeOverALiveSocket)
{
    ScriptedService other;
    // While the fixture's handler is listening at the same path, this second handler fails, and
    // the first keeps answering.
    ClientHandler second(socketPath, "testd", &other);
    EXPECT_FALSE(second.isGood());
    SeqPacketClient c(socketPath);
    EXPECT_EQ(0, ask(c, "Singlecast still mine").status);
    EXPECT_EQ("ok:still mine", c.recv().value_or(""));
}

// The static split returns the text after the first blank. It sets SINGLECAST or BROADCAST only
// for those exact, case-sensitive words, and NONE otherwise.
TEST(RequestSplit, PrefixDecidesTheKind)
{
    const struct {
        const char* message;
        ClientHandler::messageTypes type;
        const char* command;
    } cases[] = {
        {"Singlecast stop", ClientHandler::SINGLECAST, "stop"},
        {"Broadcast monitor", ClientHandler::BROADCAST, "monitor"},
        {"Broadcast  two blanks", ClientHandler::BROADCAST, " two blanks"},
        {"Unknown stop", ClientHandler::NONE, "stop"},
        {"singlecast stop", ClientHandler::NONE, "stop"},
        {"stop", ClientHandler::NONE, ""},
        {"", ClientHandler::NONE, ""},
        {" x", ClientHandler::NONE, "x"},
    };
    for (const auto& c : cases) {
        // Starting from SINGLECAST shows that a NONE result really overwrites the type.
        ClientHandler::messageTypes type = ClientHandler::SINGLECAST;
        EXPECT_EQ(c.command, ClientHandler::getMsgTypeAndCommand(c.message, type)) << c.message;
        EXPECT_EQ(c.type, type) << c.message;
    }
}

} // namespace
