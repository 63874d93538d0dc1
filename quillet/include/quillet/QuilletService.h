#pragma once

#include "daemon/RunInterface.h"
#include "quillet/PppParams.h"
#include "quillet/PppdEvent.h"
#include "quillet/QuilletConfig.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace quillet {

class PppInterfaceAdapter;
class QuilletDaemonHandler;

using multiclass = int;

// The service of the multilink-PPP daemon: runs the sub-module's commands (fast path,
// pppd processes, MTUs), relays counter requests, keeps the state texts for monitor
// clients, starts the pppd event thread and uploads the ini file at reload.
//
// Threads: the main thread calls every virtual operation; the pppd event thread calls
// getMultiClassResult, getNotifier and setState: the service is the event handler's
// sink from its construction to its end. `states` has its own mutex.
class QuilletService : public SessionServiceInterface<Config>, public PppdEventSink {
public:
    static constexpr size_t stateLimit = 1000;              // newest texts kept
    static constexpr std::chrono::seconds uploadLimit{30};   // tftp is killed after this
    static constexpr const char* uploadSource = "/tmp/quillet.ini";
    static constexpr const char* uploadTarget = "/tmp/varnel.ini";

    QuilletService();
    ~QuilletService() override;
    QuilletService(const QuilletService&) = delete;
    QuilletService& operator=(const QuilletService&) = delete;

    int init(Config* config) override;
    int start() override;
    bool reload(Config* config) override;
    bool stop() override;
    std::vector<std::string> getState() override;
    void setNotifier(NotifyInterface* n) override;
    NotifyInterface* getNotifier() override; // the event sink's too
    // The reply status: 0, or 1 when a relayed request got no answer.
    int execute(const std::string& command, std::string& output) override;

    void setState(const std::string& text) override;
    // The service's own names for the sub-module's commands (SubmoduleCommands.h) and
    // for the pppd exit watcher (ExitWatcher.h).
    bool parseParams(const std::vector<std::string>& fields, PppParams_t& params);
    int executeCmd(PppParams_t& params);
    bool setInterfaceMtu(uint16_t unit, uint32_t mtu);
    void registerExitStatusHandler(const int& pid, const int& link, int unit);
    int getMultiClassResult(int numClasses, ppp_link_type_t type) override;
    void initMultiClassMap();

private:
    // A state text of the sub-module: kept, and sent to monitor clients.
    void stateText(const std::string& text);
    int relayRequest(const std::string& command, std::string& output);
    QuilletDaemonHandler* handler();
    void stopEventThread();

    Config* config = nullptr;
    std::deque<std::string> states;
    std::mutex statesMutex;
    PppInterfaceAdapter* adapter = nullptr;
    std::map<int, multiclass> multiClassMap;
    pthread_t eventThread{};
    bool eventThreadStarted = false;
};

} // namespace quillet
