// The deployment's model messages, spoken by a model peer on a real communication point.
#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"

#include "modelpeer/ModelPeer.h"
#include "oam/detail/EventLoop.h"
#include "oam/tolk/CommunicationPoint.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <set>
#include <syslog.h>

namespace {

using mave::ClassName;
using mave::DistName;
using mave::MoBaseT;
using modelpeer::Json;

// Each test gets a log receiver, an event loop, a communication point that the model peer connects
// to, a deployment with a view of five classes, and a record of what the view is told. start() can
// rebuild the deployment and view mid-test while the point and peer stay.
class Messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Outside the sandbox the syslog receiver and the "/tmp/model" point are not set up, so
        // the whole suite is skipped.
        if (!testkit::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        receiver = std::make_unique<testkit::SyslogReceiver>();
        // The 77 given here is also the deployment's first argument, and it comes back as
        // "address" in the hello answer.
        point = std::make_unique<oam::tolk::CommunicationPoint>(loop, "/tmp/model", 77);
        start(100, {});
        ASSERT_TRUE(peer.connect("/tmp/model"));
        // Running the loop lets the point accept the peer; later checks expect this count to stay
        // at 1.
        ASSERT_TRUE(loop.runUntil([&] { return point->connectionCount() == 1; }));
    }
    void start(std::uint32_t count, mave::Filter filter)
    {
        // The old deployment is destroyed before the new one is made, so two never exist at once.
        deployment.reset();
        // The count is the most changes one message carries: with start(2), a commit of three
        // changes goes out in two parts.
        deployment = mave::ServiceDeployment::createServiceDeployment(77, {}, count, filter);
        // As the model service component subscribes them; the handlers stay registered.
        auto& d = point->dispatcher();
        for (auto id : {0x3623, 0x3625, 0x362A, 0x3628, 0x1B9C})
            d.handlerCount(static_cast<unsigned short>(id));
        // Subscriptions are made once per fixture. The forwarders read `deployment` on each call,
        // so after a restart they reach the new one.
        if (!subscribed) {
            d.subscribe(0x3623, &Messages::onUpdate, this);
            d.subscribe(0x3625, &Messages::onExecuted, this);
            d.subscribe(0x362A, &Messages::onExecution, this);
            d.subscribe(0x3628, &Messages::onExecutor, this);
            d.subscribe(0x1B9C, &Messages::onRegistry, this);
            subscribed = true;
        }
        view = deployment->imViewFactory()->create();
        view->expand({MoBaseT<mave::RAT>::className, MoBaseT<mave::DCS>::className,
                      MoBaseT<mave::ACTIVATION_REQ>::className, MoBaseT<mave::RESULT>::className,
                      MoBaseT<mave::TESSEL>::className},
                     boost::none);
        // Cleared so that delivery counts in a test start from zero after each start().
        deliveries.clear();
        // Only three of the five expanded classes notify. Each delivery is one vector per commit,
        // so TESSEL and RESULT changes appear in none.
        view->subscribe({MoBaseT<mave::RAT>::className, MoBaseT<mave::DCS>::className,
                         MoBaseT<mave::ACTIVATION_REQ>::className},
                        [this](auto const& n) { deliveries.push_back(n); });
    }
    // Forwarders to the current deployment (the dispatcher keeps them for its life).
    void* onUpdate(void** p) { return deployment->handle_IMUpdateNotification(p); }
    void* onExecuted(void** p) { return deployment->handle_IMOperationExecuted(p); }
    void* onExecution(void** p) { return deployment->handle_IMExecutionRequest(p); }
    void* onExecutor(void** p) { return deployment->handle_IMExecutorRegistered(p); }
    void onRegistry(void* p) { deployment->handle_SUlmoConfigSvcRegistry(p); }

