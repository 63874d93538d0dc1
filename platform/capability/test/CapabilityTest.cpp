/*
 * Runs Capability::setCapabilities in a forked child for each case of the table and compares the
 * child's return value, its identity and capability lines of /proc/self/status and what was logged
 * with the case. The child sends a one-character result line followed by its whole status text
 * through a pipe, and readStatus turns that text into a key-to-value map. A case field left null
 * is compared with the parent's own status line, because a child that changed nothing still has
 * the sets it inherited at fork.
 */
#include "capability/Capability.h"

#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <fstream>
#include <sys/capability.h>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The identity and capability lines of /proc/self/status of a child that called
// setCapabilities, so the parent's identity is never touched.
struct Outcome {
    // Taken from the first character of the piped text; false also when the child wrote nothing.
    bool result = false;
    std::map<std::string, std::string> status; // "Uid" -> "0\t0\t0\t0", "CapEff" -> hex, ...
};

// Splits at the first colon and trims blanks and tabs on both sides, so "Groups:\t65534 " gives
// "Groups" -> "65534". Lines without a colon are skipped, which drops the child's leading "1" or
// "0" line. A value that is all blanks becomes empty, and a repeated key keeps its last value.
std::map<std::string, std::string> readStatus(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        out[line.substr(0, colon)] = value;
    }
    return out;
}

// When `before` is given, the child first narrows its own capabilities to it and exits with code
// 3, writing nothing, if libcap or the kernel refuses; the parent then sees empty text, so a false
// result and an empty status map.
Outcome runInChild(const std::string& user, const std::string& group, const std::string& caps,
                   const char* before = nullptr)
{
    int pipeFds[2];
    EXPECT_EQ(0, pipe(pipeFds));
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (before != nullptr) {
            cap_t c = cap_from_text(before);
            if (c == nullptr || cap_set_proc(c) != 0)
                _exit(3);
            cap_free(c);
        }
        const bool ok = Capability::setCapabilities(user, group, caps);
        // Read after the call, so the lines show the identity and sets the call left behind.
        std::ifstream in("/proc/self/status");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text = std::string(ok ? "1" : "0") + "\n" + text;
        (void)!write(pipeFds[1], text.data(), text.size());
        // _exit leaves the forked copy of the test process without running atexit handlers or
        // flushing stdio buffers it shares with the parent.
        _exit(0);
    }
    // The parent must close its own write end, or read would never see end of file once the child
    // exits.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // Reaps the child; its exit status is not checked, since only the piped text is compared.
    waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.result = !text.empty() && text[0] == '1';
    outcome.status = readStatus(text);
    return outcome;
}

// Returns an empty string for a key the status lacks, because operator[] inserts an empty value.
std::string ownStatus(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return readStatus(text)[key];
}

struct Case {
    const char* what;
    const char* user;
    const char* group;
    const char* caps;
    bool result;
    const char* uid;    // all four ids of the Uid line
    const char* gid;
    const char* capEff; // nullptr: the parent's own set
    const char* capPrm;
    const char* capInh;
    int logPriority;    // -1: nothing logged
    const char* logText;
    const char* groups = nullptr; // the Groups line, when it matters
    // Used to take capabilities away before the call: the setgid case keeps only cap_net_admin,
    // cap_setuid and cap_setpcap, so setgid(65534) fails while uid and gid stay 0.
    const char* before = nullptr; // capabilities of the process before the call
};

// Lets gtest print a failing case by its `what` text instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

class CapabilityTest : public ::testing::TestWithParam<Case> {};

