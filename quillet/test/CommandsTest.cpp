/*
 * Checks what the daemon does with each command from the sub-module's peer: fast-path calls as
 * seen in the trace, state texts for monitors, pppd starts with their arguments and option files,
 * a bounded wait for the tty lock, and interface MTUs. `cmd` builds a command's field list and
 * `withoutBytes` strips raw bytes from trace lines so rows compare by text. `PaddedCommands` runs
 * its tests twice, once per fill character. Each test calls `startConnected` before sending
 * anything, and takes a `traceMark` before the commands whose fast-path calls it reads back with
 * `traceSince`.
 */
#include "QuilletFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace quillettest {
namespace {

// A sub-module command: number, then the given field positions (0-based after the
// number), zeros in between.
std::vector<std::string> cmd(int number, const std::map<int, std::string>& positions)
{
    // Example: cmd(0, {{0, "3"}, {25, "0"}}) gives "0", then "3" at position 0, "0" for positions
    // 1 to 24 and "0" at position 25, which is 27 fields in all.
    std::vector<std::string> f = {std::to_string(number)};
    // With no positions, last is -1, the loop never runs, and the command is its number alone.
    const int last = positions.empty() ? -1 : positions.rbegin()->first;
    for (int i = 0; i <= last; ++i) {
        const auto p = positions.find(i);
        f.push_back(p != positions.end() ? p->second : "0");
    }
    return f;
}

// Trace lines without the raw bytes (their layout is the fast-path layer's own test).
std::vector<std::string> withoutBytes(std::vector<std::string> lines)
{
    for (auto& l : lines) {
        // Example: "call {id=1} bytes=0a0b -> 0" becomes "call {id=1} -> 0". If " -> " is missing,
        // find returns npos and erase removes everything from " bytes=" to the end.
        const size_t b = l.find(" bytes=");
        if (b != std::string::npos)
            l.erase(b, l.find(" -> ") - b);
    }
    return lines;
}

class Commands : public QuilletTest {};

// Run once with commands filled up with "$" and once with NUL bytes, as a sender
// written in C fills them.
class PaddedCommands : public QuilletTest, public ::testing::WithParamInterface<char> {
protected:
    // The base SetUp runs first so the fixture is ready before `fill`, the character every command
    // of these tests is padded with, is set.
    void SetUp() override
    {
        QuilletTest::SetUp();
        fill = GetParam();
    }
};

// Gives two runs per test, named by fill character so a failure shows which padding broke.
INSTANTIATE_TEST_SUITE_P(Sender, PaddedCommands, ::testing::Values('$', '\0'),
                         [](const ::testing::TestParamInfo<char>& info) {
                             return std::string(info.param == '$' ? "DollarFilled" : "NulFilled");
                         });

TEST_F(Commands, EachSubmoduleCommandProgramsTheFastPathAsTable)
{
    startConnected();
    // The rows' numbers show how labels are derived: link 3 gives label 0x01803, and link 2049
    // keeps only its low 11 bits (2049 & 0x7FF = 1), giving 0x01801. An empty trace means the
    // command must make no fast-path call at all.
    const struct {
        const char* what;
        std::vector<std::string> fields;
        std::vector<std::string> trace;
    } rows[] = {
        {"start link 3 of bundle 0", cmd(0, {{0, "3"}, {25, "0"}}),
         {"nubo_mpls_setMpls4Ppp {id=16 ipcp=0 label=0x01803 tc=0 s=0 ttl=255} -> 0"}},
        {"start single link 2049 of bundle 1: label from the low 11 bits, IPCP off",
         cmd(0, {{0, "2049"}, {1, "2"}, {25, "1"}}),
         {"nubo_mpls_setMpls4Ppp {id=17 ipcp=1 label=0x01801 tc=0 s=0 ttl=255} -> 0",
          "nubo_mpls_enableIpcpEncapsulation enable=0 id=17 -> 0"}},
        {"add bundle 1", cmd(1, {{25, "1"}}),
         {"nubo_mpls_setMpls4Ppp {id=17 ipcp=0 label=0x85011 tc=0 s=0 ttl=255} -> 0",
          "nubo_mpls_enableIpcpEncapsulation enable=0 id=17 -> 0"}},
        {"add bundle 2 with IPCP encapsulation", cmd(1, {{1, "1"}, {25, "2"}, {26, "5"}}),
         {"nubo_mpls_setMpls4Ppp {id=18 ipcp=0 label=0x85012 tc=0 s=0 ttl=255} -> 0",
          "nubo_mpls_enableIpcpEncapsulation enable=1 id=18 -> 0"}},
        {"add a single-link bundle: nothing", cmd(1, {{1, "2"}, {25, "3"}}), {}},
        {"stop link 9 that has no pppd", cmd(2, {{0, "9"}}), {"nubo_mpls_deleteMpls4Ppp link=9 -> 0"}},
        {"header compression of bundle 300", cmd(12, {{18, "1"}, {19, "256"}, {20, "261"}, {21, "168"}, {22, "15"},
                                                      {23, "16"}, {25, "300"}}),
         {"nubo_set_iphdr_compression id=60 {id=44 enable=1 max_period=256 max_time=5 max_header=168 tcp_space=15 "
          "non_tcp_space=16} -> 0"}},
        {"delete channel 300", cmd(15, {{0, "300"}}), {"nubo_mpls_deleteMpls4Ppp link=44 -> 0"}},
        {"delete bundle 2, positions from 27 on ignored", cmd(16, {{25, "2"}, {27, "99"}, {28, "99"}, {40, "7"}}),
         {"nubo_mpls_deleteMpls4PppBundle id=18 -> 0"}},
        {"names only and unknown numbers", cmd(3, {{0, "1"}}), {}},
        {"", cmd(4, {{0, "1"}}), {}},
        {"", cmd(10, {{0, "1"}}), {}},
        {"", cmd(13, {{0, "1"}}), {}},
        {"", cmd(21, {{0, "1"}}), {}},
        {"", cmd(99, {{0, "1"}}), {}},
        {"", cmd(-1, {{0, "1"}}), {}},
        {"", {"99999999999999999999", "1"}, {}},
        {"no number", {"x", "3"}, {}},
        {"a number and nothing else", {"1"}, {}},
    };
    for (const auto& row : rows) {
        // The mark is taken per row, so traceSince holds only that row's calls and a stray call is
        // charged to the right command.
        const size_t mark = traceMark();
        command(row.fields);
        EXPECT_EQ(row.trace, withoutBytes(traceSince(mark))) << row.what;
    }
    // Comes from stopping link 9, which has no pppd of the daemon's.
    EXPECT_TRUE(syslog->waitFor(LOG_INFO, "executeCmd() Pid:-1 not found"));
    EXPECT_TRUE(syslog->waitFor([](const testkit::LogRecord& r) {
        // A frame is 256 bytes, and the 12-byte "[ORLA_EVENT]" marker is not logged, so the logged
        // text is 244 bytes: "x$3" followed by 241 fill characters.
        return r.priority == LOG_ERR &&
               r.text == "Ignoring sub-module command without a command number: x$3" + std::string(256 - 15, '$');
    }));
    // Link 2049 got a pppd from the second row, yet it cannot be put in the buffer, so the error
    // names that pppd's own pid.
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to add pid: " + std::to_string(waitPppd(2049)) +
                                             " to Buffer,             Invalid Link Number: 2049"));
}