    size_t refusals() const
    {
        size_t n = 0;
        for (auto const& r : receiver->records())
            n += r.priority == LOG_ERR && r.text.find("refused message 0x3623") != std::string::npos;
        return n;
    }
    // Runs the loop until the peer has a message, and returns it.
    std::optional<modelpeer::Message> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        std::optional<modelpeer::Message> message;
        loop.runUntil([&] {
            message = peer.receive(std::chrono::milliseconds(0));
            return message.has_value();
        }, timeout);
        return message;
    }

    // Runs the loop until the peer has the answer to a barrier sent now: what it sent
    // before has been handled.
    bool barrier()
    {
        // Each barrier has a new token, so only the answer to this one matches.
        const Json token = ++barriers;
        if (!peer.send(0x1B9C, Json{{"op", "sync"}, {"token", token}}.dump()))
            return false;
        auto answer = next();
        // The next message must itself be the matching answer; any other message first makes the
        // barrier fail.
        return answer && answer->id == 0x1B9C && Json::parse(answer->payload) == Json{{"op", "sync"}, {"token", token}};
    }
    // Has the view execute an operation at `dn`, for which the peer registered: the
    // request the peer received (null when none came), and the statuses the view hears.
    Json executeAtPeer(std::string const& dn, std::vector<mave::EOperationStatus>& statuses)
    {
        // A RESULT at `dn` with default data stands for the operation to execute.
        auto op = boost::make_shared<MoBaseT<mave::RESULT>>(DistName(dn), mave::RESULT{});
        if (!view->execute(op, [&statuses](mave::EOperationStatus s) { statuses.push_back(s); }))
            return Json();
        auto request = next();
        // Only a 0x362A message counts as the request; anything else gives null.
        return request && request->id == 0x362A ? Json::parse(request->payload) : Json();
    }

    std::unique_ptr<testkit::SyslogReceiver> receiver;
    // The loop is declared before the point, so the point, which was given the loop, is destroyed
    // first.
    oam::detail::EventLoop loop;
    std::unique_ptr<oam::tolk::CommunicationPoint> point;
    std::unique_ptr<mave::ServiceDeployment> deployment;
    std::shared_ptr<mave::ImView> view;
    // One entry per notification callback, which is one per commit.
    std::vector<std::vector<mave::ClientUpdateNotification>> deliveries;
    modelpeer::ModelPeer peer;
    // Guards the one-time subscription in start().
    bool subscribed = false;
    int barriers = 0;
};

