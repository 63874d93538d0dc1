/*
 * Quillet's service: it starts the pppd event thread, runs the commands the handler receives and
 * relays some of them to the sub-module. execute passes text containing VarnelUtils::marker to
 * runSubmoduleCommands. That text becomes state lines, which are kept in a bounded list and passed
 * to the notifier. Other commands are relayed by name, either as one-way messages or as exchanges
 * whose answer fills output. The handler is the notifier, found by dynamic_cast, so relaying is
 * skipped while no QuilletDaemonHandler is set.
 */
#include "quillet/QuilletService.h"

#include "ChildProcess.h"
#include "OrlaNotifier.h"
#include "QuilletDaemonHandler.h"
#include "lorni/Lorni.h"
#include "quillet/ExitWatcher.h"
#include "quillet/PppInterfaceAdapter.h"
#include "quillet/PppdEventServer.h"
#include "quillet/SubmoduleCommands.h"
#include "quillet/VarnelUtils.h"
#include "tamber/Thread.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace quillet {

namespace {

// A substring test, so a command matches wherever the word appears in it.
bool contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

// The pppd event thread: serves until "stop".
void* alarmServer(void*)
{
    // Blocks in pppd_wait_for_event until the event server is stopped; stopEventThread then joins
    // the thread.
    Tamber::runThreadBody("pppd-events", [] { pppd_wait_for_event(handlePppdNotificationEvent); });
    return nullptr;
}

} // namespace

QuilletService::QuilletService()
{
    // Registers this object for pppd events before the thread starts; the destructor unregisters
    // it.
    setPppdEventSink(this);
    initMultiClassMap();
    if (nubo_ppp_enablePppUplane() != 0)
        syslog(LOG_ERR, "Failed to enable U-Plane traffic");
}

QuilletService::~QuilletService()
{
    // Normally done by stop(); the event thread must never outlive the service.
    stopEventThread();
    unsetPppdEventSink(this);
}

void QuilletService::initMultiClassMap()
{
    multiClassMap = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}};
}

// For example, a multilink with 2 classes gives 1, and one with 7 classes (not in the map) gives
// 0. A single link gives 3, and any other type gives 0.
int QuilletService::getMultiClassResult(int numClasses, ppp_link_type_t type)
{
    if (type == PPP_LINK_MULTICLASS_MULTILINK || type == PPP_LINK_MULTILINK) {
        const auto found = multiClassMap.find(numClasses);
        return found == multiClassMap.end() ? 0 : found->second;
    }
    return type == PPP_LINK_SINGLE ? 3 : 0;
}

int QuilletService::init(Config* c)
{
    if (c == nullptr) {
        syslog(LOG_ERR, "Invalid configuration");
        return 1;
    }
    config = c;
    return 0;
}

int QuilletService::start()
{
    // Failures here are only logged, and start goes on.
    if (::setuid(0) != 0)
        syslog(LOG_ERR, "setuid(0) failed: %s", strerror(errno));
    if (::setgid(0) != 0)
        syslog(LOG_ERR, "setgid(0) failed: %s", strerror(errno));
    adapter = PppInterfaceAdapter::instance();
    // OrlaNotifier receives the handler, which is null when the notifier is not a
    // QuilletDaemonHandler.
    OrlaNotifier::instance().set(handler());
    // eventThreadStarted is set only when the thread exists, so stopEventThread joins only a real
    // thread.
    if (pthread_create(&eventThread, nullptr, alarmServer, nullptr) != 0)
        syslog(LOG_ERR, "Unable to create pppd alarm server");
    else
        eventThreadStarted = true;
    return 0;
}

// The event server is stopped first so that pppd_wait_for_event returns and the join can finish.
// Clearing the flag makes a second call return at once.
void QuilletService::stopEventThread()
{
    if (!eventThreadStarted)
        return;
    PppdEventServer::instance().stop();
    pthread_join(eventThread, nullptr);
    eventThreadStarted = false;
}

bool QuilletService::stop()
{
    // pppd processes go on; the worker threads must not reach the handler, which goes
    // away once the loop has ended.
    stopEventThread();
    OrlaNotifier::instance().clear();
    return true;
}

