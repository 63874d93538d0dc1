#include "quillet/ExitWatcher.h"

#include "OrlaNotifier.h"
#include "quillet/PidBuffer.h"
#include "quillet/VarnelUtils.h"
#include "tamber/Thread.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace quillet {

namespace {

constexpr size_t watcherStackSize = 0x100000;
// How often processes without a pidfd (descriptors ran out) are looked at, and pppds
// added, when the watcher has no wake descriptor.
constexpr int unwatchedPollMs = 100;

// pppd's exit codes for a tty it could not lock or open: the link was never up.
bool endedAbnormally(int status)
{
    return WIFEXITED(status) && (WEXITSTATUS(status) == 6 || WEXITSTATUS(status) == 7);
}

// A descriptor that becomes readable when `pid` ends (close-on-exec), or -1. Through
// syscall: the C library's wrapper is not usable from C++ everywhere.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The second half of the restart rendezvous of a link, or its first: the pppd of `link`
// (numLinks: of none) ended.
void pppdEnded(int pid, int status, int link)
{
    if (endedAbnormally(status) || link >= numLinks) {
        syslog(LOG_ERR, "Pid is not set:%d", pid);
        return;
    }
    restartRendezvous(link, pid, PidBuffer::Side::ProcessEnd);
}

// One thread waits for the ends of all pppds: a pidfd per process tells when one ended
// (a thread per process made every start pay for a thread). The thread is started with
// the first pppd and never ends; pppds outlive a "stop".
class ExitWatcher {
public:
    static ExitWatcher& instance()
    {
        // Never destroyed: the thread may still run while the process ends.
        static ExitWatcher* watcher = new ExitWatcher;
        return *watcher;
    }

    void watch(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added_.push_back(pid);
        if (!started_)
            started_ = startThread();
        // One wake-up takes in every pid added until the thread looks: a burst of starts
        // does not wake it once per pppd.
        if (added_.size() == 1) {
            const uint64_t one = 1;
            (void)!::write(wakeFd_, &one, sizeof(one));
        }
    }

private:
    struct Watched {
        pid_t pid;
        int fd; // -1: no pidfd, looked at every unwatchedPollMs
    };

    ExitWatcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    static void* exitStatusHndlr(void* self)
    {
        Tamber::runThreadBody("pppd-exits", [self] { static_cast<ExitWatcher*>(self)->run(); });
        return nullptr;
    }

    // The thread's loop: what one pass throws is logged, and the next pass goes on.
    [[noreturn]] void run()
    {
        std::vector<Watched> watched;
        for (;;) {
            try {
                watchOnce(watched);
            } catch (const std::exception& e) { // out of memory: look again
                syslog(LOG_ERR, "Watching pppd exits: %s", e.what());
            }
        }
    }

    bool startThread()
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, watcherStackSize);
        pthread_t thread;
        const bool created = pthread_create(&thread, &attr, exitStatusHndlr, this) == 0;
        if (created) {
            size_t stackSize = 0;
            pthread_attr_getstacksize(&attr, &stackSize);
            syslog(LOG_INFO, " Created Exit handler thread with stack_size: %ld", static_cast<long>(stackSize));
            pthread_detach(thread);
        } else {
            syslog(LOG_ERR, "Unable to create thread");
        }
        pthread_attr_destroy(&attr);
        return created;
    }

    void takeAdded(std::vector<Watched>& watched)
    {
        std::vector<pid_t> added;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            added.swap(added_);
        }
        for (const pid_t pid : added)
            watched.push_back({pid, pidfdOpen(pid)});
    }

    // One wait, and whatever ended meanwhile reaped.
    void watchOnce(std::vector<Watched>& watched)
    {
        takeAdded(watched);
        fds_.assign(1, pollfd{wakeFd_, POLLIN, 0});
        // Without a wake descriptor (none to be had when the first pppd was watched), new
        // pppds are taken in at the pace of those without a pidfd.
        bool unwatched = wakeFd_ < 0;
        for (const auto& w : watched) {
            fds_.push_back(pollfd{w.fd, POLLIN, 0}); // a negative fd is passed over by poll
            unwatched = unwatched || w.fd < 0;
        }
        if (::poll(fds_.data(), fds_.size(), unwatched ? unwatchedPollMs : -1) < 0)
            return;
        if (fds_[0].revents & POLLIN) {
            uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof(count));
        }
        for (size_t i = 0; i < watched.size();) {
            const bool due = watched[i].fd < 0 || (fds_[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (!due || !reapIfEnded(watched[i])) {
                ++i;
                continue;
            }
            if (watched[i].fd >= 0)
                ::close(watched[i].fd);
            watched.erase(watched.begin() + static_cast<long>(i));
            fds_.erase(fds_.begin() + static_cast<long>(i) + 1);
        }
    }

    // Reaps `w` when its process has ended; false while it runs.
    static bool reapIfEnded(const Watched& w)
    {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                return false;
            syslog(LOG_ERR, "Error in waitpid:%d, err:%s", -1, strerror(errno));
            return true;
        }
        if (info.si_pid == 0)
            return false;
        // Marked before the reap frees the pid for reuse.
        const int link = pidBuffer().markReaped(w.pid);
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        pppdEnded(w.pid, status, link);
        return true;
    }

    std::mutex mutex_;
    std::vector<pid_t> added_;
    bool started_ = false;
    const int wakeFd_;
    std::vector<pollfd> fds_; // the thread's own
};

} // namespace

void restartRendezvous(int link, int pid, PidBuffer::Side side)
{
    switch (pidBuffer().removePid(link, pid, side)) {
    case PidBuffer::Outcome::Freed:
        OrlaNotifier::instance().send(encodeRestartPppd(link));
        break;
    case PidBuffer::Outcome::Waiting: {
        const int state = side == PidBuffer::Side::ProcessEnd ? PidBuffer::PROCESS_ENDED : PidBuffer::LCP_DOWN_SEEN;
        syslog(LOG_INFO, "%s():Could not remove PID:%d", "removePid", pid);
        syslog(LOG_INFO, "%s():Changed link state:%d to state:%d", "removePid", state, state);
        break;
    }
    case PidBuffer::Outcome::NotHolder:
        break;
    }
}

std::string encodeRestartPppd(int link)
{
    return VarnelUtils::paddMsg(std::string(VarnelUtils::marker) + "$" + "MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD" + "$" +
                                std::to_string(link) + "$");
}

void watchPppd(int pid, int link, int unit)
{
    if (!pidBuffer().setPid(link, pid, unit))
        syslog(LOG_ERR, "Failed to add pid: %d to Buffer,             Invalid Link Number: %d", pid, link);
    ExitWatcher::instance().watch(pid);
}

} // namespace quillet
