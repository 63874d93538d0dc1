// The application framework: component life cycle, the loop, loopback and messaging.
#include "oam/Application.h"
#include "oam/Context.h"
#include "oam/detail/Syslog.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

using oam::tolk::Message;

// A component that records what the framework does to it and runs a test body at set-up.
class Recorder : public oam::Component {
public:
    // The journal is held by reference and must outlive the Recorder. setUp and tearDown append
    // "setUp <name>" and "tearDown <name>" to it.
    Recorder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
    void setUp(oam::Context const& context) override
    {
        journal_.push_back("setUp " + name_);
        // The test body runs after the journal entry, so a body that throws still leaves "setUp
        // <name>" recorded.
        if (onSetUp)
            onSetUp(context);
    }
    void tearDown() override { journal_.push_back("tearDown " + name_); }
    std::function<void(oam::Context const&)> onSetUp;

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

struct Argv {
    // pointers is filled only after strings is complete, because each pointer aims into one of
    // those strings. A final null entry ends the array, as argv requires.
    explicit Argv(std::vector<std::string> args) : strings(std::move(args))
    {
        for (auto& s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

// Builds a wire packet: the identifier in two bytes, high byte first, then the payload. For
// example, packet(0x3623, "x") is the bytes 0x36, 0x23, 'x'.
std::string packet(unsigned short id, std::string const& payload)
{
    std::string p;
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id & 0xff));
    return p + payload;
}

TEST(Application, SetsUpInOrderRunsUntilSigtermAndTearsDownInReverse)
{
    TESTKIT_REQUIRE_SANDBOX();
    std::vector<std::string> journal;
    Argv args({"App"});
    oam::Application app({"App", ""}, args.argc(), args.argv());
    Recorder a("a", journal), b("b", journal), c("c", journal);
    app.registerComponent(&a);
    app.registerComponent(&b);
    app.registerComponent(&c);
    // Only c posts. Its job raises SIGTERM, which is what ends app.run. The journal shows that the
    // job ran after every set-up and before any tear-down.
    c.onSetUp = [&](oam::Context const& context) {
        // Set-up runs on the loop's thread before the loop turns: the loopback job
        // runs only later.
        context.loopback()->post([&] {
            journal.push_back("job");
            ::kill(::getpid(), SIGTERM);
        });
        journal.push_back("posted");
    };
    // SIGTERM ends run with status 0. The components are torn down in the reverse of their
    // registration order.
    EXPECT_EQ(app.run(), 0);
    const std::vector<std::string> expected = {"setUp a", "setUp b", "setUp c", "posted", "job",
                                               "tearDown c", "tearDown b", "tearDown a"};
    EXPECT_EQ(journal, expected);
    // The communication point is gone with the loop.
    struct stat st {};
    // For the name "App" the default communication point is /tmp/App.tolk, as the configuration
    // test also expects. stat failing shows that its socket file was removed.
    EXPECT_NE(::stat("/tmp/App.tolk", &st), 0);
}

TEST(Application, JobsRunOnceInOrderAndNothingRunsAfterRun)
{
    TESTKIT_REQUIRE_SANDBOX();
    std::vector<std::string> journal;
    Argv args({"App"});
    oam::Application app({"App", ""}, args.argc(), args.argv());
    Recorder a("a", journal);
    app.registerComponent(&a);
    int finished = 0;
    // Job "1" posts "3", which runs in a later pass, after "2", because a pass runs only jobs
    // queued before it. Job "3" stops the application.
    a.onSetUp = [&](oam::Context const& context) {
        auto loopback = context.loopback();
        loopback->post([&, loopback] {
            journal.push_back("1");
            loopback->post([&] { journal.push_back("3"); app.stop(); });
        });
        loopback->post([&] { journal.push_back("2"); });
        app.loop().atFinish([&] { ++finished; });
    };
    // A job still queued when the loop stops is dropped, not run.
    a.onSetUp = [&, first = a.onSetUp](oam::Context const& context) {
        first(context);
        context.loopback()->post([&, l = context.loopback()] {
            l->post([&, l] { l->post([&] { journal.push_back("late"); }); });
        });
    };
    EXPECT_EQ(app.run(), 0);
    const std::vector<std::string> expected = {"setUp a", "1", "2", "3", "tearDown a"};
    EXPECT_EQ(journal, expected);
    // The hook registered in set-up ran once when the loop ended.
    EXPECT_EQ(finished, 1);
}

TEST(Application, PostsFromOtherThreadsArrive)
{
    TESTKIT_REQUIRE_SANDBOX();
    std::vector<std::string> journal;
    Argv args({"App"});
    oam::Application app({"App", ""}, args.argc(), args.argv());
    Recorder a("a", journal);
    app.registerComponent(&a);
    int count = 0;
    std::vector<std::thread> threads;
    a.onSetUp = [&](oam::Context const& context) {
        auto loopback = context.loopback();
        // Four threads post 250 jobs each, 1000 in all. count needs no atomic, because every job
        // runs on the loop's thread.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, loopback] {
                for (int i = 0; i < 250; ++i)
                    loopback->post([&] {
                        if (++count == 1000)
                            app.stop();
                    });
            });
    };
    // The threads are joined only after run. The last of the 1000 jobs stops the application.
    EXPECT_EQ(app.run(), 0);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(count, 1000);
}

