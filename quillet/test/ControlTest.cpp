#include "QuilletFixture.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace quillettest {
namespace {

using varnelpeer::Relay;
using varnelpeer::Tftp;

class Control : public QuilletTest {};

TEST_F(Control, RelayedRequestsGoToTheSubmoduleAndBringBackItsAnswer)
{
    startConnected();
    const std::string body = "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$2$counters=42";
    const struct {
        std::vector<std::string> words;
        std::string out;
        std::string sent; // the message's text before its padding
    } cases[] = {
        {{"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS", "2"}, "Successful \n" + body + "\n",
         "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$2$"},
        {{"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_API", "x", "y"},
         "Successful \nMLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_API$x$y$counters=42\n",
         "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_GET_API$x$y$"},
        {{"execute", "MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER"},
         "Successful \nMLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER$"
         "counters=42\n",
         "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER$"},
        // Sent without waiting for an answer.
        {{"execute", "MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS", "1"}, "Successful\n",
         "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS$1$"},
        {{"execute", "start_loopback", "3"}, "Successful\n", "[ORLA_EVENT]$start_loopback$3$"},
        {{"execute", "stop_loopback", "3"}, "Successful\n", "[ORLA_EVENT]$stop_loopback$3$"},
        // No known word: nothing sent.
        {{"execute", "show", "links"}, "Successful\n", ""},
    };
    for (const auto& c : cases) {
        const size_t before = peer->messages().size();
        const auto r = client(c.words);
        EXPECT_EQ(0, r.status) << c.words[1];
        EXPECT_EQ(c.out, r.out) << c.words[1];
        sync();
        const auto all = peer->messages();
        std::vector<std::string> sent;
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i].frame.find("sync-") == std::string::npos)
                sent.push_back(all[i].frame);
        }
        if (c.sent.empty())
            EXPECT_EQ(std::vector<std::string>{}, sent) << c.words[1];
        else
            EXPECT_EQ(std::vector<std::string>{c.sent + std::string(256 - c.sent.size(), '$')}, sent) << c.words[1];
    }
}

