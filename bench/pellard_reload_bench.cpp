// pellard reloading its ini file of 10,000 always-on IPv4 routes in which 1% of the
// routes changed their gateway (parse, difference, 100 routes removed and installed
// again), against a full start on the same file, in the same run (run it through
// scripts/bench). Last line: the ratio of the median times.
#include "common/Pellard.h"
#include "common/RatioReporter.h"

#include <algorithm>
#include <benchmark/benchmark.h>

using namespace pellardbench;

namespace {

bool spoilt = false;

void fail(benchmark::State& state, const char* why)
{
    spoilt = true;
    state.SkipWithError(why);
}

LogSink& syslogDaemon()
{
    static LogSink sink;
    return sink;
}

// Every hundredth route, spread over the file.
std::vector<bool> onePercent()
{
    std::vector<bool> changed(routeCount, false);
    for (int i = 0; i < routeCount; i += 100)
        changed[i] = true;
    return changed;
}

void PellardStart(benchmark::State& state)
{
    if (!makeNetwork() || !writeIni()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<testkit::Process> daemon;
        state.SetIterationTime(timed("PellardStart", [&] { daemon = start(PELLARD_PATH); }));
        if (!daemon || !stop(daemon) || installed() != routeCount || !flush()) {
            fail(state, "pellard did not start, install or stop");
            break;
        }
        syslogDaemon();
    }
}

void PellardReload(benchmark::State& state)
{
    if (!makeNetwork() || !writeIni()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    auto daemon = start(PELLARD_PATH);
    if (!daemon) {
        fail(state, "pellard did not start");
        return;
    }
    bool changed = false;
    for (auto _ : state) {
        // Each reload changes 1% of the routes: there, or back again.
        changed = !changed;
        writeIni(changed ? onePercent() : std::vector<bool>());
        syslogDaemon();
        std::optional<int> status;
        state.SetIterationTime(timed("PellardReload", [&] { status = ask("reload"); }));
        if (status != 0) {
            fail(state, "reload failed");
            break;
        }
    }
    // After the loop: not timed.
    if (spoilt) {
        stop(daemon);
        flush();
        return;
    }
    const auto moved = testkit::run({ipPath(), "route", "show", "table", std::to_string(table), "via", "10.0.0.3"});
    const size_t lines = static_cast<size_t>(std::count(moved.out.begin(), moved.out.end(), '\n'));
    if (lines != (changed ? routeCount / 100 : 0) || installed() != routeCount)
        fail(state, "the reloads did not apply the changes");
    if (!stop(daemon) || !flush())
        fail(state, "pellard did not stop cleanly");
}

BENCHMARK(PellardStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(PellardReload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    syslogDaemon();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ratio = median("PellardReload") / median("PellardStart");
    if (spoilt || !(ratio > 0)) {
        std::printf("pellard reload of %d IPv4 routes, 1%% changed: not measured\n", routeCount);
        return 1;
    }
    std::printf("pellard reload of %d IPv4 routes, 1%% changed, median %.1f ms: %.3f x a full start (median %.0f "
                "ms; goal <= 0.05)\n",
                routeCount, median("PellardReload") * 1e3, ratio, median("PellardStart") * 1e3);
    return 0;
}