TEST(Application, RefusesABadCommandLine)
{
    // Each command line must end run with status 2.
    const std::vector<std::vector<std::string>> cases = {
        {"App", "--bogus"}, {"App", "--commpoint"}, {"App", "--pelad", "x"}, {"App", "--pelad", "-1"},
        {"App", "--option", "novalue"},
    };
    for (auto const& c : cases) {
        Argv args(c);
        oam::Application app({"App", ""}, args.argc(), args.argv());
        // Printing the last argument labels a failing case.
        EXPECT_EQ(app.run(), 2) << c.back();
    }
}

TEST(Application, CommunicationPointFromCommandLineOrConfiguration)
{
    TESTKIT_REQUIRE_SANDBOX();
    struct Case {
        std::vector<std::string> args;
        std::string configured;
        std::uint32_t configuredPelad;
        std::string path;
        std::uint32_t pelad;
    };
    // Row one gives nothing, so the defaults /tmp/App.tolk and pelad 1 apply. Row two takes the
    // configured values. Row three shows that the command line wins over the configuration and
    // that pelad may be given in hexadecimal.
    const std::vector<Case> cases = {
        {{"App"}, "", 0, "/tmp/App.tolk", 1},
        {{"App"}, "/tmp/conf.sock", 7, "/tmp/conf.sock", 7},
        {{"App", "--commpoint", "/tmp/cli.sock", "--pelad", "0x1234"}, "/tmp/conf.sock", 7, "/tmp/cli.sock", 0x1234},
    };
    for (auto const& c : cases) {
        Argv args(c.args);
        oam::Application app({"App", ""}, args.argc(), args.argv());
        oam::Configuration configuration;
        configuration.communicationPoint = c.configured;
        configuration.pelad = c.configuredPelad;
        app.loadConfiguration(configuration);
        std::vector<std::string> journal;
        Recorder a("a", journal);
        a.onSetUp = [&](oam::Context const& context) {
            EXPECT_EQ(context.communicationPoint()->address().path(), c.path);
            EXPECT_EQ(context.communicationPoint()->address().pelad(), c.pelad);
            // find must return, for the pelad, the same point that the components were given.
            EXPECT_EQ(oam::tolk::CommunicationPoint::find(c.pelad), context.communicationPoint().get());
            app.stop();
        };
        app.registerComponent(&a);
        EXPECT_EQ(app.run(), 0);
        // Exactly "setUp a" and "tearDown a" for each case.
        EXPECT_EQ(journal.size(), 2u);
    }
}

TEST(Application, ExceptionsOfComponentsAndJobsStayInTheLoop)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver receiver;
    std::vector<std::string> journal;
    Argv args({"App"});
    oam::Application app({"App", ""}, args.argc(), args.argv());
    Recorder a("a", journal), b("b", journal);
    // a's set-up throws. The test expects this to be logged, with b still set up afterwards. A
    // throwing job is likewise logged, and the job after it still runs and stops the application.
    a.onSetUp = [](oam::Context const&) { throw std::runtime_error("boom"); };
    b.onSetUp = [&](oam::Context const& context) {
        context.loopback()->post([] { throw std::runtime_error("job boom"); });
        context.loopback()->post([&] { app.stop(); });
    };
    app.registerComponent(&a);
    app.registerComponent(&b);
    EXPECT_EQ(app.run(), 0);
    // The expected record starts with the module number in six hexadecimal digits and the prefix,
    // as PrintToSyslog writes them.
    EXPECT_TRUE(receiver.waitFor(LOG_ERR, "100000 [EventLoop] component set-up: uncaught exception: boom"));
    EXPECT_TRUE(receiver.waitFor(LOG_ERR, "100000 [EventLoop] loopback job: uncaught exception: job boom"));
}

// Messaging seen from a peer on the socket.
class Messaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testkit::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        point = std::make_unique<oam::tolk::CommunicationPoint>(loop, "/tmp/point", 42);
    }
    // loop is declared before point, so point is destroyed first and never outlives the loop it
    // was made on.
    oam::detail::EventLoop loop;
    std::unique_ptr<oam::tolk::CommunicationPoint> point;
};

