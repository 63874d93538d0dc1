// Command-line dispatch: which action runs with which socket path and command text, what
// is printed, and the result. Each case runs Daemon::exec in a forked child, since exec
// sets the process's capabilities.
#include "daemon/Daemon.h"

#include "testkit/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Records each action it is asked for as one line on standard output.
class RecordingBuilder : public DaemonBuilder {
public:
    // Implements all three action interfaces, so one class serves every builder method. exec
    // prints its line, flushed by endl, and returns 7, which tests expect as Daemon::exec's
    // result.
    struct Action : RunInterface, CliInterface, MonitorInterface {
        explicit Action(std::string line) : line(std::move(line)) {}
        int exec() override
        {
            std::cout << line << std::endl;
            return 7;
        }
        std::string line;
    };
    RunInterface* createRunAction(const std::string& configFile, const std::string& socketPath,
                                  const std::string& name) override
    {
        // The line shows the configuration file, socket path and name the daemon passed on.
        return new Action("run " + configFile + " " + socketPath + " " + name);
    }
    CliInterface* createCliAction(const std::string& socketPath, const std::string& command) override
    {
        return new Action("cli " + socketPath + " " + command);
    }
    MonitorInterface* createMonitorAction(const std::string& socketPath, const std::string& command) override
    {
        return new Action("monitor " + socketPath + " " + command);
    }
};

struct Outcome {
    int result;
    std::string out;
    std::string err;
    std::string uid;    // the child's Uid line after exec
    std::string capEff; // and its CapEff
};

// Requires the key to be followed directly by a colon. It returns the value after leading blanks
// and tabs, or an empty string when the key is missing. It reads the status of whichever process
// calls it.
std::string statusLine(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            const size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return std::string();
}

// Reads until end of file, which comes only after every write end is closed, and then closes the
// descriptor.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Daemon::exec runs in a forked child, so identity and capability changes stay there. Output,
// error text and the child's Uid and CapEff lines come back through three pipes.
Outcome runDaemon(std::vector<std::string> args, const std::string& socketPath = "/tmp/test.sock")
{
    int out[2];
    int err[2];
    int identity[2];
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    EXPECT_EQ(0, pipe(identity));
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        args.insert(args.begin(), "testd");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int result;
        {
            Daemon d("testd", "/tmp/testd.ini", socketPath, new RecordingBuilder(), "cap_net_admin+eip");
            result = d.exec(static_cast<int>(args.size()), argv.data());
        }
        std::cout.flush();
        std::cerr.flush();
        const std::string id = statusLine("Uid") + "\n" + statusLine("CapEff");
        (void)!write(identity[1], id.data(), id.size());
        // _exit skips exit handlers and test teardown in the child. Masking with 0xff and the
        // parent's signed char cast turn a result of -1 into exit status 255 and back into -1,
        // while 7 stays 7.
        _exit(result & 0xff);
    }
    // The parent closes its write ends, or readAll would never see end of file.
    close(out[1]);
    close(err[1]);
    close(identity[1]);
    Outcome o;
    o.out = readAll(out[0]);
    o.err = readAll(err[0]);
    const std::string id = readAll(identity[0]);
    o.uid = id.substr(0, id.find('\n'));
    o.capEff = id.substr(id.find('\n') + 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1000 marks a child that did not exit normally, for example one killed by a signal.
    o.result = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
    return o;
}

const char* const usage =
    "Usage:\ntestd [-f <config file>] [-s <socket name>] [-u <user name>] [-g <group name>] [-c <capability>] "
    "start|stop|reload|monitor|execute\n";

class DaemonDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESTKIT_REQUIRE_SANDBOX();
        // The default configuration file must exist for start to run. MissingIniFileStopsStart
        // points at a different path.
        std::ofstream("/tmp/testd.ini") << "x\n";
    }
};

