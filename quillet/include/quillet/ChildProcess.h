#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillet {

// fork and exec of an argument vector (never a shell). In the child the signal mask is
// cleared and ignored signals get their default action back; a failed exec ends the
// child with status 127. `searchPath`: execvp instead of execv.
// Returns the child's pid, or -1 when fork failed.
pid_t spawnProcess(const std::vector<std::string>& argv, bool searchPath);

// How a waited-for child ended.
struct ChildEnd {
    enum Kind { Exited, Signalled, TimedOut, WaitFailed } kind;
    int code; // exit status, signal number, or errno
};

// Waits for `pid` at most `limit`; a child still running then is killed and reaped.
ChildEnd waitForChild(pid_t pid, std::chrono::milliseconds limit);

} // namespace quillet
