// pellard started on an ini file of 10,000 always-on IPv4 routes (parse, install, control
// socket answering), against `ip -batch` installing the same routes, in the same run and
// the same network namespace (run it through scripts/bench). Last line: the ratio of the
// median times.
#include "common/Pellard.h"
#include "common/RatioReporter.h"

#include <benchmark/benchmark.h>

using namespace pellardbench;

namespace {

bool prepare()
{
    static const bool ready = makeNetwork() && writeIni() && writeBatch();
    syslogDaemon();
    return ready;
}

// Ends the iteration's untimed part: checks that all routes went in, then removes them.
void check(benchmark::State& state)
{
    if (installed() != routeCount)
        fail(state, "not every route was installed");
    if (!flush())
        fail(state, "flush failed");
}

// Both measured in each iteration, in turns, so that a machine that gets busier or quieter
// during the run weighs on both alike; the ratio is of the medians.
void PellardStartAgainstIpBatch(benchmark::State& state)
{
    if (!prepare()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    bool pellardFirst = false;
    for (auto _ : state) {
        double pellardTime = 0;
        for (int turn = 0; turn < 2 && !spoilt; ++turn) {
            if ((turn == 0) == pellardFirst) {
                std::unique_ptr<testkit::Process> daemon;
                pellardTime = timed("PellardStart", [&] { daemon = start(PELLARD_PATH); });
                if (!daemon || !stop(daemon))
                    fail(state, "pellard did not start or stop cleanly");
            } else {
                bool ok = false;
                timed("IpBatchInstall", [&] { ok = ip({"-batch", batchPath}); });
                if (!ok)
                    fail(state, "ip -batch failed");
            }
            check(state);
        }
        if (spoilt)
            break;
        state.SetIterationTime(pellardTime);
        pellardFirst = !pellardFirst;
    }
    state.SetItemsProcessed(state.iterations() * routeCount);
}

// Wall time of pellard's start alone (the table); ip -batch is timed beside it.
BENCHMARK(PellardStartAgainstIpBatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ratio = median("PellardStart") / median("IpBatchInstall");
    if (spoilt || !(ratio > 0)) {
        std::printf("pellard start on %d IPv4 routes: not measured\n", routeCount);
        return 1;
    }
    std::printf("pellard start on %d IPv4 routes (parse, install, answer), median %.0f ms: %.2f x ip -batch "
                "(median %.0f ms; goal <= 0.6)\n",
                routeCount, median("PellardStart") * 1e3, ratio, median("IpBatchInstall") * 1e3);
    return 0;
}
