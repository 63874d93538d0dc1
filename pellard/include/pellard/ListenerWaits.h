#pragma once

#include <chrono>
#include <functional>

namespace pellard {

// The clock and the sleep a listener uses between its connection attempts: by default
// the steady clock and the listener thread's own sleep, which a stop request cuts
// short. Tests put in their own to follow each wait in order, without waiting.
struct ListenerWaits {
    using Clock = std::chrono::steady_clock;

    std::function<Clock::time_point()> now;
    // Waits for the duration; false when the listener is to end.
    std::function<bool(std::chrono::milliseconds)> sleep;
};

} // namespace pellard
