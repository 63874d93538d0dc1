// timings_soak_bench: 1,000 timings requests of 16 channels one after another, each deleted
// by the requester once it has read its result, the model peer playing every calculator.
// Prints the store's MO count and the timings view's scope before and after, and the
// latency per hundred requests; the last line compares the last 100 requests with the
// first 100 (goal at most 1.2: a finished calculation leaves nothing behind that slows the
// next). The figure compared is the 10th percentile of each hundred: on a shared machine
// the other users add to most latencies, but rarely to the fastest tenth, while anything
// left behind by earlier requests would slow every request, the fastest too.
#include "TimingsBench.h"

#include "common/Statistics.h"

#include <algorithm>
#include <cstdio>

namespace {
// Of the requests from `begin` to `end`.
double percentile(std::vector<double>::const_iterator begin, std::vector<double>::const_iterator end, double share)
{
    return ::percentile(std::vector<double>(begin, end), share);
}
} // namespace

int main()
{
    using namespace timingsbench;
    using namespace std::chrono_literals;
    quietLogs();
    constexpr int requests = 1000;
    constexpr int window = 100;
    const std::string point = "/tmp/timings-soak.tolk";
    Harness harness(point, writeStation(16, 0));
    modelpeer::ModelPeer peer;
    auto hello = peer.connect(point) ? peer.hello() : std::nullopt;
    if (!hello) {
        std::printf("the service does not answer\n");
        return 1;
    }
    const auto mosBefore = (*hello)["mos"].get<std::size_t>();
    const auto classesBefore = harness.harness().scopeClasses();
    const auto rootsBefore = harness.harness().scopeRoots();
    modelpeer::Calculators calculators(peer);
    const auto list = channelsOf(16);
    std::vector<double> ms;
    for (int i = 1; i <= requests; ++i) {
        const std::string dn = root + "/CALCULATE_TIMINGS_REQ-" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        peer.create(mo(dn, {{"channels", list}}));
        auto result = calculators.resultOf(dn, 60s);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!result || (*result)["data"]["status"] != 0) {
            std::printf("request %d: no result, or not a successful one\n", i);
            return 1;
        }
        peer.remove({dn});
        peer.sync();
    }
    hello = peer.hello();
    const auto mosAfter = hello ? (*hello)["mos"].get<std::size_t>() : 0;
    const double first = percentile(ms.begin(), ms.begin() + window, 0.1);
    const double last = percentile(ms.end() - window, ms.end(), 0.1);
    std::printf("store: %zu MOs before, %zu after\n", mosBefore, mosAfter);
    std::printf("timings view scope: %zu classes and %zu roots before, %zu classes and %zu roots after\n",
                classesBefore, rootsBefore, harness.harness().scopeClasses(), harness.harness().scopeRoots());
    std::printf("latency per %d requests, 10th percentile / median (ms):", window);
    for (int w = 0; w < requests / window; ++w)
        std::printf(" %.2f/%.2f", percentile(ms.begin() + w * window, ms.begin() + (w + 1) * window, 0.1),
                    percentile(ms.begin() + w * window, ms.begin() + (w + 1) * window, 0.5));
    std::printf("\n");
    std::printf("10th percentile latency: first %d %.3f ms, last %d %.3f ms\n", window, first, window, last);
    std::printf("ratio last %d / first %d: %.2f (goal <= 1.2)\n", window, window, last / first);
    return 0;
}