TEST_F(Control, ARelayThatFailsRepliesFailed)
{
    peer = std::make_unique<VarnelPeer>();
    startConnected();
    const auto logged = [this](int priority, const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : syslog->records())
            n += r.priority == priority && r.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    // Every exchange logs this line last, after whatever ended it: once the get has
    // returned and its line is in, so is every line that tells why it ended.
    size_t exchanges = 0;
    const auto get = [&] {
        const auto began = std::chrono::steady_clock::now();
        const auto r = client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS", "7"});
        const auto took = std::chrono::steady_clock::now() - began;
        ++exchanges;
        EXPECT_TRUE(testkit::eventually([&] { return logged(LOG_INFO, "Received config: ") >= exchanges; }));
        return std::make_pair(r, took);
    };
    const std::string outOfBudget = "No answer from the sub-module within 5000 ms";

    // Answers that arrive in pieces, the header too, or after a command of the
    // sub-module's, or with one between the header and the answer, still count, without
    // waiting out the budget; that command runs whole once the exchange is over.
    for (const Relay relay : {Relay::SplitAnswer, Relay::SplitHeader, Relay::OtherFirst, Relay::OtherBetween}) {
        peer->setRelay(relay);
        const auto r = get().first;
        EXPECT_EQ(0, r.status) << static_cast<int>(relay);
        EXPECT_EQ("Successful \nMLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$7$"
                  "counters=42\n",
                  r.out)
            << static_cast<int>(relay);
        EXPECT_EQ(0u, logged(LOG_ERR, outOfBudget)) << static_cast<int>(relay);
    }
    EXPECT_TRUE(monitor->waitFor("[EVENT] during-request"));
    EXPECT_TRUE(monitor->waitFor("[EVENT] " + varnelpeer::betweenText));
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "Sending accumulated msg blocked due to get "));

    // What ends each exchange: the peer's fault at once, or the 5 s budget. (Order, not
    // time: a slow machine must not turn one into the other.)
    const struct {
        Relay relay;
        std::string ending;
    } failures[] = {
        {Relay::BadSize, "Sub-module announced an answer of 50000 bytes; refused"},
        {Relay::Close, "Sub-module connection ended during a request: "},
        {Relay::NoAnswer, outOfBudget},
        {Relay::EmptySize, outOfBudget},
    };
    for (const auto& f : failures) {
        peer->setRelay(f.relay);
        ASSERT_TRUE(peer->waitConnections(peer->connections()));
        const size_t endings = logged(LOG_ERR, f.ending);
        const size_t budgetsSpent = logged(LOG_ERR, outOfBudget);
        const auto [r, took] = get();
        EXPECT_EQ(1, r.status) << static_cast<int>(f.relay);
        EXPECT_EQ("Failed\n", r.out) << static_cast<int>(f.relay);
        EXPECT_EQ(endings + 1, logged(LOG_ERR, f.ending)) << static_cast<int>(f.relay);
        if (f.ending != outOfBudget)
            EXPECT_EQ(budgetsSpent, logged(LOG_ERR, outOfBudget)) << "waited out its budget: " << static_cast<int>(f.relay);
        else
            EXPECT_GE(took, 4500ms) << static_cast<int>(f.relay); // a lower bound: slowness only helps
    }
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Sub-module announced an answer of 50000 bytes; refused"));
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "Not able to find msg size from MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK$$" +
                                              std::string(256 - 38, '$')));
    // After all that the link still works.
    peer->setRelay(Relay::Answer);
    ASSERT_TRUE(peer->waitConnections(peer->connections()));
    EXPECT_EQ(0, get().first.status);

    // Not connected: nothing is sent and nothing awaited.
    peer->setMode(varnelpeer::Mode::Absent);
    ASSERT_TRUE(syslog->waitFor([](const testkit::LogRecord& r) {
        return r.text.rfind("Failed to connect inet socket. Error = ", 0) == 0;
    }));
    const std::string request = "KOV: Sending Msg:[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$7$";
    const size_t requests = logged(LOG_INFO, request);
    const size_t budgetsSpent = logged(LOG_ERR, outOfBudget);
    const auto r = get().first;
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Failed\n", r.out);
    EXPECT_EQ(requests, logged(LOG_INFO, request)) << "sent while not connected";
    EXPECT_EQ(budgetsSpent, logged(LOG_ERR, outOfBudget)) << "waited for an answer while not connected";
}

TEST_F(Control, ARequestMadeWhileACommandIsHalfInGetsItsAnswer)
{
    startConnected();
    // TCP cut a command of the sub-module's just before a request came; the rest of it
    // comes before the answer. However long the daemon waited for the rest, the answer
    // is the answer and the command runs whole.
    for (const char fill : {'$', '\0'}) {
        const std::string text = std::string("cut-") + (fill == '$' ? "dollar" : "nul") + "-filled";
        ASSERT_TRUE(peer->sendCut(VarnelPeer::command({"17", text}, fill), 100));
        const auto r = client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS", "7"});
        EXPECT_EQ(0, r.status) << text;
        EXPECT_EQ("Successful \nMLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$7$"
                  "counters=42\n",
                  r.out)
            << text;
        EXPECT_TRUE(monitor->waitFor("[EVENT] " + text)) << text;
    }
    sync();
    EXPECT_EQ(2u, monitor->events().size()) << ::testing::PrintToString(monitor->events());
    for (const auto& t : syslog->texts())
        EXPECT_NE(0u, t.rfind("Dropped ", 0)) << t;
}

