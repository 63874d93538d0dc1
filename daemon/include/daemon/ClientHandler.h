#pragma once

#include "daemon/AcceptPause.h"
#include "daemon/PollSet.h"
#include "daemon/RunInterface.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

// The foreground server of a running daemon: owns the control socket (Unix
// SOCK_SEQPACKET), serves one request at a time in the main thread through the run
// action's ServiceInterface, and as the daemon's notifier pushes "[EVENT]" packets to
// every monitor client from any thread.
//
// Protocol: a request is "Singlecast " or "Broadcast " followed by the command text. A
// reply is a header {int32 status, int32 length} in host byte order followed by `length`
// bytes of text in packets of at most 65535 bytes. "monitor" is answered by one
// "[STATE] line" packet per state line and no header; a client whose last request had
// the "Broadcast " prefix also gets every "[EVENT] text" packet. No client can hold the
// loop: one that leaves its replies or events unread is disconnected.
class ClientHandler : public NotifyInterface {
public:
    ClientHandler(const std::string& socketPath, const std::string& name, ServiceInterface* service);
    ~ClientHandler() override;
    ClientHandler(const ClientHandler&) = delete;
    ClientHandler& operator=(const ClientHandler&) = delete;

    // Sends "[EVENT] text" to every monitor client without ever blocking: a monitor that
    // cannot take the packet loses it, and one that keeps failing is disconnected.
    void notify(const std::string& text) override;

    // The server loop; returns -1 once a "stop" has been served.
    virtual int start();
    // Adds every client's descriptor to the set of the next pass.
    virtual void registerClients(PollSet* set);
    // Accepts a waiting client and serves one request of every ready client; -1 (a
    // served "stop") ends the loop.
    virtual int acceptClient(const PollSet* set);

    bool isGood() const { return good; }

    static constexpr size_t maxRequestSize = 89999;
    static constexpr size_t maxChunkSize = 65535;
    static constexpr int listenBacklog = 5;
    static constexpr int clientSendBuffer = 4 << 20;
    // A monitor is disconnected once its sends have failed this many times in a row over
    // at least this long; a short burst it cannot keep up with only costs packets.
    static constexpr unsigned monitorFailureLimit = 8;
    static constexpr std::chrono::seconds monitorFailureTime{2};
    // The loop waits at most this long for a command client to make room for the rest of
    // a reply (it waits at all only once the client has left a send buffer's worth
    // unread); a client that takes longer is disconnected, so that no client can hold the
    // loop. Each wait has its own bound: a client that keeps reading is never cut off.
    static constexpr std::chrono::milliseconds replySendLimit{250};

    enum messageTypes { NONE = 0, SINGLECAST = 1, BROADCAST = 2 };
    enum daemonCommands { START = 0, STOP = 1, RELOAD = 2, MONITOR = 3, EXECUTE = 4 };

    // Splits a request into its kind (by prefix) and the command text after the first blank.
    static std::string getMsgTypeAndCommand(const std::string& message, messageTypes& type);

protected:
    struct socketInfo_ {
        int fd;
        messageTypes type;
        // Monitor delivery health; guarded by socketLock_.
        unsigned failedSends = 0;
        std::chrono::steady_clock::time_point firstFailure{};
        bool dropped = false;
        // A reply could not be sent within replySendLimit; the main thread's walk
        // disconnects the client. Main thread only.
        bool stalled = false;
    };

    // One reply's sends: how long the send waiting now may still wait for the client.
    struct ReplyWait {
        std::chrono::steady_clock::time_point deadline{};
        bool waiting = false;
        bool stalled = false;
        bool failed = false; // a send failed: the rest of the reply is not tried
    };

    int createCommunicationSocket(const std::string& path);
    int processRcvdCommand(const std::string& message, socketInfo_& client);
    bool sendCommandOutput(socketInfo_& client, const std::string& output, int status);
    void sendTlvHeader(int fd, int status, int length, ReplyWait& wait);
    // Sends `length` bytes in packets of at most maxChunkSize; returns the offset reached.
    // Once a wait has run out or a send failed, nothing more of the reply is sent.
    int writeToSocket(int fd, const char* buffer, size_t length, ReplyWait& wait);
    // Waits for room to send on `fd` within replySendLimit; false when it ran out.
    static bool waitForRoom(int fd, ReplyWait& wait);
    void sendSessionInfo(socketInfo_& client, const std::string& tag, const std::vector<std::string>& lines);
    // One "tag text" packet to a monitor, without blocking; caller holds socketLock_.
    // Returns true when the client is to be disconnected now.
    bool sendToClient(socketInfo_& client, const std::string& packet);
    static const std::map<std::string, daemonCommands>& initComdStringMap();
    static std::string copyToString(const char* bytes, size_t length);
    void removeClient(std::list<socketInfo_>::iterator client);
    // The listening socket joins a pass unless accepting is paused for want of descriptors;
    // a pass's timeout (ms, -1 none) is cut short to end with such a pause.
    void addListener(PollSet* set, AcceptPause::Clock::time_point now) const;
    int passTimeout(AcceptPause::Clock::time_point now, int timeoutMs) const;
    // Runs a service call; an exception is logged and gives -1.
    static int guarded(const std::function<int()>& call);

    std::string socketPath;
    std::string name;
    int listenFd = -1;
    bool good = false;
    ServiceInterface* service;

    // Process-wide list of connected clients in order of acceptance. The main thread
    // changes it (under socketLock_) and walks it without the lock; notify walks it
    // under the lock from any thread.
    static std::list<socketInfo_> clientSockets_;
    static pthread_mutex_t socketLock_;

private:
    std::vector<char> receiveBuffer_;
    AcceptPause acceptPause_;
};
