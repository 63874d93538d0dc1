// pellard started on an ini file of 10,000 always-on IPv4 routes (parse, install, control
// socket answering), against `ip -batch` installing the same routes, in the same run and
// the same network namespace (run it through scripts/bench). Last line: the ratio of the
// median times.
#include "common/Pellard.h"
#include "common/RatioReporter.h"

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

void PellardStart(benchmark::State& state)
{
    if (!prepare()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<testkit::Process> daemon;
        state.SetIterationTime(timed("PellardStart", [&] { daemon = start(PELLARD_PATH); }));
        if (!daemon) {
            fail(state, "pellard did not start");
            break;
        }
        if (!stop(daemon)) {
            fail(state, "pellard did not stop cleanly");
            break;
        }
        check(state);
        syslogDaemon();
    }
    state.SetItemsProcessed(state.iterations() * routeCount);
}

void IpBatchInstall(benchmark::State& state)
{
    if (!prepare()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    for (auto _ : state) {
        bool ok = false;
        state.SetIterationTime(timed("IpBatchInstall", [&] { ok = ip({"-batch", batchPath}); }));
        if (!ok)
            fail(state, "ip -batch failed");
        check(state);
    }
    state.SetItemsProcessed(state.iterations() * routeCount);
}

// Wall time of the timed part alone: the work happens in child processes.
BENCHMARK(PellardStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(IpBatchInstall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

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
