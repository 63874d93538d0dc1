/*
 * Unit tests for how pppd alarm records are turned into text and messages, run without a daemon.
 * They cover the JSON-like text for monitors, the padded "[ORLA_EVENT]" message for the
 * sub-module, the log line for a record, the reassembly of records from partial reads, the event
 * server carrying on after a handler throws, and the pppd option text built from link parameters.
 * Records come from the local record() helper, so only the fields a test sets differ from zero.
 * Some tests first put a pid into the shared pidBuffer(), and the link and bundle numbers in the
 * expected text come from that.
 */
#include "quillet/PidBuffer.h"
#include "quillet/PppInterfaceAdapter.h"
#include "quillet/PppdEvent.h"
#include "quillet/PppdEventServer.h"
#include "quillet/QuilletService.h"
#include "quillet/VarnelUtils.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace quillet;

namespace {

// Sets the event, the pid and every numeric field the formatters read, zeroing the numeric ones.
// All other bytes keep the 0x5A fill, so output that depended on an unset field would show that
// junk instead of passing by chance.
ppp_alarm_msg record(uint32_t event, int pid)
{
    ppp_alarm_msg m;
    std::memset(&m, 0x5A, sizeof(m)); // junk where nobody reads
    m.event = event;
    m.pid = pid;
    m.status_flags = 0;
    m.negoLinkType = 0;
    m.negoNumClasses = 0;
    m.localMru = m.peerMru = m.localMrru = m.peerMrru = 0;
    m.negoLocalIpAddr = m.negRemoteIpAddr = 0;
    m.iphcEnable = 0;
    m.max_period = m.max_time = m.max_header = m.tcp_space = m.non_tcp_space = 0;
    return m;
}

} // namespace

