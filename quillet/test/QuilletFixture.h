#pragma once

#include "PppdRecord.h"
#include "VarnelPeer.h"
#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Sandbox.h"
#include "testkit/SeqPacket.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillettest {

using namespace std::chrono_literals;
using varnelpeer::Message;
using varnelpeer::VarnelPeer;

// A monitor client of the control socket that collects every packet in a thread.
class Monitor {
public:
    explicit Monitor(const std::string& socketPath = "/tmp/quillet.sock");
    ~Monitor();
    std::vector<std::string> packets() const;
    // Packets "[EVENT] ..." without the tag.
    std::vector<std::string> events() const;
    bool waitFor(const std::string& packet, std::chrono::milliseconds timeout = 10000ms) const;
    bool waitEvents(size_t count, std::chrono::milliseconds timeout = 10000ms) const;
    // Waits for a packet that holds `text`.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout = 10000ms) const;
    bool closedByDaemon() const;

private:
    testkit::SeqPacketClient client_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> packets_;
    bool closed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// One connection to the daemon's plugin socket, as a pppd plugin makes it.
class PluginClient {
public:
    PluginClient();
    ~PluginClient();
    bool connected() const { return fd_ >= 0; }
    bool write(const fakepppd::Record& record);
    bool writeBytes(const std::string& bytes);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// What a fake pppd recorded about one start.
struct PppdRun {
    int pid = -1;
    std::vector<std::string> argv;
    std::string options;
    std::map<std::string, std::string> info;
};

// The daemon under test in its sandbox with its peers: the sub-module peer, fake pppds
// at /opt/kelm/bin/pppd, busybox as tftp, a syslog receiver at /dev/log and the
// fast-path trace in /tmp/lorni.trace.
class QuilletTest : public ::testing::Test {
protected:
    static constexpr const char* socketPath = "/tmp/quillet.sock";
    static constexpr const char* tracePath = "/tmp/lorni.trace";
    static constexpr const char* pppdDir = "/tmp/fakepppd";

    void SetUp() override;
    void TearDown() override;

    // Starts the daemon (without waiting for the peer); extra arguments before "start".
    void startDaemon(const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {});
    // Starts the daemon and waits until the peer has its connection and greeting.
    void startConnected(const std::vector<std::string>& env = {});
    // "stop" through the client; returns the daemon's exit status.
    int stopDaemon();
    testkit::RunResult client(const std::vector<std::string>& words,
                              std::chrono::milliseconds timeout = 20000ms);

    // Sends one sub-module command and waits until the daemon has run it (a state-text
    // command after it comes back on the monitor).
    void command(const std::vector<std::string>& fields);
    void sync();
    // Starts link `link` of `bundle` with further fields from position 1 (link type...).
    int startLink(int link, int bundle = 0, std::vector<std::string> fields = {"0"});
    // Waits for the fake pppd of `link` to be ready (connected to the plugin socket).
    int waitPppd(int link, size_t nth = 1, std::chrono::milliseconds timeout = 10000ms);
    PppdRun pppdRun(int link, int pid);
    void pppdCommand(int link, const std::string& line);
    std::vector<std::string> pppdLog();
    bool waitPppdLog(const std::string& line, std::chrono::milliseconds timeout = 10000ms);

    // The fast-path trace without the lines of sync().
    std::vector<std::string> trace();
    std::vector<std::string> rawTrace();
    static constexpr const char* syncMarker = "nubo_mpls_deleteMpls4PppBundle id=255 ";
    size_t traceMark() { return trace().size(); }
    std::vector<std::string> traceSince(size_t mark);

    std::vector<std::string> fields(const Message& m) { return m.fields(); }
    // Messages of the peer with this type (second field), in order.
    std::vector<std::vector<std::string>> peerMessages(const std::string& type);
    // The links of the restart requests the peer got, in order.
    std::vector<std::string> restarts();

    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& text);
    // Sockets the process holds.
    int openSockets(int pid);

    std::unique_ptr<testkit::SyslogReceiver> syslog;
    std::unique_ptr<VarnelPeer> peer;
    std::unique_ptr<testkit::Process> daemon;
    std::unique_ptr<Monitor> monitor;
    std::vector<std::string> baseEnv;
    // Put before the daemon's command line (a program that execs the rest).
    std::vector<std::string> launcher;
    int syncNumber = 0;
    bool checkFraming = true;
    // How the peer fills the commands that these helpers send: "$" or NUL bytes.
    char fill = '$';
};

} // namespace quillettest
