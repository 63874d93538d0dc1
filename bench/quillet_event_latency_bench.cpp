// Latency of one pppd event through the daemon, from the plugin's record to both the
// sub-module peer's message and a monitor's "[EVENT]" packet, with 84 links running;
// against a bare relay (reads, formats, sends) measured the same way in the same run.

#include "common/QuilletBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace qbench;

constexpr int events = 3000;
double quilletP99 = 0;
double relayP99 = 0;

// Arrival times of the peer's messages, by their localMru field.
class PeerTimes {
public:
    // The callback runs on the peer's thread; it keeps only KOV6 messages that have an eighth
    // field and files their arrival under that field read as a number, waking any waiter.
    explicit PeerTimes(varnelpeer::VarnelPeer& peer)
    {
        peer.onMessage([this](const varnelpeer::Message& m) {
            const auto f = m.fields();
            if (f.size() > 7 && f[1] == "KOV6") {
                std::lock_guard<std::mutex> lock(mutex_);
                // A later message with the same number replaces the earlier time.
                times_[std::atoi(f[7].c_str())] = m.at;
                changed_.notify_all();
            }
        });
    }
    // Waits at most 5 s; on success the entry is removed, so the map holds only arrivals not yet
    // claimed.
    bool waitFor(int mru, Clock::time_point& at)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ok = changed_.wait_for(lock, 5s, [&] { return times_.count(mru) != 0; });
        if (ok) {
            at = times_[mru];
            times_.erase(mru);
        }
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Clock::time_point> times_;
};

int connectPlugin(const char* path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    // Retries every 5 ms without a limit until the daemon or relay accepts.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        std::this_thread::sleep_for(5ms);
    return fd;
}

// Writes `events` records one after the other and times each to its two deliveries.
std::vector<double> measure(const char* pluginPath, PeerTimes& peer, TimedPackets& monitor,
                            const std::vector<int>& pids)
{
    const int plugin = connectPlugin(pluginPath);
    std::vector<double> micros;
    for (int i = 0; i < events; ++i) {
        // For the 3000 events this gives 1 to 3000, so each event has its own number and never 0.
        const int mru = 1 + i % 60000;
        // The pids are used in turn: with 84 pids, event 85 uses the second pid.
        const std::string bytes = record(1 /* LCP_UP */, pids[static_cast<size_t>(i) % pids.size()],
                                         static_cast<uint16_t>(mru));
        // Timed from just before the write, so the plugin socket's transfer is included.
        const auto began = Clock::now();
        if (::send(plugin, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("plugin write failed");
        Clock::time_point atPeer;
        Clock::time_point atMonitor;
        // Only one event is in flight at a time: the next record is written after both deliveries
        // have arrived.
        if (!peer.waitFor(mru, atPeer) ||
            !monitor.waitFor("\"localMruResult\": \"" + std::to_string(mru) + "\"", began, atMonitor))
            throw std::runtime_error("event " + std::to_string(i) + " was lost");
        // An event counts as delivered when the later of its two arrivals has happened.
        micros.push_back(std::chrono::duration<double, std::micro>(std::max(atPeer, atMonitor) - began).count());
    }
    ::close(plugin);
    return micros;
}

void report(benchmark::State& state, const std::vector<double>& micros, double& p99)
{
    const Summary s = summarize(micros);
    // Handed back to the caller so main can compare both contenders.
    p99 = s.p99;
    state.counters["p50_us"] = s.p50;
    state.counters["p99_us"] = s.p99;
    state.counters["max_us"] = s.max;
    state.counters["events"] = static_cast<double>(micros.size());
}

void BM_BareRelay(benchmark::State& state)
{
    for (auto _ : state) {
        // The relay's peer listens on port 8890.
        varnelpeer::VarnelPeer peer(varnelpeer::Mode::Normal, 8890, 0);
        PeerTimes times(peer);
        testkit::Process relay({BARE_RELAY_PATH, "/tmp/relay_plugin", "8890", "/tmp/relay.sock"});
        TimedPackets monitor("/tmp/relay.sock", "Broadcast monitor");
        peer.waitConnections(1);
        // The relay gets 84 copies of the same pid, one per link of the daemon's run.
        const auto micros = measure("/tmp/relay_plugin", times, monitor, std::vector<int>(84, 1234));
        report(state, micros, relayP99);
    }
}

void BM_Quillet(benchmark::State& state)
{
    for (auto _ : state) {
        varnelpeer::VarnelPeer peer;
        Daemon daemon;
        peer.waitConnections(1);
        // Records are sent with the pids of the running fake pppds, so each event belongs to a
        // started link.
        startLinks(peer, 84);
        const std::vector<int> pids = readyPppds("/tmp/fakepppd", 84);
        PeerTimes times(peer);
        TimedPackets monitor("/tmp/quillet.sock", "Broadcast monitor");
        const auto micros = measure("/tmp/pppd_alarm_plugin", times, monitor, pids);
        report(state, micros, quilletP99);
        daemon.stop();
    }
}

BENCHMARK(BM_BareRelay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quillet)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    runBenchmarks(argc, argv);
    std::printf("event latency p99: quillet %.0f us (goal under 1000 us), bare relay %.0f us\n", quilletP99,
                relayP99);
    // Prints 0 instead of dividing when the relay p99 is missing.
    std::printf("ratio quillet/bare relay p99: %.2f\n", relayP99 > 0 ? quilletP99 / relayP99 : 0.0);
    return 0;
}
