// The run action's forwarding, ownership of configuration records and its start-up
// failures, with a scripted parser, service and handler.
#include "daemon/DaemonRunAction.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

// Shared by every stub: the stubs take their scripted results from it and append the calls they
// see.
struct Script {
    // Config constructions minus destructions. A nonzero count after an action is gone means a
    // record was kept or lost.
    int liveConfigs = 0;
    bool parseFails = false;
    int initResult = 0;
    int startResult = 0;
    bool reloadResult = true;
    bool reloadThrows = false;
    bool stopResult = true;
    bool stopThrows = false;
    bool handlerGood = true;
    int handlerLoops = 0;
    // Captures the Service's inherited notifier at start(), to show the action set it before
    // starting the service.
    NotifyInterface* notifierAtStart = nullptr;
    std::vector<std::string> calls;
    // The readingTaken reports, kept in order.
    std::vector<bool> taken; // what the parser was told of each reading it gave
};
// The action builds the stubs itself, so they reach their script through this global.
Script script;

struct Config {
    Config() { ++script.liveConfigs; }
    ~Config() { --script.liveConfigs; }
    int generation = 0;
};

struct Parser : ParserInterface<Config> {
    explicit Parser(const std::string& path) { script.calls.push_back("parser " + path); }
    Config* parse() override
    {
        script.calls.push_back("parse");
        // A null reading is what the action reports as an invalid configuration file.
        return script.parseFails ? nullptr : new Config();
    }
    void readingTaken(bool taken) override { script.taken.push_back(taken); }
};

struct Service : SessionServiceInterface<Config> {
    int init(Config*) override
    {
        script.calls.push_back("init");
        return script.initResult;
    }
    int start() override
    {
        script.calls.push_back("start");
        // The value is copied at this moment because the action may reset notifier after start()
        // returns.
        script.notifierAtStart = notifier;
        return script.startResult;
    }
    bool reload(Config*) override
    {
        script.calls.push_back("reload");
        if (script.reloadThrows)
            throw std::runtime_error("reload");
        return script.reloadResult;
    }
    bool stop() override
    {
        script.calls.push_back("stop");
        if (script.stopThrows)
            throw std::runtime_error("stop");
        return script.stopResult;
    }
    std::vector<std::string> getState() override { return {"s1"}; }
    int execute(const std::string& command, std::string& output) override
    {
        output = "out:" + command;
        return 3;
    }
};

struct Handler : NotifyInterface {
    Handler(const std::string& path, const std::string& name, ServiceInterface* service) : service(service)
    {
        script.calls.push_back("handler " + path + " " + name);
    }
    ~Handler() override { script.calls.push_back("handler gone"); }
    bool isGood() const { return script.handlerGood; }
    // Stands in for the socket loop: it serves one "stop" and returns at once. Its -1 does not
    // become exec's result, since RunsUntilStopAndEndsClean expects 0 from exec.
    int start()
    {
        ++script.handlerLoops;
        // What a served "stop" does.
        service->stop();
        return -1;
    }
    void notify(const std::string&) override {}
    ServiceInterface* service;
};

using Action = DaemonRunAction<Parser, Service, Config, Handler>;

class RunAction : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture's SetUp runs once per TEST_F, so StartUpFailures resets the script again for
        // each of its cases.
        script = Script();
        // Sends std::cerr into err so tests can compare the action's messages. TearDown must
        // restore it before err is destroyed.
        saved = std::cerr.rdbuf(err.rdbuf());
    }
    void TearDown() override { std::cerr.rdbuf(saved); }
    std::ostringstream err;
    std::streambuf* saved = nullptr;
};

TEST_F(RunAction, RunsUntilStopAndEndsClean)
{
    {
        // The action lives in an inner scope so that "handler gone" is recorded before the calls
        // are compared.
        Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
        EXPECT_EQ(0, action.exec());
        EXPECT_EQ(0, script.liveConfigs); // the start-up record went with stop
    }
    // The order shows the handler being built after init and before start, and destroyed last.
    const std::vector<std::string> expected = {"parser /tmp/x.ini", "parse", "init", "handler /tmp/x.sock testd",
                                               "start", "stop", "handler gone"};
    EXPECT_EQ(expected, script.calls);
    EXPECT_NE(nullptr, script.notifierAtStart); // the handler is the notifier before start()
    EXPECT_EQ("", err.str());
}