bool QuilletService::reload(Config*)
{
    // Uploads uploadSource to the sub-module with tftp on port 69, waiting at most uploadLimit.
    const std::vector<std::string> argv = {
        "tftp", "-l", uploadSource, "-r", uploadTarget, QuilletDaemonHandler::submoduleAddress, "-p", "69"};
    const pid_t pid = spawnProcess(argv, true);
    // A failed spawn becomes a WaitFailed result carrying errno, so one check covers both
    // failures. Only an exit with code 0 counts as success.
    const ChildEnd end = pid == -1 ? ChildEnd{ChildEnd::WaitFailed, errno} : waitForChild(pid, uploadLimit);
    if (end.kind != ChildEnd::Exited || end.code != 0) {
        syslog(LOG_ERR, "QuilletService::%s() mlppp.ini file upload is failed", "reload");
        return false;
    }
    syslog(LOG_INFO, "QuilletService::%s() exited with exit code:%d", "reload", end.code);
    // After a successful upload, the sub-module is told to reload, but only if a handler is set.
    if (QuilletDaemonHandler* h = handler(); h != nullptr)
        h->notifyToOrla(VarnelUtils::paddMsg(std::string(VarnelUtils::marker) + "$" + "reload"));
    return true;
}

std::vector<std::string> QuilletService::getState()
{
    std::lock_guard<std::mutex> lock(statesMutex);
    return std::vector<std::string>(states.begin(), states.end());
}

// Keeps the newest stateLimit lines, dropping the oldest first.
void QuilletService::setState(const std::string& text)
{
    std::lock_guard<std::mutex> lock(statesMutex);
    states.push_back(text);
    while (states.size() > stateLimit)
        states.pop_front();
}

void QuilletService::setNotifier(NotifyInterface* n)
{
    notifier = n;
}

NotifyInterface* QuilletService::getNotifier()
{
    return notifier;
}

int QuilletService::execute(const std::string& command, std::string& output)
{
    syslog(LOG_INFO, "QuilletService::%s() called", "execute");
    int status = 0;
    if (contains(command, VarnelUtils::marker))
        runSubmoduleCommands(command, [this](const std::string& text) { stateText(text); });
    else
        status = relayRequest(command, output);
    syslog(LOG_INFO, "Leaving QuilletService::%s()", "execute");
    return status;
}

void QuilletService::stateText(const std::string& text)
{
    setState(text);
    if (notifier != nullptr)
        notifier->notify(text);
}

int QuilletService::relayRequest(const std::string& command, std::string& output)
{
    QuilletDaemonHandler* h = handler();
    if (h == nullptr)
        return 0;
    // Loopback and counter-reset commands are one-way messages. The three get commands wait for an
    // answer and give status 1 when the exchange fails. Any other command is ignored with status
    // 0.
    if (contains(command, "start_loopback") || contains(command, "stop_loopback") ||
        contains(command, "MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS")) {
        h->notifyToOrla(encodeCounterMessage(command));
        return 0;
    }
    if (contains(command, "MLPPP_CONTROLLER_CMDTYPE_GET_API") ||
        contains(command, "MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS") ||
        contains(command, "MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER")) {
        return h->getConfigFromOrla(encodeCounterMessage(command), output) ? 0 : 1;
    }
    return 0;
}

bool QuilletService::parseParams(const std::vector<std::string>& fields, PppParams_t& params)
{
    return quillet::parseParams(fields, params);
}

int QuilletService::executeCmd(PppParams_t& params)
{
    return quillet::executeCmd(params);
}

bool QuilletService::setInterfaceMtu(uint16_t unit, uint32_t mtu)
{
    return quillet::setInterfaceMtu(unit, mtu);
}

void QuilletService::registerExitStatusHandler(const int& pid, const int& link, int unit)
{
    watchPppd(pid, link, unit);
}

QuilletDaemonHandler* QuilletService::handler()
{
    return dynamic_cast<QuilletDaemonHandler*>(notifier);
}

} // namespace quillet
