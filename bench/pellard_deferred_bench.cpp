// pellard retrying 10,000 always-on IPv4 routes deferred behind a link: their gateway is
// not reachable at start; the link gets its address and the netlink-event daemon reports
// the link up. Measured from the event until the kernel has announced every route,
// against the install of the same routes by a start (from the kernel's first
// announcement to its last, the gateway reachable from the outset), in the same run (run
// it through scripts/bench). In a further retry of each iteration, control-socket
// requests of one kind (a command, a reload) sent while the routes go in are timed
// against the same requests sent to the idle daemon. Last line: the ratio of the medians
// of the two installs.
//
// With --beside-spinners the same measurement runs beside two processes that keep a core
// busy each for the whole run, as other programs of a station would:
//   tests/kit/nsrun build/bench/bench/pellard_deferred_bench --beside-spinners
#include "common/Pellard.h"
#include "common/RatioReporter.h"
#include "common/RouteWatch.h"
#include "peers/MonitorPeer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellardbench;

namespace {

const char* const linkEvent = "[EVENT] {\"TYPE\":\"RTNLGRP_IFLINK\",\"ACTION\":\"add\",\"INTERFACE\":\"bench0\",\"MTU\":\"1500\"}";

// The requests whose answer times are compared: a command that enters the route
// configurator, and a reload of the unchanged file.
const std::vector<std::pair<const char*, const char*>> probes = {{"command", "$execute$getFwdEntries"},
                                                                 {"reload", "reload"}};

RouteWatch& watch()
{
    static RouteWatch w(table);
    return w;
}

peers::MonitorPeer& vantle()
{
    static peers::MonitorPeer peer("/tmp/vantle.sock");
    return peer;
}

// Seconds one request takes to be answered; negative when it was not.
double timedAsk(const char* request)
{
    const auto begin = std::chrono::steady_clock::now();
    const auto status = ask(request);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return status == 0 ? seconds : -1;
}

bool reachable(bool on)
{
    return ip({"addr", on ? "add" : "del", "10.1.0.1/24", "dev", "bench0"});
}

// A start with the gateway reachable: the time from the kernel's first announcement of
// the routes to its last.
bool timeStartInstall(benchmark::State& state)
{
    watch().reset();
    syslogDaemon().empty();
    auto daemon = launch(PELLARD_PATH);
    const auto last = watch().waitFor(routeCount, std::chrono::seconds(60));
    const auto first = watch().first();
    if (!last || !first || !answering(*daemon) || !stop(daemon) || !flush()) {
        fail(state, "the start did not install the routes");
        return false;
    }
    samples()["StartInstall"].push_back(std::chrono::duration<double>(*last - *first).count());
    return true;
}

// The retry after a link event; `probe`: requests of that kind are sent and timed while
// it runs (the retry itself is then not timed: a stream of reloads holds it up).
bool timeDeferredRetry(benchmark::State& state, const std::pair<const char*, const char*>* probe)
{
    syslogDaemon().empty();
    // The last daemon's listener is gone before this one's is counted.
    for (int i = 0; i < 5000 && vantle().monitors() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto daemon = start(PELLARD_PATH);
    if (!daemon || !vantle().waitForMonitors(1)) {
        fail(state, "pellard did not start or did not listen to the netlink events");
        return false;
    }
    // A millisecond apart, as those sent during the retry: back to back, each request
    // would find the daemon's thread and caches still warm from the last.
    bool answered = true;
    for (int i = 0; probe != nullptr && i < 9; ++i) {
        const double seconds = timedAsk(probe->second);
        answered = answered && seconds >= 0;
        samples()[std::string("idle ") + probe->first].push_back(seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!reachable(true)) {
        fail(state, "cannot give the link its address");
        return false;
    }
    watch().reset();
    std::atomic<bool> installing{true};
    std::atomic<bool> answeredDuring{true};
    const auto begin = RouteWatch::Clock::now();
    vantle().broadcast(linkEvent);
    // Requests of one kind a millisecond apart while the routes go in (one kind per
    // iteration: a reload held up would hold up a command behind it). A request counts
    // when it was sent before the last route was announced.
    std::vector<double> during;
    std::thread prober([&] {
        while (probe != nullptr && installing) {
            const double seconds = timedAsk(probe->second);
            if (seconds < 0)
                answeredDuring = false;
            else
                during.push_back(seconds);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto end = watch().waitFor(routeCount, std::chrono::seconds(60));
    installing = false;
    prober.join();
    if (probe != nullptr) {
        auto& kept = samples()[std::string("during ") + probe->first];
        kept.insert(kept.end(), during.begin(), during.end());
    }
    if (!answered || !answeredDuring) {
        fail(state, "a request was not answered");
        return false;
    }
    if (!end || !stop(daemon) || !flush() || !reachable(false)) {
        fail(state, "the deferred routes were not installed");
        return false;
    }
    if (probe == nullptr)
        samples()["DeferredRetry"].push_back(std::chrono::duration<double>(*end - begin).count());
    return true;
}

void DeferredRetryAgainstStartInstall(benchmark::State& state)
{
    if (!makeNetwork() || !syslogDaemon().ready() || !writeIni({}, routeCount, "10.1.0.2")) {
        fail(state, "set-up failed (run through scripts/bench)");
        return;
    }
    vantle();
    bool startFirst = false;
    size_t iteration = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2 && !spoilt; ++turn) {
            if ((turn == 0) == startFirst) {
                if (reachable(true))
                    timeStartInstall(state);
                if (!reachable(false))
                    fail(state, "cannot take the link's address away");
            } else {
                timeDeferredRetry(state, nullptr);
            }
        }
        if (!spoilt)
            timeDeferredRetry(state, &probes[iteration % probes.size()]);
        if (spoilt)
            break;
        state.SetIterationTime(samples()["DeferredRetry"].back());
        startFirst = !startFirst;
        ++iteration;
    }
}

// Wall time of the deferred retry (the table); the start's install is timed beside it.
BENCHMARK(DeferredRetryAgainstStartInstall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// Processes that spin on a core each while they live.
class Spinners {
public:
    explicit Spinners(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~Spinners()
    {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// Takes --beside-spinners out of the arguments; true when it was there.
bool besideSpinners(int& argc, char** argv)
{
    bool found = false;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--beside-spinners") == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread is started: a spinner is a fork of this process.
    const bool spinning = besideSpinners(argc, argv);
    std::optional<Spinners> spinners;
    if (spinning)
        spinners.emplace(2);
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    const std::string beside = spinners ? " beside " + std::to_string(spinners->count()) + " spinning processes"
                                        : std::string();
    spinners.reset();
    const double ratio = median("DeferredRetry") / median("StartInstall");
    if (spoilt || !(ratio > 0)) {
        std::printf("pellard deferred retry of %d IPv4 routes: not measured\n", routeCount);
        return 1;
    }
    for (const auto& [name, request] : probes) {
        const double idle = median(std::string("idle ") + name);
        const double during = median(std::string("during ") + name);
        std::printf("%s (%s) answered during the retry in %.3f ms, idle in %.3f ms: %.2f (goal <= 1.5; %zu sent "
                    "during%s)\n",
                    name, request, during * 1e3, idle * 1e3, during / idle,
                    samples()[std::string("during ") + name].size(), beside.c_str());
    }
    std::printf("pellard deferred retry of %d IPv4 routes after a link event, median %.1f ms: %.2f x the start's "
                "install of them (median %.1f ms; goal <= 1.2%s)\n",
                routeCount, median("DeferredRetry") * 1e3, ratio, median("StartInstall") * 1e3, beside.c_str());
    return 0;
}