TEST_F(Messages, EachPeerUpdateIsOneCommit)
{
    ASSERT_TRUE(peer.create(Json::array({modelpeer::mo("RAT-1"), modelpeer::mo("RAT-1/DCS-1", {}, true),
                                         modelpeer::mo("RAT-1/TESSEL-1"),
                                         modelpeer::mo("RAT-1/TESSEL-1/ACTIVATION_REQ-1",
                                                       {{"configurationViewDNs", {"a", "b"}}, {"activate", true}})})));
    ASSERT_TRUE(loop.runUntil([&] { return deliveries.size() == 1; }));
    // Four MOs were created, but TESSEL has no subscription, so the one delivery holds three
    // notifications.
    ASSERT_EQ(deliveries[0].size(), 3u);
    EXPECT_EQ(deployment->moCount(), 4u);
    auto dcs = view->getMo(DistName("RAT-1/DCS-1"));
    ASSERT_TRUE(dcs);
    // DCS-1 was created with the third argument true and reads back as local, while RAT-1 was not.
    EXPECT_TRUE(dcs->isLocal());
    EXPECT_FALSE(view->getMo(DistName("RAT-1"))->isLocal());
    auto request = boost::static_pointer_cast<MoBaseT<mave::ACTIVATION_REQ> const>(
        view->getMo(DistName("RAT-1/TESSEL-1/ACTIVATION_REQ-1")));
    EXPECT_EQ(request->data.configurationViewDNs, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(request->data.activate);

    // An update without "local" keeps the flag.
    ASSERT_TRUE(peer.update(Json::array(), Json::array({Json{{"dn", "RAT-1/DCS-1"}}}), Json::array({"RAT-1/TESSEL-1"})));
    ASSERT_TRUE(loop.runUntil([&] { return deliveries.size() == 2; }));
    ASSERT_EQ(deliveries[1].size(), 2u);
    EXPECT_EQ(deliveries[1][0].updatedDistNames.size(), 1u);
    EXPECT_TRUE(view->getMo(DistName("RAT-1/DCS-1"))->isLocal());
    EXPECT_EQ(deliveries[1][1].deletedDistNames.size(), 1u);   // the request below the TESSEL
    // Four MOs less TESSEL-1 and the ACTIVATION_REQ below it leave two.
    EXPECT_EQ(deployment->moCount(), 2u);
}

TEST_F(Messages, TheLocalFlagChangesOnlyWhenAMessageGivesIt)
{
    struct Case {
        std::string what;
        Json mo;
        bool local;
    };
    const std::vector<Case> cases = {
        {"made local", Json{{"dn", "RAT-1/DCS-1"}, {"local", true}}, true},
        {"updated without the flag", Json{{"dn", "RAT-1/DCS-1"}, {"data", Json::object()}}, true},
        {"created again without the flag", Json{{"dn", "RAT-1/DCS-1"}}, true},
        {"cleared", Json{{"dn", "RAT-1/DCS-1"}, {"local", false}}, false},
        {"still without the flag", Json{{"dn", "RAT-1/DCS-1"}}, false},
        {"set again", Json{{"dn", "RAT-1/DCS-1"}, {"local", true}}, true},
    };
    ASSERT_TRUE(peer.create(modelpeer::mo("RAT-1")));
    // Waiting for RAT-1 to be stored makes it the parent that every case needs.
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == 1; }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        const bool update = i % 2 == 1;   // both sections write an MO the same way
        ASSERT_TRUE(update ? peer.update(Json::array(), Json::array({c.mo})) : peer.create(Json::array({c.mo})));
        // RAT-1 made the first delivery, so case i makes delivery i + 2.
        ASSERT_TRUE(loop.runUntil([&] { return deliveries.size() == i + 2; })) << c.what;
        EXPECT_EQ(view->getMo(DistName("RAT-1/DCS-1"))->isLocal(), c.local) << c.what;
    }
    // A new MO without the flag is not local, also at a name that was local before.
    ASSERT_TRUE(peer.update(Json::array(), Json::array(), Json::array({"RAT-1/DCS-1"})));
    ASSERT_TRUE(peer.create(Json::array({Json{{"dn", "RAT-1/DCS-1"}}})));
    // Six cases end at seven deliveries; the delete makes eight and the create nine, which is six
    // plus three.
    ASSERT_TRUE(loop.runUntil([&] { return deliveries.size() == cases.size() + 3; }));
    EXPECT_FALSE(view->getMo(DistName("RAT-1/DCS-1"))->isLocal());
}

TEST_F(Messages, AUniqueObjectWhoseNameWouldBeInvalidIsRefusedWhole)
{
    // A chain of 64 steps, and one of 1018 characters whose child's step passes 1024.
    Json deep = Json::array({modelpeer::mo("RAT-1")});
    std::string dn = "RAT-1";
    // The chain ends with DistName::maxDepth steps, so a child of its last MO would have one step
    // too many.
    for (std::size_t i = 1; i < DistName::maxDepth; ++i)
        deep.push_back(modelpeer::mo(dn += "/DCS-1"));
    Json wide = Json::array({modelpeer::mo("RAT-2")});
    std::string longName = "RAT-2";
    // Nineteen long steps and three DCS steps; the assert below checks that their total is 1018
    // characters.
    for (int i = 0; i < 19; ++i)
        wide.push_back(modelpeer::mo(longName += "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-1234567890"));
    for (auto step : {"/DCS-1234567890", "/DCS-1234567890", "/DCS-123456789"})
        wide.push_back(modelpeer::mo(longName += step));
    ASSERT_EQ(longName.size(), 1018u);
    ASSERT_TRUE(peer.create(deep));
    ASSERT_TRUE(peer.create(wide));
    // Every MO of both chains is stored, which makes this the count that each refused message must
    // leave unchanged.
    const auto stored = deep.size() + wide.size();
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == stored; }));
    for (auto const& parent : {dn, longName}) {
        const auto expected = refusals() + 1;
        // A valid RAT-3 shares the message with the unique RESULT, so RAT-3 stays absent only if
        // the whole message is refused.
        const Json message = {{"created", Json::array({modelpeer::mo("RAT-3"),
                                                       Json{{"parent", parent}, {"class", "RESULT"}}})}};
        ASSERT_TRUE(peer.send(0x3623, message.dump()));
        EXPECT_TRUE(loop.runUntil([&] { return refusals() >= expected; })) << parent;
        // After waiting for the count to reach the expected value, exact equality shows one line
        // per message, not one per MO.
        EXPECT_EQ(refusals(), expected);
        EXPECT_EQ(deployment->moCount(), stored);
        EXPECT_FALSE(view->getMo(DistName("RAT-3")));
    }
    // The chains go whole with their tops.
    ASSERT_TRUE(peer.update(Json::array(), Json::array(), Json::array({"RAT-1", "RAT-2"})));
    // Deleting only the two tops takes every MO below them.
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == 0; }));
}

