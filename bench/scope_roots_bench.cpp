// scope_roots_bench: per-MO cost of a view's reads and deliveries when the view has been
// widened under 10 and under 10,000 roots of one class, as a timings state widens its
// view under every task it makes. Each iteration commits a batch of 100 results below the
// newest root, reads each back through the view, finds the class, deletes the batch and
// runs both deliveries to the view's subscription. The last line is the ratio of the two
// per-MO costs; the goal is at most 1.5 (the cost does not grow with the roots). Only the
// newest task is in the store, as the earlier ones are deleted when done, so both runs
// have a store of the same size.
#include "common/RatioReporter.h"
#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"

#include <benchmark/benchmark.h>

namespace {

using mave::DistName;
using mave::MoBaseT;
using Result = mave::CALCULATE_TIMING_OFFSETS_RESULT;
using Task = mave::CALCULATE_TIMING_OFFSETS_TASK;

constexpr int batch = 100;

void readAndDeliver(benchmark::State& state)
{
    oam::detail::EventLoop loop;
    auto deployment = mave::ServiceDeployment::createServiceDeployment(0xbe7d, {}, 100, {});
    const std::string group = "RAT-1/DCS-1/CALCULATION_GROUP-1";
    std::vector<mave::storage::MoBaseCPtr> tree = {
        boost::make_shared<MoBaseT<mave::RAT>>(DistName("RAT-1"), mave::RAT{}),
        boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-1"), mave::DCS{}),
        boost::make_shared<MoBaseT<mave::CALCULATION_GROUP>>(DistName(group), mave::CALCULATION_GROUP{})};
    const auto roots = static_cast<int>(state.range(0));
    const std::string task = group + "/CALCULATE_TIMING_OFFSETS_TASK-" + std::to_string(roots);
    tree.push_back(boost::make_shared<MoBaseT<Task>>(DistName(task), Task{}));
    std::string error;
    if (!deployment->load(tree, std::vector<bool>(tree.size(), false), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto writer = deployment->imViewFactory()->create();
    auto reader = deployment->imViewFactory()->create();
    for (int i = 1; i <= roots; ++i)
        reader->expand({MoBaseT<Result>::className},
                       DistName(group + "/CALCULATE_TIMING_OFFSETS_TASK-" + std::to_string(i)));
    std::size_t delivered = 0;
    reader->subscribe({MoBaseT<Result>::className}, [&](std::vector<mave::ClientUpdateNotification> const& notes) {
        for (auto const& note : notes)
            delivered += note.createdMos.size() + note.deletedDistNames.size();
    });
    // The newest task's results; the names are made before the clock runs.
    std::vector<mave::storage::MoBaseCPtr> writes;
    std::vector<DistName> names;
    for (int i = 1; i <= batch; ++i) {
        names.emplace_back(task + "/CALCULATE_TIMING_OFFSETS_RESULT-" + std::to_string(i));
        writes.push_back(boost::make_shared<MoBaseT<Result>>(names.back(), Result{}));
    }
    std::size_t seen = 0;
    for (auto _ : state) {
        if (!writer->commit(writes, {}))
            state.SkipWithError("commit refused");
        seen += reader->getMos(names).size();
        seen += reader->find(MoBaseT<Result>::className, {}).size();
        if (!writer->commit({}, names))
            state.SkipWithError("commit refused");
        while (loop.runOnce(0)) {
        }
    }
    const auto iterations = static_cast<std::size_t>(state.iterations());
    if (delivered != iterations * batch * 2 || seen != iterations * batch * 2)
        state.SkipWithError("the view missed results");
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(readAndDeliver)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(5);

int main(int argc, char** argv)
{
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    return printPerMoGrowth(reporter, "readAndDeliver", 10, 10000, batch, "roots");
}