TEST_F(Commands, FailedDeletionsAreLoggedWithTheInjectedResult)
{
    // A plain name fails every call to that function. "#2" fails only the second call, so of the
    // two bundle deletions below only bundle 3's fails. The U-Plane result is injected at startup.
    startConnected({"LORNI_RESULTS=nubo_mpls_deleteMpls4Ppp=1,nubo_mpls_deleteMpls4PppBundle#2=-1,"
                    "nubo_ppp_enablePppUplane=7"});
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to enable U-Plane traffic"));
    peer->send(VarnelPeer::command(cmd(15, {{0, "300"}})));
    peer->send(VarnelPeer::command(cmd(16, {{25, "2"}})));
    peer->send(VarnelPeer::command(cmd(16, {{25, "3"}})));
    sync();
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to delete Channel: 300 in FP"));
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to delete Bundle: 3 in FP"));
    // Bundle 2's deletion was sent before bundle 3's, so once bundle 3's failure has been seen, a
    // failure for bundle 2 would already be in the log.
    EXPECT_EQ(0u, syslog->count(LOG_ERR, "Failed to delete Bundle: 2 in FP"));
    const auto lines = trace();
    // The startup call is the trace's first line, and the last deletion (bundle 3, id 19 after
    // bundle 2's id 18) is its last.
    EXPECT_EQ("nubo_ppp_enablePppUplane () -> 7 (injected)", lines.at(0));
    EXPECT_EQ("nubo_mpls_deleteMpls4PppBundle id=19 -> -1 (injected)", lines.back());
}

