#include "quillet/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillet {

pid_t spawnProcess(const std::vector<std::string>& argv, bool searchPath)
{
    if (argv.empty())
        return -1;
    // Built before fork: the child only makes async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;

    // What the daemon ignores or blocks must not leak into the program it starts.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0)
            continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ours are close-on-exec; this also keeps what the daemon itself inherited.
    ::close_range(3, ~0U, 0);
    if (searchPath)
        ::execvp(args[0], args.data());
    else
        ::execv(args[0], args.data());
    ::_exit(127);
}

ChildEnd waitForChild(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status))
                return {ChildEnd::Exited, WEXITSTATUS(status)};
            return {ChildEnd::Signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        }
        if (r < 0 && errno != EINTR)
            return {ChildEnd::WaitFailed, errno};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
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