TEST_F(RunAction, StartUpFailures)
{
    const struct {
        const char* what;
        void (*arrange)();
        const char* err;
        // The count stays 0 in every case: no failure path reaches the handler's loop.
        int handlerLoops;
    } cases[] = {
        {"parser refuses", [] { script.parseFails = true; },
         "Configuration file invalid.\nError loading configuration file\n", 0},
        {"init fails", [] { script.initResult = -1; }, "Couldn't initialize service.\nError loading configuration file\n",
         0},
        {"no socket", [] { script.handlerGood = false; }, "Unable to create communication socket /tmp/x.sock\n", 0},
        {"start fails", [] { script.startResult = -1; }, "", 0},
    };
    for (const auto& c : cases) {
        script = Script();
        err.str("");
        c.arrange();
        {
            Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
            EXPECT_EQ(-1, action.exec()) << c.what;
        }
        EXPECT_EQ(c.err, err.str()) << c.what;
        EXPECT_EQ(c.handlerLoops, script.handlerLoops) << c.what;
        // Every failure path, including a failed service start, still frees the start-up record.
        EXPECT_EQ(0, script.liveConfigs) << c.what;
    }
}

// Only -1 from the service's init counts as failure. Here 1 still runs the handler once and exec
// returns 0.
TEST_F(RunAction, InitResultOtherThanMinusOneIsSuccess)
{
    script.initResult = 1;
    Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
    EXPECT_EQ(0, action.exec());
    EXPECT_EQ(1, script.handlerLoops);
}

// Each reload parses a new record and hands it to the service, then frees it, whatever the result.
// The count stays at the single start-up record. reload returns 0 when the service took the record
// and 1 otherwise.
TEST_F(RunAction, ReloadParsesAfreshAndAlwaysDeletesTheFreshRecord)
{
    Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
    ASSERT_EQ(0, action.init());
    ASSERT_EQ(1, script.liveConfigs);

    EXPECT_EQ(0, action.reload());
    EXPECT_EQ(1, script.liveConfigs);
    EXPECT_EQ("", err.str());

    script.reloadResult = false;
    EXPECT_EQ(1, action.reload());
    EXPECT_EQ(1, script.liveConfigs);
    EXPECT_EQ("Configuration change not detected, skipping reload\n", err.str());

    err.str("");
    script.parseFails = true;
    EXPECT_EQ(1, action.reload());
    EXPECT_EQ("Failed to parse new config; continuing with old config.\n", err.str());
    EXPECT_EQ(1, script.liveConfigs);
}

// When the service reports false from stop, stop returns 1, but the record is freed anyway.
TEST_F(RunAction, StopDeletesTheRecordWhateverTheServiceSays)
{
    Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
    ASSERT_EQ(0, action.init());
    script.stopResult = false;
    EXPECT_EQ(1, action.stop());
    EXPECT_EQ(0, script.liveConfigs);
    script.stopResult = true;
    EXPECT_EQ(0, action.stop()); // a second stop finds no record
}

// The fresh reload record is freed even when the service throws. A throwing stop still frees the
// start-up record.
TEST_F(RunAction, AServiceThatThrowsLeavesNoRecordBehind)
{
    Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
    ASSERT_EQ(0, action.init());
    script.reloadThrows = true;
    EXPECT_THROW(action.reload(), std::runtime_error);
    EXPECT_EQ(1, script.liveConfigs); // the start-up record alone
    script.stopThrows = true;
    EXPECT_THROW(action.stop(), std::runtime_error);
    EXPECT_EQ(0, script.liveConfigs);
}

// Both calls pass through as they are: 3 and the "out:" text come straight from the Service stub.
TEST_F(RunAction, ForwardsExecuteAndState)
{
    Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
    std::string out;
    EXPECT_EQ(3, action.execute("$execute$x", out));
    EXPECT_EQ("out:$execute$x", out);
    EXPECT_EQ(std::vector<std::string>{"s1"}, action.getState());
}


// The parser is told whether the service took each reading it gave (a parser may then
// give only what changed since): the start's, and every reload's, whatever the service
// did with it; a refused reading was given to no one.
TEST_F(RunAction, TheParserIsToldWhetherTheServiceTookItsReading)
{
    Action action("/tmp/x.ini", "/tmp/x.sock", "testd");
    ASSERT_EQ(0, action.init());
    EXPECT_EQ(0, action.start(nullptr));
    EXPECT_EQ(0, action.reload());
    script.reloadResult = false;
    EXPECT_EQ(1, action.reload());
    script.reloadThrows = true;
    EXPECT_THROW(action.reload(), std::runtime_error);
    script.parseFails = true;
    EXPECT_EQ(1, action.reload());
    // The entries are start taken, first reload taken, refused reload, throwing reload. A failed
    // parse gave no reading, so nothing was reported for it.
    EXPECT_EQ((std::vector<bool>{true, true, false, false}), script.taken);

    script = Script();
    script.startResult = -1;
    Action failing("/tmp/x.ini", "/tmp/x.sock", "testd");
    ASSERT_EQ(0, failing.init());
    EXPECT_EQ(-1, failing.start(nullptr));
    // A failed start reports its reading as not taken.
    EXPECT_EQ(std::vector<bool>{false}, script.taken);
}

} // namespace