TEST_F(Messages, ALargeCommitGoesOutInPartsThatFitAMessage)
{
    // Three MOs of 400,000 characters each: together more than one message holds.
    ASSERT_TRUE(view->commit({boost::make_shared<MoBaseT<mave::RAT>>(DistName("RAT-1"), mave::RAT{})}, {}));
    // RAT-1's own message is consumed here so that the loop below reads only the large commit's
    // parts.
    ASSERT_TRUE(next());
    std::vector<mave::storage::MoBaseCPtr> writes;
    for (int i = 1; i <= 3; ++i) {
        mave::BBTOP_M data;
        data.label = std::string(400000, static_cast<char>('a' + i));
        writes.push_back(boost::make_shared<MoBaseT<mave::BBTOP_M>>(DistName("RAT-1/BBTOP_M-" + std::to_string(i)), data));
    }
    writes.push_back(boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-1"), mave::DCS{}));
    ASSERT_TRUE(view->commit(writes, {}));
    std::set<std::string> created;
    std::size_t received = 0;
    Json commit, parts;
    // Parts are read until the count given in the first one is reached, and every part must repeat
    // that commit number and part count.
    do {
        auto message = next();
        ASSERT_TRUE(message) << "after " << created.size() << " MOs";
        // The payload size is checked before parsing, so no part may exceed what the point can
        // carry.
        ASSERT_LE(message->payload.size(), oam::tolk::CommunicationPoint::maxPayload);
        Json j = Json::parse(message->payload);
        if (received++ == 0) {
            commit = j["commit"];
            parts = j["parts"];
        }
        EXPECT_EQ(j["commit"], commit);
        EXPECT_EQ(j["parts"], parts);
        // received has just been incremented, so this checks that parts are numbered from 1.
        EXPECT_EQ(j["part"], received);
        for (auto const& item : j["created"])
            created.insert(item["dn"].get<std::string>());
    } while (received < parts.get<std::size_t>());
    EXPECT_EQ(received, 2u);   // two of the large ones fit in a message, not three
    EXPECT_EQ(created, (std::set<std::string>{"RAT-1/BBTOP_M-1", "RAT-1/BBTOP_M-2", "RAT-1/BBTOP_M-3", "RAT-1/DCS-1"}));

    // A change that no message can hold is logged; the rest of its commit goes out.
    mave::BBTOP_M huge;
    // The label alone fills a whole payload, so the JSON around it cannot fit.
    huge.label = std::string(oam::tolk::CommunicationPoint::maxPayload, 'z');
    ASSERT_TRUE(view->commit({boost::make_shared<MoBaseT<mave::BBTOP_M>>(DistName("RAT-1/BBTOP_M-4"), huge),
                              boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-2"), mave::DCS{})},
                             {}));
    auto rest = next();
    ASSERT_TRUE(rest);
    Json r = Json::parse(rest->payload);
    // The part count covers only what goes out: one message holding DCS-2, without the dropped
    // change.
    EXPECT_EQ(r["parts"], 1);
    ASSERT_EQ(r["created"].size(), 1u);
    EXPECT_EQ(r["created"][0]["dn"], "RAT-1/DCS-2");
    EXPECT_TRUE(receiver->waitFor([](testkit::LogRecord const& l) {
        return l.priority == LOG_ERR && l.text.find("change of RAT-1/BBTOP_M-4 not published: ") != std::string::npos &&
               l.text.find(" bytes do not fit in a message") != std::string::npos;
    }));
    // Nothing more of that commit: the next message is the answer to a barrier.
    ASSERT_TRUE(peer.send(0x1B9C, R"({"op":"sync","token":"end"})"));
    auto last = next();
    ASSERT_TRUE(last);
    EXPECT_EQ(Json::parse(last->payload), (Json{{"op", "sync"}, {"token", "end"}}));
}

TEST_F(Messages, AShortOrEmptyPacketIsDroppedAndThePeerStays)
{
    // The peer executes for RAT-1 and has an execution of ours pending when it sends
    // packets without an identifier: the execution is still its to answer.
    ASSERT_TRUE(peer.create(Json::array({modelpeer::mo("RAT-1")})));
    // 0x3628 registers the peer as executor for RAT-1, and the barrier makes sure the registration
    // was handled before executing.
    ASSERT_TRUE(peer.send(0x3628, R"({"dn":"RAT-1"})"));
    ASSERT_TRUE(barrier());
    std::vector<mave::EOperationStatus> statuses;
    const Json request = executeAtPeer("RAT-1/RESULT-1", statuses);
    ASSERT_TRUE(request.is_object());
    // The packets are empty, one byte and one NUL byte, each too short to hold an identifier.
    for (std::string const& packet : {std::string(), std::string("\x36", 1), std::string(1, '\0')}) {
        SCOPED_TRACE(packet.size());
        // Clearing lets count() == 1 match only this packet's line.
        receiver->clear();
        ASSERT_TRUE(peer.sendRaw(packet));
        const std::string line = "100000 [tolk] message of " + std::to_string(packet.size()) +
                                 " bytes without identifier refused from connection 1";
        EXPECT_TRUE(loop.runUntil([&] { return receiver->count(LOG_ERR, line) == 1; }));
        // The connection stays open after each dropped packet.
        EXPECT_EQ(point->connectionCount(), 1u);
    }
    // The request's own id answers it, and status 1 is heard as Failure, showing that the pending
    // execution survived the dropped packets.
    ASSERT_TRUE(peer.send(0x3625, Json{{"id", request["id"]}, {"status", 1}}.dump()));
    ASSERT_TRUE(loop.runUntil([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses, std::vector<mave::EOperationStatus>{mave::EOperationStatus_Failure});
    // And what follows is applied.
    ASSERT_TRUE(peer.create(modelpeer::mo("RAT-1/DCS-1")));
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == 2; }));
}

TEST_F(Messages, MalformedMessagesAreRefusedWholeWithOneLine)
{
    ASSERT_TRUE(peer.create(Json::array({modelpeer::mo("RAT-1")})));
    ASSERT_TRUE(loop.runUntil([&] { return deliveries.size() == 1; }));
    const Json good = modelpeer::mo("RAT-1/DCS-2");
    // Each bad MO follows a good one in the same list, so the good one stays unstored only if the
    // message is refused whole.
    auto with = [&](Json bad) { return Json{{"created", Json::array({good, std::move(bad)})}}.dump(); };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"created\": ["},
        {"not an object", "[]"},
        {"unknown member", R"({"created": [], "bogus": 1})"},
        {"created not a list", R"({"created": {}})"},
        {"MO not an object", with(Json(5))},
        {"unknown class", with(Json{{"dn", "RAT-1/NOPE-1"}})},
        {"class not the name's", with(Json{{"dn", "RAT-1/DCS-3"}, {"class", "RAT"}})},
        {"invalid name", with(Json{{"dn", "RAT-1/DCS-x"}})},
        {"both name and parent", with(Json{{"dn", "RAT-1/DCS-3"}, {"parent", "RAT-1"}})},
        {"unique without class", with(Json{{"parent", "RAT-1"}})},
        {"parent missing", with(modelpeer::mo("RAT-9/DCS-1"))},
        {"byte out of range", with(modelpeer::mo("RAT-1/CELL_M-1", {{"proceduralState", 256}}))},
        {"negative byte", with(modelpeer::mo("RAT-1/CELL_M-1", {{"proceduralState", -1}}))},
        {"fraction for a byte", with(modelpeer::mo("RAT-1/CELL_M-1", {{"proceduralState", 1.5}}))},
        {"text for a number", with(modelpeer::mo("RAT-1/OBSAI_AXCDELAY_L-1", {{"delay", "7"}}))},
        {"int32 overflow", with(modelpeer::mo("RAT-1/OBSAI_AXCDELAY_L-1", {{"delay", 2147483648LL}}))},
        {"number in a text list", with(modelpeer::mo("RAT-1/PATH-1", {{"devices", {"a", 1}}}))},
        {"unknown data field", with(modelpeer::mo("RAT-1/PATH-1", {{"devises", Json::array()}}))},
        {"bad nested record", with(modelpeer::mo("RAT-1/OBSAI_PARAMS-1",
                                                 {{"channelParameters", {{{"channels", {"c"}}, {"portConfA", "x"}}}}}))},
        {"local not a bool", with(Json{{"dn", "RAT-1/DCS-3"}, {"local", 1}})},
        {"invalid deleted name", R"({"deleted": ["RAT-1", "no/name"]})"},
        {"nested too deep", "{\"created\": [" + std::string(200, '[') + std::string(200, ']') + "]}"},
    };
    // Counting starts from any refusals already logged.
    size_t expected = refusals();
    for (auto const& c : cases) {
        ASSERT_TRUE(peer.send(0x3623, c.second)) << c.first;
        ++expected;
        EXPECT_TRUE(loop.runUntil([&] { return refusals() >= expected; })) << c.first;
        EXPECT_EQ(refusals(), expected) << c.first;
        // Only RAT-1 is stored after every case.
        EXPECT_EQ(deployment->moCount(), 1u) << c.first;
    }
    // The loop still serves: a good message after them all is applied.
    ASSERT_TRUE(peer.create(good));
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == 2; }));
    // Two deliveries, from RAT-1 and the final good MO: no refused message produced a delivery.
    EXPECT_EQ(deliveries.size(), 2u);
}

