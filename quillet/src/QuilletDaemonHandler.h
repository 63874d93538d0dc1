#pragma once

#include "daemon/ClientHandler.h"
#include "quillet/SubmoduleOutbox.h"
#include "quillet/SubmoduleReceiver.h"

#include <chrono>
#include <list>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The control-socket server extended by the TCP link to the sub-module's peer daemon:
// one poll loop in the main thread serves the control socket, its clients and the link.
//
// Link states: socket, not connected --try--> connecting --> connected (in
// inetSockets_, status file made, greeting sent) --end of connection--> a fresh socket,
// not connected. Tries are non-blocking with a connect timeout; after a failed try the
// next one waits retryPause. Messages to the sub-module go out whole, in order, from
// any thread without blocking: what the socket cannot take at once waits in an outbox
// that the loop flushes; a peer that takes nothing for sendLimit loses the connection.
// What the sub-module sends during a relayed exchange is held back, up to outboxLimit
// bytes, and run once the exchange is over.
class QuilletDaemonHandler : public ClientHandler {
public:
    static constexpr size_t readSize = 1024;
    static constexpr std::chrono::milliseconds connectTimeout{2000};
    static constexpr std::chrono::milliseconds retryPause{1000};
    static constexpr std::chrono::milliseconds sendLimit{5000};
    static constexpr std::chrono::milliseconds exchangeBudget{5000};
    static constexpr std::chrono::milliseconds longestWait{1000};
    static constexpr size_t outboxLimit = 4u << 20;
    static constexpr const char* statusFile = "/tmp/OrlaDaemonStatus.txt";
    // The sub-module's IPv4 address, fixed at build time: the TCP link's and the ini upload's.
    static const char* const submoduleAddress;

    QuilletDaemonHandler(const std::string& socketPath, const std::string& name, ServiceInterface* service);
    ~QuilletDaemonHandler() override;

    // The control socket and the TCP socket were both created.
    bool isGood() const { return ClientHandler::isGood() && inetGood; }

    int start() override;
    void registerClients(PollSet* set) override;

    // Sends one message to the sub-module; any thread, never blocks. Lost when not connected.
    void notifyToOrla(const std::string& msg);
    // Sends `msg` and waits (within exchangeBudget) for the answer; false when not
    // connected, timed out or the exchange failed.
    bool getConfigFromOrla(const std::string& msg, std::string& answer);

protected:
    enum class Link { Idle, Connecting, Connected };

    bool createSocket();
    void connectToServer(std::chrono::steady_clock::time_point now);
    void finishConnect(std::chrono::steady_clock::time_point now);
    void connectFailed(int error, std::chrono::steady_clock::time_point now);
    void connected();
    void createOrlaConnectionStatusFile();
    void saveConnection(int fd);
    void sendFirstMsg();
    int processRcvdCommand(const std::string& msg);
    bool waitForResp(int fd, std::string& result);
    // Keeps sub-module text that arrived during an exchange for the loop (`pending`);
    // `whole`: nothing more belongs to the message it ends.
    void holdBack(std::string_view bytes, bool whole);
    // Hands what was held back to the receiver.
    void takeBack(std::chrono::steady_clock::time_point now);
    // Where a lost connection was found: by the loop, or during a relayed exchange.
    enum class LostIn { Loop, Exchange };
    // The sub-module connection ended or was given up: it is closed and a fresh socket
    // made; what was received on it is taken as all there will be (a message it cut is
    // dropped with a log line), and the messages it finished run: at once from the loop,
    // once the exchange is over from within one.
    void connectionLost(std::chrono::steady_clock::time_point now, LostIn where);
    // Replaces a socket that cannot be used again (closed by the caller) by a fresh one,
    // not connected.
    void freshSocket();
    void close(int fd);
    void closeConnections();
    int connectServer(const PollSet* set);
    void flushOutbox(std::chrono::steady_clock::time_point now);
    bool outboxStalled(std::chrono::steady_clock::time_point now);
    // The messages the receiver has finished (and one that may end unfilled once `now`
    // is past its quiet time), with the text it dropped logged.
    std::string takeReceived(std::chrono::steady_clock::time_point now);
    static void logDropped(const std::vector<std::string>& dropped);
    void deliverReceived(std::chrono::steady_clock::time_point now);
    int nextTimeout(std::chrono::steady_clock::time_point now) const;
    void drainWake();

    bool inetGood = false;
    int inetFd = -1;
    std::string serverIp;
    int port = 8888;
    std::string firstMsg = "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_START_PPPD";
    std::string pending;
    // Where pieces of `pending` that are whole messages (or ends of one) end.
    std::vector<size_t> pendingEnds_;
    // Bytes of the current exchange not held back: pending was full.
    size_t heldBackDropped_ = 0;

    // Connected sub-module sockets (at most one) and what is still to be sent to them;
    // guarded by socketLock_, which is never held across a blocking call.
    static std::list<int> inetSockets_;
    static pthread_mutex_t socketLock_;
    static SubmoduleOutbox outbox_;

private:
    int wakeFd_ = -1;
    Link link_ = Link::Idle;
    std::chrono::steady_clock::time_point nextTry_{};
    std::chrono::steady_clock::time_point connectDeadline_{};
    SubmoduleReceiver receiver_;
};

} // namespace quillet
