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

namespace {

// The listening socket on PppdEventServer::socketPath; -1 (logged) when it cannot be set up.
int openListener()
{
    ::unlink(PppdEventServer::socketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, PppdEventServer::socketPath, sizeof(addr.sun_path) - 1);

    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: socket error :%s\n", strerror(errno));
        std::puts("alarm server exiting!!");
        std::fflush(stdout);
        return -1;
    }
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: bind error :%s\n", strerror(errno));
        ::close(listenFd);
        return -1;
    }
    if (::listen(listenFd, 128) != 0) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: listen error :%s\n", strerror(errno));
        ::close(listenFd);
        return -1;
    }
    std::puts("Listen Successfull");
    std::fflush(stdout);
    return listenFd;
}

// Hands a whole record on. What handling it throws is that record's loss; the server
// goes on.
void handOn(const ppp_alarm_msg& record, void (*callback)(ppp_alarm_msg))
{
    try {
        syslog(LOG_INFO, "%s", describeRecord(record).c_str());
        callback(record);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: event of pid %d not handled: %s", record.pid, e.what());
    }
}

// The server's poll entries: entry 0 is the listening socket, then one entry a plugin
// connection, with its assembler at the same index. However the server ends, a stop or
// an exception, it leaves no descriptor open.
class Connections {
public:
    enum class Poll { Stopped, Idle, Ready };

    explicit Connections(int listenFd) : fds_{{listenFd, POLLIN | POLLPRI, 0}}, assemblers_(1) {}
    ~Connections()
    {
        for (const pollfd& entry : fds_)
            ::close(entry.fd);
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Waits for the entries (for the listening socket only while `listening`) and for
    // `wakeFd`, which does not count against the capacity: Stopped once it is readable.
    Poll wait(bool listening, int wakeFd, int timeout)
    {
        fds_[0].events = listening ? POLLIN | POLLPRI : 0;
        fds_.push_back(pollfd{wakeFd, POLLIN, 0});
        const int ready = ::poll(fds_.data(), fds_.size(), timeout);
        const bool woken = (fds_.back().revents & POLLIN) != 0;
        fds_.pop_back();
        if (woken)
            return Poll::Stopped;
        return ready > 0 ? Poll::Ready : Poll::Idle;
    }

    // One read from each connection that the wait found ready.
    void readReady(void (*callback)(ppp_alarm_msg))
    {
        for (size_t i = 1; i < fds_.size();) {
            // A closed entry's place holds the last one now: it is examined next, with its
            // own revents.
            if ((fds_[i].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) == 0 || read(i, callback))
                ++i;
        }
    }

    // Takes every connection that waits to be accepted, when the wait found one.
    void acceptWaiting(AcceptPause& pause)
    {
        if ((fds_[0].revents & (POLLIN | POLLPRI)) == 0)
            return;
        for (;;) {
            const int fd = ::accept4(fds_[0].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors (or worse) the socket stays readable: pause instead of
                // spinning on it, and log the episode once.
                const int error = errno;
                if (pause.failed(error, AcceptPause::Clock::now()))
                    syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: accept error :%s\n", strerror(error));
                return;
            }
            pause.accepted();
            if (fds_.size() >= PppdEventServer::capacity) {
                syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: too many connections (%zu), closing %d",
                       fds_.size() - 1, fd);
                ::close(fd);
                continue;
            }
            fds_.push_back(pollfd{fd, POLLIN | POLLPRI, 0});
            assemblers_.push_back(std::make_unique<RecordAssembler>());
        }
    }

private:
    // One read from connection `i`, and the record it completes handed on; false when
    // the connection ended or failed and was closed.
    bool read(size_t i, void (*callback)(ppp_alarm_msg))
    {
        RecordAssembler& assembler = *assemblers_[i];
        const ssize_t n = ::read(fds_[i].fd, assembler.writePosition(), assembler.wanted());
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (n < 0) {
            syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: read error :%s\n", strerror(errno));
            close(i);
            return false;
        }
        if (n == 0) {
            if (assembler.partial() != 0)
                syslog(LOG_ERR, "GSM_NUBO:: pppd_wait_for_event: connection closed inside a record, %zu bytes dropped",
                       assembler.partial());
            close(i);
            return false;
        }
        ppp_alarm_msg record;
        if (assembler.commit(static_cast<size_t>(n), record))
            handOn(record, callback);
        // Only one read per pass: what is left keeps the descriptor readable.
        fds_[i].revents = 0;
        return true;
    }

    void close(size_t i)
    {
        ::close(fds_[i].fd);
        fds_[i] = fds_.back();
        fds_.pop_back();
        assemblers_[i] = std::move(assemblers_.back());
        assemblers_.pop_back();
    }

    std::vector<pollfd> fds_;
    std::vector<std::unique_ptr<RecordAssembler>> assemblers_;
};

} // namespace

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
    const int listenFd = openListener();
    if (listenFd < 0)
        return 0;
    Connections connections(listenFd);
    AcceptPause pause(acceptPause);
    for (;;) {
        const auto now = AcceptPause::Clock::now();
        const Connections::Poll ready = connections.wait(pause.listening(now), wakeFd_, pause.timeout(now, -1));
        if (ready == Connections::Poll::Stopped)
            break;
        if (ready == Connections::Poll::Idle)
            continue;
        // Connections first: the ends they report free entries for what waits to be accepted.
        connections.readReady(callback);
        connections.acceptWaiting(pause);
    }
    return 0;
}

int pppd_wait_for_event(void (*callback)(ppp_alarm_msg))
{
    return PppdEventServer::instance().run(callback);
}

} // namespace quillet
