#pragma once

// Shared by the pellard benchmarks: the routes of KernelRoutes.h as an ini file of
// always-on routes, the daemon started and asked over its control socket, and a syslog
// sink for its lines.
#include "common/KernelRoutes.h"
#include "testkit/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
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
    auto values = samples()[name];
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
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

// The ini file of routeCount routes 11.a.b.0/24 in the table; the routes whose index is
// in `changed` go via 10.0.0.3 instead of 10.0.0.2.
inline bool writeIni(const std::vector<bool>& changed = {})
{
    std::ofstream ini(iniPath);
    for (int i = 0; i < routeCount; ++i) {
        const bool other = i < static_cast<int>(changed.size()) && changed[i];
        ini << "[route-" << i << "]\ndestination = " << destination(i) << "\nprefix = 24\ngateway = "
            << (other ? "10.0.0.3" : "10.0.0.2") << "\ntableId = " << table << "\n\n";
    }
    return ini.good();
}

// A syslog daemon that takes the daemon's log lines and drops them, bound at /dev/log in
// the sandbox: the daemon logs a line per route, as on a station, and something must take
// them. Like a busy syslog daemon it drains its queue in batches (every millisecond)
// rather than waking for each line, so that what is measured is the daemon, not this.
class LogSink {
public:
    LogSink()
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, "/dev/log", sizeof(addr.sun_path) - 1);
        ::unlink(addr.sun_path);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            std::perror("LogSink");
        std::thread([fd = fd_] {
            char line[8192];
            for (;;) {
                while (::recv(fd, line, sizeof(line), MSG_DONTWAIT) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }).detach();
    }

private:
    int fd_ = -1;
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

// Starts the daemon on the ini file and returns once its control socket has answered.
inline std::unique_ptr<testkit::Process> start(const std::string& pellard)
{
    auto daemon = std::make_unique<testkit::Process>(
        std::vector<std::string>{pellard, "-f", iniPath, "-s", socketPath, "start"});
    while (!ask("$execute$getRoutingTable$IPv4")) {
        if (!daemon->running())
            return nullptr;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return daemon;
}

inline bool stop(std::unique_ptr<testkit::Process>& daemon)
{
    const bool stopped = ask("stop") == 0 && daemon->wait(std::chrono::seconds(30)) && daemon->exitCode() == 0;
    daemon.reset();
    return stopped;
}

// The syslog receiver of the run, bound on first use.
inline LogSink& syslogDaemon()
{
    static LogSink sink;
    return sink;
}

} // namespace pellardbench
