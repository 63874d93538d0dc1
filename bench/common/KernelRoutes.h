#pragma once

// Shared by the benchmarks that put IPv4 routes into the kernel (10,000 unless they say
// otherwise): a namespace with a link to install them through, the same routes as an
// `ip -batch` file, the kernel's table read back and emptied between runs, and the flag
// that keeps a spoilt run from printing a ratio.
#include "common/RouteNumbers.h"
#include "testkit/Process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace routebench {

constexpr int routeCount = 10000;
constexpr int table = 100;
const char* const batchPath = "/tmp/bench-routes.batch";

using testkit::ipPath;

inline bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ipPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testkit::run(argv, std::chrono::minutes(2));
    if (result.status != 0)
        std::fprintf(stderr, "ip failed: %s\n", result.err.c_str());
    return result.status == 0;
}

// bench0 10.0.0.1/16, its veth peer up: every gateway 10.0.0.x is reachable.
inline bool makeNetwork()
{
    static const bool ready = ip({"link", "add", "bench0", "type", "veth", "peer", "name", "bench1"}) &&
                              ip({"addr", "add", "10.0.0.1/16", "dev", "bench0"}) &&
                              ip({"link", "set", "bench0", "up"}) && ip({"link", "set", "bench1", "up"});
    return ready;
}

inline std::string destination(int i)
{
    const uint32_t a = destinationAddress(i);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           ".0";
}

// Every route via 10.0.0.2, as `ip -batch` reads them.
inline bool writeBatch(int count = routeCount)
{
    std::ofstream batch(batchPath);
    for (int i = 0; i < count; ++i)
        batch << "route add " << destination(i) << "/24 via 10.0.0.2 table " << table << " metric 1\n";
    return batch.good();
}

inline size_t installed()
{
    const auto result = testkit::run({ipPath(), "route", "show", "table", std::to_string(table)});
    size_t lines = 0;
    for (char c : result.out)
        lines += c == '\n';
    return lines;
}

inline bool flush()
{
    return ip({"route", "flush", "table", std::to_string(table)});
}

// Set once any iteration failed: the run prints no ratio.
inline bool spoilt = false;

inline void fail(benchmark::State& state, const char* why)
{
    spoilt = true;
    state.SkipWithError(why);
}

} // namespace routebench