TEST_F(Messages, OwnCommitsGoToThePeersAsTheyChangedTheStore)
{
    // Restarting with count 2 puts at most two changes in a message.
    start(2, {});
    ASSERT_TRUE(view->commit({boost::make_shared<MoBaseT<mave::RAT>>(DistName("RAT-1"), mave::RAT{})}, {}));
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 0x3623);
    Json j = Json::parse(first->payload);
    EXPECT_EQ(j["created"][0]["dn"], "RAT-1");
    EXPECT_EQ(j["created"][0]["class"], "RAT");

    auto unique = MoBaseT<mave::RESULT>::newUniqueObject(DistName("RAT-1"));
    unique->data.status = mave::RESULT::EStatus_Failed;
    // RAT-1 already exists, so its write is an update. The unique RESULT is named below RAT-1, and
    // its change goes out in the second part although it is listed first.
    ASSERT_TRUE(view->commit({unique, boost::make_shared<MoBaseT<mave::RAT>>(DistName("RAT-1"), mave::RAT{}),
                              boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-1"), mave::DCS{})},
                             {}));
    // Three changes in parts of two, each part with the commit's number.
    auto a = next(), b = next();
    ASSERT_TRUE(a && b);
    Json pa = Json::parse(a->payload), pb = Json::parse(b->payload);
    EXPECT_EQ(pa["commit"], pb["commit"]);
    EXPECT_EQ(pa["parts"], 2);
    EXPECT_EQ(pa["created"].size() + pa["updated"].size() + pb["created"].size() + pb["updated"].size(), 3u);
    EXPECT_EQ(pa["updated"][0]["dn"], "RAT-1");
    EXPECT_EQ(pa["created"][0]["dn"], "RAT-1/DCS-1");
    EXPECT_EQ(pb["created"][0]["dn"], "RAT-1/RESULT-1");
    EXPECT_EQ(pb["created"][0]["data"]["status"], 4);

    // Deleting RAT-1 takes RAT-1, DCS-1 and RESULT-1, so three deletions go out in two parts.
    ASSERT_TRUE(view->commit({}, {DistName("RAT-1")}));
    auto d1 = next(), d2 = next();
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(Json::parse(d1->payload)["deleted"].size() + Json::parse(d2->payload)["deleted"].size(), 3u);
    // A peer's own update is not sent back.
    ASSERT_TRUE(peer.create(modelpeer::mo("RAT-5")));
    // Everything was deleted, so RAT-5 is the only MO.
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == 1; }));
    // Three seconds of silence are taken to mean that nothing was sent back.
    EXPECT_FALSE(next(std::chrono::milliseconds(3000)));
}

