#pragma once

// The figures the benchmarks make of their samples.
#include <algorithm>
#include <cstddef>
#include <vector>

// The middle value, or the mean of the two middle values of an even count; -1 without
// values (not measured).
inline double medianOf(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The value below which `share` of the values lie (nearest rank); -1 without values.
inline double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size()));
    return values[std::min(rank, values.size() - 1)];
}
