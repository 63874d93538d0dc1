/*
 * Sets up and drives what the benchmarks measure around: it readies the sandbox paths and the fake
 * pppd link, swallows /dev/log traffic, runs the daemon as a child process and times traffic on
 * its Unix sockets. LogDrain and TimedPackets each own a socket and a background thread that polls
 * with a 100 ms timeout, so setting the atomic stop flag in the destructor ends the thread before
 * the socket is closed. TimedPackets' reader appends timestamped packets under a mutex and
 * notifies the condition variable that waitFor sleeps on. startLinks, readyPppds and record feed
 * and observe the fake pppds, and summarize reduces latency samples to percentiles.
 */
#include "common/QuilletBench.h"
#include "common/Statistics.h"

#include "PppdRecord.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qbench {

void prepareSandbox()
{
    // The steps below write to fixed system paths such as /opt/kelm and /run/lock, so they only
    // run when the sandbox's marker variable is set.
    if (std::getenv("TESTKIT_SANDBOX") == nullptr)
        throw std::runtime_error("run inside tests/kit/nsrun (scripts/bench does)");
    // mkdir -p also succeeds when the directories already exist, so the sandbox can be prepared
    // again in the same namespace.
    if (std::system("mkdir -p /opt/kelm/bin /opt/kelm/etc/ppp /run/lock /tmp/fakepppd") != 0)
        throw std::runtime_error("cannot make the sandbox's directories");
    ::unlink("/opt/kelm/bin/pppd");
    // symlink fails with EEXIST when the link is already there, which is why the unlink comes
    // first and its result is ignored.
    if (::symlink(FAKE_PPPD_PATH, "/opt/kelm/bin/pppd") != 0)
        throw std::runtime_error("cannot install the fake pppd");
    // The temporary stream writes a config holding only the section header and is closed at the
    // end of the statement, before the daemon can read it.
    std::ofstream("/tmp/quillet.ini") << "[quillet]\n";
}

LogDrain::LogDrain()
{
    // A datagram socket, as syslog clients send one message per datagram to /dev/log.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // bind fails with EADDRINUSE while an old socket file remains at the path, so the unlink below
    // removes it first.
    std::strcpy(addr.sun_path, "/dev/log");
    ::unlink(addr.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("cannot bind /dev/log");
    // The thread captures this and uses fd_, so fd_ must already be bound before it starts.
    thread_ = std::thread([this] {
        char buffer[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms timeout bounds how long the destructor waits for the loop to see stop_.
            // Messages are read and dropped so that the socket buffer never fills up.
            if (::poll(&p, 1, 100) > 0)
                (void)!::recv(fd_, buffer, sizeof(buffer), 0);
        }
    });
}

LogDrain::~LogDrain()
{
    // Stop, then join, then close: closing first would leave the thread polling a closed or reused
    // descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

Daemon::Daemon(const std::vector<std::string>& env)
{
    testkit::Process::Options o;
    o.env = env;
    o.env.push_back("FAKEPPPD_DIR=/tmp/fakepppd");
    process_ = std::make_unique<testkit::Process>(std::vector<std::string>{QUILLET_PATH, "start"}, o);
    // Waits up to 10 s for the control socket file, polling every 5 ms. Checking running() makes a
    // daemon that exits early fail at once with its stderr instead of after the whole deadline.
    const auto deadline = Clock::now() + 10s;
    struct stat st;
    while (::stat("/tmp/quillet.sock", &st) != 0) {
        if (Clock::now() > deadline || !process_->running())
            throw std::runtime_error("quillet did not start: " + process_->err());
        std::this_thread::sleep_for(5ms);
    }
}

Daemon::~Daemon()
{
    stop();
}

void Daemon::stop()
{
    // A no-op once the child has exited, so stop() may be called explicitly and then again by the
    // destructor.
    if (!process_ || !process_->running())
        return;
    // A second invocation with "stop" asks the daemon to shut down, then the child gets up to 10 s
    // to exit.
    testkit::run({QUILLET_PATH, "stop"});
    process_->wait(10s);
}

// Returns -1 when connect, send or recv fails or when the reply is not exactly 8 bytes. Timing
// starts before connect, so the figure includes connection setup.
double controlRoundTrip(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size-1 bytes into the zero-initialised struct keeps the path NUL-terminated
    // even when it is truncated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    const auto began = Clock::now();
    double micros = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string request = "Singlecast $execute$ping";
        char reply[64];
        // SOCK_SEQPACKET keeps message boundaries, so the whole reply arrives in one recv.
        if (::send(fd, request.data(), request.size(), 0) > 0 && ::recv(fd, reply, sizeof(reply), 0) == 8)
            micros = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    }
    ::close(fd);
    return micros;
}

TimedPackets::TimedPackets(const std::string& path, const std::string& hello)
{
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const auto deadline = Clock::now() + 10s;
    // Connection attempts repeat every 5 ms for up to 10 s, since the listener may not exist yet.
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (Clock::now() > deadline)
            throw std::runtime_error("cannot connect to " + path);
        std::this_thread::sleep_for(5ms);
    }
    ::send(fd_, hello.data(), hello.size(), 0);
    thread_ = std::thread([this] {
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            // The arrival time is taken right after recv and before locking, so contention with
            // waitFor does not add to the measured time.
            const auto at = Clock::now();
            // On end of stream or an error the thread exits. Later waitFor calls then only time
            // out.
            if (n <= 0)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.emplace_back(std::string(buffer.data(), static_cast<size_t>(n)), at);
            changed_.notify_all();
        }
    });
}

