#pragma once

// syslog(3) lines handed to a writer thread while the calling thread works through a
// batch: a daemon that installs thousands of routes logs a line for each, and sending
// them from its own thread costs it as much again as the installing. The lines reach
// syslog exactly as the direct calls would, in the order this thread logged them, and
// all of them before the batch ends.
namespace plinth {

// While one lives (they nest), this thread's logLine calls are deferred; the outermost
// one's end waits until every deferred line of the process has been sent.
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

} // namespace plinth
