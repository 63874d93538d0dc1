#pragma once

// syslog(3) lines handed to a writer thread while the calling thread works through a
// batch: a daemon that installs thousands of routes logs a line for each, and sending
// them from its own thread costs it as much again as the installing. The lines reach
// the syslog daemon in the form direct calls give them, in the order this thread logged
// them, and all of them before the batch ends. The writer sends them on a connection of
// its own: while the daemon is behind with them, the direct syslog(3) calls of the
// process's other threads do not wait for them.
#include <string>

namespace plinth {

// While one lives (they nest), this thread's logLine calls are deferred. Each one's end
// queues the lines this thread holds, so that a batch ended under a lock has its lines
// queued before those of the thread that takes the lock next; the outermost one's end
// waits until every line this thread deferred has been sent (and with them every line
// queued before them).
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

// syslog(priority, format, ...): at once, or deferred while this thread holds a
// LogBatch. Never throws.
void logLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// syslog(priority, "%s", text.c_str()), as logLine: a line put together by the caller
// is not formatted again (pellard_deferred_bench: a retry logs two lines per route).
void logText(int priority, std::string text) noexcept;

} // namespace plinth