struct Sink {
    std::vector<std::pair<unsigned short, std::string>> seen;
    // Has the pointer-to-pointer form that subscribe also accepts, next to onPlain's plain form.
    // It records the message and answers the sender with identifier 0x0002 and "re:" in front of
    // the data.
    void* onPointer(void** p)
    {
        auto* message = static_cast<Message const*>(*p);
        seen.emplace_back(message->id(), message->data());
        message->reply(0x0002, "re:" + message->data());
        return nullptr;
    }
    void onPlain(void* p)
    {
        auto* message = static_cast<Message const*>(p);
        seen.emplace_back(message->id(), message->data());
    }
};

TEST_F(Messaging, HandlersGetEveryMessageOfTheirIdentifierAfterTheHandleIsGone)
{
    testkit::SyslogReceiver receiver;
    Sink sink;
    {
        // Both handles go out of scope at the closing brace. handlerCount still being 1 afterwards
        // shows that dropping a handle leaves its handler registered.
        auto s1 = point->dispatcher().subscribe(0x3623, &Sink::onPointer, &sink);
        point->dispatcher().subscribe(0x1B9C, &Sink::onPlain, &sink);
        EXPECT_EQ(s1.id(), 0x3623);
    }
    EXPECT_EQ(point->dispatcher().handlerCount(0x3623), 1u);
    std::vector<std::pair<oam::tolk::ConnectionId, bool>> peers;
    point->observeConnections([&](oam::tolk::ConnectionId id, bool up) { peers.emplace_back(id, up); });

    auto client = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(packet(0x3623, "{\"a\":1}")));
    ASSERT_TRUE(client.send(packet(0x1B9C, "")));
    ASSERT_TRUE(client.send(std::string("x")));            // too short: logged, dropped
    ASSERT_TRUE(client.send(packet(0x0777, "nobody")));    // no handler: logged, dropped
    // A payload that holds a zero byte must arrive whole, not cut at the zero.
    ASSERT_TRUE(client.send(packet(0x3623, std::string("\0\1", 2))));
    // Only three of the five packets reach a handler. The one-byte packet has no complete
    // identifier, and 0x0777 has no subscriber.
    ASSERT_TRUE(loop.runUntil([&] { return sink.seen.size() == 3; }));
    EXPECT_EQ(sink.seen[0], std::make_pair((unsigned short)0x3623, std::string("{\"a\":1}")));
    EXPECT_EQ(sink.seen[1], std::make_pair((unsigned short)0x1B9C, std::string()));
    EXPECT_EQ(sink.seen[2], std::make_pair((unsigned short)0x3623, std::string("\0\1", 2)));
    auto reply = client.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, packet(0x0002, "re:{\"a\":1}"));
    EXPECT_TRUE(receiver.waitFor([](testkit::LogRecord const& r) {
        return r.priority == LOG_ERR && r.text.find("without identifier refused") != std::string::npos;
    }));
    EXPECT_TRUE(receiver.waitFor(LOG_WARNING, "100000 [tolk] no handler for message 0x0777, dropped"));

    client.close();
    // The observer saw the connection come up and, after close, go down.
    ASSERT_TRUE(loop.runUntil([&] { return peers.size() == 2; }));
    EXPECT_TRUE(peers[0].second);
    EXPECT_FALSE(peers[1].second);
    EXPECT_EQ(point->connectionCount(), 0u);
}

TEST_F(Messaging, BroadcastReachesEveryPeerAndSlowPeersGetTheirQueue)
{
    auto a = testkit::connectWhenReady("/tmp/point");
    auto b = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 2; }));
    // More than the socket buffer holds: the rest waits in the queue, in order.
    const std::string big(200000, 'z');
    // Forty packets of about 200000 bytes each go to both peers. The point has to keep what the
    // kernel buffers cannot take, in order.
    for (int i = 0; i < 40; ++i)
        point->broadcast(0x3623, std::to_string(i) + big);
    for (auto* client : {&a, &b}) {
        for (int i = 0; i < 40; ++i) {
            std::optional<std::string> got;
            ASSERT_TRUE(loop.runUntil([&] {
                got = client->recv(std::chrono::milliseconds(0));
                return got.has_value();
            }));
            // Only the identifier and the index are compared: two bytes plus the digits of i.
            ASSERT_EQ(got->substr(0, 2 + std::to_string(i).size()), packet(0x3623, std::to_string(i)));
        }
    }
    // A payload one byte over maxPayload is refused, and send reports false.
    EXPECT_FALSE(point->send(1, 0x3623, std::string(oam::tolk::CommunicationPoint::maxPayload + 1, 'x')));
}