TimedPackets::~TimedPackets()
{
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// scanned survives the predicate's wakeups, so each queued packet is checked once per call. A
// match erases it together with every packet before it. On timeout it returns false and leaves
// `at` unchanged.
bool TimedPackets::waitFor(const std::string& text, Clock::time_point after, Clock::time_point& at,
                           std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    size_t scanned = 0;
    // wait_for checks the predicate before sleeping, so a packet that is already queued matches
    // without needing a notify.
    return changed_.wait_for(lock, timeout, [&] {
        for (; scanned < packets_.size(); ++scanned) {
            if (packets_[scanned].second >= after && packets_[scanned].first.find(text) != std::string::npos) {
                at = packets_[scanned].second;
                // With packets [A, B, C] and a match at index 1, A and B are erased and C stays
                // for the next call.
                packets_.erase(packets_.begin(), packets_.begin() + static_cast<long>(scanned) + 1);
                return true;
            }
        }
        return false;
    });
}

void startLinks(varnelpeer::VarnelPeer& peer, int count)
{
    std::string burst;
    for (int link = 0; link < count; ++link) {
        std::vector<std::string> f = {"0", std::to_string(link)};
        while (f.size() < 26)
            f.push_back(f.size() == 12 ? "0.0.0.0" : "0");
        f.push_back(std::to_string(link % 16));
        burst += varnelpeer::VarnelPeer::command(f);
    }
    peer.send(burst);
}

// Each pass rereads events.log from the start and counts distinct links. A later ready line for
// the same link replaces its pid, and links outside [0, count) are ignored. A missing file yields
// no lines, so polling goes on every 10 ms until the deadline throws.
std::vector<int> readyPppds(const std::string& pppdDir, int count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<int> pids(static_cast<size_t>(count), -1);
        int found = 0;
        std::ifstream in(pppdDir + "/events.log");
        std::string line;
        while (std::getline(in, line)) {
            int link = -1;
            int pid = -1;
            // Both numbers must parse, or the line is skipped.
            if (std::sscanf(line.c_str(), "ready link=%d pid=%d", &link, &pid) == 2 && link >= 0 && link < count) {
                found += pids[static_cast<size_t>(link)] == -1 ? 1 : 0;
                pids[static_cast<size_t>(link)] = pid; // the latest start of the link
            }
        }
        if (found == count)
            return pids;
        if (Clock::now() > deadline)
            throw std::runtime_error("only " + std::to_string(found) + " pppds became ready");
        std::this_thread::sleep_for(10ms);
    }
}

std::string record(uint32_t event, int pid, uint16_t localMru)
{
    fakepppd::Record r;
    r.event = event;
    r.pid = pid;
    r.localMru = localMru;
    // Only event, pid and localMru are set here. The encoded bytes are copied byte for byte into
    // the string.
    const auto bytes = r.encode();
    return std::string(bytes.begin(), bytes.end());
}

Summary summarize(std::vector<double> micros)
{
    // Empty input gives all zeros, not percentile's -1. With 100 samples, p50 is sorted[50], p99
    // is sorted[99] and max is the largest.
    if (micros.empty())
        return {0, 0, 0};
    return {percentile(micros, 0.50), percentile(micros, 0.99), *std::max_element(micros.begin(), micros.end())};
}

} // namespace qbench
