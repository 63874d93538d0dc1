// pellard started on an ini file of 30,000 and of 100,000 always-on IPv4 routes, against
// what an operator would otherwise run in the same run and the same network namespace
// (run it through scripts/bench): BIRD 2 (a static protocol exported by a kernel
// protocol into the table), `ip -batch`, and bare libmnl sending 256 requests at a time.
// Every tool is measured alike: from process start until the kernel has announced all
// the routes in the table (a passive listener counts them), with a syslog daemon at
// /dev/log. Also the peak resident memory of both daemons. Last line: pellard against
// BIRD at both sizes (ratios of medians).
#include "common/Pellard.h"
#include "common/RatioReporter.h"
#include "common/RouteWatch.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <functional>

using namespace pellardbench;

namespace {

const char* const birdConfigPath = "/tmp/bench-bird.conf";
const char* const birdSocketPath = "/tmp/bench-bird.ctl";

// The same routes for BIRD: a static protocol in a table of its own, exported into the
// kernel's table by a kernel protocol that leaves them in place when it stops (the run
// empties the table itself, for every tool alike).
bool writeBirdConfig(int count)
{
    std::ofstream conf(birdConfigPath);
    conf << "router id 10.0.0.1;\nlog syslog all;\nipv4 table bench;\nprotocol device { }\n"
         << "protocol kernel {\n  ipv4 { table bench; import none; export all; };\n  kernel table " << table
         << ";\n  persist;\n}\nprotocol static {\n  ipv4 { table bench; };\n";
    for (int i = 0; i < count; ++i)
        conf << "  route " << destination(i) << "/24 via 10.0.0.2;\n";
    conf << "}\n";
    return conf.good();
}

RouteWatch& watch()
{
    static RouteWatch w(table);
    return w;
}

std::string key(const char* tool, int count)
{
    return std::string(tool) + "/" + std::to_string(count);
}

// Peak resident memory of each daemon by size, in bytes.
std::map<std::string, std::vector<double>>& peaks()
{
    static std::map<std::string, std::vector<double>> all;
    return all;
}

// One tool: started at the clock's start; its process is handed to `after` once the
// routes are all announced (untimed: a daemon is asked for its memory and stopped, a
// program is awaited). False when anything failed.
bool measure(benchmark::State& state, const char* tool, int count, const std::vector<std::string>& argv,
             const std::function<bool(testkit::Process&)>& after, double& seconds)
{
    watch().reset();
    syslogDaemon().empty();
    const auto begin = RouteWatch::Clock::now();
    testkit::Process process(argv);
    const auto end = watch().waitFor(static_cast<size_t>(count), std::chrono::seconds(120));
    if (!end) {
        std::fprintf(stderr, "%s: %zu of %d routes announced\n", tool, watch().seen(), count);
        fail(state, "not every route was announced");
        return false;
    }
    seconds = std::chrono::duration<double>(*end - begin).count();
    samples()[key(tool, count)].push_back(seconds);
    if (!after(process)) {
        std::fprintf(stderr, "%s: %s\n", tool, process.err().c_str());
        fail(state, "a tool did not end cleanly");
        return false;
    }
    if (!flush()) {
        fail(state, "flush failed");
        return false;
    }
    return true;
}

bool ended(testkit::Process& process)
{
    return process.wait(std::chrono::seconds(60)) && process.exitCode() == 0;
}

void PellardStartAgainstReferences(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string bird = program("bird");
    if (!makeNetwork() || !syslogDaemon().ready() || bird.empty()) {
        fail(state, "set-up failed: run through scripts/bench, with bird2 and busybox installed");
        return;
    }
    if (!writeIni({}, count) || !writeBatch(count) || !writeBirdConfig(count)) {
        fail(state, "cannot write the inputs");
        return;
    }
    const std::vector<std::string> pellard{PELLARD_PATH, "-f", iniPath, "-s", socketPath, "start"};
    const std::vector<std::string> birdArgv{bird, "-f", "-c", birdConfigPath, "-s", birdSocketPath};
    const std::vector<std::string> ipArgv{ipPath(), "-batch", batchPath};
    const std::vector<std::string> mnlArgv{MNL_INSTALL_PATH, std::to_string(count), std::to_string(table), "10.0.0.2"};

    const auto pellardAfter = [&](testkit::Process& daemon) {
        if (!answering(daemon))
            return false;
        peaks()[key("pellard", count)].push_back(static_cast<double>(peakResident(daemon.pid())));
        return ask("stop") == 0 && daemon.wait(std::chrono::seconds(60)) && daemon.exitCode() == 0;
    };
    const auto birdAfter = [&](testkit::Process& daemon) {
        peaks()[key("bird", count)].push_back(static_cast<double>(peakResident(daemon.pid())));
        daemon.kill(SIGTERM);
        return daemon.wait(std::chrono::seconds(60)).has_value();
    };
    struct Tool {
        const char* name;
        const std::vector<std::string>* argv;
        std::function<bool(testkit::Process&)> after;
    };
    const std::vector<Tool> tools = {{"pellard", &pellard, pellardAfter},
                                     {"bird", &birdArgv, birdAfter},
                                     {"ip-batch", &ipArgv, ended},
                                     {"libmnl", &mnlArgv, ended}};
    // Every tool in each iteration, the first one turning from one iteration to the
    // next, so that a machine that gets busier or quieter weighs on all alike; the
    // ratios are of the medians.
    size_t firstTool = 0;
    for (auto _ : state) {
        double pellardTime = 0;
        for (size_t k = 0; k < tools.size() && !spoilt; ++k) {
            const Tool& tool = tools[(firstTool + k) % tools.size()];
            double seconds = 0;
            if (measure(state, tool.name, count, *tool.argv, tool.after, seconds) && tool.name == tools[0].name)
                pellardTime = seconds;
        }
        if (spoilt)
            break;
        state.SetIterationTime(pellardTime);
        firstTool = (firstTool + 1) % tools.size();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Wall time of pellard's start alone (the table); the references are timed beside it.
BENCHMARK(PellardStartAgainstReferences)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    if (spoilt) {
        std::printf("pellard start against BIRD 2: not measured\n");
        return 1;
    }
    std::vector<std::string> figures;
    for (const int count : {30000, 100000}) {
        const double p = median(key("pellard", count));
        const double b = median(key("bird", count));
        const double i = median(key("ip-batch", count));
        const double m = median(key("libmnl", count));
        if (!(p > 0 && b > 0 && i > 0 && m > 0))
            continue;
        const double pMem = medianOf(peaks()[key("pellard", count)]);
        const double bMem = medianOf(peaks()[key("bird", count)]);
        std::printf("%d routes, medians: pellard %.0f ms, BIRD %.0f ms, ip -batch %.0f ms, libmnl %.0f ms\n", count,
                    p * 1e3, b * 1e3, i * 1e3, m * 1e3);
        std::printf("%d routes: pellard/BIRD %.2f (goal <= 1.0), pellard/ip -batch %.2f, pellard/libmnl %.2f "
                    "(goal <= 2.0)\n",
                    count, p / b, p / i, p / m);
        std::printf("%d routes, peak resident: pellard %.1f MiB, BIRD %.1f MiB: %.2f (goal <= 2.0)\n", count,
                    pMem / (1 << 20), bMem / (1 << 20), pMem / bMem);
        char figure[64];
        std::snprintf(figure, sizeof(figure), "%.2f at %d", p / b, count);
        figures.push_back(figure);
    }
    if (figures.size() != 2) {
        std::printf("pellard start against BIRD 2: not measured\n");
        return 1;
    }
    if (watch().resyncs() != 0)
        std::printf("(the route listener fell behind %zu times and counted the table instead)\n", watch().resyncs());
    std::printf("pellard start against BIRD 2 (static -> kernel): %s, %s routes (goal <= 1.0)\n", figures[0].c_str(),
                figures[1].c_str());
    return 0;
}