TEST_F(Messaging, ARefusedStaleFileIsNotTakenOver)
{
    point.reset();
    FILE* f = std::fopen("/tmp/plain", "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    // A regular file at the path is neither replaced nor used; the constructor throws.
    EXPECT_THROW(oam::tolk::CommunicationPoint(loop, "/tmp/plain", 43), std::runtime_error);
    // A stale socket from an earlier run is replaced.
    point = std::make_unique<oam::tolk::CommunicationPoint>(loop, "/tmp/point", 42);
    point.reset();
    // Binding creates a socket file. Closing the socket leaves that file behind with nothing
    // listening on it.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/tmp/stale");
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    EXPECT_NO_THROW(oam::tolk::CommunicationPoint(loop, "/tmp/stale", 44));
}

TEST_F(Messaging, ALiveSocketIsNeverTakenOverNorRemovedByAnother)
{
    testkit::SyslogReceiver receiver;
    // A second instance at the path of a running one: refused, and the first keeps serving.
    try {
        oam::tolk::CommunicationPoint second(loop, "/tmp/point", 43);
        ADD_FAILURE() << "a live socket was taken over";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "communication point: \"/tmp/point\" is in use by a running instance");
    }
    // The point that failed is not registered under its pelad.
    EXPECT_EQ(oam::tolk::CommunicationPoint::find(43), nullptr);
    {
        Argv args({"App", "--commpoint", "/tmp/point"});
        oam::Application app({"App", ""}, args.argc(), args.argv());
        std::vector<std::string> journal;
        Recorder a("a", journal);
        a.onSetUp = [&](oam::Context const&) { app.stop(); };
        app.registerComponent(&a);
        // When its communication point cannot be made, the application ends with status 1, sets up
        // no component and logs the reason under [Application].
        EXPECT_EQ(app.run(), 1);
        EXPECT_TRUE(journal.empty());
        EXPECT_TRUE(receiver.waitFor(
            LOG_ERR, "100000 [Application] communication point: \"/tmp/point\" is in use by a running instance"));
    }
    auto client = testkit::connectWhenReady("/tmp/point", std::chrono::milliseconds(2000));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 1; }));

    // The path taken by a newer instance after ours was removed: closing ours leaves it.
    ASSERT_EQ(::unlink("/tmp/point"), 0);
    oam::tolk::CommunicationPoint newer(loop, "/tmp/point", 45);
    // Closing the older point must not unlink a path that now belongs to newer; lstat still finds
    // the file.
    point->close();
    struct stat st {};
    EXPECT_EQ(::lstat("/tmp/point", &st), 0);
    auto again = testkit::connectWhenReady("/tmp/point", std::chrono::milliseconds(2000));
    ASSERT_TRUE(again.connected());
    ASSERT_TRUE(loop.runUntil([&] { return newer.connectionCount() == 1; }));
    // A point removes its own socket when it closes, and only once.
    newer.close();
    // newer removed its own socket file when it closed.
    EXPECT_NE(::lstat("/tmp/point", &st), 0);
}

TEST_F(Messaging, AMessageOverTheLimitIsRefusedAndTheConnectionGoesOn)
{
    testkit::SyslogReceiver receiver;
    Sink sink;
    point->dispatcher().subscribe(0x3623, &Sink::onPlain, &sink);
    auto client = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(client.connected());
    const int size = 8 << 20;
    // The client's send buffer is raised to 8 MiB so a packet longer than maxPayload can leave in
    // one piece. SO_SNDBUFFORCE may be refused, and SO_SNDBUF is then used instead.
    if (::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
        ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    }
    const std::size_t max = oam::tolk::CommunicationPoint::maxPayload;
    ASSERT_TRUE(client.send(packet(0x3623, std::string(max + 1, 'a'))));      // one byte too long
    ASSERT_TRUE(client.send(packet(0x3623, std::string(max + 4096, 'b'))));   // cut on receipt
    ASSERT_TRUE(client.send(packet(0x3623, std::string(max, 'c'))));          // the longest there is
    ASSERT_TRUE(client.send(packet(0x3623, "after")));
    // Only the packet of exactly maxPayload and "after" reach the handler. The two longer packets
    // are refused, and the connection keeps running.
    ASSERT_TRUE(loop.runUntil([&] { return sink.seen.size() == 2; }));
    EXPECT_EQ(sink.seen[0].second, std::string(max, 'c'));
    EXPECT_EQ(sink.seen[1].second, "after");
    const std::string line = "100000 [tolk] message longer than 1048576 bytes refused from connection 1";
    // One error line per refused packet, two in all. Connection 1 is this client, the first one
    // accepted.
    ASSERT_TRUE(testkit::eventually([&] { return receiver.count(LOG_ERR, line) == 2; }));
    EXPECT_EQ(point->connectionCount(), 1u);
}

