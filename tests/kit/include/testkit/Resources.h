#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testkit {

// CPU time (user and system, all threads) a process has used so far; -1 ms when it cannot
// be read. Tests compare it over a period with a generous bound to show a loop that spins.
std::chrono::milliseconds cpuTime(pid_t pid);

// A memory field of /proc/PID/status in kB (VmRSS: resident now, VmHWM: the peak so far);
// -1 when it cannot be read.
long memoryKb(pid_t pid, const std::string& field);

// Starts a new peak (VmHWM) at what the process holds now.
bool resetMemoryPeak(pid_t pid);

// Descriptors a process holds; -1 when they cannot be counted.
int openDescriptors(pid_t pid);

// Whether a process can open no descriptor now: every number below its soft descriptor
// limit is in use. The limit bounds numbers, not counts: a process may hold descriptors
// numbered above it (inherited, or opened before it was lowered) and free numbers below.
bool descriptorsUsedUp(pid_t pid);

// A running process's soft descriptor limit; 0 when it cannot be read.
unsigned long descriptorLimit(pid_t pid);

// Lowers a running process's soft descriptor limit, as a parent that starts it with a small
// limit would; the hard limit stays. A test gives the old limit back once its drought is
// over: UBSan's first check of a type needs a pipe, and without one it reports a fault
// that ends the program, so work after the drought must not run at the edge.
bool limitDescriptors(pid_t pid, unsigned long soft);

// Opens up to `count` connections to the Unix socket at `path` without blocking, as
// clients that connect and then hold their connection do. A connection the listener's
// queue has no room for is not kept. The caller closes the descriptors.
std::vector<int> holdConnections(const std::string& path, int type, int count);

} // namespace testkit