TEST_F(Messages, TextThatIsNotUtf8GoesOutWithItsBadBytesReplaced)
{
    // Our own MOs may hold any bytes; a message carries valid JSON text all the same.
    mave::BBTOP_M data;
    // The literal is split so that "b" is not read as part of the hex escape.
    data.label = "a\xff" "b";
    ASSERT_TRUE(view->commit({boost::make_shared<MoBaseT<mave::RAT>>(DistName("RAT-1"), mave::RAT{}),
                              boost::make_shared<MoBaseT<mave::BBTOP_M>>(DistName("RAT-1/BBTOP_M-1"), data)},
                             {}));
    auto published = next();
    ASSERT_TRUE(published);
    Json j = Json::parse(published->payload);
    ASSERT_EQ(j["created"].size(), 2u);
    // The one bad byte becomes a three-byte sequence in the message.
    EXPECT_EQ(j["created"][1]["data"]["label"], "a\xef\xbf\xbd" "b");
    // The MO is stored as given, only its published text is changed.
    EXPECT_EQ(deployment->moCount(), 2u);
}

TEST_F(Messages, TheFilterNeverDropsWhatTheViewsAskFor)
{
    mave::Filter filter;
    filter.interest = {MoBaseT<mave::RAT>::className, MoBaseT<mave::DCS>::className};
    filter.unpublished = {MoBaseT<mave::DCS>::className};
    filter.ignored = {MoBaseT<mave::TESSEL>::className};
    // Filter set: interest in RAT and DCS, DCS never published, and TESSEL ignored.
    start(100, filter);
    ASSERT_TRUE(peer.create(Json::array({modelpeer::mo("RAT-1"), modelpeer::mo("RAT-1/TESSEL-1"),
                                         modelpeer::mo("RAT-1/ACTIVATION_REQ-1")})));
    ASSERT_TRUE(loop.runUntil([&] { return deliveries.size() == 1; }));
    // ACTIVATION_REQ is not among the classes of interest and still arrives; TESSEL is ignored.
    EXPECT_TRUE(view->getMo(DistName("RAT-1/ACTIVATION_REQ-1")));
    EXPECT_FALSE(view->getMo(DistName("RAT-1/TESSEL-1")));
    // DCS is unpublished, so only RESULT-1 of this commit goes out.
    ASSERT_TRUE(view->commit({boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-1"), mave::DCS{}),
                              boost::make_shared<MoBaseT<mave::RESULT>>(DistName("RAT-1/RESULT-1"), mave::RESULT{})},
                             {}));
    auto published = next();
    ASSERT_TRUE(published);
    Json j = Json::parse(published->payload);
    ASSERT_EQ(j["created"].size(), 1u);
    EXPECT_EQ(j["created"][0]["dn"], "RAT-1/RESULT-1");

    ASSERT_TRUE(peer.send(0x1B9C, R"({"op":"hello"})"));
    auto hello = next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(Json::parse(hello->payload),
              (Json{{"op", "hello"}, {"address", 77}, {"interest", {"DCS", "RAT"}}, {"mos", 4}}));
}

