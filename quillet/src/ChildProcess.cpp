/*
 * Starts child programs from an argument vector and waits for them with a time limit. spawnProcess
 * points a null-terminated array into the caller's strings, resets the child's signal actions and
 * mask, closes its descriptors from 3 up and calls posix_spawn or posix_spawnp. waitForChild polls
 * the pid without blocking, backing off between looks, and kills and reaps the child once the
 * limit passes.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillet {

pid_t spawnProcess(const std::vector<std::string>& argv, bool searchPath)
{
    // An empty vector has no program to start: -1 is returned with errno untouched.
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs the terminating null; the pointers stay valid only while `argv` lives,
    // which covers the call.
    args.push_back(nullptr);

    // What the daemon ignores or blocks must not leak into the program it starts, nor
    // any descriptor (ours are close-on-exec; this also covers what the daemon inherited).
    // posix_spawn does not copy the daemon's memory as fork does: starting 84 pppds at
    // once costs what their execs cost.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    const int error = searchPath ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                                 : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn reports its error as the return value, not in errno, so it is copied there for
    // callers.
    if (error != 0) {
        syslog(LOG_ERR, "Failed to start %s: %s", args[0], strerror(error));
        errno = error;
        return -1;
    }
    return pid;
}

ChildEnd waitForChild(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The pause doubles while under 20 ms: 1, 2, 4, 8, 16, 32, then stays at 32 ms.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status))
                return {ChildEnd::Exited, WEXITSTATUS(status)};
            return {ChildEnd::Signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        }
        // 0 means the child still runs, and EINTR just repeats the look; any other failure, such
        // as ECHILD, ends the wait.
        if (r < 0 && errno != EINTR)
            return {ChildEnd::WaitFailed, errno};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // A blocking reap after SIGKILL leaves no zombie; EINTR restarts it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {ChildEnd::TimedOut, 0};
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20))
            pause *= 2;
    }
}

} // namespace quillet