TEST_P(CapabilityTest, SetsIdentityAndCapabilities)
{
    TESTKIT_REQUIRE_SANDBOX();
    // Every case starts from uid and gid 0 and expects to change identity, which only root can do.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const Case& c = GetParam();
    testkit::SyslogReceiver syslog;

    const Outcome o = runInChild(c.user, c.group, c.caps, c.before);

    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.uid, o.status.at("Uid"));
    EXPECT_EQ(c.gid, o.status.at("Gid"));
    // The child starts with the parent's sets, so a case where nothing may change compares with
    // the parent's own line.
    EXPECT_EQ(c.capEff ? c.capEff : ownStatus("CapEff"), o.status.at("CapEff"));
    EXPECT_EQ(c.capPrm ? c.capPrm : ownStatus("CapPrm"), o.status.at("CapPrm"));
    EXPECT_EQ(c.capInh ? c.capInh : ownStatus("CapInh"), o.status.at("CapInh"));
    if (c.logPriority >= 0) {
        EXPECT_TRUE(syslog.waitFor(c.logPriority, c.logText));
        // Exactly one matching line, so a message logged twice for one failure is caught.
        EXPECT_EQ(1u, syslog.count(c.logPriority, c.logText));
    } else {
        // Nothing but what the case names: the last child line would have arrived by now.
        EXPECT_TRUE(syslog.texts().empty());
    }
    if (c.groups != nullptr) {
        // Checked when set, showing that initgroups or setgroups replaced root's supplementary
        // groups.
        EXPECT_EQ(c.groups, o.status.at("Groups"));
    }
}

// cap_net_raw is bit 13, cap_net_admin bit 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityTest,
    ::testing::Values(
        Case{"identity changes, capabilities kept across setuid", "nobody", "nogroup",
             "cap_net_admin,cap_net_raw+eip", true, "65534\t65534\t65534\t65534", "65534\t65534\t65534\t65534",
             "0000000000003000", "0000000000003000", "0000000000003000", -1, "", "65534"},
        Case{"new user without its group: the user's primary group, never root's", "nobody", "btssw",
             "cap_net_admin+eip", false, "65534\t65534\t65534\t65534", "65534\t65534\t65534\t65534",
             "0000000000001000", "0000000000001000", "0000000000001000", LOG_WARNING,
             "setCapabilities(): group btssw does not exist; using the primary group 65534 of user nobody", "65534"},
        Case{"root's group asked for by name is kept", "nobody", "root", "cap_net_admin+eip", true,
             "65534\t65534\t65534\t65534", "0\t0\t0\t0", "0000000000001000", "0000000000001000",
             "0000000000001000", -1, "", "0"},
        Case{"setgid refused: the user is not changed either", "nobody", "nogroup", "cap_net_admin+eip", false,
             "0\t0\t0\t0", "0\t0\t0\t0", "0000000000001000", "0000000000001000", "0000000000001000", LOG_ERR,
             "setCapabilities(): setgid(65534) failed: Operation not permitted", nullptr,
             "cap_net_admin,cap_setuid,cap_setpcap+eip"},
        Case{"missing user and group keep root, capabilities still set", "btssw", "btssw", "cap_net_admin+eip",
             false, "0\t0\t0\t0", "0\t0\t0\t0", "0000000000001000", "0000000000001000", "0000000000001000",
             LOG_WARNING, "setCapabilities(): user btssw does not exist; keeping uid 0"},
        Case{"text that libcap refuses changes nothing", "nobody", "nogroup", "cap_no_such_thing+eip", false,
             "0\t0\t0\t0", "0\t0\t0\t0", nullptr, nullptr, nullptr, LOG_ERR,
             "setCapabilities(): capability text refused: cap_no_such_thing+eip"},
        Case{"set the kernel refuses: keeps what it has", "root", "root", "cap_net_admin+e", false, "0\t0\t0\t0",
             "0\t0\t0\t0", nullptr, nullptr, nullptr, LOG_ERR,
             "setCapabilities(): capabilities cap_net_admin+e refused: Operation not permitted"},
        Case{"refused set after a change of identity keeps the permitted set usable", "nobody", "nogroup",
             "cap_net_admin,cap_net_raw+ei cap_sys_module+p", false, "65534\t65534\t65534\t65534",
             "65534\t65534\t65534\t65534", nullptr, nullptr, "0000000000000000", LOG_ERR,
             "setCapabilities(): capabilities cap_net_admin,cap_net_raw+ei cap_sys_module+p refused: Operation not "
             "permitted"}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

} // namespace