TEST_F(DaemonDispatch, CommandWordsReachTheirActions)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"stop"}, "cli /tmp/test.sock stop\n"},
        {{"reload"}, "cli /tmp/test.sock reload\n"},
        {{"monitor"}, "monitor /tmp/test.sock monitor\n"},
        {{"execute"}, "cli /tmp/test.sock $execute\n"},
        {{"execute", "show", "routes"}, "cli /tmp/test.sock $execute$show$routes\n"},
        // Options and free words mix; an option's value is never a free word.
        {{"execute", "-s", "/tmp/other.sock", "show", "-u", "root"}, "cli /tmp/other.sock $execute$show\n"},
        // The last free word is the command word.
        {{"start", "stop"}, "cli /tmp/test.sock stop\n"},
        {{"execute", "stop"}, "cli /tmp/test.sock stop\n"},
        {{"stop", "start"}, "INFO: Starting testd[/tmp/testd.ini, /tmp/test.sock]\nrun /tmp/testd.ini /tmp/test.sock testd\n"},
        // "-s" is used unchanged, also a bare file name.
        {{"-s", "bare.sock", "stop"}, "cli bare.sock stop\n"},
        {{"-f", "/tmp/testd.ini", "start"},
         "INFO: Starting testd[/tmp/testd.ini, /tmp/test.sock]\nrun /tmp/testd.ini /tmp/test.sock testd\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = runDaemon(c.args);
        std::string what;
        for (const auto& a : c.args)
            what += a + " ";
        EXPECT_EQ(c.out, o.out) << what;
        EXPECT_EQ(7, o.result) << what;
        EXPECT_EQ("", o.err) << what;
    }
}

TEST_F(DaemonDispatch, UsageErrors)
{
    // Each argument list must print the usage text to standard output and give -1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-f", "/tmp/testd.ini"},
        {"show"},
        {"show", "execute"}, // the first free word decides whether it is an execute
        // An option at the end without its value.
        {"stop", "-s"},
        {"stop", "-c"},
    };
    for (const auto& args : cases) {
        const Outcome o = runDaemon(args);
        EXPECT_EQ(usage, o.out);
        EXPECT_EQ(-1, o.result);
    }
}

TEST_F(DaemonDispatch, MissingIniFileStopsStart)
{
    const Outcome o = runDaemon({"-f", "/tmp/none.ini", "start"});
    EXPECT_EQ("ERR: config file '/tmp/none.ini' does not exist!\n", o.err);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(-1, o.result);
}

// A socket name without a slash, passed by the constructor, is placed in a fixed directory.
// "./x.sock" contains a slash and stays as given.
TEST_F(DaemonDispatch, BareSocketNameFromMainLivesInTheSocketDirectory)
{
    EXPECT_EQ("cli /opt/kelm/etc/x.sock stop\n", runDaemon({"stop"}, "x.sock").out);
    EXPECT_EQ("cli ./x.sock stop\n", runDaemon({"stop"}, "./x.sock").out);
}

TEST_F(DaemonDispatch, IdentityAndCapabilitiesForEveryCommandWordButNotWithoutOne)
{
    // Changing user and capabilities needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // main's text (cap_net_admin, bit 12), for a client command too.
    Outcome o = runDaemon({"stop"});
    // CapEff is a hexadecimal mask: bit 12 is 0x1000, and bit 13 below is 0x2000.
    EXPECT_EQ("0000000000001000", o.capEff);
    // "-c" replaces the whole text (cap_net_raw, bit 13).
    o = runDaemon({"-c", "cap_net_raw+eip", "monitor"});
    EXPECT_EQ("0000000000002000", o.capEff);
    // "-u" and "-g" replace "btssw".
    o = runDaemon({"-u", "nobody", "-g", "nogroup", "execute", "x"});
    // The four Uid fields show real, effective, saved and filesystem ids, all 65534 for the user
    // named nobody.
    EXPECT_EQ("65534\t65534\t65534\t65534", o.uid);
    EXPECT_EQ("0000000000001000", o.capEff);
    // Without a command word nothing else happens.
    o = runDaemon({"-c", "cap_net_raw+eip"});
    EXPECT_EQ(-1, o.result);
    // Without a command word, the child's identity equals the test process's own.
    EXPECT_EQ(statusLine("CapEff"), o.capEff);
    EXPECT_EQ(statusLine("Uid"), o.uid);
}

TEST(DaemonParams, CommandFromParams)
{
    // Returns the word after a leading '$', up to the next '$' or the end. An empty word, or empty
    // input, gives an empty string.
    EXPECT_EQ("execute", Daemon::getCommandFromParams("$execute$show$routes"));
    EXPECT_EQ("execute", Daemon::getCommandFromParams("$execute"));
    EXPECT_EQ("", Daemon::getCommandFromParams("$$x"));
    EXPECT_EQ("", Daemon::getCommandFromParams(""));
}

} // namespace
