#include "daemon/ClientHandler.h"

#include "tamber/Mutex.h"

#include <cerrno>
#include <exception>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char* const singlecastPrefix = "Singlecast ";
const char* const broadcastPrefix = "Broadcast ";
const char* const stateTag = "[STATE]";
const char* const eventTag = "[EVENT]";

} // namespace

std::list<ClientHandler::socketInfo_> ClientHandler::clientSockets_;
pthread_mutex_t ClientHandler::socketLock_ = PTHREAD_MUTEX_INITIALIZER;

ClientHandler::ClientHandler(const std::string& socketPath, const std::string& name, ServiceInterface* service)
    : socketPath(socketPath), name(name), service(service), receiveBuffer_(maxRequestSize + 1)
{
    good = createCommunicationSocket(socketPath) != -1;
}

ClientHandler::~ClientHandler()
{
    if (listenFd != -1) {
        ::close(listenFd);
        listenFd = -1;
    }
    // The process ends after its handler; close the clients now so a later handler of
    // the same process never serves descriptors it did not accept. A handler that never
    // had a socket served nobody and leaves the list alone.
    if (!good)
        return;
    std::list<socketInfo_> clients;
    {
        Tamber::PthreadLock lock(socketLock_);
        clients.swap(clientSockets_);
    }
    for (const auto& c : clients)
        ::close(c.fd);
}

namespace {

// Only a socket file that nobody listens on (the kernel refuses the connection) is left
// over from an earlier run and may be replaced. Any other outcome, a live socket of
// another type, no permission, a live daemon too busy to take the probe, leaves the path
// alone; so does a file that is not a socket. The probe does not block.
bool isStaleSocket(const sockaddr_un& addr)
{
    struct stat st;
    if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const bool refused =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

} // namespace

int ClientHandler::createCommunicationSocket(const std::string& path)
{
    // Non-blocking: a client that connects and vanishes before accept must not block the loop.
    listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        listenFd = -1;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path));
    addr.sun_path[sizeof(addr.sun_path) - 1] = '\0';
    if (isStaleSocket(addr))
        ::unlink(addr.sun_path);
    const bool bound = ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!bound || ::listen(listenFd, listenBacklog) != 0) {
        if (bound) // only what this handler created
            ::unlink(addr.sun_path);
        ::close(listenFd);
        listenFd = -1;
        return -1;
    }
    return 0;
}

int ClientHandler::start()
{
    PollSet set;
    for (;;) {
        const auto now = AcceptPause::Clock::now();
        set.clear();
        addListener(&set, now);
        registerClients(&set);
        if (set.wait(passTimeout(now, -1)) < 1)
            continue;
        if (acceptClient(&set) == -1)
            return -1;
    }
}

void ClientHandler::addListener(PollSet* set, AcceptPause::Clock::time_point now) const
{
    if (acceptPause_.listening(now))
        set->add(listenFd);
}

int ClientHandler::passTimeout(AcceptPause::Clock::time_point now, int timeoutMs) const
{
    return acceptPause_.timeout(now, timeoutMs);
}

void ClientHandler::registerClients(PollSet* set)
{
    for (const auto& c : clientSockets_)
        set->add(c.fd);
}

void ClientHandler::removeClient(std::list<socketInfo_>::iterator client)
{
    // Out of the list first, closed after: notify on another thread must never see a
    // descriptor number that is already free for reuse.
    const int fd = client->fd;
    {
        Tamber::PthreadLock lock(socketLock_);
        clientSockets_.erase(client);
    }
    ::close(fd);
}

