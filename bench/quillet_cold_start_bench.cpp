// Cold start of 84 links: from the sub-module's start commands to the 84th LCP-up event
// at the sub-module peer (every fake pppd reports LCP up as soon as it runs); against a
// launcher that starts the same 84 fake pppds with fork/exec and waits for their 84
// LCP-up records, in the same run.

#include "common/QuilletBench.h"
#include "common/Statistics.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, appended after the fake pppd variables so that each child gets both.
extern char** environ;

namespace {

using namespace qbench;

// Link numbers run from 0 to 83 and name the ttys, option files, log files and lock files of both
// contenders.
constexpr int links = 84;
constexpr int rounds = 5;
double quilletMedian = 0;
double launcherMedian = 0;

// Returns false as soon as any lock file /var/lock/LCK..llp_ttyN for N in 0..83 still exists, i.e.
// a fake pppd of an earlier round still holds its tty.
bool locksGone()
{
    struct stat st;
    for (int link = 0; link < links; ++link) {
        if (::stat(("/var/lock/LCK..llp_tty" + std::to_string(link)).c_str(), &st) == 0)
            return false;
    }
    return true;
}

void waitLocksGone()
{
    // Polls every 5 ms for at most 20 s, so that no round starts while ttys of the previous one
    // are still locked.
    const auto deadline = Clock::now() + 20s;
    while (!locksGone()) {
        if (Clock::now() > deadline)
            throw std::runtime_error("fake pppds did not end");
        std::this_thread::sleep_for(5ms);
    }
}

// The reference: fork/exec of the fake pppds, LCP-up records counted on the plugin socket.
double launchOnce()
{
    // Stands in for the daemon on its plugin socket, so the fake pppds report here instead.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/tmp/pppd_alarm_plugin");
    ::unlink(addr.sun_path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 128) != 0)
        throw std::runtime_error("cannot listen on the plugin socket");

    // Everything the children need, built before the first fork.
    std::vector<std::vector<std::string>> argvs;
    for (int link = 0; link < links; ++link) {
        const std::string n = std::to_string(link);
        // One options file per link; the unit wraps at 16, e.g. link 37 gets unit 5.
        std::ofstream("/opt/kelm/etc/ppp/options" + n) << "noauth \nsync \nunit " << link % 16 << " \n";
        argvs.push_back({"/opt/kelm/bin/pppd", "/dev/llp_tty" + n, "file", "/opt/kelm/etc/ppp/options" + n, "plugin",
                         "/usr/lib64/ppp_alarm.so", "debug", "logfile", "/tmp/pppd" + n + ".log"});
    }
    // The pointers in envp and args point into env and argvs, which must stay alive until every
    // child has called execve.
    std::vector<std::string> env = {"FAKEPPPD_ON_START=LCP_UP", "FAKEPPPD_DIR=/tmp/fakeref"};
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    envp.push_back(nullptr);

    // The clock starts only after all strings are built, so only fork, exec and the pppds' start
    // are timed.
    const auto began = Clock::now();
    std::vector<pid_t> children;
    for (auto& a : argvs) {
        std::vector<char*> args;
        for (auto& s : a)
            args.push_back(s.data());
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        // A child whose execve fails leaves with _exit(127) and never returns into the parent's
        // loop or destructors.
        if (pid == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        children.push_back(pid);
    }
    // fds[0] is the listener; from index 1 on, fds[i] and partial[i] belong to the same
    // connection, which is why partial starts with one unused slot.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> partial(1);
    int ups = 0;
    while (ups < links) {
        // Gives up if no socket becomes readable for 10 s.
        if (::poll(fds.data(), fds.size(), 10000) <= 0)
            throw std::runtime_error("launcher: records stopped coming");
        if (fds[0].revents & POLLIN) {
            // The new connection is visited by the loop below in this same pass, but its revents
            // is still 0, so it is first read on the next poll.
            fds.push_back({::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
            partial.emplace_back();
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            char buffer[136];
            // Never reads past the current record: with 100 bytes buffered, at most 36 more are
            // read.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer) - partial[i].size());
            if (n <= 0) {
                // A closed or failed connection is kept in the vector but no longer polled.
                fds[i].events = 0;
                continue;
            }
            partial[i].append(buffer, static_cast<size_t>(n));
            if (partial[i].size() == 136) {
                uint32_t event;
                // A complete 136-byte record carries its event code at bytes 32 to 35, read in
                // host byte order; code 1 counts as one LCP up.
                std::memcpy(&event, partial[i].data() + 32, 4);
                ups += event == 1 ? 1 : 0;
                partial[i].clear();
            }
        }
    }
    // Stops the clock at the 84th LCP up, before any teardown.
    const double millis = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    for (const pid_t pid : children)
        ::kill(pid, SIGTERM);
    for (const pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    for (size_t i = 1; i < fds.size(); ++i)
        ::close(fds[i].fd);
    ::close(listener);
    // Children reaped by waitpid may still leave their lock files behind briefly; waiting here
    // keeps them out of the next round.
    waitLocksGone();
    return millis;
}

void BM_Launcher(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r)
            times.push_back(launchOnce());
        // Kept in a global so main can print it after all benchmarks have run.
        launcherMedian = medianOf(times);
        state.counters["median_ms"] = launcherMedian;
    }
}

void BM_Quillet(benchmark::State& state)
{
    for (auto _ : state) {
        varnelpeer::VarnelPeer peer;
        Daemon daemon({"FAKEPPPD_ON_START=LCP_UP"});
        peer.waitConnections(1);
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            // The peer keeps every message of the daemon's lifetime, so each round waits for 84
            // KOV6 messages more than it had seen before; in round 2 the target is 168.
            const size_t upsBefore = peer.messagesOfType("KOV6").size();
            const auto began = Clock::now();
            startLinks(peer, links);
            if (!peer.waitCount("KOV6", upsBefore + links, 60s))
                throw std::runtime_error("not every link came up");
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            // Hang every link up and wait until each has ended and asked for its restart.
            const size_t restarts = peer.messagesOfType("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD").size();
            std::string stops;
            for (int link = 0; link < links; ++link)
                stops += varnelpeer::VarnelPeer::command({"2", std::to_string(link)});
            peer.send(stops);
            // Each link is counted as ended when its restart request arrives, counted the same way
            // as the KOV6 messages.
            if (!peer.waitCount("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", restarts + links, 60s))
                throw std::runtime_error("not every link ended");
            waitLocksGone();
        }
        quilletMedian = medianOf(times);
        state.counters["median_ms"] = quilletMedian;
        daemon.stop();
    }
}

BENCHMARK(BM_Launcher)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quillet)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    runBenchmarks(argc, argv);
    std::printf("cold start of %d links (median of %d): quillet %.1f ms, fork/exec launcher %.1f ms\n", links, rounds,
                quilletMedian, launcherMedian);
    // Prints 0 instead of dividing when the launcher median is missing.
    std::printf("ratio quillet/launcher: %.2f\n", launcherMedian > 0 ? quilletMedian / launcherMedian : 0.0);
    return 0;
}