TEST_F(Messaging, PeersPastTheBoundAreTurnedAwayWithOneLineUntilOneLeaves)
{
    testkit::SyslogReceiver receiver;
    const std::size_t bound = oam::tolk::CommunicationPoint::maxConnections;
    // One at a time: a connect waits while the listening backlog is full, and only the
    // loop of this thread empties it.
    std::vector<testkit::SeqPacketClient> clients;
    // Each connect waits until the point has accepted it, so the listening backlog never fills
    // before the bound is reached.
    for (std::size_t i = 0; i < bound; ++i) {
        clients.push_back(testkit::connectWhenReady("/tmp/point"));
        ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == i + 1; }));
    }
    const std::string line = "100000 [tolk] " + std::to_string(bound) + " peers are connected: a connecting peer was turned away";
    // Three more: each is closed at once, and the point says so once.
    for (int i = 0; i < 3; ++i) {
        auto extra = testkit::connectWhenReady("/tmp/point");
        ASSERT_TRUE(extra.connected());
        std::optional<std::string> got;
        // An empty result is end of stream: the point closed the surplus peer.
        ASSERT_TRUE(loop.runUntil([&] { return (got = extra.recv(std::chrono::milliseconds(0))).has_value(); }));
        EXPECT_EQ(*got, "") << i;
        EXPECT_EQ(point->connectionCount(), bound);
    }
    // Three refusals in a row give one line, not three.
    ASSERT_TRUE(loop.runUntil([&] { return receiver.count(LOG_ERR, line) == 1; }));
    // One leaves: the next comes in and is served, and a later surplus is told of again.
    clients.front().close();
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == bound - 1; }));
    clients.front() = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == bound; }));
    point->broadcast(0x3623, "to all");
    std::optional<std::string> got;
    ASSERT_TRUE(loop.runUntil([&] { return (got = clients.front().recv(std::chrono::milliseconds(0))).has_value(); }));
    EXPECT_EQ(*got, packet(0x3623, "to all"));
    auto extra = testkit::connectWhenReady("/tmp/point");
    // After a slot was freed and filled again, the next surplus peer logs the line once more, for
    // two in all.
    ASSERT_TRUE(loop.runUntil([&] { return receiver.count(LOG_ERR, line) == 2; }));
    EXPECT_EQ(point->connectionCount(), bound);
}

// Takes every packet that has come for `client`, each whole; what it took, in order.
std::vector<std::string> takeAll(testkit::SeqPacketClient& client)
{
    std::vector<std::string> taken;
    // The buffer is larger than any accepted packet, so each packet is read whole. The loop ends
    // when recv finds nothing more or sees the stream end.
    std::vector<char> buffer(oam::tolk::CommunicationPoint::maxPayload + 16);
    for (ssize_t n; (n = ::recv(client.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;)
        taken.emplace_back(buffer.data(), static_cast<size_t>(n));
    return taken;
}

std::string lineOfDrop(oam::tolk::ConnectionId id)
{
    return "100000 [tolk] connection " + std::to_string(id) + " closed: peer does not read its messages";
}

TEST_F(Messaging, MessagesLongerThanTheDefaultSendBufferArriveWhole)
{
    auto client = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 1; }));
    const std::size_t max = oam::tolk::CommunicationPoint::maxPayload;
    // The longest there is, twice and a short one between: the long ones wait while the
    // first is not taken, the short one behind them.
    ASSERT_TRUE(point->send(1, 0x3623, std::string(max, 'a')));
    point->broadcast(0x3623, "short");
    point->broadcast(0x3623, std::string(max, 'b'));
    std::vector<std::string> got;
    ASSERT_TRUE(loop.runUntil([&] {
        for (auto& packet : takeAll(client))
            got.push_back(std::move(packet));
        return got.size() == 3;
    }));
    EXPECT_EQ(got[0], packet(0x3623, std::string(max, 'a')));
    EXPECT_EQ(got[1], packet(0x3623, "short"));
    EXPECT_EQ(got[2], packet(0x3623, std::string(max, 'b')));
    // Once everything is taken, nothing stays queued at the point.
    EXPECT_EQ(point->queuedBytes(), 0u);
}

// The bound judges whether a peer takes its messages, not how many wait for it: a
// message sent to several peers is held once, and peers that keep reading stay even
// when one broadcast is larger than the bound.
TEST_F(Messaging, ABroadcastLargerThanTheBoundIsHeldOnceForPeersThatKeepReading)
{
    testkit::SyslogReceiver receiver;
    std::vector<testkit::SeqPacketClient> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(testkit::connectWhenReady("/tmp/point"));
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 3; }));
    const std::size_t bound = oam::tolk::CommunicationPoint::maxQueuedBytes;
    const std::string big(1 << 20, 'q');
    // Enough broadcasts of 1 MiB to make about one and a half times the bound. For example, a
    // bound of 16 MiB gives 24.
    const int messages = static_cast<int>(bound * 3 / 2 / big.size());
    for (int i = 0; i < messages; ++i)
        point->broadcast(0x3623, std::to_string(i) + ":" + big.substr(0, big.size() - 8));
    // Held once, not once per peer.
    EXPECT_GT(point->queuedBytes(), bound);
    // A copy for each of the three peers would come to about four and a half times the bound.
    EXPECT_LT(point->queuedBytes(), 2 * bound);
    std::vector<int> received(readers.size());
    std::vector<char> buffer(big.size() + 16);
    // The 30 s timeout allows for the readers taking only one packet each per pass.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            bool all = true;
            for (std::size_t r = 0; r < readers.size(); ++r) {
                // A packet at a time each: the readers keep a pace, none takes all at once.
                const ssize_t n = ::recv(readers[r].fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    const std::string head = packet(0x3623, std::to_string(received[r]) + ":");
                    EXPECT_EQ(std::string(buffer.data(), head.size()), head);
                    ++received[r];
                }
                all = all && received[r] == messages;
            }
            return all;
        },
        std::chrono::milliseconds(30000)));
    EXPECT_EQ(point->connectionCount(), 3u);
    EXPECT_EQ(point->queuedBytes(), 0u);
    // Ids 1 to 3 are the readers, in the order they connected; none of them was dropped.
    for (oam::tolk::ConnectionId id = 1; id <= 3; ++id)
        EXPECT_EQ(receiver.count(LOG_WARNING, lineOfDrop(id)), 0u) << id;
}

