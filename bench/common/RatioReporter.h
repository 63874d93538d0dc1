#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

// Console output as usual, and the mean time per iteration of each run kept by name, so a
// benchmark's main can print its ratio against the reference measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Mean time per iteration of the run whose name is `name` or starts with `name` + "/".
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

// Console output as usual, and the best (least) time of the repetitions of each case, by
// the case's arguments ("1000", "highSibling:1"), in the case's time unit: the machine is
// shared, and the least disturbed repetition is the one that tells the cost.
class BestTimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration)
                continue;
            const double t = run.GetAdjustedRealTime();
            auto it = best.find(run.run_name.args);
            if (it == best.end() || t < it->second)
                best[run.run_name.args] = t;
        }
    }
    // The best time of the case with these arguments; -1 when it did not run.
    double time(const std::string& args) const
    {
        auto it = best.find(args);
        return it == best.end() ? -1 : it->second;
    }
    std::map<std::string, double> best;
};

// Runs the program's benchmarks through `reporter`, which keeps their times.
inline void runBenchmarks(int& argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
