// The command-line and monitor clients against a scripted server that sends exactly the
// packets a case asks for.
#include "daemon/DefaultCliAction.h"
#include "daemon/DefaultMonitorAction.h"

#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Builds the 8-byte reply header that both clients read: the status goes in the first four bytes
// and the length in the next four, copied in host byte order. For example, headerBytes(0, 5)
// followed by "hello" is a success reply that announces five bytes of text.
std::string headerBytes(int32_t status, int32_t length)
{
    std::string h(8, '\0');
    std::memcpy(&h[0], &status, 4);
    std::memcpy(&h[4], &length, 4);
    return h;
}

// Accepts one client, records its request, sends the scripted packets, then closes.
class ScriptedServer {
public:
    // Unlinks any leftover file before bind so that each case can reuse the same path. listen is
    // called before the thread starts, so a client's connect succeeds even before accept runs.
    ScriptedServer(const std::string& path, std::vector<std::string> packets) : packets_(std::move(packets))
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most sizeof(sun_path) - 1 bytes into the zeroed address cuts a long path and
        // keeps the terminating NUL. On Linux that limit is 107 characters, which
        // LongPathIsCutTo107Characters relies on.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        unlink(addr.sun_path);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, listen(fd_, 5));
        // Serves exactly one client. SOCK_SEQPACKET keeps message boundaries, so one recv takes
        // the whole request. Each scripted string goes out as its own packet. With an empty list,
        // the client sees only the close.
        thread_ = std::thread([this] {
            const int c = accept(fd_, nullptr, nullptr);
            char buffer[100000];
            const ssize_t n = recv(c, buffer, sizeof(buffer), 0);
            // A failed or empty recv leaves the request empty instead of passing a negative count
            // to assign.
            request_.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            for (const auto& p : packets_)
                send(c, p.data(), p.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    // The join blocks until a client has connected and been served, because the thread waits in
    // accept. Every test that builds a server must therefore connect to it.
    ~ScriptedServer()
    {
        thread_.join();
        close(fd_);
    }
    // Joining first makes request_ complete and no longer written by the server thread. The empty
    // thread put in its place gives the destructor something joinable, so calling this and then
    // destroying the server works.
    std::string request()
    {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    int fd_;
    std::vector<std::string> packets_;
    std::string request_;
    std::thread thread_;
};

const std::string path = "/tmp/cli.sock";

// A null printed value means the expected output is "Successful \n" followed by the 70000-byte
// text and a newline.
struct CliCase {
    const char* what;
    std::vector<std::string> packets;
    const char* printed;
    int result;
};

class CliClient : public ::testing::Test {
protected:
    void SetUp() override { TESTKIT_REQUIRE_SANDBOX(); }
};

TEST_F(CliClient, PrintsWhatTheReplySays)
{
    // Seventy thousand bytes exceed one 65535-byte packet, so this reply needs two data packets,
    // split at 65535.
    const std::string big(70000, 'z');
    // The client prints "Successful" with a trailing blank and the text when the length is
    // positive, and plain "Successful" when it is zero. A nonzero status, a negative length or
    // fewer text bytes than announced count as failure. Extra text beyond the announced length is
    // dropped.
    const CliCase cases[] = {
        {"success without text", {headerBytes(0, 0)}, "Successful\n", 0},
        {"failure", {headerBytes(1, 0)}, "Failed\n", 1},
        {"failure with text: text not read", {headerBytes(3, 4), "oops"}, "Failed\n", 1},
        {"negative length", {headerBytes(0, -5)}, "Failed\n", 1},
        {"text", {headerBytes(0, 5), "hello"}, "Successful \nhello\n", 0},
        {"text longer than announced is cut", {headerBytes(0, 3), "hello"}, "Successful \nhel\n", 0},
        {"text over several packets", {headerBytes(0, 70000), big.substr(0, 65535), big.substr(65535)},
         nullptr, 0},
        {"short header leaves zeros", {std::string("\0\0\0", 3)}, "Successful\n", 0},
        {"daemon closes before the text", {headerBytes(0, 10), "12345"}, "Failed\n", 1},
        {"daemon closes without a reply", {}, "Failed\n", 1},
    };
    for (const auto& c : cases) {
        ScriptedServer server(path, c.packets);
        std::ostringstream out;
        DefaultCliAction action(path, "$execute$show", out);
        EXPECT_EQ(c.result, action.exec()) << c.what;
        // Output is compared whole, so stray newlines or blanks fail the case.
        EXPECT_EQ(c.printed ? c.printed : "Successful \n" + big + "\n", out.str()) << c.what;
        // The command text reaches the daemon unchanged, after the "Singlecast " prefix.
        EXPECT_EQ("Singlecast $execute$show", server.request()) << c.what;
    }
}

// No server is created, so connect fails. Unlike the monitor client, the command-line client
// returns -1 and writes nothing to the stream or to syslog.
TEST_F(CliClient, UnreachableDaemonIsASilentFailure)
{
    testkit::SyslogReceiver syslog;
    std::ostringstream out;
    DefaultCliAction action("/tmp/nobody-listens.sock", "stop", out);
    EXPECT_EQ(-1, action.exec());
    EXPECT_EQ("", out.str());
    EXPECT_TRUE(syslog.texts().empty());
}

TEST_F(CliClient, LongPathIsCutTo107Characters)
{
    // The path has 5 + 90 + 1 + 40 = 136 characters, more than sun_path holds. The server binds at
    // the first 107 characters (the directory plus 11 of the s's), and the client reaches it only
    // if it truncates the same way.
    const std::string dir = "/tmp/" + std::string(90, 'd');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string full = dir + "/" + std::string(40, 's');
    ScriptedServer server(full.substr(0, 107), {headerBytes(0, 0)});
    std::ostringstream out;
    DefaultCliAction action(full, "stop", out);
    EXPECT_EQ(0, action.exec());
    EXPECT_EQ("Successful\n", out.str());
}

TEST(MonitorClient, PrintsEachPacketTimeStampedUntilTheDaemonCloses)
{
    TESTKIT_REQUIRE_SANDBOX();
    // The last two packets are built with explicit lengths, 13 and 19, so the embedded NUL is
    // kept.
    ScriptedServer server(path, {"[STATE] one", "[EVENT] two", std::string("[EVENT] a\0b\x01\xff", 13),
                                 "[EVENT] tab\there", "[EVENT] back\\slash\nline",
                                 std::string("[EVENT] add$E$\x0a\x05\\n\t", 19)});
    std::ostringstream out;
    DefaultMonitorAction action(path, "monitor", out);
    EXPECT_EQ(0, action.exec());
    EXPECT_EQ("Broadcast monitor", server.request());

    // Matches only the shape of the stamp, since the time differs from run to run.
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
    // A packet that is all text prints as is, tab and newline included. Once a packet holds any
    // byte that needs escaping, its tab, newline and backslash become \x09, \x0a and \x5c too. The
    // a\0b case keeps a and b but escapes the rest.
    const std::regex expected(stamp + R"(\[STATE\] one\n)" + stamp + R"(\[EVENT\] two\n)" + stamp +
                              R"(\[EVENT\] a\\x00b\\x01\\xff\n)" + stamp + "\\[EVENT\\] tab\there\n" + stamp +
                              R"(\[EVENT\] back\\slash)" + "\n" + R"(line\n)" + stamp +
                              R"(\[EVENT\] add\$E\$\\x0a\\x05\\x5cn\\x09\n)");
    EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
}

// Calls printPacket directly, with no daemon involved. Each case prints one line: the stamp, then
// the packet.
TEST(MonitorClient, TextPrintsUnchangedAnythingElseEscaped)
{
    const struct {
        const char* what;
        std::string packet;
        const char* printed;
    } cases[] = {
        {"UTF-8 text", "[EVENT] Zürich", "[EVENT] Zürich"},
        {"three- and four-byte characters", "日本 ✓ \xf0\x9d\x84\x9e", "日本 ✓ \xf0\x9d\x84\x9e"},
        {"tab, newline and backslash in text", "a\tb\nc\\d", "a\tb\nc\\d"},
        {"Latin-1 byte", "Z\xfcrich", "Z\\xfcrich"},
        {"bell", "ring\a", "ring\\x07"},
        {"DEL", "x\x7f", "x\\x7f"},
        {"C1 control as UTF-8 (CSI)", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"sequence cut at the end", "Z\xc3", "Z\\xc3"},
        {"lone continuation byte", "\x80x", "\\x80x"},
        {"NUL, with backslash and UTF-8 escaped too", std::string("\0\\ü", 4), "\\x00\\x5c\\xc3\\xbc"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        DefaultMonitorAction action(path, "monitor", out);
        action.printPacket(c.packet.data(), c.packet.size());
        const std::string line = out.str();
        // The first "] " always belongs to the stamp, even when the packet itself contains "] ",
        // as in "[EVENT] Zürich".
        const size_t stamp = line.find("] ");
        ASSERT_NE(std::string::npos, stamp) << c.what;
        EXPECT_EQ(std::string(c.printed) + "\n", line.substr(stamp + 2)) << c.what;
    }
}

// Unlike the command-line client, the monitor logs the failed connect at LOG_ERR with the errno
// text.
TEST(MonitorClient, UnreachableDaemonIsLogged)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver syslog;
    std::ostringstream out;
    DefaultMonitorAction action("/tmp/nobody-listens.sock", "monitor", out);
    EXPECT_EQ(-1, action.exec());
    EXPECT_TRUE(syslog.waitFor(LOG_ERR, "exec():socket connect failed due to :No such file or directory."));
    EXPECT_EQ("", out.str());
}

TEST(MonitorClient, TimeStampShape)
{
    EXPECT_TRUE(std::regex_match(getTime(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

} // namespace