TEST_F(Messaging, AtTheBoundPeersThatStoppedReadingGoAndTheQueuesStayWithinIt)
{
    testkit::SyslogReceiver receiver;
    // Three peers that never read, one that does.
    std::vector<testkit::SeqPacketClient> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(testkit::connectWhenReady("/tmp/point"));
    auto reader = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 4; }));
    const std::size_t bound = oam::tolk::CommunicationPoint::maxQueuedBytes;
    const std::string big(512 * 1024, 'q');
    int sent = 0, received = 0;
    auto take = [&] {
        for (auto& got : takeAll(reader)) {
            EXPECT_EQ(got.substr(0, 2 + std::to_string(received).size() + 1),
                      packet(0x3623, std::to_string(received) + ":"));
            ++received;
        }
    };
    // Something waits for the idle peers, and they take none of it for a while.
    for (; sent < 4; ++sent)
        point->broadcast(0x3623, std::to_string(sent) + ":" + big);
    ASSERT_GT(point->queuedBytes(), 0u);
    // Waiting boundGrace while data is queued for the idle peers, and while the reader keeps
    // taking, lets the point judge the idle peers as not reading.
    const auto waited = std::chrono::steady_clock::now() + oam::tolk::CommunicationPoint::boundGrace;
    loop.runUntil(
        [&] {
            take();
            return std::chrono::steady_clock::now() > waited;
        },
        std::chrono::milliseconds(5000));
    // Twice the bound more: the reader takes what comes as it comes.
    std::size_t mostQueued = 0;
    // 2 * bound / 512 KiB more broadcasts follow. Each is followed by one pass and a read, so the
    // reader keeps up while the idle peers' share would pass the bound.
    for (const int end = sent + static_cast<int>(2 * bound / big.size()); sent < end; ++sent) {
        point->broadcast(0x3623, std::to_string(sent) + ":" + big);
        mostQueued = std::max(mostQueued, point->queuedBytes());
        loop.runOnce(0);
        take();
    }
    // Dropping the idle peers keeps the held bytes within the bound the whole time.
    EXPECT_LE(mostQueued, bound);
    ASSERT_TRUE(loop.runUntil(
        [&] {
            take();
            return received == sent;
        },
        std::chrono::milliseconds(20000)));
    // Each idle peer went, with one line each; the reader stays.
    EXPECT_EQ(point->connectionCount(), 1u);
    for (oam::tolk::ConnectionId id = 1; id <= 3; ++id) {
        // eventually allows for the syslog line arriving late. After that, exactly one line per
        // peer is expected.
        EXPECT_TRUE(testkit::eventually([&] { return receiver.count(LOG_WARNING, lineOfDrop(id)) != 0; })) << id;
        EXPECT_EQ(receiver.count(LOG_WARNING, lineOfDrop(id)), 1u) << id;
    }
    EXPECT_EQ(point->queuedBytes(), 0u);
}

TEST_F(Messaging, AtTheBoundAPeerWhoseOwnAnswersPassItsShareGoesAtOnce)
{
    testkit::SyslogReceiver receiver;
    auto asker = testkit::connectWhenReady("/tmp/point");
    auto other = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 2; }));
    // Something waits for the other peer too, just queued.
    point->broadcast(0x3623, std::string(512 * 1024, 'b'));
    point->broadcast(0x3623, std::string(512 * 1024, 'b'));
    const std::size_t bound = oam::tolk::CommunicationPoint::maxQueuedBytes;
    const std::string answer(512 * 1024, 'a');
    std::size_t mostQueued = 0;
    int sent = 0;
    // Answers go to the asker, connection 1, which never reads, until send refuses because the
    // point dropped it. The 1000 cap keeps the loop finite.
    while (point->send(1, 0x1B9C, answer)) {
        mostQueued = std::max(mostQueued, point->queuedBytes());
        ASSERT_LT(++sent, 1000);
    }
    EXPECT_LE(mostQueued, bound);
    // The asker was sent more than half the bound before it went. The other peer, with about 1 MiB
    // waiting for it, stays.
    EXPECT_GT(static_cast<std::size_t>(sent) * answer.size(), bound / 2);
    EXPECT_EQ(point->connectionCount(), 1u);
    EXPECT_TRUE(receiver.waitFor(LOG_WARNING, lineOfDrop(1)));
    EXPECT_EQ(receiver.count(LOG_WARNING, lineOfDrop(2)), 0u);
}