TEST(EventText, EachEventHasItsForm)
{
    QuilletService service; // for the multiclass table
    // Pid 1000 becomes link 3 and bundle 2, which is why the expected texts below show "linkNo":
    // "3" and "bundleId": "2" for it.
    pidBuffer().setPid(3, 1000, 2);
    pidBuffer().noteIpcpReport(1000);

    ppp_alarm_msg lcpUp = record(LCP_UP, 1000);
    // ACFC is the only flag in the low byte, so the expected text has acfcResult IN_USE and
    // pfcResult NOT_IN_USE. The set high bits change nothing.
    lcpUp.status_flags = 0xFFFFFF00 | PPP_STATUS_ACFC; // only the lowest byte counts
    lcpUp.localMru = 1500;
    lcpUp.peerMru = 1400;

    ppp_alarm_msg ipcpUp = record(IPCP_UP, 1000);
    ipcpUp.status_flags = PPP_STATUS_ENDPOINT | PPP_STATUS_SHORT_SEQ;
    ipcpUp.iphcEnable = 1;
    ipcpUp.max_period = 256;
    ipcpUp.max_time = 5;
    ipcpUp.max_header = 168;
    ipcpUp.non_tcp_space = 15;
    ipcpUp.localMrru = 1600;
    ipcpUp.peerMrru = 1500;
    ipcpUp.negoLinkType = PPP_LINK_MULTICLASS_MULTILINK;
    ipcpUp.negoNumClasses = 3;
    ipcpUp.negoLocalIpAddr = 0x0A000001;
    ipcpUp.negRemoteIpAddr = 0xC0A80102;

    ppp_alarm_msg single = ipcpUp;
    // This record differs from ipcpUp only in its link type, yet it is expected with
    // multiClassResult "3" where the multiclass one gives "2".
    single.negoLinkType = PPP_LINK_SINGLE;

    // Pids 77 and 5 are not in the pid buffer, and they are expected as link "84" and bundle "16".
    // Events with no detailed form give only the short `{"type":  event : NAME` text.
    // IPCP_PROTO_REJECT and the raw code 2 both come out as INVALID_EVENT.
    const struct {
        ppp_alarm_msg msg;
        const char* text;
    } cases[] = {
        {lcpUp, R"({"type": "LCP_UP","linkNo": "3","acfcResult": "IN_USE","localMruResult": "1500",)"
                R"("pfcResult": "NOT_IN_USE","remoteMru": "1400"})"},
        {record(LCP_DOWN, 1000), R"({"type": "LCP_DOWN","linkNo": "3"})"},
        {record(LCP_NEGO_FAILURE, 77), R"({"type": "LCP_NEGO_FAILURE","linkNo": "84"})"},
        {ipcpUp, R"({"type": "IPCP_UP","bundleId": "2","fMaxPeriodPeer": "256","fMaxTimePeer": "5",)"
                 R"("ipHeaderCompressionResult": "IN_USE","maxHeaderPeer": "168","nonTcpSpacePeer": "15",)"
                 R"("localMrruResult": "1600","endpointDiscriminatorResult": "IN_USE","multiClassResult": "2",)"
                 R"("remoteMrru": "1500","shortSeqNbrFormatResult": "IN_USE","negoLocalIpAddr": "10.0.0.1",)"
                 R"("negRemoteIpAddr": "192.168.1.2"})"},
        {single, R"({"type": "IPCP_UP","bundleId": "2","fMaxPeriodPeer": "256","fMaxTimePeer": "5",)"
                 R"("ipHeaderCompressionResult": "IN_USE","maxHeaderPeer": "168","nonTcpSpacePeer": "15",)"
                 R"("localMrruResult": "1600","endpointDiscriminatorResult": "IN_USE","multiClassResult": "3",)"
                 R"("remoteMrru": "1500","shortSeqNbrFormatResult": "IN_USE","negoLocalIpAddr": "10.0.0.1",)"
                 R"("negRemoteIpAddr": "192.168.1.2"})"},
        {record(IPCP_DOWN, 1000), R"({"type": "IPCP_DOWN","bundleId": "2"})"},
        {record(IPCP_NEGO_FAILURE, 5), R"({"type": "IPCP_NEGO_FAILURE","bundleId": "16"})"},
        {record(AUTH_SUCCESS, 1000), R"({"type":  event : AUTH_SUCCESS)"},
        {record(AUTH_FAILURE, 1000), R"({"type":  event : AUTH_FAILURE)"},
        {record(SESSION_SUCCESS, 1000), R"({"type":  event : SESSION_SUCCESS)"},
        {record(SESSION_FAILURE, 1000), R"({"type":  event : SESSION_FAILURE)"},
        {record(STATE_INFO, 1000), R"({"type":  event : STATE_INFO)"},
        {record(IPCP_PROTO_REJECT, 1000), R"({"type":  event : INVALID_EVENT)"},
        {record(2, 1000), R"({"type":  event : INVALID_EVENT)"},
    };
    // Each case is copied, so &c.msg is a pointer to a non-const record.
    for (auto c : cases)
        EXPECT_EQ(c.text, createEventString(&c.msg)) << "event " << c.msg.event;
}

TEST(EventText, SubModuleEventCarriesTheNumbersInOrder)
{
    // Link 7 and bundle 0 for pid 2000, which puts 7 in the message's third field.
    pidBuffer().setPid(7, 2000, 0);
    ppp_alarm_msg m = record(IPCP_UP, 2000);
    m.status_flags = 0x1234;
    m.negoLinkType = 1;
    m.negoNumClasses = 2;
    m.localMru = 1;
    m.peerMru = 2;
    m.localMrru = 3;
    m.peerMrru = 4;
    m.negRemoteIpAddr = 0xC0A80102;
    m.iphcEnable = 1;
    m.max_period = 5;
    m.max_time = 6;
    m.max_header = 7;
    m.tcp_space = 8;
    m.non_tcp_space = 9;
    // The 14 numbers follow the fields in the order they are set here. The flags 0x1234 are
    // written in decimal as 4660, and the remote address 0xC0A80102 as 3232235778. The local
    // address is not in the message, and the whole text is padded as paddMsg pads it.
    EXPECT_EQ(VarnelUtils::paddMsg("[ORLA_EVENT]$KOV8$7$65$4660$1$2$1$2$3$4$3232235778$1$5$6$7$8$9"),
              encodeOrlaEvent(&m));
    ppp_alarm_msg unknown = record(STATE_INFO, 99);
    // An unregistered pid with an event that has no number of its own starts with KOV24 and link
    // 84, matching the fallback that getEvent gives below.
    EXPECT_EQ(0u, encodeOrlaEvent(&unknown).find("[ORLA_EVENT]$KOV24$84$71$"));

    const struct {
        int event;
        int number;
    } numbers[] = {{LCP_UP, 6}, {LCP_DOWN, 7}, {IPCP_UP, 8}, {IPCP_DOWN, 9}, {AUTH_SUCCESS, 24}, {0, 24}};
    // Each code that is not listed, 0 included, gets 24.
    for (const auto& n : numbers)
        EXPECT_EQ(n.number, getEvent(n.event)) << n.event;
}

