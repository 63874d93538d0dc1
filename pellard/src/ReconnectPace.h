#pragma once

#include <algorithm>
#include <chrono>

namespace pellard {

// Paces a listener's reconnects to a sibling daemon. A connection that ends soon after
// it was made (the daemon accepts and closes again at once, or flaps) makes the
// listener wait before the next attempt, 1 s at first and doubling up to 5 s; a
// connection that lasted resets the pace, so a daemon's ordinary restart is followed
// at once.
class ReconnectPace {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds shortLived{1000};
    static constexpr std::chrono::milliseconds first{1000};
    static constexpr std::chrono::milliseconds longest{5000};

    void connected(Clock::time_point now) { since_ = now; }

    // How long to wait after the connection ended; zero: reconnect at once.
    std::chrono::milliseconds closed(Clock::time_point now)
    {
        if (now - since_ >= shortLived)
            next_ = std::chrono::milliseconds(0);
        else
            next_ = next_.count() == 0 ? first : std::min(next_ * 2, longest);
        return next_;
    }

private:
    Clock::time_point since_{};
    std::chrono::milliseconds next_{0};
};

} // namespace pellard
