/*
 * A count of ticks with its conversions; with ticksPerSecond_ at 1000, one tick is one
 * millisecond.
 */
#pragma once

#include <cstdint>

namespace oam {
namespace time {

// A span of time in the framework's ticks.
class Duration {
public:
    static constexpr std::int64_t ticksPerSecond_ = 1000;

    constexpr Duration() = default;
    constexpr explicit Duration(std::int64_t ticks) : ticks_(ticks) {}
    static constexpr Duration seconds(std::int64_t s) { return Duration(s * ticksPerSecond_); }

    constexpr std::int64_t ticks() const { return ticks_; }
    // Multiplies before dividing, so no precision is lost to integer division first; 1500 ticks
    // give 1500 ms.
    constexpr std::int64_t milliseconds() const { return ticks_ * 1000 / ticksPerSecond_; }
    constexpr bool operator==(Duration const& other) const { return ticks_ == other.ticks_; }

private:
    std::int64_t ticks_ = 0;
};

} // namespace time
} // namespace oam