TEST(EventRecord, PeerEndpointValueIsReadWithinItsBytes)
{
    ppp_alarm_msg m = record(LCP_UP, 1);
    // peerEpValue holds 'E' in every byte with no terminator, followed in memory by the 0x5A fill.
    std::memset(m.peerEpValue, 'E', sizeof(m.peerEpValue)); // unterminated; junk follows
    const std::string line = describeRecord(m);
    // Exactly 23 'E's followed straight by ", peeripcpaddress" show that the value is read within
    // its bytes and not on into the following junk.
    EXPECT_NE(std::string::npos, line.find("peerEpValue = " + std::string(23, 'E') + ", peeripcpaddress"));
    EXPECT_EQ(0u, line.find("GSM_NUBO :: Rcvd event buffer at pppd_wait_for_event() event = 1, pid = 1,"));
}

TEST(EventRecord, AssemblerHandsOnWholeRecordsOnly)
{
    // wanted() is the number of bytes still missing from the current record, and writePosition()
    // is where they go. commit(n, out) fills out and returns true only once a whole record is in.
    RecordAssembler a;
    ppp_alarm_msg in = record(IPCP_DOWN, 4242);
    const char* bytes = reinterpret_cast<const char*>(&in);
    ppp_alarm_msg out{};
    // One byte at a time, then the rest.
    for (size_t i = 0; i < 10; ++i) {
        // After i single-byte commits, exactly i fewer bytes are wanted.
        ASSERT_EQ(sizeof(in) - i, a.wanted());
        std::memcpy(a.writePosition(), bytes + i, 1);
        ASSERT_FALSE(a.commit(1, out));
    }
    std::memcpy(a.writePosition(), bytes + 10, a.wanted());
    // The last commit covers the remaining sizeof(in) - 10 bytes and completes the record.
    ASSERT_TRUE(a.commit(sizeof(in) - 10, out));
    EXPECT_EQ(0, std::memcmp(&in, &out, sizeof(in)));
    // No bytes are left over to start the next record.
    EXPECT_EQ(0u, a.partial());
}

namespace {

// These are shared between the server thread that runs failFirst and the test thread that polls
// them, hence atomic.
std::atomic<int> recordsHandled{0};
std::atomic<int> lastHandledPid{0};

// A handler that fails on the first record, as one that runs out of memory would.
void failFirst(ppp_alarm_msg msg)
{
    // Only the first call sees 0 and throws, so pid 11 is never stored. lastHandledPid reaching 12
    // proves the second record was still served.
    if (recordsHandled++ == 0)
        throw std::runtime_error("no room");
    lastHandledPid = msg.pid;
}

} // namespace