int ClientHandler::acceptClient(const PollSet* set)
{
    if (set->isReady(listenFd)) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptPause_.accepted();
            // State and event packets are sent without blocking; room for a burst (a
            // monitor's thousand state lines) keeps a reading monitor from losing any.
            int room = clientSendBuffer;
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
            Tamber::PthreadLock lock(socketLock_);
            clientSockets_.push_back(socketInfo_{fd, NONE});
        } else {
            // Out of descriptors the connection stays queued and the listener ready:
            // accepting pauses (the clients here are still served) instead of spinning.
            const int error = errno;
            if (acceptPause_.failed(error, AcceptPause::Clock::now()))
                syslog(LOG_ERR, "%s():Error:%s while accepting a client; new clients wait", "acceptClient",
                       strerror(error));
        }
    }
    // Ready clients are served in the same pass, so a listener that stays ready can never
    // starve them. A client accepted just now is not in the set and waits for the next.
    for (auto it = clientSockets_.begin(); it != clientSockets_.end();) {
        if (!set->isReady(it->fd)) {
            ++it;
            continue;
        }
        const ssize_t n = ::recv(it->fd, receiveBuffer_.data(), maxRequestSize, 0);
        if (n > 0) {
            receiveBuffer_[static_cast<size_t>(n)] = '\0';
            if (processRcvdCommand(copyToString(receiveBuffer_.data(), static_cast<size_t>(n)), *it) == -1)
                return -1;
            if (!it->stalled) {
                ++it;
                continue;
            }
        }
        const auto gone = it++;
        removeClient(gone);
    }
    return 0;
}

std::string ClientHandler::getMsgTypeAndCommand(const std::string& message, messageTypes& type)
{
    type = NONE;
    const size_t blank = message.find(' ');
    if (message.empty() || blank == std::string::npos)
        return std::string();
    const std::string prefix = message.substr(0, blank + 1);
    if (prefix == broadcastPrefix)
        type = BROADCAST;
    else if (prefix == singlecastPrefix)
        type = SINGLECAST;
    return message.substr(blank + 1);
}

const std::map<std::string, ClientHandler::daemonCommands>& ClientHandler::initComdStringMap()
{
    static const std::map<std::string, daemonCommands> commands = {
        {"start", START}, {"stop", STOP}, {"reload", RELOAD}, {"monitor", MONITOR}, {"execute", EXECUTE}};
    return commands;
}

int ClientHandler::processRcvdCommand(const std::string& message, socketInfo_& client)
{
    messageTypes type;
    const std::string command = getMsgTypeAndCommand(message, type);
    {
        Tamber::PthreadLock lock(socketLock_);
        client.type = type;
    }
    if (command.empty()) {
        syslog(LOG_ERR, "%s():Invalid command %s", "processRcvdCommand", message.c_str());
        return 0;
    }

    const auto& commands = initComdStringMap();
    const auto found = commands.find(command);
    const daemonCommands word = found == commands.end() ? EXECUTE : found->second;
    switch (word) {
    case STOP: {
        syslog(LOG_INFO, "%s():Received %s stop message", "processRcvdCommand", name.c_str());
        const int status = guarded([&] { return service->stop(); });
        sendCommandOutput(client, std::string(), status);
        return -1;
    }
    case RELOAD: {
        syslog(LOG_INFO, "%s():Received %s reload message", "processRcvdCommand", name.c_str());
        const int status = guarded([&] { return service->reload(); });
        sendCommandOutput(client, std::string(), status);
        // Whatever the reload gave (-1 for a throw), only a "stop" ends the loop.
        return 0;
    }
    case MONITOR: {
        syslog(LOG_INFO, "%s():Received %s monitor message", "processRcvdCommand", name.c_str());
        std::vector<std::string> state;
        guarded([&] {
            state = service->getState();
            return 0;
        });
        sendSessionInfo(client, stateTag, state);
        return 0;
    }
    case START:
    case EXECUTE:
        break;
    }
    std::string output;
    const int status = guarded([&] { return service->execute(command, output); });
    sendCommandOutput(client, output, status);
    return 0;
}

int ClientHandler::guarded(const std::function<int()>& call)
{
    // Nothing a service throws may end the daemon's loop: log it and answer with failure.
    try {
        return call();
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "%s():Caught exception: %s", "processRcvdCommand", e.what());
    } catch (...) {
        syslog(LOG_ERR, "%s():Caught unknown exception", "processRcvdCommand");
    }
    return -1;
}

