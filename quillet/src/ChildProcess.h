#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillet {

// Starts an argument vector (never a shell) with posix_spawn. The child gets every
// signal's default action, an empty signal mask and no descriptor from 3 up.
// `searchPath`: the program is looked up in PATH. Returns the child's pid, or -1 (with
// errno, logged) when it could not be started, a failed exec included.
pid_t spawnProcess(const std::vector<std::string>& argv, bool searchPath);

// How a waited-for child ended.
struct ChildEnd {
    enum Kind { Exited, Signalled, TimedOut, WaitFailed } kind;
    int code; // exit status, signal number, or errno
};

// Waits for `pid` at most `limit`; a child still running then is killed and reaped.
ChildEnd waitForChild(pid_t pid, std::chrono::milliseconds limit);

} // namespace quillet