TEST_F(Control, TextHeldBackDuringARequestIsBoundedAndTheRestDropped)
{
    startConnected();
    // Before its answer the peer sends more commands than may be held back (4 MiB).
    peer->setRelay(Relay::Flood);
    const size_t mark = traceMark();
    const auto r = client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS", "7"}, 60000ms);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Successful \nMLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$7$"
              "counters=42\n",
              r.out);
    sync();
    // The first 4 MiB of whole commands run after the request, the rest is gone.
    const size_t held = (size_t{4} << 20) / varnelpeer::frameSize;
    const auto lines = traceSince(mark);
    ASSERT_EQ(held, lines.size());
    EXPECT_EQ("nubo_mpls_deleteMpls4Ppp link=" + std::to_string((held - 1) % 256) + " -> 0", lines.back());
    const std::string dropped = "Dropped " + std::to_string((varnelpeer::floodCommands - held) * 256) +
                                " bytes that the sub-module sent during a request: more than 4194304 bytes held back";
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, dropped));
    size_t drops = 0;
    for (const auto& t : syslog->texts())
        drops += t.rfind("Dropped ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1u, drops);
}

TEST_F(Control, AMessageIsLoggedOncePerConnectionItGoesTo)
{
    peer = std::make_unique<VarnelPeer>(varnelpeer::Mode::Absent);
    startDaemon();
    ASSERT_TRUE(syslog->waitFor([](const testkit::LogRecord& r) {
        return r.text.rfind("Failed to connect inet socket. Error = ", 0) == 0;
    }));
    const struct {
        std::vector<std::string> words;
        std::string message; // as sent, before its padding
    } requests[] = {
        {{"execute", "MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS", "1"}, "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS$1$"},
        {{"execute", "start_loopback", "2"}, "[ORLA_EVENT]$start_loopback$2$"},
    };
    const std::string leaving = "Leaving QuilletService::execute()";
    size_t served = 0;
    for (const bool connected : {false, true}) {
        if (connected) {
            peer->setMode(varnelpeer::Mode::Normal);
            ASSERT_TRUE(peer->waitConnections(1));
            ASSERT_TRUE(testkit::eventually([&] { return !peer->greetings().empty(); }));
        }
        for (const auto& q : requests) {
            const std::string message = VarnelPeer::padded(q.message);
            EXPECT_EQ(0, client(q.words).status);
            // Logged after the send: once it is in, so is every line of the send.
            ++served;
            ASSERT_TRUE(testkit::eventually([&] { return syslog->count(LOG_INFO, leaving) >= served; }));
            EXPECT_EQ(connected ? 1u : 0u, syslog->count(LOG_INFO, "KOV: Sending Msg:" + message + " "))
                << q.words[1] << (connected ? " connected" : " not connected");
            if (connected) {
                EXPECT_TRUE(peer->waitFor([&](const Message& m) { return m.frame == message; })) << q.words[1];
            }
        }
    }
}

TEST_F(Control, ReloadUploadsTheIniAndTellsTheSubmodule)
{
    writeFile("/tmp/other.ini", "other\n");
    peer = std::make_unique<VarnelPeer>();
    startDaemon({"-f", "/tmp/other.ini"});
    ASSERT_TRUE(testkit::eventually([&] { return !peer->greetings().empty(); }));
    const auto r = client({"reload"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Successful\n", r.out);
    ASSERT_TRUE(peer->waitUploads(1));
    // Always /tmp/quillet.ini, whatever -f named.
    EXPECT_EQ("/tmp/varnel.ini", peer->uploads()[0].remoteName);
    EXPECT_EQ(readFile("/tmp/quillet.ini"), peer->uploads()[0].content);
    EXPECT_TRUE(peer->waitCount("reload", 1));
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "QuilletService::reload() exited with exit code:0"));
}