bool ClientHandler::sendCommandOutput(socketInfo_& client, const std::string& output, int status)
{
    ReplyWait wait;
    sendTlvHeader(client.fd, status, static_cast<int>(output.size()), wait);
    if (!output.empty() && !wait.failed)
        writeToSocket(client.fd, output.data(), output.size(), wait);
    if (wait.stalled) {
        client.stalled = true;
        syslog(LOG_WARNING, "%s():Command client %d is not reading its replies; disconnected", "sendCommandOutput",
               client.fd);
    }
    return status == 0;
}

void ClientHandler::sendTlvHeader(int fd, int status, int length, ReplyWait& wait)
{
    int32_t header[2] = {static_cast<int32_t>(status), static_cast<int32_t>(length)};
    writeToSocket(fd, reinterpret_cast<const char*>(header), sizeof(header), wait);
}

int ClientHandler::writeToSocket(int fd, const char* buffer, size_t length, ReplyWait& wait)
{
    size_t offset = 0;
    while (offset < length && !wait.stalled && !wait.failed) {
        const size_t chunk = std::min(maxChunkSize, length - offset);
        size_t sent = 0;
        while (sent < chunk) {
            // Never blocks: a client that does not read must not hold the loop.
            const ssize_t n = ::send(fd, buffer + offset + sent, chunk - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (waitForRoom(fd, wait))
                    continue;
                return static_cast<int>(offset);
            }
            // The client is gone or its socket broken: once per reply, not per packet.
            syslog(LOG_ERR, "%s():Error:%s while writing it to the socket", "writeToSocket", strerror(errno));
            wait.failed = true;
            return static_cast<int>(offset);
        }
        offset += chunk;
    }
    return static_cast<int>(offset);
}

bool ClientHandler::waitForRoom(int fd, ReplyWait& wait)
{
    const auto now = std::chrono::steady_clock::now();
    if (!wait.waiting) {
        wait.waiting = true;
        wait.deadline = now + replySendLimit;
    }
    if (now < wait.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - now).count();
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) {
            // The client took some: the next send that must wait has a bound of its own,
            // so a reader that keeps reading gets a reply of any size.
            wait.waiting = false;
            return true;
        }
        if (ready < 0)
            return true; // a signal, or a failure the next send reports
    }
    wait.stalled = true;
    return false;
}

bool ClientHandler::sendToClient(socketInfo_& client, const std::string& packet)
{
    if (client.dropped)
        return false;
    if (::send(client.fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        client.failedSends = 0;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (client.failedSends++ == 0)
        client.firstFailure = now;
    if (client.failedSends < monitorFailureLimit || now - client.firstFailure < monitorFailureTime)
        return false;
    // Wake the main loop, which then reads end of file and closes the connection.
    client.dropped = true;
    ::shutdown(client.fd, SHUT_RDWR);
    return true;
}

void ClientHandler::sendSessionInfo(socketInfo_& client, const std::string& tag,
                                    const std::vector<std::string>& lines)
{
    bool dropped = false;
    {
        Tamber::PthreadLock lock(socketLock_);
        for (const auto& line : lines)
            dropped = sendToClient(client, tag + " " + line) || dropped;
    }
    if (dropped)
        syslog(LOG_WARNING, "%s():Monitor client %d is not reading; disconnected", "sendSessionInfo", client.fd);
}

void ClientHandler::notify(const std::string& text)
{
    const std::string packet = std::string(eventTag) + " " + text;
    std::vector<int> dropped;
    {
        Tamber::PthreadLock lock(socketLock_);
        for (auto& c : clientSockets_) {
            if (c.type == BROADCAST && sendToClient(c, packet))
                dropped.push_back(c.fd);
        }
    }
    // Logged outside the lock: syslog may block.
    for (const int fd : dropped)
        syslog(LOG_WARNING, "%s():Monitor client %d is not reading; disconnected", "notify", fd);
}

std::string ClientHandler::copyToString(const char* bytes, size_t length)
{
    return std::string(bytes, length);
}
