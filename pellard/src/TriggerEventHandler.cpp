#include "pellard/TriggerEventHandler.h"

#include "ReconnectPace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned long stackSize = 0x80000;
constexpr size_t bufferSize = 8192;
constexpr auto retryDelay = std::chrono::seconds(5);
const char monitorRequest[] = "Broadcast monitor";

// A state token is a number, non-zero for on; anything else is off.
bool stateOf(const std::string& token)
{
    return std::strtol(token.c_str(), nullptr, 10) != 0;
}

} // namespace

TriggerEventHandler::TriggerEventHandler(std::string socketPath,
                                         nubo::SmartPointer<RouteConfigurator> routeConfigurator)
    : socketPath(std::move(socketPath)),
      routeConfigurator(std::move(routeConfigurator)),
      thread(this, &TriggerEventHandler::triggerEventListerner, stackSize, 0, 0, "TriggerEventHandler", false)
{
    syslog(LOG_INFO, "Creating Trigger event handler to listen to %s", this->socketPath.c_str());
    waits.now = [] { return pellard::ListenerWaits::Clock::now(); };
    waits.sleep = [this](std::chrono::milliseconds duration) { return thread.sleep(duration); };
}

TriggerEventHandler::~TriggerEventHandler()
{
    stopEventHandler();
}

void TriggerEventHandler::startEventHandler()
{
    thread.start();
}

void TriggerEventHandler::setWaits(pellard::ListenerWaits newWaits)
{
    waits = std::move(newWaits);
}

void TriggerEventHandler::stopEventHandler()
{
    if (stopped)
        return;
    stopped = true;
    thread.stop();
    closeSocket();
    syslog(LOG_INFO, "Stopping Trigger event handler");
}

void TriggerEventHandler::updateTriggerSocket(std::string path)
{
    if (path == socketPath)
        return;
    syslog(LOG_INFO, "Not allowed to change trigger socket to [%s]", path.c_str());
}

std::map<std::string, bool> TriggerEventHandler::retrieveTriggerStates()
{
    Tamber::Lock<Tamber::Mutex> lock(statesMutex);
    return triggerStates;
}

void TriggerEventHandler::withTriggerStates(const std::function<void(const std::map<std::string, bool>&)>& action)
{
    Tamber::Lock<Tamber::Mutex> lock(eventMutex);
    action(retrieveTriggerStates());
}

void TriggerEventHandler::parseAndNotifyListeners(const char* text)
{
    std::istringstream in(text);
    std::string tokens[6];
    for (auto& token : tokens) {
        if (!(in >> token)) {
            syslog(LOG_WARNING, "Dropped trigger event without a trigger state: [%s]", text);
            return;
        }
    }
    const std::string& id = tokens[2];
    const bool state = stateOf(tokens[5]);

    Tamber::Lock<Tamber::Mutex> lock(eventMutex);
    {
        Tamber::Lock<Tamber::Mutex> statesLock(statesMutex);
        triggerStates[id] = state;
    }
    syslog(LOG_INFO, "Recieved event from hestrel [%s] state [%d]", id.c_str(), state ? 1 : 0);
    if (RouteConfigurator* configurator = routeConfigurator.checked_get())
        configurator->notify(id, state);
}

void TriggerEventHandler::closeSocket()
{
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

void TriggerEventHandler::triggerEventListerner()
{
    syslog(LOG_INFO, "Starting Trigger event handler");
    pellard::ReconnectPace pace;
    std::vector<char> buffer(bufferSize);
    while (!thread.stopRequested()) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            syslog(LOG_INFO, "triggerEventListerner could not create socket:%s ", strerror(errno));
            fd = -1;
            return;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            const int error = errno;
            closeSocket();
            if (thread.stopRequested())
                return;
            syslog(LOG_INFO, "triggerEventListerner unable to connect to %s:%s", socketPath.c_str(),
                   strerror(error));
            if (!waits.sleep(retryDelay))
                return;
            continue;
        }
        pace.connected(waits.now());
        (void)::send(fd, monitorRequest, sizeof(monitorRequest) - 1, MSG_NOSIGNAL);

        for (;;) {
            // Checked between packets too: a daemon that never pauses would otherwise
            // keep stop() waiting, as no interrupt reaches a receive that finds a packet.
            if (thread.stopRequested()) {
                closeSocket();
                return;
            }
            std::fill(buffer.begin(), buffer.end(), '\0');
            const ssize_t n = ::recv(fd, buffer.data(), bufferSize - 1, 0);
            if (n > 0) {
                // One bad packet must not end the listener.
                try {
                    parseAndNotifyListeners(buffer.data());
                } catch (const std::exception& e) {
                    syslog(LOG_ERR, "Dropped trigger event: %s", e.what());
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                if (thread.stopRequested()) {
                    closeSocket();
                    return;
                }
                continue;
            }
            if (n == 0)
                syslog(LOG_INFO, "trigger daemon closed connection");
            else
                syslog(LOG_INFO, "error recieved from triggerSock:%s", strerror(errno));
            break;
        }
        closeSocket();
        const auto wait = pace.closed(waits.now());
        if (wait.count() != 0 && !waits.sleep(wait))
            return;
    }
}