TEST_P(PaddedCommands, StateTextsReachMonitorsAndTheStateList)
{
    startConnected();
    // Two commands in one message run in order; a message cut between two writes is
    // joined before it is split; a burst of many in one write loses none.
    ASSERT_TRUE(peer->send(VarnelPeer::command({"17", "first"}, fill) + VarnelPeer::command({"17", "second"}, fill)));
    // One frame arrives in two writes with a pause between them; it must be joined into a single
    // command, not split in two.
    ASSERT_TRUE(peer->sendSplit(VarnelPeer::command({"17", "joined-after-a-pause"}, fill), 20));
    // A frame shorter than 256 bytes still yields its text ("short").
    ASSERT_TRUE(peer->sendSplit("[ORLA_EVENT]17$short$", 15)); // not a full frame
    // No closing "$": the text ends where the filling begins.
    ASSERT_TRUE(peer->send(VarnelPeer::padded("[ORLA_EVENT]17$unclosed", fill)));
    std::vector<std::string> expected = {"first", "second", "joined-after-a-pause", "short", "unclosed"};
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        burst += VarnelPeer::command({"17", "burst" + std::to_string(i)}, fill);
        expected.push_back("burst" + std::to_string(i));
    }
    ASSERT_TRUE(peer->send(burst));
    ASSERT_TRUE(peer->send("noise without any marker"));
    // A long burst, in many reads: every command runs, in order.
    const size_t mark = traceMark();
    burst.clear();
    for (int i = 0; i < 1000; ++i)
        burst += VarnelPeer::command({"15", std::to_string(i % 200)}, fill);
    ASSERT_TRUE(peer->send(burst));
    sync();
    const auto lines = traceSince(mark);
    // Asserted rather than expected: the loop below indexes lines up to 999.
    ASSERT_EQ(1000u, lines.size());
    for (size_t i = 0; i < 1000; ++i)
        EXPECT_EQ("nubo_mpls_deleteMpls4Ppp link=" + std::to_string(i % 200) + " -> 0", lines[i]);
    // A frame is one message, whether or not what follows it comes in the same read: text
    // after it that begins no message is dropped, not joined to it.
    ASSERT_TRUE(peer->send(VarnelPeer::command({"17", "before-noise"}, fill) + "noise right after a frame"));
    expected.push_back("before-noise");
    sync();
    // Waiting for the count first lets the comparison below check order and content in one step.
    ASSERT_TRUE(monitor->waitEvents(expected.size()));
    EXPECT_EQ(expected, monitor->events());

    // A monitor that comes later gets the list as state lines, in arrival order.
    Monitor late;
    ASSERT_TRUE(late.waitFor("[STATE] " + expected.back()));
    // Each packet begins with "[STATE] ", eight characters, so substr(8) leaves just the state
    // text.
    std::vector<std::string> states;
    for (const auto& p : late.packets())
        states.push_back(p.substr(8));
    EXPECT_EQ(expected, states);
    // A count of exactly one per noise shows each dropped run is logged once, with its byte count
    // taken from the text's length.
    for (const std::string noise : {"noise without any marker", "noise right after a frame"}) {
        const std::string dropped =
            "Dropped " + std::to_string(noise.size()) + " bytes from the sub-module outside any message: " + noise;
        EXPECT_TRUE(syslog->waitFor(LOG_ERR, dropped));
        EXPECT_EQ(1u, syslog->count(LOG_ERR, dropped));
    }
}

TEST_F(Commands, TheStateListKeepsTheNewestThousand)
{
    startConnected();
    std::string burst;
    for (int i = 0; i < 1100; ++i)
        burst += VarnelPeer::command({"17", "s" + std::to_string(i)});
    ASSERT_TRUE(peer->send(burst));
    sync();
    // The oldest hundred are gone. (A new monitor gets as many of the thousand as its
    // socket takes at once: the control socket never blocks on a monitor.)
    Monitor late;
    // Of s0 to s1099 only the newest thousand remain, so the oldest state the late monitor
    // receives is s100.
    ASSERT_TRUE(late.waitFor("[STATE] s100"));
    EXPECT_EQ("[STATE] s100", late.packets().front());
}

