// Control-socket round trips while the sub-module's peer is absent, black-holed or not
// reading, against the same with a healthy peer, in the same run; pppd events keep
// flowing all the while (1 per millisecond), so a peer that does not read has something
// to not read. The rounds alternate between the peer's behaviours to spread noise evenly.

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
using varnelpeer::Mode;

constexpr int rounds = 30;
constexpr int requestsPerRound = 150;
std::map<std::string, Summary> results;

const std::vector<std::pair<std::string, Mode>> behaviours = {
    {"healthy", Mode::Normal},
    {"absent", Mode::Absent},
    {"black-holed", Mode::BlackHole},
    {"not reading", Mode::StopReading},
};

void BM_ControlSocket(benchmark::State& state)
{
    for (auto _ : state) {
        varnelpeer::VarnelPeer peer;
        Daemon daemon;
        peer.waitConnections(1);

        std::atomic<bool> stop{false};
        std::thread events([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, "/tmp/pppd_alarm_plugin");
            while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
                std::this_thread::sleep_for(5ms);
            for (uint16_t i = 0; !stop; ++i) {
                const std::string r = record(1, 4242, i);
                (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(1ms);
            }
            ::close(fd);
        });

        std::map<std::string, std::vector<double>> micros;
        for (int round = 0; round < rounds; ++round) {
            for (const auto& [name, mode] : behaviours) {
                peer.setMode(mode);
                std::this_thread::sleep_for(100ms); // let the daemon meet the new behaviour
                for (int i = 0; i < requestsPerRound; ++i) {
                    const double us = controlRoundTrip("/tmp/quillet.sock");
                    if (us < 0)
                        throw std::runtime_error("control request failed");
                    micros[name].push_back(us);
                }
            }
        }
        stop = true;
        events.join();
        peer.setMode(Mode::Normal);
        daemon.stop();
        for (const auto& [name, values] : micros) {
            results[name] = summarize(values);
            state.counters[name + "_p99_us"] = results[name].p99;
        }
    }
}

BENCHMARK(BM_ControlSocket)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    runBenchmarks(argc, argv);
    double worst = 0;
    std::string worstName;
    for (const auto& [name, s] : results) {
        std::printf("control socket with the peer %s: p50 %.0f us, p99 %.0f us, max %.0f us\n", name.c_str(), s.p50,
                    s.p99, s.max);
        if (name != "healthy" && s.p99 > worst) {
            worst = s.p99;
            worstName = name;
        }
    }
    const double healthy = results["healthy"].p99;
    std::printf("ratio worst p99 (peer %s) / healthy p99: %.2f (goal at most 1.5)\n", worstName.c_str(),
                healthy > 0 ? worst / healthy : 0.0);
    return 0;
}
