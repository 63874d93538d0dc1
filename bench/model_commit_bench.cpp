// model_commit_bench: per-MO cost of a commit and the delivery of its notification, with 1,000 and with
// 100,000 MOs already in the store. Each iteration commits a batch of 100 new MOs,
// deletes them again (another commit) so the store keeps its size, and runs both
// deliveries to a subscribed view. The last line is the ratio of the two per-MO costs; the goal
// is at most 1.5 (the cost does not grow with the store).
#include "common/RatioReporter.h"
#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"

#include <benchmark/benchmark.h>

namespace {

using mave::DistName;
using mave::MoBaseT;

constexpr int batch = 100;

// A station-like tree of `size` MOs: BBTOP_Ms with MCTRLs, cells and channels, and one
// DCS with calculation groups, where the benchmark's tasks and results go.
std::vector<mave::storage::MoBaseCPtr> background(std::size_t size)
{
    std::vector<mave::storage::MoBaseCPtr> mos;
    auto add = [&](auto data, std::string const& dn) {
        mos.push_back(boost::make_shared<MoBaseT<decltype(data)>>(DistName(dn), data));
    };
    add(mave::RAT{}, "RAT-1");
    add(mave::DCS{}, "RAT-1/DCS-1");
    add(mave::CALCULATION_GROUP{}, "RAT-1/DCS-1/CALCULATION_GROUP-1");
    for (int bb = 1; mos.size() < size; ++bb) {
        const std::string top = "RAT-1/BBTOP_M-" + std::to_string(bb);
        add(mave::BBTOP_M{}, top);
        for (int m = 1; m <= 4 && mos.size() < size; ++m) {
            const std::string mctrl = top + "/MCTRL-" + std::to_string(m);
            add(mave::MCTRL{}, mctrl);
            for (int c = 1; c <= 6 && mos.size() < size; ++c) {
                const std::string cell = mctrl + "/CELL_M-" + std::to_string(c);
                add(mave::CELL_M{}, cell);
                for (int ch = 1; ch <= 3 && mos.size() < size; ++ch)
                    add(mave::CHANNEL_M{}, cell + "/CHANNEL_M-" + std::to_string(ch));
            }
        }
    }
    return mos;
}

void commitAndDeliver(benchmark::State& state)
{
    oam::detail::EventLoop loop;
    auto deployment = mave::ServiceDeployment::createServiceDeployment(0xbe7c, {}, 100, {});
    std::string error;
    auto mos = background(static_cast<std::size_t>(state.range(0)));
    if (!deployment->load(mos, std::vector<bool>(mos.size(), false), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const DistName group("RAT-1/DCS-1/CALCULATION_GROUP-1");
    auto writer = deployment->imViewFactory()->create();
    auto reader = deployment->imViewFactory()->create();
    reader->expand({MoBaseT<mave::CALCULATE_TIMING_OFFSETS_RESULT>::className}, group);
    std::size_t delivered = 0;
    reader->subscribe({MoBaseT<mave::CALCULATE_TIMING_OFFSETS_RESULT>::className},
                      [&](std::vector<mave::ClientUpdateNotification> const& notes) {
                          for (auto const& note : notes)
                              delivered += note.createdMos.size() + note.deletedDistNames.size();
                      });
    // The MOs are made before the clock runs (making a name interns it, which is not the
    // commit's work); a pool of batches is cycled, each created and deleted in turn.
    constexpr int pool = 64;
    std::vector<std::vector<mave::storage::MoBaseCPtr>> writes(pool);
    std::vector<std::vector<DistName>> names(pool);
    for (int b = 0; b < pool; ++b)
        for (int i = 0; i < batch; ++i) {
            const DistName dn(group.getString() + "/CALCULATE_TIMING_OFFSETS_RESULT-" + std::to_string(b * batch + i + 1));
            writes[b].push_back(boost::make_shared<MoBaseT<mave::CALCULATE_TIMING_OFFSETS_RESULT>>(
                dn, mave::CALCULATE_TIMING_OFFSETS_RESULT{}));
            names[b].push_back(dn);
        }
    std::size_t round = 0;
    for (auto _ : state) {
        const std::size_t b = round++ % pool;
        if (!writer->commit(writes[b], {}) || !writer->commit({}, names[b]))
            state.SkipWithError("commit refused");
        while (loop.runOnce(0)) {
        }
    }
    if (delivered != static_cast<std::size_t>(state.iterations()) * batch * 2)
        state.SkipWithError("deliveries missing");
    state.counters["store"] = static_cast<double>(deployment->moCount());
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

BENCHMARK(commitAndDeliver)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(5);

int main(int argc, char** argv)
{
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    return printPerMoGrowth(reporter, "commitAndDeliver", 1000, 100000, batch, "MOs");
}
