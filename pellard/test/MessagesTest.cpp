/*
 * Tests the route-config codec and the FwdEntryMessages service. Forwarding and static records are
 * serialised, compared against protoc run on the schema in both directions, and decoded back to
 * the same record. Other cases check that list order is kept, that decoding appends, that an empty
 * list is refused, and that a failed parse leaves the output as it was. The service tests check
 * how daemon FwdEntry values are converted, that each event reaches a recording notifier as
 * action, marker and message bytes, and that an event sent with no notifier is logged to syslog
 * instead.
 */
#include "pellard/FwdEntryMessages.h"
#include "pellard/RouteConfigNubo.h"

#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

using namespace routeconfignubo;

namespace {

nubo_route_fwdEntry_eventConfig_t fwdRecord()
{
    nubo_route_fwdEntry_eventConfig_t r;
    r.tableId = 300;
    r.destination = "10.9.9.1";
    r.prefixLength = 32;
    // This empty nextHop still shows up as nextHop: "" in fwdText, so an empty string field is
    // written to the wire and not left out.
    r.nextHop = "";
    r.prefSource = "10.9.9.2";
    r.preference = 1;
    r.mtu = 1500;
    r.triggerId = 7;
    r.interfaceName = "ppp0";
    // A false routeType also appears in fwdText, so a false bool is written and not dropped.
    r.routeType = false;
    return r;
}

nubo_route_staticEntry_eventConfig_t staticRecord()
{
    nubo_route_staticEntry_eventConfig_t r;
    r.tableId = 100;
    r.destination = "2001:db9::";
    r.prefixLength = 64;
    r.nextHop = "fe80::1";
    r.prefSource = "";
    r.preference = 5;
    // Zero mtu and triggerId still appear in staticText, so zero values are encoded like any
    // other.
    r.mtu = 0;
    r.triggerId = 0;
    return r;
}

// The fields both records have.
template <typename Record>
bool sameRoute(const Record& a, const Record& b)
{
    // Compares only the fields both record types share; the forwarding overload of same adds
    // interfaceName and routeType on top of this.
    return a.tableId == b.tableId && a.destination == b.destination && a.prefixLength == b.prefixLength &&
           a.nextHop == b.nextHop && a.prefSource == b.prefSource && a.preference == b.preference && a.mtu == b.mtu &&
           a.triggerId == b.triggerId;
}

bool same(const nubo_route_fwdEntry_eventConfig_t& a, const nubo_route_fwdEntry_eventConfig_t& b)
{
    return sameRoute(a, b) && a.interfaceName == b.interfaceName && a.routeType == b.routeType;
}

bool same(const nubo_route_staticEntry_eventConfig_t& a, const nubo_route_staticEntry_eventConfig_t& b)
{
    return sameRoute(a, b);
}

// protoc, run on the schema file, is the independent decoder and encoder of the wire
// bytes: `protoc --decode=TYPE` / `--encode=TYPE` with the file on standard input.
class Protoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array
        // and not a string literal.
        char dir[] = "/tmp/pellard-protoc-XXXXXX";
        // If mkdtemp fails, the ASSERT returns before work is set, and TearDown then sees an empty
        // work and removes nothing.
        ASSERT_NE(nullptr, mkdtemp(dir));
        work = dir;
    }
    void TearDown() override
    {
        if (!work.empty())
            testkit::run({"/bin/rm", "-rf", work});
    }

    // Writes input to work/in and runs protoc with --decode or --encode on the message type named
    // routeConfig.TYPE, using PROTO_DIR as the include path. It returns protoc's standard output,
    // and a non-zero exit is recorded as a failure that shows stderr.
    std::string protoc(const std::string& mode, const std::string& type, const std::string& input)
    {
        const std::string in = work + "/in";
        // The file is opened in binary mode so encoded bytes, including NULs, reach protoc
        // unchanged. The temporary stream is closed at the end of this statement, before protoc
        // reads the file.
        std::ofstream(in, std::ios::binary) << input;
        // The paths travel as arguments, never as part of the script.
        const auto result = testkit::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" -I \"$2\" RouteConfig.proto < \"$3\"",
                                          PROTOC_PATH, "--" + mode + "=routeConfig." + type, PROTO_DIR, in});
        EXPECT_EQ(0, result.status) << result.err;
        return result.out;
    }

    std::string work;
};