TEST_F(Messages, SyncIsAnsweredOnceTheLoopIsIdle)
{
    std::vector<int> journal;
    // Work queued before the sync, and work it queues in turn, runs before the answer.
    loop.post([&] {
        journal.push_back(1);
        loop.post([&] { journal.push_back(2); });
    });
    ASSERT_TRUE(peer.send(0x1B9C, R"({"op":"sync","token":"t1"})"));
    auto reply = next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(reply->payload), (Json{{"op", "sync"}, {"token", "t1"}}));
    EXPECT_EQ(journal, (std::vector<int>{1, 2}));
    ASSERT_TRUE(peer.send(0x1B9C, R"({"op":"dance"})"));
    EXPECT_TRUE(loop.runUntil([&] { return receiver->count(LOG_ERR, "") > 0 || !receiver->records().empty(); }));
    // The refusal line names the id, the connection and the unknown op.
    EXPECT_TRUE(receiver->waitFor([](testkit::LogRecord const& r) {
        return r.text.find("refused message 0x1B9C from connection 1: op: unknown operation \"dance\"") !=
               std::string::npos;
    }));
}

TEST_F(Messages, ExecutionsBothWays)
{
    ASSERT_TRUE(peer.create(Json::array({modelpeer::mo("RAT-1"), modelpeer::mo("RAT-1/DCS-1")})));
    ASSERT_TRUE(loop.runUntil([&] { return deployment->moCount() == 2; }));
    // The peer executes for RAT-1: our execution request goes to it, its answer comes back.
    ASSERT_TRUE(peer.send(0x3628, R"({"dn":"RAT-1"})"));
    ASSERT_TRUE(barrier());
    std::vector<mave::EOperationStatus> statuses;
    const Json r = executeAtPeer("RAT-1/DCS-1/RESULT-1", statuses);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["mo"]["dn"], "RAT-1/DCS-1/RESULT-1");
    ASSERT_TRUE(peer.send(0x3625, Json{{"id", r["id"]}, {"status", 1}}.dump()));
    ASSERT_TRUE(loop.runUntil([&] { return statuses.size() == 1; }));
    // As in the dropped-packet test, status 1 is heard as Failure.
    EXPECT_EQ(statuses[0], mave::EOperationStatus_Failure);

    // A local executor answers the peer's request.
    struct Executor : mave::IExecutor {
        void execute(mave::storage::MoBaseCPtr const&, std::function<void(mave::EOperationStatus)> done) override
        {
            done(mave::EOperationStatus_Success);
        }
    };
    // Pairing DCS-2 with an executor produces two messages: the created MO, then a 0x3628
    // registration naming DCS-2.
    ASSERT_TRUE(view->commit({{boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-2"), mave::DCS{}),
                               boost::make_shared<Executor>()}},
                             {}, {}));
    auto published = next(), registered = next();
    ASSERT_TRUE(published && registered);
    EXPECT_EQ(registered->id, 0x3628);
    EXPECT_EQ(Json::parse(registered->payload), (Json{{"dn", "RAT-1/DCS-2"}}));
    // The peer's request for an MO below DCS-2 reaches the local executor, and its answer carries
    // id 9 with status 0.
    ASSERT_TRUE(peer.send(0x362A, Json{{"id", 9}, {"mo", modelpeer::mo("RAT-1/DCS-2/RESULT-1")}}.dump()));
    auto answer = next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0x3625);
    EXPECT_EQ(Json::parse(answer->payload), (Json{{"id", 9}, {"status", 0}}));
    // No executor covers RAT-2/DCS-2, and the answer has status 2.
    ASSERT_TRUE(peer.send(0x362A, Json{{"id", 10}, {"mo", modelpeer::mo("RAT-2/DCS-2")}}.dump()));
    answer = next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(answer->payload), (Json{{"id", 10}, {"status", 2}}));

    // A peer that leaves with an execution pending: the callback hears of it.
    ASSERT_TRUE(executeAtPeer("RAT-1/DCS-1/RESULT-1", statuses).is_object());
    // Closing the peer ends its pending execution, and the callback hears PeerGone.
    peer.close();
    ASSERT_TRUE(loop.runUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses[1], mave::EOperationStatus_PeerGone);
}

} // namespace
