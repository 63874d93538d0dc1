// RouteNetlink installing 10,000 IPv4 routes into one table, against `ip -batch`
// installing the same routes, in the same run and the same network namespace (run it
// through scripts/bench, which gives it a namespace of its own). Last line: the ratio.
#include "common/KernelRoutes.h"
#include "common/RatioReporter.h"

#include "netlinkutils/RouteNetlink.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace routebench;

bool prepare()
{
    static const bool ready = writeBatch() && makeNetwork();
    return ready;
}

// Ends the iteration's untimed part: checks that all routes went in, then removes them.
void check(benchmark::State& state)
{
    state.PauseTiming();
    if (installed() != routeCount)
        fail(state, "not every route was installed");
    if (!flush())
        fail(state, "flush failed");
    state.ResumeTiming();
}

void RouteNetlinkInstall(benchmark::State& state)
{
    if (!prepare()) {
        fail(state, "namespace set-up failed (run through scripts/bench)");
        return;
    }
    RouteNetlink nl;
    uint32_t gateway = 0;
    inet_pton(AF_INET, "10.0.0.2", &gateway);
    for (auto _ : state) {
        int failures = 0;
        for (int i = 0; i < routeCount; ++i)
            failures += nl.addRoute(htonl(destinationAddress(i)), 24, gateway, 0, 0, table, 1, false, nullptr, 1) == 0;
        if (failures != 0)
            fail(state, "RouteNetlink refused routes");
        check(state);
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
        if (!ip({"-batch", batchPath}))
            fail(state, "ip -batch failed");
        check(state);
    }
    state.SetItemsProcessed(state.iterations() * routeCount);
}

// Both measured as wall time: ip's work happens in a child process.
BENCHMARK(RouteNetlinkInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(IpBatchInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

} // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    const double ratio = reporter.ratio("RouteNetlinkInstall", "IpBatchInstall");
    if (spoilt || ratio < 0) {
        std::printf("RouteNetlink installing %d IPv4 routes: not measured\n", routeCount);
        return 1;
    }
    std::printf("RouteNetlink installing %d IPv4 routes into one table: %.2f x ip -batch (goal <= 0.5)\n",
                routeCount, ratio);
    return 0;
}
