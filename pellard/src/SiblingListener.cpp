/*
 * Connects a SOCK_SEQPACKET Unix socket to a sibling's path and runs a caller-given session on
 * each connection. It reconnects until the thread is asked to stop. ReconnectPace sets the wait
 * after each closed session, while failed sockets and connects wait five seconds. The fd member is
 * shared, so the session can call sendMonitorRequest on the open connection, and closeSocket ends
 * it.
 */
#include "pellard/SiblingListener.h"

#include "ReconnectPace.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellard {

namespace {

constexpr auto retryDelay = std::chrono::seconds(5);

} // namespace

SiblingListener::SiblingListener(std::string socketPath, Lines lines)
    : socketPath(std::move(socketPath)), lines(lines)
{
}

void SiblingListener::setWaits(ListenerWaits newWaits)
{
    waits = std::move(newWaits);
}

void SiblingListener::follow(Tamber::Thread& thread, const std::function<void()>& session)
{
    // Falls back to the steady clock and the thread's own sleep when no replacement was given
    // through setWaits. A sleep that returns false ends follow at once.
    const auto now = [this] { return waits.now ? waits.now() : ListenerWaits::Clock::now(); };
    const auto sleep = [this, &thread](std::chrono::milliseconds duration) {
        return waits.sleep ? waits.sleep(duration) : thread.sleep(duration);
    };
    ReconnectPace pace;
    bool noSocket = false; // since the last socket made: one line per drought, not per try
    while (!thread.stopRequested()) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // Out of descriptors or memory for a while (clients of the control socket
            // may hold them all): tried again like a daemon that cannot be reached.
            const int error = errno;
            fd = -1;
            if (!noSocket)
                lines.socketFailed(strerror(error));
            noSocket = true;
            if (!sleep(retryDelay))
                return;
            continue;
        }
        noSocket = false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and only size minus one bytes are copied, so sun_path stays
        // NUL-terminated. A longer path is cut short.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            const int error = errno;
            closeSocket();
            // A connect that failed because a stop was requested returns without logging.
            if (thread.stopRequested())
                return;
            lines.connectFailed(socketPath.c_str(), strerror(error));
            if (!sleep(retryDelay))
                return;
            continue;
        }
        pace.connected(now());
        session();
        closeSocket();
        if (thread.stopRequested())
            return;
        // The pace decides the wait from when the session started and ended. Zero means reconnect
        // at once.
        const auto wait = pace.closed(now());
        if (wait.count() != 0 && !sleep(wait))
            return;
    }
}

bool SiblingListener::sendMonitorRequest()
{
    // MSG_NOSIGNAL makes a closed peer give an error rather than SIGPIPE. Minus one leaves out the
    // literal's terminating NUL.
    return ::send(fd, monitorRequest, sizeof(monitorRequest) - 1, MSG_NOSIGNAL) >= 0;
}

void SiblingListener::closeSocket()
{
    if (fd != -1) {
        ::close(fd);
        // Reset to -1 so a second call, such as the one after a session that already closed, does
        // nothing.
        fd = -1;
    }
}

} // namespace pellard
