/*
 * Reads per-process figures from /proc: CPU time, a memory field from status, and the count of
 * open descriptors. It also reads and sets the RLIMIT_NOFILE soft limit with prlimit, and opens
 * batches of Unix socket connections for the caller to hold. Most failures come back as -1, 0,
 * false or a shorter list rather than an exception.
 */
#include "testkit/Resources.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testkit {

std::chrono::milliseconds cpuTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::chrono::milliseconds(-1);
    // Skipping ") " starts the stream at field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields 3..13, then utime (14) and stime (15), in clock ticks.
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system))
        return std::chrono::milliseconds(-1);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Example: 250 ticks at 100 ticks per second give 250 * 1000 / 100 = 2500 ms.
    return std::chrono::milliseconds(static_cast<long long>((user + system) * 1000 / static_cast<unsigned long long>(ticks)));
}

long memoryKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

bool resetMemoryPeak(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    // Writing 5 to clear_refs resets the peak resident set size that the kernel reports as VmHWM.
    out << "5\n";
    return static_cast<bool>(out.flush());
}

int openDescriptors(pid_t pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* e = ::readdir(dir))
        count += e->d_name[0] == '.' ? 0 : 1;
    ::closedir(dir);
    return count;
}

bool descriptorsUsedUp(pid_t pid)
{
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return false;
    rlim_t below = 0;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(e->d_name, &end, 10);
        // Only numeric names below the soft limit count. The table is used up only when each of
        // 0..limit-1 is open, for example a limit of 64 with descriptors 0 through 63.
        if (e->d_name[0] != '.' && *end == '\0' && number < limit.rlim_cur)
            ++below;
    }
    ::closedir(dir);
    return below == limit.rlim_cur;
}

unsigned long descriptorLimit(pid_t pid)
{
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return 0;
    return limit.rlim_cur;
}

bool limitDescriptors(pid_t pid, unsigned long soft)
{
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return false;
    // The hard limit is written back as it was read, so only the soft limit changes.
    limit.rlim_cur = soft;
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

std::vector<int> holdConnections(const std::string& path, int type, int count)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        // Non-blocking sockets make a connect that would wait fail at once; such sockets are
        // closed, not held.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
            held.push_back(fd);
        else
            ::close(fd);
    }
    return held;
}

} // namespace testkit