// protoc prints this text format with the shared route fields nested under staticRoute. The tests
// compare it whole, so field order, indentation and the trailing newline must all match protoc's
// output exactly.
const char* fwdText = R"(staticRoute {
  tableId: 300
  destination: "10.9.9.1"
  prefixLength: 32
  nextHop: ""
  prefSource: "10.9.9.2"
  preference: 1
  mtu: 1500
  triggerId: 7
}
interfaceName: "ppp0"
routeType: false
)";

const char* staticText = R"(tableId: 100
destination: "2001:db9::"
prefixLength: 64
nextHop: "fe80::1"
prefSource: ""
preference: 5
mtu: 0
triggerId: 0
)";

} // namespace

TEST_F(Protoc, ForwardingEntryBytesMatchAnIndependentCodec)
{
    std::string bytes;
    ASSERT_TRUE(serialize(fwdRecord(), bytes));
    // Comparing the full decoded text shows that each field, including the empty and false ones,
    // is present in our bytes.
    EXPECT_EQ(fwdText, protoc("decode", "FwdEntryRouteInfo", bytes)) << "every field is on the wire";
    // Encoding the same text must give byte-identical output, which pins down field order and
    // encoding and not just meaning.
    EXPECT_EQ(protoc("encode", "FwdEntryRouteInfo", fwdText), bytes);

    nubo_route_fwdEntry_eventConfig_t back;
    ASSERT_TRUE(deserialize(bytes, back));
    EXPECT_TRUE(same(fwdRecord(), back));
}

TEST_F(Protoc, StaticEntryBytesMatchAnIndependentCodec)
{
    std::string bytes;
    ASSERT_TRUE(serialize(staticRecord(), bytes));
    EXPECT_EQ(staticText, protoc("decode", "StaticEntryRouteInfo", bytes));
    EXPECT_EQ(protoc("encode", "StaticEntryRouteInfo", staticText), bytes);

    nubo_route_staticEntry_eventConfig_t back;
    ASSERT_TRUE(deserialize(bytes, back));
    EXPECT_TRUE(same(staticRecord(), back));
}

TEST_F(Protoc, ListKeepsOrderAndAppendsOnDecode)
{
    auto second = fwdRecord();
    second.destination = "10.9.9.3";
    second.nextHop = "10.9.9.254";
    second.routeType = true;
    std::string bytes;
    ASSERT_TRUE(serialize(std::vector<nubo_route_fwdEntry_eventConfig_t>{fwdRecord(), second}, bytes));
    const std::string text = protoc("decode", "FwdEntryProtobufConfigList", bytes);
    // Only the positions of the two quoted destinations are compared, so the order is checked
    // without depending on the rest of the list's text.
    const auto first = text.find("\"10.9.9.1\"");
    const auto later = text.find("\"10.9.9.3\"");
    ASSERT_NE(std::string::npos, first) << text;
    ASSERT_NE(std::string::npos, later) << text;
    EXPECT_LT(first, later);
    EXPECT_NE(std::string::npos, text.find("routeType: true"));

    // The vector starts with one record, so after a successful decode it must hold that record
    // followed by the two decoded ones, three in all.
    std::vector<nubo_route_fwdEntry_eventConfig_t> records{fwdRecord()};
    ASSERT_TRUE(deserialize(bytes, records));
    ASSERT_EQ(3u, records.size()) << "appended after what was there";
    EXPECT_TRUE(same(fwdRecord(), records[1]));
    EXPECT_TRUE(same(second, records[2]));
}

TEST(Codec, EmptyListIsNotSerialised)
{
    std::string out = "kept";
    // Serialising an empty list returns false and must not write to out, which still holds its
    // earlier value.
    EXPECT_FALSE(serialize(std::vector<nubo_route_fwdEntry_eventConfig_t>{}, out));
    EXPECT_EQ("kept", out);
    std::vector<nubo_route_fwdEntry_eventConfig_t> records;
    // Empty bytes are a list with no entries, so the decode succeeds and adds nothing.
    EXPECT_TRUE(deserialize(std::string(), records)) << "an empty list is valid";
    EXPECT_TRUE(records.empty());
}

