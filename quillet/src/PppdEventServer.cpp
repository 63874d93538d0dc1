#include "quillet/PppdEventServer.h"

#include "daemon/AcceptPause.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace quillet {

bool RecordAssembler::commit(size_t n, ppp_alarm_msg& record)
{
    have_ += n;
    if (have_ < sizeof(ppp_alarm_msg))
        return false;
    std::memcpy(&record, buffer_, sizeof(record));
    have_ = 0;
    return true;
}

PppdEventServer& PppdEventServer::instance()
{
    // Never destroyed: the event thread may still be inside run() while the process ends.
    static PppdEventServer* server = new PppdEventServer;
    return *server;
}

PppdEventServer::PppdEventServer() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PppdEventServer::stop()
{
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
}

int PppdEventServer::run(void (*callback)(ppp_alarm_msg))
{
    ::unlink(socketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath, sizeof(addr.sun_path) - 1);

    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: socket error :%s\n", strerror(errno));
        std::puts("alarm server exiting!!");
        std::fflush(stdout);
        return 0;
    }
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: bind error :%s\n", strerror(errno));
        ::close(listenFd);
        return 0;
    }
    if (::listen(listenFd, 128) != 0) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: listen error :%s\n", strerror(errno));
        ::close(listenFd);
        return 0;
    }
    std::puts("Listen Successfull");
    std::fflush(stdout);

    // Entry 0 is the listening socket; each connection has its assembler at the same index.
    // The wake descriptor sits after them and does not count against the capacity.
    std::vector<pollfd> fds{{listenFd, POLLIN | POLLPRI, 0}};
    // However run() ends, a stop or an exception, it leaves no descriptor open.
    struct CloseAll {
        std::vector<pollfd>& fds;
        ~CloseAll()
        {
            for (const pollfd& entry : fds)
                ::close(entry.fd);
        }
    } closeAll{fds};
    std::vector<std::unique_ptr<RecordAssembler>> assemblers(1);
    AcceptPause pause(acceptPause);

    const auto closeEntry = [&](size_t i) {
        ::close(fds[i].fd);
        fds[i] = fds.back();
        fds.pop_back();
        assemblers[i] = std::move(assemblers.back());
        assemblers.pop_back();
    };

    for (;;) {
        const auto now = AcceptPause::Clock::now();
        fds[0].events = pause.listening(now) ? POLLIN | POLLPRI : 0;
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), pause.timeout(now, -1));
        const bool woken = (fds.back().revents & POLLIN) != 0;
        fds.pop_back();
        if (woken)
            break;
        if (ready <= 0)
            continue;

        // Connections first: the ends they report free entries for what waits to be accepted.
        for (size_t i = 1; i < fds.size();) {
            if ((fds[i].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) == 0) {
                ++i;
                continue;
            }
            RecordAssembler& assembler = *assemblers[i];
            const ssize_t n = ::read(fds[i].fd, assembler.writePosition(), assembler.wanted());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                ++i;
                continue;
            }
            if (n < 0) {
                syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: read error :%s\n", strerror(errno));
                closeEntry(i); // the moved-in entry is examined next, with its own revents
                continue;
            }
            if (n == 0) {
                if (assembler.partial() != 0)
                    syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: connection closed inside a record, %zu bytes "
                                    "dropped",
                           assembler.partial());
                closeEntry(i);
                continue;
            }
            ppp_alarm_msg record;
            if (assembler.commit(static_cast<size_t>(n), record)) {
                // What handling one record throws is that record's loss; the server goes on.
                try {
                    syslog(LOG_INFO, "%s", describeRecord(record).c_str());
                    callback(record);
                } catch (const std::exception& e) {
                    syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: event of pid %d not handled: %s", record.pid,
                           e.what());
                }
            }
            // Only one read per pass: what is left keeps the descriptor readable.
            fds[i].revents = 0;
            ++i;
        }

        if (fds[0].revents & (POLLIN | POLLPRI)) {
            for (;;) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    // Out of descriptors (or worse) the socket stays readable: pause
                    // instead of spinning on it, and log the episode once.
                    const int error = errno;
                    if (pause.failed(error, AcceptPause::Clock::now()))
                        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: accept error :%s\n", strerror(error));
                    break;
                }
                pause.accepted();
                if (fds.size() >= capacity) {
                    syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: too many connections (%zu), closing %d",
                           fds.size() - 1, fd);
                    ::close(fd);
                    continue;
                }
                fds.push_back(pollfd{fd, POLLIN | POLLPRI, 0});
                assemblers.push_back(std::make_unique<RecordAssembler>());
            }
        }
    }
    return 0;
}

int pppd_wait_for_event(void (*callback)(ppp_alarm_msg))
{
    return PppdEventServer::instance().run(callback);
}

} // namespace quillet