TEST_P(PaddedCommands, PppdGetsItsArgumentsOptionFileAndACleanStart)
{
    // The daemon's own ignored signal must not reach pppd.
    signal(SIGUSR1, SIG_IGN);
    startConnected();
    signal(SIGUSR1, SIG_DFL);
    const struct {
        int link;
        std::vector<std::string> fields; // from position 1 (after the link) on
        std::vector<std::string> argv;
        std::string optionTail;
    } cases[] = {
        {3, {"1", "1", "0", "1", "1", "0", "1500", "1600", "2", "1", "10.0.0.1", "5", "2", "4", "9", "3", "2", "0",
             "0", "0", "0", "0", "0", "1500", "2"},
         {"/opt/kelm/bin/pppd", "/dev/llp_tty3", "10.0.0.1:", "file", "/opt/kelm/etc/ppp/options3", "plugin",
          "/usr/lib64/ppp_alarm.so", "debug", "logfile", "/tmp/pppd3.log"},
         "lcp-max-configure 9 \npassive \nnopersist \nnodetach \nnolog \nipcp-restart 2 \nlcp-restart 3 \n"
         "lcp-echo-interval 2 \nlcp-echo-failure 4 \nmaxfail 5 \nmultilink \nnoendpoint \nnoaccomp \nmru 1500 \n"
         "mrru 1600 \nmpshortseq  \nunit 2 \n"},
        {0, {"0", "0", "1", "0", "0", "0", "0", "0", "2", "3", "0.0.0.0", "10", "1", "3", "10", "1", "1", "1", "7",
             "8", "9", "10", "11", "1500", "300"},
         {"/opt/kelm/bin/pppd", "/dev/llp_tty0", "file", "/opt/kelm/etc/ppp/options0", "plugin",
          "/usr/lib64/ppp_alarm.so", "debug", "logfile", "/tmp/pppd0.log"},
         "lcp-max-configure 10 \npassive \nnopersist \nnodetach \nnolog \nipcp-restart 1 \nlcp-restart 1 \n"
         "lcp-echo-interval 1 \nlcp-echo-failure 3 \nmaxfail 10 \nmultilink \nmulticlass \nmcnoclass 3 \n"
         "endpoint 2:0.0.0.0 \nnopcomp \nnoaccomp \nnomagic \nnompshortseq \nunit 44 \niphc \ntcp_space 10 \n"
         "non_tcp_space 11 \nmax_period 7 \nmax_time 8 \nmax_header 9 \n"},
        // Positions left empty keep their presets: no address, maxfail 10, unit 0.
        {4, {"0", "0", "0", "0", "0", "0", "0", "0", "0", "1"},
         {"/opt/kelm/bin/pppd", "/dev/llp_tty4", "file", "/opt/kelm/etc/ppp/options4", "plugin",
          "/usr/lib64/ppp_alarm.so", "debug", "logfile", "/tmp/pppd4.log"},
         "lcp-max-configure 10 \npassive \nnopersist \nnodetach \nnolog \nipcp-restart 1 \nlcp-restart 1 \n"
         "lcp-echo-interval 1 \nlcp-echo-failure 3 \nmaxfail 10 \nmultilink \nmulticlass \nmcnoclass 1 \n"
         "noendpoint \nnopcomp \nnoaccomp \nnomagic \nnompshortseq \nunit 0 \n"},
        {5, {"1", "0", "0", "0", "0", "0", "0", "0", "0", "1", "0.0.0.0"},
         {"/opt/kelm/bin/pppd", "/dev/llp_tty5", "file", "/opt/kelm/etc/ppp/options5", "plugin",
          "/usr/lib64/ppp_alarm.so", "debug", "logfile", "/tmp/pppd5.log"},
         "lcp-max-configure 10 \npassive \nnopersist \nnodetach \nnolog \nipcp-restart 1 \nlcp-restart 1 \n"
         "lcp-echo-interval 1 \nlcp-echo-failure 3 \nmaxfail 10 \nmultilink \nnoendpoint \nnopcomp \n"
         "noaccomp \nnomagic \nnompshortseq \nunit 0 \n"},
    };
    const std::string head = "noauth \nsync \nnovj \n";
    for (const auto& c : cases) {
        // Command 0 (start) with the link at position 0, followed by the case's fields from
        // position 1 on.
        std::vector<std::string> f = {"0", std::to_string(c.link)};
        f.insert(f.end(), c.fields.begin(), c.fields.end());
        ASSERT_TRUE(peer->send(VarnelPeer::command(f, fill)));
        const int pid = waitPppd(c.link);
        ASSERT_GT(pid, 0) << "link " << c.link;
        const PppdRun run = pppdRun(c.link, pid);
        EXPECT_EQ(c.argv, run.argv);
        EXPECT_EQ(head + c.optionTail, run.options);
        // The file left on disk must match what pppd itself read.
        EXPECT_EQ(head + c.optionTail, readFile("/opt/kelm/etc/ppp/options" + std::to_string(c.link)));
        EXPECT_EQ(std::to_string(daemon->pid()), run.info.at("ppid")) << "started by the daemon, not a shell";
        EXPECT_EQ("", run.info.at("fds")) << "descriptors leaked into pppd";
        // pppd starts with no signal ignored or blocked, whatever the daemon's own state.
        EXPECT_EQ("", run.info.at("ignored"));
        EXPECT_EQ("", run.info.at("blocked"));
    }
    EXPECT_TRUE(syslog->waitFor([](const testkit::LogRecord& r) {
        // 1048576 bytes is a 1 MiB stack.
        return r.priority == LOG_INFO && r.text == " Created Exit handler thread with stack_size: 1048576";
    }));
}

