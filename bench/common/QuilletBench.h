#pragma once

#include "VarnelPeer.h"
#include "testkit/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the Quillet benchmarks share: the daemon in its sandbox with fake pppds, a
// syslog sink, timestamped readers and percentiles.
namespace qbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fixed paths the daemon and the fake pppd use (inside nsrun's private mounts).
void prepareSandbox();

// Takes whatever is logged to /dev/log and throws it away, as a quick syslog daemon.
class LogDrain {
public:
    LogDrain();
    ~LogDrain();

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The daemon, started with the fast-path trace off and fake pppds writing their records
// under `pppdDir`.
class Daemon {
public:
    explicit Daemon(const std::vector<std::string>& env = {});
    ~Daemon();
    void stop();

private:
    std::unique_ptr<testkit::Process> process_;
};

// A control-socket client: request, wait for the reply header; the round trip in µs.
double controlRoundTrip(const std::string& socketPath);

// Packets of a SOCK_SEQPACKET connection with their arrival times.
class TimedPackets {
public:
    // Connects to `path` and sends `hello` (e.g. "Broadcast monitor").
    TimedPackets(const std::string& path, const std::string& hello);
    ~TimedPackets();
    // Waits for a packet holding `text` that arrived after `after`; its arrival time.
    bool waitFor(const std::string& text, Clock::time_point after, Clock::time_point& at,
                 std::chrono::milliseconds timeout = 5000ms);

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Clock::time_point>> packets_;
    std::thread thread_;
};

// Sends the start commands of links 0..count-1 in one burst.
void startLinks(varnelpeer::VarnelPeer& peer, int count);
// The pids of the fake pppds that said "ready" in `pppdDir`, by link; waits for `count`.
std::vector<int> readyPppds(const std::string& pppdDir, int count, std::chrono::milliseconds timeout = 60000ms);

// One 136-byte record as the plugin writes it.
std::string record(uint32_t event, int pid, uint16_t localMru);

// Runs the program's benchmarks with the sandbox's fixed paths made and a syslog sink.
inline void runBenchmarks(int& argc, char** argv)
{
    prepareSandbox();
    LogDrain logs;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

struct Summary {
    double p50;
    double p99;
    double max;
};
Summary summarize(std::vector<double> micros);

} // namespace qbench
