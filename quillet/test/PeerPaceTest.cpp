#include "QuilletFixture.h"

#include <cstring>
#include <syslog.h>

namespace quillettest {
namespace {

using varnelpeer::Relay;

// The peer's answer to the counter request "GET_COUNTERS `which`".
std::string answer(int which)
{
    return "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$" + std::to_string(which) +
           "$counters=42";
}
constexpr const char* outOfBudget = "No answer from the sub-module within 5000 ms";

// The sub-module's peer at a real peer's pace: a frame that TCP holds back half-way, a
// connection lost in the middle of one, a command whose answer-seeking request follows
// at once, an answer header that comes without its filling. Run for a peer that fills
// its frames with "$" and for one that fills them with NULs, as a sender in C does.
class PeerPace : public QuilletTest, public ::testing::WithParamInterface<char> {
protected:
    void SetUp() override
    {
        QuilletTest::SetUp();
        fill = GetParam();
    }

    // A start of `link` with `address` (position 11) and `bundle` (position 25).
    std::string start(int link, const std::string& address, int bundle)
    {
        std::vector<std::string> f = {"0", std::to_string(link)};
        while (f.size() < 26)
            f.push_back(f.size() == 12 ? address : "0");
        f.push_back(std::to_string(bundle));
        return VarnelPeer::command(f, fill);
    }
    size_t pppdLogged(const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& l : pppdLog())
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    static std::string hungUp(int link, int pid)
    {
        return "exit code=16 link=" + std::to_string(link) + " pid=" + std::to_string(pid);
    }
    // A request of the command-line client, sent on a connection made beforehand, so
    // that it follows what the test sent last at once. Returns the reply's status and
    // text.
    static std::pair<int, std::string> ask(testkit::SeqPacketClient& c, const std::string& request)
    {
        if (!c.send("Singlecast " + request))
            return {-1, "not sent"};
        const auto header = c.recv(20000ms);
        if (!header || header->size() != 2 * sizeof(int32_t))
            return {-1, "no reply header"};
        int32_t status = 0;
        int32_t length = 0;
        std::memcpy(&status, header->data(), sizeof(status));
        std::memcpy(&length, header->data() + sizeof(status), sizeof(length));
        std::string text;
        while (text.size() < static_cast<size_t>(length)) {
            const auto data = c.recv(20000ms);
            if (!data || data->empty())
                break;
            text += *data;
        }
        return {status, text};
    }
};

INSTANTIATE_TEST_SUITE_P(Sender, PeerPace, ::testing::Values('$', '\0'),
                         [](const ::testing::TestParamInfo<char>& info) {
                             return std::string(info.param == '$' ? "DollarFilled" : "NulFilled");
                         });

TEST_P(PeerPace, AFrameHeldBackMidWayRunsWholeWhenItsRestComes)
{
    startConnected();
    const int one = startLink(1);
    const int twelve = startLink(12);
    ASSERT_GT(one, 0);
    ASSERT_GT(twelve, 0);

    // A stop of link 12 whose first 15 bytes ("...2$1") come 300 ms before the rest: it
    // stops link 12, not link 1.
    ASSERT_TRUE(peer->sendSplit(VarnelPeer::command({"2", "12"}, fill), 15, 300ms));
    sync();
    EXPECT_TRUE(waitPppdLog(hungUp(12, twelve))) << "link 12 was not hung up";
    EXPECT_EQ(0u, pppdLogged(hungUp(1, one))) << "link 1 was hung up";

    // Starts with an address and a bundle, held back inside the address and right after
    // it: pppd gets what was sent, not a part of it and presets for the rest.
    const std::string address = "10.20.30.40";
    const struct {
        int link;
        size_t cutAfter; // bytes of the address that come first
    } cuts[] = {{5, 8}, {6, address.size() + 1}};
    for (const auto& c : cuts) {
        const std::string bytes = start(c.link, address, 7);
        ASSERT_TRUE(peer->sendSplit(bytes, bytes.find(address) + c.cutAfter, 300ms));
        const int pid = waitPppd(c.link);
        ASSERT_GT(pid, 0) << "link " << c.link;
        const PppdRun run = pppdRun(c.link, pid);
        ASSERT_LE(3u, run.argv.size());
        EXPECT_EQ(address + ":", run.argv[2]) << "link " << c.link;
        EXPECT_NE(std::string::npos, run.options.find("\nunit 7 \n")) << "link " << c.link << ":\n" << run.options;
        sync();
        EXPECT_EQ(1u, pppdLogged("start link=" + std::to_string(c.link) + " ")) << "link " << c.link;
    }
    const auto texts = syslog->texts();
    for (const auto& t : texts)
        EXPECT_NE(0u, t.rfind("Dropped ", 0)) << t;
}

TEST_P(PeerPace, AFrameCutByALostConnectionIsDroppedAndLogged)
{
    startConnected();
    const int two = startLink(2);
    ASSERT_GT(two, 0);
    const size_t mark = traceMark();
    // Cut inside a field, and right after one: neither runs.
    const struct {
        std::string frame;
        size_t sent;
    } cuts[] = {
        {VarnelPeer::command({"2", "23"}, fill), 15}, // "...2$2": a stop of link 2 if it ran
        {start(7, "0.0.0.0", 3), 16},                 // "...0$7$": a start of link 7 if it ran
    };
    int connections = peer->connections();
    for (const auto& c : cuts) {
        const std::string sent = c.frame.substr(0, c.sent);
        ASSERT_TRUE(peer->send(sent));
        peer->closeConnection();
        ASSERT_TRUE(peer->waitConnections(++connections, 20000ms));
        EXPECT_TRUE(syslog->waitFor(LOG_ERR,
                                    "Dropped " + std::to_string(c.sent) +
                                        " bytes of a message cut by the end of the sub-module connection: " + sent))
            << sent;
    }
    sync();
    EXPECT_EQ(0u, pppdLogged(hungUp(2, two))) << "link 2 was hung up";
    EXPECT_EQ(0u, pppdLogged("start link=7 ")) << "link 7 was started";
    EXPECT_EQ(std::vector<std::string>{}, traceSince(mark)) << "a cut command was run";
    size_t lines = 0;
    for (const auto& t : syslog->texts())
        lines += t.rfind("Dropped ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(2u, lines) << "one line for each cut message";
}

TEST_P(PeerPace, ARequestRightAfterAnUnfilledCommandGetsItsAnswerAndTheCommandRuns)
{
    startConnected();
    // An unfilled start, and at once a request that the peer answers at once: on a new
    // connection, and after frames filled to their end.
    for (const int link : {21, 22}) {
        if (link == 22)
            sync();
        testkit::SeqPacketClient c = testkit::connectWhenReady(socketPath);
        ASSERT_TRUE(peer->send("[ORLA_EVENT]0$" + std::to_string(link) + "$"));
        const auto [status, text] = ask(c, "$execute$MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS$2");
        EXPECT_EQ(0, status) << "link " << link;
        EXPECT_EQ(answer(2), text) << "link " << link;

        const int pid = waitPppd(link);
        ASSERT_GT(pid, 0) << "link " << link;
        const PppdRun run = pppdRun(link, pid);
        EXPECT_EQ("noauth \nsync \nnovj \nlcp-max-configure 10 \npassive \nnopersist \nnodetach \nnolog \n"
                  "ipcp-restart 1 \nlcp-restart 1 \nlcp-echo-interval 1 \nlcp-echo-failure 3 \nmaxfail 10 \n"
                  "multilink \nmulticlass \nmcnoclass 1 \nnoendpoint \nnopcomp \nnoaccomp \nnomagic \n"
                  "nompshortseq \nunit 0 \n",
                  run.options)
            << "link " << link;
        const std::string n = std::to_string(link);
        EXPECT_EQ((std::vector<std::string>{"/opt/kelm/bin/pppd", "/dev/llp_tty" + n, "file",
                                            "/opt/kelm/etc/ppp/options" + n, "plugin", "/usr/lib64/ppp_alarm.so",
                                            "debug", "logfile", "/tmp/pppd" + n + ".log"}),
                  run.argv);
    }
    EXPECT_EQ(0u, syslog->count(LOG_ERR, outOfBudget));
}

TEST_P(PeerPace, AnAnswerHeaderIsWholeOnceItsSizeIs)
{
    startConnected();
    const struct {
        Relay relay;
        const char* what;
    } forms[] = {
        {Relay::HeaderAlone, "a filled header, the answer 50 ms later"},
        {Relay::ShortHeader, "an unfilled header, the answer 50 ms later"},
        {Relay::ShortJoined, "an unfilled header and the answer in one write"},
    };
    for (const auto& f : forms) {
        peer->setRelay(f.relay);
        const auto r = client({"execute", "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS", "7"});
        EXPECT_EQ(0, r.status) << f.what;
        EXPECT_EQ("Successful \n" + answer(7) + "\n", r.out) << f.what;
    }
    EXPECT_EQ(0u, syslog->count(LOG_ERR, outOfBudget));
    // The link goes on as before.
    peer->setRelay(Relay::Answer);
    command({"17", "after"});
    EXPECT_TRUE(monitor->waitFor("[EVENT] after"));
}

} // namespace
} // namespace quillettest
