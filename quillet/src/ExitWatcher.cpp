#include "quillet/OrlaNotifier.h"
#include "quillet/PidBuffer.h"
#include "quillet/QuilletService.h"
#include "quillet/VarnelUtils.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/wait.h>
#include <syslog.h>

namespace quillet {

namespace {

constexpr size_t watcherStackSize = 0x100000;

// pppd's exit codes for a tty it could not lock or open: the link was never up.
bool endedAbnormally(int status)
{
    return WIFEXITED(status) && (WEXITSTATUS(status) == 6 || WEXITSTATUS(status) == 7);
}

} // namespace

std::string encodeRestartPppd(int link)
{
    return VarnelUtils::paddMsg(std::string(VarnelUtils::marker) + "$" + "MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD" + "$" +
                                std::to_string(link) + "$");
}

void QuilletService::registerExitStatusHandler(const int& pid, const int& link, int unit)
{
    if (!pidBuffer().setPid(link, pid, unit))
        syslog(LOG_ERR, "Failed to add pid: %d to Buffer,             Invalid Link Number: %d", pid, link);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, watcherStackSize);
    pthread_t thread;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(pid));
    if (pthread_create(&thread, &attr, exitStatusHndlr, arg) == 0) {
        size_t stackSize = 0;
        pthread_attr_getstacksize(&attr, &stackSize);
        syslog(LOG_INFO, " Created Exit handler thread with stack_size: %ld", static_cast<long>(stackSize));
        pthread_detach(thread);
    } else {
        syslog(LOG_ERR, "Unable to create thread");
    }
    pthread_attr_destroy(&attr);
}

void* exitStatusHndlr(void* arg)
{
    const int pid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        syslog(LOG_ERR, "Error in waitpid:%d, err:%s", -1, strerror(errno));
        return nullptr;
    }
    const bool held = pidBuffer().markReaped(pid);
    if (endedAbnormally(status) || !held) {
        syslog(LOG_ERR, "Pid is not set:%d", pid);
        return nullptr;
    }
    const int link = pidBuffer().getLinkNumber(pid);
    if (link >= numLinks)
        return nullptr;
    switch (pidBuffer().removePid(link, pid, PidBuffer::Side::ProcessEnd)) {
    case PidBuffer::Outcome::Freed:
        OrlaNotifier::instance().send(encodeRestartPppd(link));
        break;
    case PidBuffer::Outcome::Waiting:
        syslog(LOG_INFO, "%s():Could not remove PID:%d", "removePid", pid);
        syslog(LOG_INFO, "%s():Changed link state:%d to state:%d", "removePid", PidBuffer::PROCESS_ENDED,
               PidBuffer::PROCESS_ENDED);
        break;
    case PidBuffer::Outcome::NotHolder:
        break;
    }
    return nullptr;
}

} // namespace quillet
