/*
 * Runs the daemon's poll loop and its TCP link to the sub-module. start() reconnects when idle,
 * finishes non-blocking connects, flushes the shared outbox, reads into the receiver and hands
 * finished messages to the service. Other threads send through notifyToOrla, which offers bytes to
 * the static outbox under socketLock_ and writes the eventfd so the loop's poll wakes up.
 * getConfigFromOrla runs a blocking exchange on the caller's thread; sub-module text that is not
 * the answer goes into pending, and takeBack feeds it to the receiver once the loop runs again.
 * connectionLost serves both paths: it closes the link, makes a fresh socket and lets the loop
 * reconnect at once.
 */
#include "QuilletDaemonHandler.h"

#include "quillet/SubmoduleExchange.h"
#include "tamber/Mutex.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace quillet {

using Clock = std::chrono::steady_clock;

namespace {

// The connection's send as the outbox takes it: never blocking, -1 only when broken.
auto sendTo(int fd)
{
    // A full buffer or an interruption gives 0, so the outbox keeps the bytes and retries on the
    // loop's next POLLOUT. MSG_NOSIGNAL turns a reset peer into an error return instead of
    // SIGPIPE.
    return [fd](const char* data, size_t length) -> ssize_t {
        const ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    };
}

// Rounds up, so a wait of 0.3 ms gives 1 rather than 0. A 0 would make poll return at once and the
// loop spin until the deadline had really passed. A deadline already reached gives 0.
int millisUntil(Clock::time_point now, Clock::time_point then)
{
    if (then <= now)
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(then - now).count());
}

} // namespace

const char* const QuilletDaemonHandler::submoduleAddress = QUILLET_SUBMODULE_ADDRESS;
std::list<int> QuilletDaemonHandler::inetSockets_;
pthread_mutex_t QuilletDaemonHandler::socketLock_ = PTHREAD_MUTEX_INITIALIZER;
// One outbox shared by every instance and thread, bounded by outboxLimit bytes and using sendLimit
// to judge a stall; it is touched only under socketLock_.
SubmoduleOutbox QuilletDaemonHandler::outbox_{outboxLimit, sendLimit};

// The eventfd is non-blocking so that drainWake's read cannot stall the loop. The TCP socket is
// made only when the control socket came up, and isGood() reports both.
QuilletDaemonHandler::QuilletDaemonHandler(const std::string& socketPath, const std::string& name,
                                           ServiceInterface* service)
    : ClientHandler(socketPath, name, service),
      serverIp(submoduleAddress),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (ClientHandler::isGood())
        inetGood = createSocket();
    else
        syslog(LOG_ERR, "Failed to create socket sock %s sockName", socketPath.c_str());
}