TEST_F(Commands, AStartWaitsForTheTtyLockBounded)
{
    startConnected();
    // Released while the daemon waits: pppd starts once it is gone.
    writeFile("/var/lock/LCK..llp_tty5", "1\n");
    ASSERT_TRUE(peer->send(VarnelPeer::command(cmd(0, {{0, "5"}}))));
    std::this_thread::sleep_for(300ms);
    // After 300 ms with the lock still present, link 5 must have no pppd.
    EXPECT_EQ(-1, waitPppd(5, 1, 0ms));
    ::unlink("/var/lock/LCK..llp_tty5");
    EXPECT_GT(waitPppd(5), 0);

    // Never released: refused after about ten seconds, and the daemon answers again.
    writeFile("/var/lock/LCK..llp_tty6", "1\n");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer->send(VarnelPeer::command(cmd(0, {{0, "6"}}))));
    ASSERT_TRUE(syslog->waitFor(LOG_ERR, "Failed to start pppd for link 6: tty still locked", 30000ms));
    // About ten seconds of waiting, with half a second of margin for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9500ms);
    // The control socket answering normally shows the bounded wait has ended.
    const auto r = client({"execute", "anything"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Successful\n", r.out);
    EXPECT_EQ(-1, waitPppd(6, 1, 0ms));
}

TEST_F(Commands, AnOptionFileThatCannotBeWrittenRefusesTheStart)
{
    startConnected();
    // Removing the directory makes opening the option file fail with ENOENT, the error the log
    // line below expects.
    ASSERT_EQ(0, std::system("rm -rf /opt/kelm/etc/ppp"));
    command(cmd(0, {{0, "4"}}));
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to open pppd option file /opt/kelm/etc/ppp/options4: No such file "
                                         "or directory"));
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Failed to start pppd for link 4: option file not written"));
    EXPECT_EQ(-1, waitPppd(4, 1, 200ms));
}

TEST_F(Commands, MtuIsSetOnTheBundleInterface)
{
    // Creates the tun node if it is missing, then adds ppp7 and ppp300. No ppp9 is created, so the
    // third command must fail its ioctl.
    ASSERT_EQ(0, std::system("[ -e /dev/net/tun ] || { mkdir -p /dev/net && mknod /dev/net/tun c 10 200; }; "
                             "ip tuntap add dev ppp7 mode tun && ip tuntap add dev ppp300 mode tun"));
    startConnected();
    // Command 11 takes the MTU at position 24 and the bundle at position 25; the bundle number
    // names the interface pppN.
    command(cmd(11, {{24, "1400"}, {25, "7"}}));
    command(cmd(11, {{24, "1280"}, {25, "300"}}));
    command(cmd(11, {{24, "1400"}, {25, "9"}}));
    const auto mtu = [](const std::string& dev) {
        const std::string out = testkit::run({"/usr/sbin/ip", "-o", "link", "show", "dev", dev}).out;
        const size_t at = out.find(" mtu ");
        // 5 is the length of " mtu ". -1 means the output had no MTU, which would fail the checks
        // below.
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
    };
    EXPECT_EQ(1400, mtu("ppp7"));
    EXPECT_EQ(1280, mtu("ppp300"));
    EXPECT_TRUE(syslog->waitFor(LOG_ERR, "Error in ioctl for SIOCSIFMTU while setting ppp interface:ppp9 MTU:1400"));
}

} // namespace
} // namespace quillettest