TEST_F(Control, EveryUploadFailureRepliesFailedAndSendsNoReload)
{
    startConnected();
    writeFile("/tmp/bin/tftp-killed", "#!/bin/sh\nkill -9 $$\n");
    ::chmod("/tmp/bin/tftp-killed", 0755);
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"the peer refuses", [&] { peer->setTftp(Tftp::Refuse); }},
        {"no ini file", [&] {
             peer->setTftp(Tftp::Accept);
             ::unlink("/tmp/quillet.ini");
         }},
        {"no tftp program", [&] { ::unlink("/tmp/bin/tftp"); }},
        {"tftp killed", [&] { ::rename("/tmp/bin/tftp-killed", "/tmp/bin/tftp"); }},
        {"the peer never answers", [&] {
             ::unlink("/tmp/bin/tftp");
             ::symlink(BUSYBOX_PATH, "/tmp/bin/tftp");
             writeFile("/tmp/quillet.ini", "x\n");
             peer->setTftp(Tftp::Silent);
         }},
    };
    const std::string failed = "QuilletService::reload() mlppp.ini file upload is failed";
    size_t failures = 0;
    for (const auto& c : cases) {
        c.arrange();
        const auto r = client({"reload"}, 60000ms);
        EXPECT_EQ(1, r.status) << c.what;
        EXPECT_EQ("Failed\n", r.out) << c.what;
        ++failures;
        EXPECT_TRUE(testkit::eventually([&] { return syslog->count(LOG_ERR, failed) == failures; })) << c.what;
    }
    sync();
    EXPECT_TRUE(peer->messagesOfType("reload").empty());
    EXPECT_TRUE(peer->uploads().empty());
}

TEST_F(Control, ExitStatusesTellSuccessFromFailure)
{
    // Usage errors and a missing ini file.
    EXPECT_EQ(1, client({}).status);
    EXPECT_EQ(1, client({"bogus"}).status);
    EXPECT_EQ(1, client({"-f"}).status);
    ::unlink("/tmp/quillet.ini");
    const auto missing = client({"start"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("ERR: config file '/tmp/quillet.ini' does not exist!\n", missing.err);
    writeFile("/tmp/quillet.ini", "");
    // No daemon to talk to.
    EXPECT_EQ(1, client({"stop"}).status);
    EXPECT_EQ(1, client({"execute", "x"}).status);
    // A control socket that cannot be made.
    const auto noSocket = client({"-s", "/nonexistent/q.sock", "start"});
    EXPECT_EQ(1, noSocket.status);
    EXPECT_NE(std::string::npos, noSocket.err.find("Unable to create communication socket /nonexistent/q.sock"));

    // An empty ini file is enough; a failed request is not a success; a served stop is.
    startDaemon();
    EXPECT_EQ(1, client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_API"}).status);
    EXPECT_EQ(0, client({"execute", "hello"}).status);
    const auto stop = client({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ("Successful\n", stop.out);
    EXPECT_EQ(0, daemon->wait(10000ms).value_or(-1));
}

TEST_F(Control, TheStatusFileFollowsTheConnection)
{
    ::umask(077); // the file's mode must not depend on the umask
    peer = std::make_unique<VarnelPeer>();
    startConnected();
    struct stat st;
    ASSERT_EQ(0, ::lstat("/tmp/OrlaDaemonStatus.txt", &st));
    EXPECT_EQ(0664u, st.st_mode & 07777);
    EXPECT_EQ(0, st.st_size);

    // A lost connection leaves it; the next connect empties it again.
    writeFile("/tmp/OrlaDaemonStatus.txt", "left over");
    peer->closeConnection();
    ASSERT_TRUE(testkit::eventually([&] { return peer->greetings().size() == 2; }));
    ASSERT_TRUE(testkit::eventually([&] { return readFile("/tmp/OrlaDaemonStatus.txt").empty(); }));

    // Stop removes it.
    EXPECT_EQ(0, stopDaemon());
    EXPECT_NE(0, ::lstat("/tmp/OrlaDaemonStatus.txt", &st));
}

TEST_F(Control, TheStatusFileIsNeverWrittenThroughALink)
{
    writeFile("/tmp/precious", "keep me");
    ASSERT_EQ(0, ::symlink("/tmp/precious", "/tmp/OrlaDaemonStatus.txt"));
    startConnected();
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to open  the file : OrlaDaemonStatus.txt"));
    EXPECT_EQ("keep me", readFile("/tmp/precious"));
    // The link works all the same.
    command({"17", "still-working"});
}

} // namespace
} // namespace quillettest