// Removes the status file that connected() creates. When no connection was ever made the unlink
// fails, and that is only logged.
QuilletDaemonHandler::~QuilletDaemonHandler()
{
    if (::unlink(statusFile) != 0)
        syslog(LOG_ERR, "Failed to delete the File : OrlaDaemonStatus.txt");
    if (inetFd != -1) {
        close(inetFd);
        inetFd = -1;
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

// The socket is non-blocking so that connect returns EINPROGRESS and the loop waits for POLLOUT
// instead of blocking. On failure inetFd stays -1, and connectToServer tries again on a later
// pass.
bool QuilletDaemonHandler::createSocket()
{
    inetFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (inetFd < 0) {
        inetFd = -1;
        syslog(LOG_ERR, "Failed to create socket. sock fd = %d Error = %s", -1, strerror(errno));
        return false;
    }
    // Each message is one send; do not hold a small one back waiting for an ACK.
    const int one = 1;
    ::setsockopt(inetFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

void QuilletDaemonHandler::connectToServer(Clock::time_point now)
{
    // The next try time is set first, so every failure below, a bad address included, waits
    // retryPause. After a success or EINPROGRESS it goes unused, because link_ leaves Idle.
    nextTry_ = now + retryPause;
    if (inetFd < 0) {
        inetGood = createSocket();
        if (!inetGood)
            return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // serverIp must be a dotted IPv4 literal; anything else counts as a failed connect with
    // EINVAL.
    if (::inet_pton(AF_INET, serverIp.c_str(), &addr.sin_addr) != 1) {
        connectFailed(EINVAL, now);
        return;
    }
    if (::connect(inetFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        connected();
        return;
    }
    if (errno == EINPROGRESS) {
        link_ = Link::Connecting;
        // The loop then watches for POLLOUT, and start() fails the try with ETIMEDOUT once this
        // deadline (2000 ms on) has passed.
        connectDeadline_ = now + connectTimeout;
        return;
    }
    connectFailed(errno, now);
}

void QuilletDaemonHandler::finishConnect(Clock::time_point now)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // After POLLOUT on a connecting socket, SO_ERROR holds the connect's outcome. If getsockopt
    // itself fails, its errno is taken as the failure.
    if (::getsockopt(inetFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0)
        connected();
    else
        connectFailed(error, now);
}

// The pause before the next try counts from when connectToServer began. After a 2000 ms timeout,
// the 1000 ms retryPause has already run out, so the next try is due at once.
void QuilletDaemonHandler::connectFailed(int error, Clock::time_point)
{
    syslog(LOG_ERR, "Failed to connect inet socket. Error = %s", strerror(error));
    // A socket whose connect failed cannot be used again: the next try gets a fresh one.
    if (inetFd != -1)
        ::close(inetFd);
    freshSocket();
}

// Returns to Idle with a new socket. If createSocket fails, inetFd stays -1 and connectToServer
// makes one on its next try.
void QuilletDaemonHandler::freshSocket()
{
    inetFd = -1;
    inetGood = createSocket();
    link_ = Link::Idle;
}

void QuilletDaemonHandler::connected()
{
    link_ = Link::Connected;
    syslog(LOG_INFO, "Connection successfull");
    createOrlaConnectionStatusFile();
    // The greeting goes out before the socket is listed: no other thread's message can
    // come first on the new connection.
    sendFirstMsg();
    saveConnection(inetFd);
}

void QuilletDaemonHandler::createOrlaConnectionStatusFile()
{
    // O_NOFOLLOW makes open fail if the path is a symbolic link. The file is left empty: it is
    // made on each connect and removed by the destructor.
    const int fd = ::open(statusFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open  the file : OrlaDaemonStatus.txt");
        return;
    }
    // The umask must not narrow the mode the file's readers rely on.
    if (::fchmod(fd, 0664) != 0)
        syslog(LOG_ERR, "Failed to set mode 664 on %s: %s", statusFile, strerror(errno));
    ::close(fd);
}

void QuilletDaemonHandler::saveConnection(int fd)
{
    if (fd <= 0)
        return;
    Tamber::PthreadLock lock(socketLock_);
    inetSockets_.push_back(fd);
    // The new connection starts with an empty outbox, so no bytes queued for an earlier connection
    // go out on it.
    outbox_.clear();
}

void QuilletDaemonHandler::sendFirstMsg()
{
    if (firstMsg.empty()) {
        syslog(LOG_INFO, "No First Message to send to server");
        return;
    }
    // A fresh connection takes these few bytes at once.
    syslog(LOG_INFO, "KOV: Sending Msg:%s ", firstMsg.c_str());
    (void)::send(inetFd, firstMsg.data(), firstMsg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Each listed connection gets its own sender from sendTo. A true result from offer sets wake, and
// the eventfd write then breaks the loop out of poll. The loop rebuilds its poll set there and
// adds POLLOUT while the outbox holds bytes.
void QuilletDaemonHandler::notifyToOrla(const std::string& msg)
{
    size_t sockets = 0;
    bool wake = false;
    {
        Tamber::PthreadLock lock(socketLock_);
        for (const int fd : inetSockets_) {
            ++sockets;
            if (outbox_.offer(msg, Clock::now(), sendTo(fd)))
                wake = true;
        }
    }
    // One line per connection the message goes to, none when there is none; after the
    // lock, which is never held across a call that may block.
    for (size_t i = 0; i < sockets; ++i)
        syslog(LOG_INFO, "KOV: Sending Msg:%s ", msg.c_str());
    if (wake) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof(one));
    }
}

// Reading an eventfd resets its counter to zero, so several writes since the last poll cost one
// wake-up. An empty counter makes the read fail with EAGAIN, which is ignored.
void QuilletDaemonHandler::drainWake()
{
    uint64_t value;
    (void)!::read(wakeFd_, &value, sizeof(value));
}

// Flushes only to the first listed socket, the one connection the list holds.
void QuilletDaemonHandler::flushOutbox(Clock::time_point now)
{
    Tamber::PthreadLock lock(socketLock_);
    if (!inetSockets_.empty())
        outbox_.flush(now, sendTo(inetSockets_.front()));
}

// The log line is written after the lock is released. A true result tells the caller to drop the
// connection.
bool QuilletDaemonHandler::outboxStalled(Clock::time_point now)
{
    size_t unsent = 0;
    {
        Tamber::PthreadLock lock(socketLock_);
        if (!outbox_.stalled(now))
            return false;
        unsent = outbox_.size();
    }
    syslog(LOG_ERR, "Sub-module takes no messages (%zu bytes unsent); closing the connection", unsent);
    return true;
}

// The outbox is cleared only when fd really was listed, so closing an unlisted socket leaves the
// live connection's queue alone. A descriptor of -1 is not closed.
void QuilletDaemonHandler::close(int fd)
{
    syslog(LOG_INFO, "closing %d socket", fd);
    {
        Tamber::PthreadLock lock(socketLock_);
        const size_t before = inetSockets_.size();
        inetSockets_.remove(fd);
        if (inetSockets_.size() != before)
            outbox_.clear();
    }
    if (fd != -1)
        ::close(fd);
}

// Takes one fd at a time under the lock and closes it outside, because close() takes socketLock_
// itself. Each close unlists the fd, so the loop ends. inetFd is reset when it was the socket
// closed, so the destructor does not close it a second time.
void QuilletDaemonHandler::closeConnections()
{
    for (;;) {
        int fd;
        {
            Tamber::PthreadLock lock(socketLock_);
            if (inetSockets_.empty())
                break;
            fd = inetSockets_.front();
        }
        close(fd);
        if (fd == inetFd)
            inetFd = -1;
    }
}

void QuilletDaemonHandler::connectionLost(Clock::time_point now, LostIn where)
{
    // What an exchange held back goes on what the receiver holds: both end here. (The
    // loop holds nothing back.)
    takeBack(now);
    // What arrived last is all there will be on this connection: a message it did not
    // finish is cut, and never runs.
    std::vector<std::string> dropped;
    std::string cut;
    // rest holds the finished messages to run; dropped collects stray text and cut collects an
    // unfinished message.
    const std::string rest = receiver_.takeAtEnd(dropped, cut);
    logDropped(dropped);
    if (!cut.empty())
        syslog(LOG_ERR, "Dropped %zu bytes of a message cut by the end of the sub-module connection: %s", cut.size(),
               cut.c_str());
    // shutdown ends both directions for the peer before close(), which also unlists the fd and
    // clears its outbox.
    if (inetFd != -1) {
        ::shutdown(inetFd, SHUT_RDWR);
        close(inetFd);
    }
    freshSocket();
    // Reconnect at once; only failed tries are paced.
    nextTry_ = Clock::now();
    // Within an exchange, the finished messages join pending as one whole piece and run after it;
    // from the loop they run now.
    if (where == LostIn::Exchange)
        holdBack(rest, true);
    else if (!rest.empty())
        processRcvdCommand(rest);
}

// The service's output is thrown away and the result is always 0. msg may hold several messages,
// joined by takeReceived.
int QuilletDaemonHandler::processRcvdCommand(const std::string& msg)
{
    syslog(LOG_INFO, "KOV: Received Msg: %s", msg.c_str());
    std::string scratch;
    service->execute(msg, scratch);
    return 0;
}

void QuilletDaemonHandler::logDropped(const std::vector<std::string>& dropped)
{
    for (const std::string& text : dropped)
        syslog(LOG_ERR, "Dropped %zu bytes from the sub-module outside any message: %s", text.size(), text.c_str());
}

// Complete messages come first, then one the receiver stops waiting on once its quiet time has
// passed, so arrival order is kept.
std::string QuilletDaemonHandler::takeReceived(Clock::time_point now)
{
    std::vector<std::string> dropped;
    std::string messages = receiver_.takeComplete(dropped);
    messages += receiver_.takeStale(now, dropped);
    logDropped(dropped);
    return messages;
}

void QuilletDaemonHandler::deliverReceived(Clock::time_point now)
{
    const std::string messages = takeReceived(now);
    if (!messages.empty())
        processRcvdCommand(messages);
}

void QuilletDaemonHandler::registerClients(PollSet* set)
{
    ClientHandler::registerClients(set);
    // Only the main thread changes the list, and this is the main thread.
    for (const int fd : inetSockets_)
        set->add(fd);
}

// Sleeps at most longestWait (1000 ms), less when a timer is due sooner. For example, Idle with
// nextTry_ 300 ms ahead gives 300; Connected with a stall due in 4200 ms and a receiver staleAt 50
// ms ahead gives 50.
int QuilletDaemonHandler::nextTimeout(Clock::time_point now) const
{
    Clock::time_point wake = now + longestWait;
    switch (link_) {
    case Link::Idle: wake = std::min(wake, nextTry_); break;
    case Link::Connecting: wake = std::min(wake, connectDeadline_); break;
    case Link::Connected: {
        // outbox_ is shared with sender threads, so stallAt is read under the lock even in this
        // const method.
        Tamber::PthreadLock lock(socketLock_);
        wake = std::min(wake, outbox_.stallAt());
        break;
    }
    }
    wake = std::min(wake, receiver_.staleAt());
    return millisUntil(now, wake);
}

// Every path returns 0. A Connecting socket only has its outcome checked. A Connected one is
// flushed on POLLOUT and then read once, up to readSize bytes.
int QuilletDaemonHandler::connectServer(const PollSet* set)
{
    if (inetFd < 0)
        return 0;
    const short events = set->revents(inetFd);
    const Clock::time_point now = Clock::now();
    if (link_ == Link::Connecting) {
        if (events & (POLLOUT | POLLERR | POLLHUP))
            finishConnect(now);
        return 0;
    }
    if (link_ != Link::Connected)
        return 0;
    if (events & POLLOUT)
        flushOutbox(now);
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0)
        return 0;
    // One byte more than readSize, so the bytes received can be ended with a NUL.
    char buffer[readSize + 1];
    const ssize_t n = ::recv(inetFd, buffer, readSize, MSG_DONTWAIT);
    if (n > 0) {
        buffer[n] = '\0';
        receiver_.append(buffer, static_cast<size_t>(n), now);
        deliverReceived(now);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // A result of 0 (the peer closed) or a real error ends the connection; transient errors wait
    // for the next poll.
    connectionLost(now, LostIn::Loop);
    return 0;
}

int QuilletDaemonHandler::start()
{
    PollSet set;
    for (;;) {
        Clock::time_point now = Clock::now();
        // What an exchange held back goes to the receiver before anything new is read, so it runs
        // ahead of later bytes.
        if (!pending.empty()) {
            syslog(LOG_INFO, "Sending accumulated msg blocked due to get ");
            takeBack(now);
            deliverReceived(now);
        }
        if (link_ == Link::Idle && now >= nextTry_)
            connectToServer(now);

        set.clear();
        addListener(&set, now);
        set.add(wakeFd_);
        registerClients(&set);
        // POLLOUT is requested only while there is something to send. A writable socket would
        // otherwise end every poll at once.
        if (link_ == Link::Connecting) {
            set.add(inetFd, POLLOUT);
        } else if (link_ == Link::Connected) {
            Tamber::PthreadLock lock(socketLock_);
            if (!outbox_.empty())
                set.add(inetFd, POLLOUT);
        }
        set.wait(passTimeout(now, nextTimeout(now)));
        now = Clock::now();
        if (set.isReady(wakeFd_))
            drainWake();

        if (connectServer(&set) == -1)
            break;
        // Checked after the wait, since poll can return at the deadline with no POLLOUT reported.
        if (link_ == Link::Connecting && now >= connectDeadline_)
            connectFailed(ETIMEDOUT, now);
        if (link_ == Link::Connected && outboxStalled(now))
            connectionLost(now, LostIn::Loop);
        // Called on every pass, so a message whose quiet time has passed is delivered even when no
        // new bytes came.
        deliverReceived(now);

        if (acceptClient(&set) == -1)
            break;
    }
    // Once the loop ends, the sub-module connection is closed; start returns -1 in every case.
    closeConnections();
    return -1;
}

// The request goes through the outbox like any other message, and then the answer is read on this
// thread straight from fd. With no connection, answer stays empty and the result is false.
bool QuilletDaemonHandler::getConfigFromOrla(const std::string& msg, std::string& answer)
{
    answer.clear();
    int fd = -1;
    {
        Tamber::PthreadLock lock(socketLock_);
        if (!inetSockets_.empty())
            fd = inetSockets_.front();
    }
    bool ok = false;
    if (fd != -1) {
        notifyToOrla(msg);
        ok = waitForResp(fd, answer);
    }
    // Bytes dropped because pending was full are reported once per exchange, and the count is
    // reset.
    if (heldBackDropped_ > 0) {
        syslog(LOG_ERR, "Dropped %zu bytes that the sub-module sent during a request: more than %zu bytes held back",
               heldBackDropped_, outboxLimit);
        heldBackDropped_ = 0;
    }
    syslog(LOG_INFO, "Received config: %s", answer.c_str());
    return ok;
}

void QuilletDaemonHandler::holdBack(std::string_view bytes, bool whole)
{
    // Bounded like the outbox; once something is dropped, so is all that follows, so
    // what is kept runs in the order it came.
    if (heldBackDropped_ == 0 && pending.size() + bytes.size() <= outboxLimit) {
        pending.append(bytes);
        // Only non-empty whole pieces record an end, which marks where takeBack calls endMessage.
        // For example, pending "ab" followed by holdBack("cd", true) gives pending "abcd" and an
        // end at 4.
        if (whole && !bytes.empty())
            pendingEnds_.push_back(pending.size());
    } else {
        heldBackDropped_ += bytes.size();
    }
}

void QuilletDaemonHandler::takeBack(Clock::time_point now)
{
    // Into the receiver, where the message it was receiving may still be waiting for
    // its rest; each piece known to be whole is ended there.
    size_t from = 0;
    for (const size_t end : pendingEnds_) {
        receiver_.append(pending.data() + from, end - from, now);
        receiver_.endMessage();
        from = end;
    }
    // The tail after the last end is appended without endMessage, so it can join bytes the loop
    // reads later.
    receiver_.append(pending.data() + from, pending.size() - from, now);
    pending.clear();
    pendingEnds_.clear();
}

bool QuilletDaemonHandler::waitForResp(int fd, std::string& result)
{
    result.clear();
    const Clock::time_point deadline = Clock::now() + exchangeBudget;
    // The exchange starts from what the receiver holds unfinished, so a message begun in the
    // loop's read can be completed here.
    SubmoduleExchange exchange(receiver_.unfinished());
    // What the exchange read but did not use is the loop's.
    const auto giveBack = [&] { holdBack(exchange.after(), false); };
    const auto lost = [&](Clock::time_point now) {
        giveBack();
        connectionLost(now, LostIn::Exchange);
        return false;
    };
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            syslog(LOG_ERR, "No answer from the sub-module within %d ms",
                   static_cast<int>(exchangeBudget.count()));
            giveBack();
            return false;
        }
        bool wantOut;
        {
            Tamber::PthreadLock lock(socketLock_);
            wantOut = !outbox_.empty();
        }
        // The eventfd is polled too, so a message another thread queues during the wait is picked
        // up. POLLOUT is requested again on the next pass, because wantOut is read anew on each
        // pass.
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, just goes round again; the deadline
        // check bounds the loop.
        if (::poll(fds, 2, millisUntil(now, deadline)) < 0)
            continue;
        now = Clock::now();
        if (fds[1].revents & POLLIN)
            drainWake();
        if (fds[0].revents & POLLOUT)
            flushOutbox(now);
        if (outboxStalled(now))
            return lost(now);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;

        // Reads straight into the exchange's buffer, at most the number of bytes it asks for.
        const ssize_t n = ::recv(fd, exchange.writePosition(), exchange.wanted(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0) {
            syslog(LOG_ERR, "Sub-module connection ended during a request: %s", n == 0 ? "closed" : strerror(errno));
            return lost(now);
        }
        exchange.commit(static_cast<size_t>(n));
        // One read can complete several steps, so next() is called until it needs more bytes.
        for (SubmoduleExchange::Step step = exchange.next(); step != SubmoduleExchange::Step::More;
             step = exchange.next()) {
            switch (step) {
            case SubmoduleExchange::Step::More:
            case SubmoduleExchange::Step::Header:
                break;
            case SubmoduleExchange::Step::LoopEnd:
                receiver_.endMessage();
                break;
            // Frames that are not the answer are held back in arrival order, to run after the
            // exchange.
            case SubmoduleExchange::Step::FrameEnd:
                holdBack(exchange.piece(), exchange.pieceEnded());
                break;
            case SubmoduleExchange::Step::Other:
                syslog(LOG_INFO, "Other Msg received: %s", exchange.text().c_str());
                holdBack(exchange.piece(), exchange.pieceEnded());
                break;
            // Bytes after the answer are not lost: giveBack hands them to the loop.
            case SubmoduleExchange::Step::Answer:
                result = exchange.text();
                giveBack();
                return true;
            // An announced size the exchange refuses ends the wait at once, and the connection
            // stays open.
            case SubmoduleExchange::Step::Refused:
                syslog(LOG_ERR, "Sub-module announced an answer of %d bytes; refused", exchange.announced());
                giveBack();
                return false;
            }
        }
    }
}

} // namespace quillet
