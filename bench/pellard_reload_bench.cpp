// pellard reloading its ini file of 10,000 always-on IPv4 routes in which 1% of the
// routes changed their gateway (parse, difference, 100 routes removed and installed
// again), against a full start on the same file, in the same run (run it through
// scripts/bench). Last line: the ratio of the median times.
#include "common/Pellard.h"
#include "common/RatioReporter.h"

#include <benchmark/benchmark.h>
#include <optional>

using namespace pellardbench;

namespace {

// Every hundredth route, spread over the file.
std::vector<bool> onePercent()
{
    std::vector<bool> changed(routeCount, false);
    for (int i = 0; i < routeCount; i += 100)
        changed[i] = true;
    return changed;
}

// A start, then reloads, in each iteration, so that a machine that gets busier or quieter
// during the run weighs on both alike; the ratio is of the medians.
void PellardStartAndReloads(benchmark::State& state)
{
    if (!makeNetwork()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    if (!syslogDaemon().ready()) {
        fail(state, "no syslog daemon (busybox) at /dev/log");
        return;
    }
    for (auto _ : state) {
        syslogDaemon().empty();
        writeIni();
        std::unique_ptr<testkit::Process> daemon;
        const double startTime = timed("PellardStart", [&] { daemon = start(PELLARD_PATH); });
        if (!daemon || installed() != routeCount) {
            fail(state, "pellard did not start");
            break;
        }
        // Each reload changes 1% of the routes: there, and back again.
        bool changed = false;
        for (int reload = 0; reload < 4 && !spoilt; ++reload) {
            changed = !changed;
            writeIni(changed ? onePercent() : std::vector<bool>());
            std::optional<int> status;
            // The first reload after a start is also kept apart: an operator's usual case.
            const double took = timed("PellardReload", [&] { status = ask("reload"); });
            if (reload == 0)
                samples()["PellardFirstReload"].push_back(took);
            if (status != 0)
                fail(state, "reload failed");
        }
        // The last reload went back to the first file: every route via 10.0.0.2 again.
        const auto moved = testkit::run({ipPath(), "route", "show", "table", std::to_string(table), "via", "10.0.0.3"});
        if (!moved.out.empty() || installed() != routeCount)
            fail(state, "the reloads did not apply the changes");
        if (!stop(daemon) || !flush())
            fail(state, "pellard did not stop cleanly");
        if (spoilt)
            break;
        state.SetIterationTime(startTime);
    }
}

// Wall time of the start (the table); the reloads are timed beside it.
BENCHMARK(PellardStartAndReloads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

} // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    const double ratio = median("PellardReload") / median("PellardStart");
    if (spoilt || !(ratio > 0)) {
        std::printf("pellard reload of %d IPv4 routes, 1%% changed: not measured\n", routeCount);
        return 1;
    }
    std::printf("first reload after a start, median %.1f ms: %.3f x a full start\n", median("PellardFirstReload") * 1e3,
                median("PellardFirstReload") / median("PellardStart"));
    std::printf("pellard reload of %d IPv4 routes, 1%% changed, median %.1f ms: %.3f x a full start (median %.0f "
                "ms; goal <= 0.05)\n",
                routeCount, median("PellardReload") * 1e3, ratio, median("PellardStart") * 1e3);
    return 0;
}
