/*
 * Keeps one connection to the trigger daemon on its own thread, turns each packet into a trigger
 * id and an on/off state, records it in triggerStates and passes it to the route configurator. The
 * receive loop runs inside follow(), from the SiblingListener base, which also makes the
 * connection. For each connection the loop sends a monitor request and then reads packets until
 * the peer closes, a receive fails with anything but EINTR, or a stop is requested. eventMutex
 * keeps each map update together with its notification and with withTriggerStates readers, while
 * statesMutex guards only the map. Lock order is always eventMutex, then statesMutex.
 */
#include "pellard/TriggerEventHandler.h"

#include "pellard/TriggerEvent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <syslog.h>
#include <vector>

namespace {

constexpr unsigned long stackSize = 0x80000;
constexpr size_t bufferSize = 8192;

// These are the base's log lines for a socket that cannot be created and for a failed connect; the
// listener tests match the connect line word for word.
const pellard::SiblingListener::Lines hestrelLines = {
    [](const char* error) { syslog(LOG_INFO, "triggerEventListerner could not create socket:%s ", error); },
    [](const char* path, const char* error) {
        syslog(LOG_INFO, "triggerEventListerner unable to connect to %s:%s", path, error);
    },
};

} // namespace

// The thread is only built here, so nothing connects until startEventHandler runs.
TriggerEventHandler::TriggerEventHandler(std::string socketPath,
                                         nubo::SmartPointer<RouteConfigurator> routeConfigurator)
    : SiblingListener(std::move(socketPath), hestrelLines),
      routeConfigurator(std::move(routeConfigurator)),
      thread(this, &TriggerEventHandler::triggerEventListerner, stackSize, 0, 0, "TriggerEventHandler", false)
{
    syslog(LOG_INFO, "Creating Trigger event handler to listen to %s", this->socketPath.c_str());
}

TriggerEventHandler::~TriggerEventHandler()
{
    // The listener thread is stopped before the handler's members are destroyed under it.
    stopEventHandler();
}

void TriggerEventHandler::startEventHandler()
{
    thread.start();
}

void TriggerEventHandler::stopEventHandler()
{
    // The flag turns a second call into a no-op, for example an explicit stop followed by the
    // destructor.
    if (stopped)
        return;
    stopped = true;
    thread.stop();
    closeSocket();
    syslog(LOG_INFO, "Stopping Trigger event handler");
}

void TriggerEventHandler::updateTriggerSocket(std::string path)
{
    // Passing the current path again does nothing and logs nothing. Any other path is only logged,
    // and the socket keeps its first path.
    if (path == socketPath)
        return;
    syslog(LOG_INFO, "Not allowed to change trigger socket to [%s]", path.c_str());
}

std::map<std::string, bool> TriggerEventHandler::retrieveTriggerStates()
{
    // The map is copied under the lock, so the caller gets a snapshot that later events do not
    // change.
    Tamber::Lock<Tamber::Mutex> lock(statesMutex);
    return triggerStates;
}

void TriggerEventHandler::withTriggerStates(const std::function<void(const std::map<std::string, bool>&)>& action)
{
    // eventMutex is taken first, as parseAndNotifyListeners does, so the action never sees a state
    // that is already in the map but not yet passed to the configurator.
    Tamber::Lock<Tamber::Mutex> lock(eventMutex);
    action(retrieveTriggerStates());
}

void TriggerEventHandler::parseAndNotifyListeners(const char* text)
{
    // decode needs at least six whitespace-separated tokens. It takes the third as the id and the
    // sixth, read as a number, as the state. For example, "[EVENT] triggerId: t1 , state: 1" gives
    // t1, on.
    const auto state = pellard::triggerevent::decode(text);
    if (!state) {
        syslog(LOG_WARNING, "Dropped trigger event without a trigger state: [%s]", text);
        return;
    }

    // Holding eventMutex over both the update and the notify makes concurrent events reach the
    // configurator in the order they entered the map.
    Tamber::Lock<Tamber::Mutex> lock(eventMutex);
    {
        Tamber::Lock<Tamber::Mutex> statesLock(statesMutex);
        triggerStates[state->id] = state->on;
    }
    syslog(LOG_INFO, "Recieved event from hestrel [%s] state [%d]", state->id.c_str(), state->on ? 1 : 0);
    // When checked_get yields no pointer, the state is still recorded, but no configurator is
    // told.
    if (RouteConfigurator* configurator = routeConfigurator.checked_get())
        configurator->notify(state->id, state->on);
}

void TriggerEventHandler::triggerEventListerner()
{
    syslog(LOG_INFO, "Starting Trigger event handler");
    std::vector<char> buffer(bufferSize);
    follow(thread, [&] {
        (void)sendMonitorRequest();
        // Checked between packets too: a daemon that never pauses would otherwise keep
        // stop() waiting, as no interrupt reaches a receive that finds a packet.
        while (!thread.stopRequested()) {
            // The buffer is zeroed and at most bufferSize - 1 bytes are read, so the text always
            // ends in a NUL. A packet with an inner NUL byte is parsed only up to that byte.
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
            // An interrupted receive is retried on the same connection.
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                syslog(LOG_INFO, "trigger daemon closed connection");
            else
                syslog(LOG_INFO, "error recieved from triggerSock:%s", strerror(errno));
            // Returning ends this connection's loop and gives control back to follow().
            return;
        }
    });
}