TEST_F(Messaging, APeerThatTakesNothingForTheStallLimitGoesAndASlowReaderStays)
{
    testkit::SyslogReceiver receiver;
    auto idle = testkit::connectWhenReady("/tmp/point");
    auto slow = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 2; }));
    // More than the kernel holds for either: the rest waits here.
    for (int i = 0; i < 8; ++i)
        point->broadcast(0x3623, std::string(200 * 1000, 'x'));
    ASSERT_GT(point->queuedBytes(), 0u);
    // The slow one takes one message every 2 seconds.
    const auto limit = oam::tolk::CommunicationPoint::stallLimit;
    // nextRead moves on by two seconds from its last value, so the slow peer keeps a two-second
    // schedule.
    auto nextRead = std::chrono::steady_clock::now();
    int taken = 0;
    const bool idleWent = loop.runUntil(
        [&] {
            if (std::chrono::steady_clock::now() >= nextRead && slow.recv(std::chrono::milliseconds(0))) {
                ++taken;
                nextRead += std::chrono::seconds(2);
            }
            return point->connectionCount() == 1;
        },
        limit + std::chrono::seconds(5));
    ASSERT_TRUE(idleWent);
    EXPECT_TRUE(receiver.waitFor(LOG_WARNING, lineOfDrop(1)));
    EXPECT_EQ(receiver.count(LOG_WARNING, lineOfDrop(2)), 0u);
    // Five or more messages taken shows that the slow reader kept getting data while it stayed.
    EXPECT_GE(taken, 5);
}

// Dropping a peer may queue messages for another (what waited on the one that left
// ends, and that is told): the stall check goes on for them.
TEST_F(Messaging, APeerThatStopsReadingWhatAnotherPeersDropQueuedGoesToo)
{
    testkit::SyslogReceiver receiver;
    auto first = testkit::connectWhenReady("/tmp/point");
    auto second = testkit::connectWhenReady("/tmp/point");
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 2; }));
    // When connection 1 goes, eight messages are queued for connection 2, which had nothing
    // waiting before.
    point->observeConnections([&](oam::tolk::ConnectionId id, bool up) {
        if (id == 1 && !up)
            for (int i = 0; i < 8; ++i)
                point->send(2, 0x3623, std::string(200 * 1000, 'y'));
    });
    // Only the first has messages waiting, and neither peer reads.
    for (int i = 0; i < 8; ++i)
        point->send(1, 0x3623, std::string(200 * 1000, 'x'));
    const auto limit = oam::tolk::CommunicationPoint::stallLimit;
    // The peer with queued messages goes first, after stallLimit. queuedBytes above zero then
    // shows that the observer's messages for connection 2 are waiting.
    ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 1; }, limit + std::chrono::seconds(5)));
    ASSERT_GT(point->queuedBytes(), 0u);
    // Connection 2 never reads what was queued for it on the drop, so it goes too.
    EXPECT_TRUE(loop.runUntil([&] { return point->connectionCount() == 0; }, limit + std::chrono::seconds(5)));
    EXPECT_TRUE(receiver.waitFor(LOG_WARNING, lineOfDrop(2)));
}

TEST_F(Messaging, AHeldConnectionIsReadAgainWhereItStopped)
{
    std::vector<std::string> seen;
    struct Holder : oam::tolk::detail::SignalHandler {
        std::vector<std::string>& seen;
        oam::tolk::CommunicationPoint& point;
        Holder(std::vector<std::string>& s, oam::tolk::CommunicationPoint& p) : seen(s), point(p) {}
        void handle(Message const& message) override
        {
            seen.push_back(message.data());
            // A "hold" message holds reading from its source connection. The packets sent behind
            // it wait unread.
            if (message.data() == "hold")
                point.holdReading(message.source());
        }
    };
    // The handler is given as a raw pointer and the returned Subscription is discarded. The
    // dispatcher keeps the handler in its list.
    point->dispatcher().makeSubscription(0x3623, new Holder(seen, *point));
    auto client = testkit::connectWhenReady("/tmp/point");
    for (auto text : {"1", "hold", "2", "3"})
        ASSERT_TRUE(client.send(packet(0x3623, text)));
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }));
    // Nothing more while held, however long the loop runs.
    for (int i = 0; i < 20; ++i)
        loop.runOnce(10);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "hold"}));
    // Connection 1 is this client. Reading picks up at "2", the first packet not yet read.
    point->resumeReading(1);
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "hold", "2", "3"}));
}