TEST(Codec, FailedParsesLeaveTheOutputUntouched)
{
    std::string full;
    ASSERT_TRUE(serialize(fwdRecord(), full));
    std::string staticBytes;
    ASSERT_TRUE(serialize(staticRecord(), staticBytes));
    const std::string inputs[] = {
        full.substr(0, full.size() - 1),      // cut
        std::string("\xff\xff\xff", 3),       // not a message
        std::string(),                        // required fields missing
        staticBytes.substr(0, 2),             // only tableId
    };
    // Each bad input must fail for both record types, and the destination set beforehand must
    // survive the failure unchanged.
    for (const auto& bytes : inputs) {
        auto fwd = fwdRecord();
        fwd.destination = "untouched";
        EXPECT_FALSE(deserialize(bytes, fwd));
        EXPECT_EQ("untouched", fwd.destination);
        auto st = staticRecord();
        st.destination = "untouched";
        EXPECT_FALSE(deserialize(bytes, st));
        EXPECT_EQ("untouched", st.destination);
    }
    std::vector<nubo_route_fwdEntry_eventConfig_t> records(1);
    // The list decode fails here because its one entry is incomplete.
    EXPECT_FALSE(deserialize(std::string("\x0a\x03\x0a\x01", 4), records)) << "an entry without its fields";
    // After the failure the vector still holds exactly its one earlier element, so nothing was
    // partly appended.
    EXPECT_EQ(1u, records.size());
}

namespace {

// Records what the service would send to the monitor clients.
class Recorder : public NotifyInterface {
public:
    // Keeps every text the service sends, in order, so the tests can check both the count and each
    // message.
    void notify(const std::string& text) override { sent.push_back(text); }
    std::vector<std::string> sent;
};

class Service : public FwdEntryMessages {
public:
    // notifyIntf_ is reachable from this subclass, which is how the tests give the service a
    // Recorder.
    void setNotifier(NotifyInterface* n) { notifyIntf_ = n; }
};

// gateway, prefsource, preference and routeType keep their FwdEntry defaults. Later cases rely on
// this, for example routeType decoding as false.
FwdEntry pppEntry(const std::string& trigger)
{
    FwdEntry e;
    e.destination = "10.9.9.1";
    e.prefix = 32;
    e.tableId = 254;
    e.mtu = 1500;
    e.interface = "ppp0";
    e.triggerId = trigger;
    return e;
}

} // namespace

TEST(ServiceMessages, ConvertsTheDaemonsRecords)
{
    struct Case {
        const char* trigger;
        uint32_t expected;
    } cases[] = {{"t1", 0}, {"", 0}, {"7", 7}, {"12abc", 12}, {"-1", 4294967295u}};
    for (const auto& c : cases) {
        FwdEntry entry = pppEntry(c.trigger);
        entry.gateway = "10.9.9.254";
        entry.prefsource = "10.9.9.2";
        entry.preference = 3;
        entry.tableId = 300;
        entry.routeType = true;
        nubo_route_fwdEntry_eventConfig_t record;
        FwdEntryMessages::convert(entry, record);
        EXPECT_EQ(c.expected, record.triggerId) << c.trigger;
        EXPECT_EQ(300u, record.tableId) << "the full table id, not the kernel's byte";
        EXPECT_EQ("10.9.9.1", record.destination);
        EXPECT_EQ(32u, record.prefixLength);
        EXPECT_EQ("10.9.9.254", record.nextHop);
        EXPECT_EQ("10.9.9.2", record.prefSource);
        EXPECT_EQ(3u, record.preference);
        EXPECT_EQ(1500u, record.mtu);
        EXPECT_EQ("ppp0", record.interfaceName);
        EXPECT_TRUE(record.routeType);

        nubo_route_staticEntry_eventConfig_t st;
        // The cast to the RouteConfig base picks the static-entry overload of convert for the same
        // entry.
        FwdEntryMessages::convert(static_cast<const RouteConfig&>(entry), st);
        EXPECT_EQ(c.expected, st.triggerId);
        EXPECT_EQ("10.9.9.254", st.nextHop);
    }
}

