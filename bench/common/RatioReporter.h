#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

// Console output as usual, and for each run the best (least) real time per iteration in
// seconds, kept by the run's name, so that a benchmark's main can print its ratio against
// the reference measured in the same run. With repetitions the best one counts: the
// machine is shared, and the least disturbed repetition is the one that tells the cost.
// A run that failed (SkipWithError) keeps no time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration)
                continue;
            const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto it = seconds.find(run.benchmark_name());
            if (it == seconds.end() || t < it->second)
                seconds[run.benchmark_name()] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Best time per iteration of the run whose name is `name` or starts with `name` + "/"
    // (a case by its arguments: "commitAndDeliver/1000", "latency/64/200"); -1 when it did
    // not run.
    double time(const std::string& name) const
    {
        for (const auto& [run, t] : seconds) {
            if (run == name || run.compare(0, name.size() + 1, name + "/") == 0)
                return t;
        }
        return -1;
    }
    double ratio(const std::string& measured, const std::string& reference) const
    {
        const double m = time(measured);
        const double r = time(reference);
        return (m < 0 || r <= 0) ? -1 : m / r;
    }
    std::map<std::string, double> seconds;
};

// The last lines of a benchmark whose cost per MO must not grow with the store: the best
// time per MO of the cases `name`/`few` and `name`/`many` (`batch` MOs an iteration) and
// their ratio, goal at most 1.5. Returns main's exit status: 1 when a case did not run.
inline int printPerMoGrowth(const RatioReporter& reporter, const std::string& name, int few, int many, int batch,
                            const char* what)
{
    const double a = reporter.time(name + "/" + std::to_string(few)) * 1e6 / batch;
    const double b = reporter.time(name + "/" + std::to_string(many)) * 1e6 / batch;
    if (a <= 0 || b < 0) {
        std::printf("ratio unavailable\n");
        return 1;
    }
    std::printf("per MO: %.3f us with %d %s, %.3f us with %d %s\n", a, few, what, b, many, what);
    std::printf("ratio %d/%d: %.2f (goal <= 1.5)\n", many, few, b / a);
    return 0;
}

// Runs the program's benchmarks through `reporter`, which keeps their times.
inline void runBenchmarks(int& argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
