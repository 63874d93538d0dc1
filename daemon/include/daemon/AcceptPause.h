#pragma once

#include <chrono>

// Accepting while the process (or the system) is out of descriptors or memory: the failed
// accept leaves the connection queued and the listener readable, so trying again at once
// spins. Instead the loop leaves its listener out of the poll for a short pause, goes on
// serving the connections it has, and tries again after it. An episode (from the first
// such failure to the next accepted connection) is logged once, by the caller.
class AcceptPause {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultPause{100};

    explicit AcceptPause(std::chrono::milliseconds pause = defaultPause) : pause_(pause) {}

    // Whether the listener is to be polled now.
    bool listening(Clock::time_point now) const { return now >= until_; }
    // A poll timeout in milliseconds (-1: none) cut short to end with the pause.
    int timeout(Clock::time_point now, int timeoutMs) const;

    // After an accept that failed with `error`: true when this failure begins an episode
    // and is to be logged. Failures of one connection alone (it went away, a signal) are
    // neither paused for nor logged.
    bool failed(int error, Clock::time_point now);
    // After an accept that succeeded: the episode, if any, is over.
    void accepted() { inEpisode_ = false; }

private:
    std::chrono::milliseconds pause_;
    Clock::time_point until_{};
    bool inEpisode_ = false;
};