TEST(ServiceMessages, EventTextIsActionMarkerAndMessageBytes)
{
    Service service;
    Recorder monitor;
    service.setNotifier(&monitor);
    FwdEntry entry = pppEntry("7");
    service.serializeFwdEntry(entry, "add");
    RouteConfig route = pppEntry("");
    // Copying into a RouteConfig keeps only the base part of the FwdEntry, which is what the
    // static event carries.
    service.serializeStaticEntry(route, "delete");
    ASSERT_EQ(2u, monitor.sent.size());

    const std::string fwdPrefix = "add$FWDROUTE_EVENT$";
    // rfind(prefix, 0) can only match at position 0, so a result of 0 means the text starts with
    // the prefix.
    ASSERT_EQ(0u, monitor.sent[0].rfind(fwdPrefix, 0));
    nubo_route_fwdEntry_eventConfig_t record;
    ASSERT_TRUE(deserialize(monitor.sent[0].substr(fwdPrefix.size()), record));
    EXPECT_EQ("10.9.9.1", record.destination);
    EXPECT_EQ(7u, record.triggerId);
    EXPECT_FALSE(record.routeType);
    EXPECT_EQ("ppp0", record.interfaceName);

    const std::string staticPrefix = "delete$STATICROUTE_EVENT$";
    ASSERT_EQ(0u, monitor.sent[1].rfind(staticPrefix, 0));
    nubo_route_staticEntry_eventConfig_t st;
    ASSERT_TRUE(deserialize(monitor.sent[1].substr(staticPrefix.size()), st));
    EXPECT_EQ(1500u, st.mtu);
}

TEST(ServiceMessages, BytesWithNulsTravelWhole)
{
    Service service;
    Recorder monitor;
    service.setNotifier(&monitor);
    FwdEntry entry = pppEntry("");
    // A zero tableId puts a NUL byte in the message. The test then checks that the notified text
    // keeps its bytes after that NUL and that the whole message still decodes.
    entry.tableId = 0; // encodes as a 0 byte
    service.serializeFwdEntry(entry, "add");
    ASSERT_EQ(1u, monitor.sent.size());
    const std::string bytes = monitor.sent[0].substr(std::string("add$FWDROUTE_EVENT$").size());
    EXPECT_NE(std::string::npos, bytes.find('\0'));
    nubo_route_fwdEntry_eventConfig_t record;
    ASSERT_TRUE(deserialize(bytes, record));
    EXPECT_EQ("ppp0", record.interfaceName);
}

TEST(ServiceMessages, ListReply)
{
    Service service;
    std::vector<FwdEntry> none;
    // With no entries the reply is an empty string, in line with serialize refusing an empty list.
    EXPECT_EQ("", service.serializeFwdEntryList(none));
    std::vector<FwdEntry> two = {pppEntry("1"), pppEntry("2")};
    two[1].destination = "10.9.9.3";
    std::vector<nubo_route_fwdEntry_eventConfig_t> records;
    ASSERT_TRUE(deserialize(service.serializeFwdEntryList(two), records));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("10.9.9.1", records[0].destination);
    EXPECT_EQ(1u, records[0].triggerId);
    EXPECT_EQ("10.9.9.3", records[1].destination);
}

TEST(ServiceMessages, WithoutANotifierTheEventIsLoggedAndLost)
{
    // Skipped unless run inside the test sandbox, where a SyslogReceiver can capture the service's
    // log lines.
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    Service service;
    FwdEntry entry = pppEntry("");
    service.serializeFwdEntry(entry, "add");
    RouteConfig route = entry;
    service.serializeStaticEntry(route, "add");
    // waitFor looks for the line at LOG_ERR priority. Each serialise call must log its own method
    // name.
    EXPECT_TRUE(logs.waitFor(LOG_ERR, "serializeFwdEntry: notifyIntf_ is NULL!"));
    EXPECT_TRUE(logs.waitFor(LOG_ERR, "serializeStaticEntry: notifyIntf_ is NULL!"));
}
