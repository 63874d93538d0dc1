#pragma once

// The log writer: a thread that sends the lines that threads queue in their batches, on
// its own connection to the syslog daemon, started with the first batch and living as
// long as the process (never destroyed: a line may be logged during exit).
#include "plinth/detail/BatchLines.h"
#include "plinth/detail/RunQueue.h"

#include <condition_variable>
#include <mutex>

namespace plinth {
namespace detail {

class LineWriter final : public LineSink {
public:
    // The process's writer; null when it cannot be started (no memory, no thread), and
    // then lines go at once.
    static LineWriter* get() noexcept;

    // Blocks while there is no room: a writer that cannot keep up slows the batch rather
    // than letting lines pile up in memory.
    unsigned long long queue(std::unique_ptr<Run>& run) noexcept override;
    void drain(unsigned long long place) noexcept override;
    void direct(int priority, const char* text, size_t length) noexcept override;

private:
    // Bytes of lines queued: a retry's worth and more (two lines per route, a hundred
    // bytes each), so that a thread that installs routes runs on while the syslog daemon
    // works off their lines, those of the start before it too (pellard_deferred_bench:
    // the retry of 10,000 routes within 1.2x a start's install). Bounded all the same; the
    // writer holds one run more while it sends.
    static constexpr size_t capacity = 4u << 20;
    // Buffers of runs sent, kept for the runs to come.
    static constexpr size_t spares = 16;

    LineWriter();
    void run() noexcept;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::condition_variable sent_;
    RunQueue queue_{capacity, spares};
    bool idle_ = false;
};

} // namespace detail
} // namespace plinth