// What handling a record throws costs that record only: the event server logs it, serves
// the next one, and still closes every connection when it stops.
TEST(EventRecord, ARecordWhoseHandlingThrowsIsLoggedAndTheServerGoesOn)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    // run() keeps serving until stop() is called, so it gets a thread of its own.
    std::thread server([] { PppdEventServer::instance().run(failFirst); });

    const int plugin = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, PppdEventServer::socketPath, sizeof(addr.sun_path) - 1);
    // Connects are retried because the server thread may not be listening yet.
    ASSERT_TRUE(testkit::eventually([&] {
        return ::connect(plugin, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }));
    for (const int pid : {11, 12}) {
        const ppp_alarm_msg m = record(LCP_UP, pid);
        // Each record goes out whole in a single write.
        ASSERT_EQ(static_cast<ssize_t>(sizeof(m)), ::write(plugin, &m, sizeof(m)));
    }
    EXPECT_TRUE(testkit::eventually([] { return lastHandledPid == 12; }));
    EXPECT_TRUE(logs.waitFor(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: event of pid 11 not handled: no room"));

    PppdEventServer::instance().stop();
    server.join();
    char byte;
    // read() returning 0 means end of file: the server closed this connection when it stopped.
    EXPECT_EQ(0, ::read(plugin, &byte, 1)) << "the connection was closed";
    ::close(plugin);
}

TEST(OptionFile, LinesFollowTheLinkParameters)
{
    PppInterfaceAdapter adapter;
    const std::string common = "noauth \nsync \nnovj \nlcp-max-configure 10 \npassive \nnopersist \nnodetach \n"
                               "nolog \nipcp-restart 1 \nlcp-restart 1 \nlcp-echo-interval 1 \nlcp-echo-failure 3 \n"
                               "maxfail 10 \n";
    // presets keeps the type's own initial values, and each other case copies it and changes only
    // the fields under test.
    ppp_link_info_t presets;
    ppp_link_info_t multilink = presets;
    multilink.linkType = PPP_LINK_MULTILINK;
    multilink.flags = PPP_FLAG_ENDPOINT | PPP_FLAG_PFC | PPP_FLAG_ACFC | PPP_FLAG_MAGIC | PPP_FLAG_SHORT_SEQ |
                      PPP_FLAG_DEFAULT_ASYNCMAP;
    multilink.endpointClass = endpointClassIp;
    multilink.mru = 1500;
    multilink.mrru = 1600;
    multilink.unit = 7;
    multilink.iphcEnable = 1;
    multilink.tcpSpace = 15;
    multilink.nonTcpSpace = 16;
    multilink.maxPeriod = 256;
    multilink.maxTime = 5;
    multilink.maxHeader = 168;
    ppp_link_info_t single = presets;
    single.linkType = PPP_LINK_SINGLE;
    single.flags = PPP_FLAG_ENDPOINT; // another class than IP: no endpoint line at all
    single.endpointClass = 1;
    single.iphcEnable = 2; // only 1 means header compression
    ppp_link_info_t zeroAddress = presets;
    zeroAddress.flags = PPP_FLAG_ENDPOINT;
    zeroAddress.endpointClass = endpointClassIp;

    const struct {
        ppp_link_info_t info;
        std::string tail;
    } cases[] = {
        {presets, "multilink \nmulticlass \nmcnoclass 1 \nnoendpoint \nnopcomp \nnoaccomp \nnomagic \n"
                  "nompshortseq \nunit 0 \n"},
        {multilink, "multilink \nendpoint 2:0.0.0.0 \nmru 1500 \nmrru 1600 \nmpshortseq  \ndefault-asyncmap \n"
                    "unit 7 \niphc \ntcp_space 15 \nnon_tcp_space 16 \nmax_period 256 \nmax_time 5 \n"
                    "max_header 168 \n"},
        {single, "nopcomp \nnoaccomp \nnomagic \nnompshortseq \nunit 0 \n"},
        {zeroAddress, "multilink \nmulticlass \nmcnoclass 1 \nendpoint 2:0.0.0.0 \nnopcomp \nnoaccomp \nnomagic \n"
                      "nompshortseq \nunit 0 \n"},
    };
    // Copied for the same reason as above: getParamsStr receives a pointer to a non-const copy.
    for (auto c : cases) {
        std::ostringstream params;
        EXPECT_EQ(0, adapter.getParamsStr(&c.info, params));
        EXPECT_EQ(common + c.tail, params.str());
    }
    // The address is formatted most significant byte first, and all ones gives 255.255.255.255.
    EXPECT_EQ("10.0.0.1", PppInterfaceAdapter::extractIpAddr(0x0A000001));
    EXPECT_EQ("255.255.255.255", PppInterfaceAdapter::extractIpAddr(0xFFFFFFFF));
}