TEST_F(Messaging, OutOfDescriptorsAWaitingPeerIsTurnedAwayAndTheLoopGoesOn)
{
    testkit::SyslogReceiver receiver;
    // Syslog's socket is opened before the descriptors run out.
    oam::detail::PrintToSyslog(oam::detail::ESeverityLevel_Info, 0x100000, "[test] ", "start");
    ASSERT_TRUE(receiver.waitFor(LOG_INFO, "100000 [test] start"));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is capped at 1024 so that filling the table stays quick.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/tmp/point");
    const std::string line = "100000 [tolk] out of file descriptors: a connecting peer was turned away";
    // Twice: the reserved descriptor is there again after the first time.
    for (int round = 1; round <= 2; ++round) {
        const int peer = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        std::vector<int> filler;
        // Opens /dev/null until open fails, leaving the process with no free descriptor.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        // connect succeeds because the peer socket already exists and the connection waits on the
        // listening socket. Only the point's accept needs a new descriptor.
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // The point cannot keep the peer: it closes it at once instead of polling it forever.
        char byte;
        // recv returning 0 means the point closed its end of the connection.
        const bool closed = loop.runUntil([&] { return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0; },
                                          std::chrono::milliseconds(3000));
        // The descriptors are freed before any assertion, so a failure does not leave the process
        // without descriptors.
        for (int fd : filler)
            ::close(fd);
        ::close(peer);
        ASSERT_TRUE(closed) << "round " << round;
        EXPECT_EQ(point->connectionCount(), 0u);
        // One error line per round so far.
        ASSERT_TRUE(testkit::eventually([&] { return receiver.count(LOG_ERR, line) == static_cast<size_t>(round); }));
        // With descriptors free again, peers are taken as before.
        auto client = testkit::connectWhenReady("/tmp/point");
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 1; }));
        client.close();
        ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 0; }));
    }
    EXPECT_EQ(receiver.count(LOG_ERR, line), 2u);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(EventLoop, StopFromAnotherThreadEndsRun)
{
    // Twenty rounds give a race between run and a stop from another thread more chances to show.
    for (int i = 0; i < 20; ++i) {
        oam::detail::EventLoop loop;
        std::atomic<bool> running{false};
        // The job runs only inside run, so running becoming true shows the loop is turning before
        // stop is called.
        loop.post([&] { running = true; });
        std::thread stopper([&] {
            while (!running)
                std::this_thread::yield();
            loop.stop();
        });
        loop.run();
        stopper.join();
        EXPECT_TRUE(loop.stopped());
    }
}

// A barrier waits for the jobs queued before it and for what they queue in turn, but not
// for jobs queued after it, however many keep coming.
TEST(EventLoop, ABarrierWaitsForEarlierJobsAndTheirsButNotForLaterOnes)
{
    oam::detail::EventLoop loop;
    std::vector<std::string> journal;
    // "a" posts "a2", which posts "a3". Both inherit a's generation, so the barrier waits for all
    // three.
    loop.post([&] {
        journal.push_back("a");
        loop.post([&] {
            journal.push_back("a2");
            loop.post([&] { journal.push_back("a3"); });
        });
    });
    bool answered = false;
    loop.postBarrier([&] {
        journal.push_back("barrier");
        answered = true;
    });
    // A flood that goes on until told: each job queues the next.
    int flooded = 0;
    bool flooding = true;
    std::function<void()> flood = [&] {
        ++flooded;
        if (flooding)
            loop.post(flood);
    };
    // flood is posted after the barrier, so it and every job it posts belong to a later generation
    // and do not hold the barrier back.
    loop.post(flood);
    ASSERT_TRUE(loop.runUntil([&] { return answered; }, std::chrono::milliseconds(2000)));
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "a2", "a3", "barrier"}));
    // The barrier ran within a few passes, although the flood does not stop by itself.
    EXPECT_LT(flooded, 10);
    flooding = false;
    // With the flood stopped and the queue drained, no generation has jobs outstanding.
    ASSERT_TRUE(loop.runUntil([&] { return loop.pendingJobs() == 0; }));
    // With nothing queued before it, a barrier runs in the next pass, never inside the call.
    bool second = false;
    loop.postBarrier([&] { second = true; });
    EXPECT_FALSE(second);
    // With nothing outstanding, this pass runs the barrier.
    loop.runOnce(0);
    EXPECT_TRUE(second);
    // finish drops anything still queued.
    loop.finish();
}

TEST(VerificationFailed, ThrowsAndNeverReturns)
{
    // VerificationFailed logs the failed check and then throws VerificationError.
    EXPECT_THROW(oam::detail::VerificationFailed("ERROR - null pointer provided", "Subscription", __FILE__, __LINE__),
                 oam::detail::VerificationError);
}

} // namespace
