// timings_latency_bench: request-to-result latency of a timings calculation with 8, 64 and
// 512 channels, in a station without and with 200 background BBTOP_Ms (16 channels each),
// the timings service on the framework in its own thread and a model peer playing the
// requester and every calculator over the communication point. The reference, measured in
// the same run, is the peer's create-notify round trip through the service: a request
// without channels, which the service answers at once. The last line is the growth from 64
// to 512 channels (the larger of the two stations); the goal is at most 10 (linear is 8).
#include "TimingsBench.h"

#include "common/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace timingsbench;
using namespace std::chrono_literals;

void latency(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int background = static_cast<int>(state.range(1));
    const std::string point = "/tmp/timings-bench.tolk";
    Harness harness(point, writeStation(std::max(channels, 8), background));
    modelpeer::ModelPeer peer;
    if (!peer.connect(point) || !peer.hello()) {
        state.SkipWithError("the service does not answer");
        return;
    }
    modelpeer::Calculators calculators(peer);
    const auto list = channelsOf(channels);
    const int expected = channels == 0 ? 1 : 0;
    unsigned id = 0;
    for (auto _ : state) {
        const std::string dn = root + "/CALCULATE_TIMINGS_REQ-" + std::to_string(++id);
        const auto start = std::chrono::steady_clock::now();
        peer.create(mo(dn, {{"channels", list}}));
        auto result = calculators.resultOf(dn, 60s);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!result || (*result)["data"]["status"] != expected) {
            state.SkipWithError("no result, or not the one expected");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // The requester takes its request away, outside the measured time.
        peer.remove({dn});
        peer.sync();
    }
    state.counters["channels"] = channels;
    state.counters["background"] = background;
}

// The best time of the case, in ms.
double best(const RatioReporter& reporter, int channels, int background)
{
    const double seconds = reporter.time("latency/" + std::to_string(channels) + "/" + std::to_string(background));
    return seconds < 0 ? -1 : seconds * 1e3;
}

} // namespace

BENCHMARK(latency)
    ->ArgsProduct({{0, 8, 64, 512}, {0, 200}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(5);

int main(int argc, char** argv)
{
    quietLogs();
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    double growth = 0;
    for (int background : {0, 200}) {
        const double reference = best(reporter, 0, background);
        std::printf("background %3d BBTOP_Ms: round trip %.3f ms", background, reference);
        for (int channels : {8, 64, 512})
            std::printf(", %d channels %.3f ms (%.1fx)", channels, best(reporter, channels, background),
                        best(reporter, channels, background) / reference);
        const double g = best(reporter, 512, background) / best(reporter, 64, background);
        std::printf("; 64 -> 512 channels: %.2fx\n", g);
        if (best(reporter, 512, background) < 0 || best(reporter, 64, background) < 0) {
            std::printf("ratio unavailable\n");
            return 1;
        }
        growth = std::max(growth, g);
    }
    std::printf("growth 64 -> 512 channels: %.2f (goal <= 10)\n", growth);
    return 0;
}
