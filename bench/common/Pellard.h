#pragma once

// Shared by the pellard benchmarks: the routes of KernelRoutes.h as an ini file of
// always-on routes, the daemon started and asked over its control socket, and a syslog
// daemon for its lines.
#include "common/KernelRoutes.h"
#include "common/Statistics.h"
#include "testkit/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pellardbench {

using namespace routebench;

// Per-iteration times by benchmark, for ratios of medians: on a shared machine a few
// iterations that another process slowed down must not decide the figure.
inline std::map<std::string, std::vector<double>>& samples()
{
    static std::map<std::string, std::vector<double>> all;
    return all;
}

inline double median(const std::string& name)
{
    return medianOf(samples()[name]);
}

// Times one run of `work` for `name`; the seconds it took.
template <typename Work>
double timed(const std::string& name, Work&& work)
{
    const auto begin = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    samples()[name].push_back(seconds);
    return seconds;
}

const char* const iniPath = "/tmp/bench-pellard.ini";
const char* const socketPath = "/tmp/bench-pellard.sock";

// The ini file of `count` routes (11.0.0.0/24 upwards) in the table via `gateway`; the
// routes whose index is in `changed` go via 10.0.0.3 instead.
inline bool writeIni(const std::vector<bool>& changed = {}, int count = routeCount, const char* gateway = "10.0.0.2")
{
    std::ofstream ini(iniPath);
    for (int i = 0; i < count; ++i) {
        const bool other = i < static_cast<int>(changed.size()) && changed[i];
        ini << "[route-" << i << "]\ndestination = " << destination(i) << "\nprefix = 24\ngateway = "
            << (other ? "10.0.0.3" : gateway) << "\ntableId = " << table << "\n\n";
    }
    return ini.good();
}

// A program of the system by name: the first executable one in PATH or in the system
// directories; empty when there is none.
inline std::string program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// A syslog daemon at /dev/log, as on a station: BusyBox syslogd writing every line to a
// file. The daemons log a line per route; the file is emptied between runs.
class SyslogDaemon {
public:
    static constexpr const char* logPath = "/tmp/bench-syslog.log";

    SyslogDaemon()
    {
        const std::string busybox = program("busybox");
        ::unlink("/dev/log");
        if (busybox.empty())
            return;
        process_ = std::make_unique<testkit::Process>(std::vector<std::string>{busybox, "syslogd", "-n", "-O", logPath});
        for (int i = 0; i < 5000 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    bool ready() const { return process_ && ::access("/dev/log", F_OK) == 0; }
    void empty() const { (void)::truncate(logPath, 0); }

private:
    std::unique_ptr<testkit::Process> process_;
};

// One request on the control socket; the reply's status, or nothing when the socket
// does not answer (within a minute: a stalled daemon spoils the run, it does not hang
// it). A bare client: the kit's one makes room for the largest packet, which would be
// timed with every reload.
inline std::optional<int> ask(const std::string& command)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath, sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request = "Singlecast " + command;
    char reply[65536];
    std::optional<int> status;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd, reply, sizeof(reply), 0) >= 8) {
        int32_t value;
        std::memcpy(&value, reply, sizeof(value));
        status = value;
    }
    ::close(fd);
    return status;
}

// Starts the daemon on the ini file, without waiting for it.
inline std::unique_ptr<testkit::Process> launch(const std::string& pellard)
{
    return std::make_unique<testkit::Process>(
        std::vector<std::string>{pellard, "-f", iniPath, "-s", socketPath, "start"});
}

// Waits until the daemon's control socket answers; false when the daemon ended first.
inline bool answering(testkit::Process& daemon)
{
    while (!ask("$execute$getRoutingTable$IPv4")) {
        if (!daemon.running())
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Starts the daemon on the ini file and returns once its control socket has answered.
inline std::unique_ptr<testkit::Process> start(const std::string& pellard)
{
    auto daemon = launch(pellard);
    if (!answering(*daemon))
        return nullptr;
    return daemon;
}

// The peak resident memory of a running process in bytes (0 when it cannot be read).
inline size_t peakResident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

inline bool stop(std::unique_ptr<testkit::Process>& daemon)
{
    const bool stopped = ask("stop") == 0 && daemon->wait(std::chrono::seconds(30)) && daemon->exitCode() == 0;
    daemon.reset();
    return stopped;
}

// The syslog daemon of the run, started on first use.
inline SyslogDaemon& syslogDaemon()
{
    static SyslogDaemon daemon;
    return daemon;
}

} // namespace pellardbench
