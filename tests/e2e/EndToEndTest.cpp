// A component on the framework and the model library in its own process, a model peer on
// its communication point: the peer's MOs reach the component through a subscription and
// the component's commits reach the peer.
#include "modelpeer/ModelPeer.h"

#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <syslog.h>

namespace {

using modelpeer::Json;

const std::string point = "/tmp/echo.tolk";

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
