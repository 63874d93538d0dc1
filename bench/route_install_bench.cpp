// RouteNetlink installing 10,000 IPv4 routes into one table, against `ip -batch`
// installing the same routes, in the same run and the same network namespace (run it
// through scripts/bench, which gives it a namespace of its own). Last line: the ratio.
#include "common/RatioReporter.h"

#include "netlinkutils/RouteNetlink.h"
#include "testkit/Process.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int routeCount = 10000;
constexpr uint8_t table = 100;
const char* batchFile = "/tmp/route_install.batch";
// Set when any measurement was spoilt: then no ratio is printed.
bool spoilt = false;

void fail(benchmark::State& state, const char* why)
{
    spoilt = true;
    state.SkipWithError(why);
}

std::string ipPath()
{
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (std::ifstream(candidate).good())
            return candidate;
    return "ip";
}

bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ipPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testkit::run(argv, std::chrono::minutes(2));
    if (result.status != 0)
        std::fprintf(stderr, "ip failed: %s\n", result.err.c_str());
    return result.status == 0;
}

// 11.a.b.0/24 via 10.0.0.2, one per index.
uint32_t destination(int i)
{
    return htonl((11u << 24) | (uint32_t(i >> 8) << 16) | (uint32_t(i & 0xff) << 8));
}

std::string destinationText(int i)
{
    return "11." + std::to_string(i >> 8) + "." + std::to_string(i & 0xff) + ".0/24";
}

bool prepare()
{
    static const bool ready = [] {
        std::ofstream batch(batchFile);
        for (int i = 0; i < routeCount; ++i)
            batch << "route add " << destinationText(i) << " via 10.0.0.2 table " << int(table) << " metric 1\n";
        return batch.good() && ip({"link", "add", "bench0", "type", "veth", "peer", "name", "bench1"}) &&
               ip({"addr", "add", "10.0.0.1/16", "dev", "bench0"}) && ip({"link", "set", "bench0", "up"}) &&
               ip({"link", "set", "bench1", "up"});
    }();
    return ready;
}

size_t installed()
{
    const auto result = testkit::run({ipPath(), "route", "show", "table", std::to_string(table)});
    size_t lines = 0;
    for (char c : result.out)
        lines += c == '\n';
    return lines;
}

bool flush()
{
    return ip({"route", "flush", "table", std::to_string(table)});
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
            failures += nl.addRoute(destination(i), 24, gateway, 0, 0, table, 1, false, nullptr, 1) == 0;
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
        if (!ip({"-batch", batchFile}))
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
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ratio = reporter.ratio("RouteNetlinkInstall", "IpBatchInstall");
    if (spoilt || ratio < 0) {
        std::printf("RouteNetlink installing %d IPv4 routes: not measured\n", routeCount);
        return 1;
    }
    std::printf("RouteNetlink installing %d IPv4 routes into one table: %.2f x ip -batch (goal <= 0.5)\n",
                routeCount, ratio);
    return 0;
}
