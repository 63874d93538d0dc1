// model_naming_bench: what a peer waits for when one message creates 20,000 unique MOs
// under one parent, from the send until the component answers the barrier that follows
// it: once under a parent without other children of the class, once with a sibling
// numbered 4294967295 (after which numbers are taken from the lowest free one). The last
// line is the ratio of the two; the goal is at most 1.5 (naming costs the same whatever
// numbers are taken).
#include "common/RatioReporter.h"
#include "mave/ServiceDeployment.h"
#include "modelpeer/ModelPeer.h"
#include "oam/detail/EventLoop.h"
#include "oam/tolk/CommunicationPoint.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

using modelpeer::Json;

constexpr int unique = 20000;

// The component's side on this thread's loop and a peer on its communication point.
struct Component {
    Component() : path("/tmp/naming-bench-" + std::to_string(::getpid()))
    {
        point = std::make_unique<oam::tolk::CommunicationPoint>(loop, path, 0xbe7d);
        deployment = mave::ServiceDeployment::createServiceDeployment(0xbe7d, {}, 100, {});
        deployment->subscribeMessages(point->dispatcher());
        connected = peer.connect(path) && loop.runUntil([&] { return point->connectionCount() == 1; });
    }
    // Runs the loop until the peer has the answer to a barrier sent now.
    bool barrier()
    {
        const Json token = ++tokens;
        if (!peer.send(modelpeer::registry, Json{{"op", "sync"}, {"token", token}}.dump()))
            return false;
        return loop.runUntil(
            [&] {
                auto message = peer.receive(std::chrono::milliseconds(0));
                return message && message->id == modelpeer::registry && Json::parse(message->payload)["token"] == token;
            },
            std::chrono::seconds(600));
    }

    std::string path;
    oam::detail::EventLoop loop;
    std::unique_ptr<oam::tolk::CommunicationPoint> point;
    std::unique_ptr<mave::ServiceDeployment> deployment;
    modelpeer::ModelPeer peer;
    bool connected = false;
    int tokens = 0;
};

void nameUnique(benchmark::State& state)
{
    const bool highSibling = state.range(0) != 0;
    Component component;
    if (!component.connected) {
        state.SkipWithError("no connection");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        const std::string parent = "RAT-" + std::to_string(++round);
        Json setUp = Json::array({modelpeer::mo(parent)});
        if (highSibling)
            setUp.push_back(modelpeer::mo(parent + "/DCS-4294967295"));
        Json mos = Json::array();
        for (int i = 0; i < unique; ++i)
            mos.push_back(modelpeer::unique(parent, "DCS"));
        const std::string message = Json{{"created", mos}}.dump();
        if (!component.peer.create(setUp) || !component.barrier()) {
            state.SkipWithError("set-up not applied");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!component.peer.send(modelpeer::updateNotification, message) || !component.barrier()) {
            state.SkipWithError("no answer");
            return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        const std::size_t expected = 1 + (highSibling ? 1 : 0) + unique;
        if (component.deployment->moCount() != expected) {
            state.SkipWithError("not every MO was stored");
            return;
        }
        if (!component.peer.remove({parent}) || !component.barrier()) {
            state.SkipWithError("clean-up not applied");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * unique);
}

} // namespace

BENCHMARK(nameUnique)
    ->ArgName("highSibling")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);

int main(int argc, char** argv)
{
    RatioReporter reporter;
    runBenchmarks(argc, argv, reporter);
    const double plain = reporter.time("nameUnique/highSibling:0") * 1e3;
    const double high = reporter.time("nameUnique/highSibling:1") * 1e3;
    if (plain <= 0 || high < 0) {
        std::printf("ratio unavailable\n");
        return 1;
    }
    std::printf("%d unique MOs: %.1f ms under a parent without siblings, %.1f ms beside DCS-4294967295\n", unique,
                plain, high);
    std::printf("ratio with/without the sibling numbered 4294967295: %.2f (goal <= 1.5)\n", high / plain);
    return 0;
}
