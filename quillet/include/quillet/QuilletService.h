#pragma once

#include "daemon/RunInterface.h"
#include "quillet/PppParams.h"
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
// setState and getMultiClassResult. `states` has its own mutex.
class QuilletService : public SessionServiceInterface<Config> {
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
    NotifyInterface* getNotifier() override;
    // The reply status: 0, or 1 when a relayed request got no answer.
    int execute(const std::string& command, std::string& output) override;

    void setState(const std::string& text);
    bool parseParams(const std::vector<std::string>& fields, PppParams_t& params);
    int executeCmd(PppParams_t& params);
    bool setInterfaceMtu(uint16_t unit, uint32_t mtu);
    void registerExitStatusHandler(const int& pid, const int& link, int unit);
    int getMultiClassResult(int numClasses, ppp_link_type_t type);
    void initMultiClassMap();

private:
    void runSubmoduleCommands(const std::string& command);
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

// The process's service, for the pppd event thread.
extern QuilletService* pQuilletService;

// Fast-path programming of a channel (MPLS label 0x1800 + link) and of a bundle.
bool addChannel(short link, uint8_t id, ppp_link_type_t type);
bool addBundle(uint8_t id, ppp_link_type_t type, uint16_t ipcpEncap);
// A command-line request as the sub-module gets it: "$execute$" dropped, 256 bytes.
std::string encodeCounterMessage(const std::string& params);
// The restart request for a link, 256 bytes.
std::string encodeRestartPppd(int link);
// The fast-path id of a bundle.
uint8_t fastPathId(uint16_t bundleId);

// Files a started pppd for `link` and `unit` (logged when the link is outside the
// table) and has its end watched: the end is half of the link's restart rendezvous.
void watchPppd(int pid, int link, int unit);

// Thread bodies: the watcher of every pppd's end, the pppd event server.
void* exitStatusHndlr(void* watcher);
void* alarmServer(void*);

// atoi without its undefined behaviour: the leading decimal number (blanks and a sign
// allowed), 0 when there is none, clamped to the range of int.
int toInt(const std::string& text);
// True when the whole text is a decimal number (a sign allowed).
bool isNumber(const std::string& text);

} // namespace quillet
