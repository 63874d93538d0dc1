#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// A sibling daemon's control socket as a daemon's listeners meet it: a Unix
// sequenced-packet server where a client that sends "Broadcast ..." becomes a monitor,
// gets one packet per state line at once and then every broadcast packet. Written from
// the control-socket protocol alone, apart from the daemon's own code.
//
// Bad behaviour on demand: close every connection (the daemon vanishes for a moment),
// stop listening (connections are refused) and listen again (it reappears), close each
// connection as soon as it is accepted (flapping), or accept and never read or send.
class MonitorPeer {
public:
    enum class Mode {
        Serve,       // as the real daemon does
        CloseAtOnce, // accept, then close at once
        NeverRead,   // accept, then neither read nor send
    };

    explicit MonitorPeer(std::string path, bool listening = true);
    ~MonitorPeer();
    MonitorPeer(const MonitorPeer&) = delete;
    MonitorPeer& operator=(const MonitorPeer&) = delete;

    const std::string& path() const { return path_; }

    // The state line of `key`, sent to every new monitor (in key order) after it asked.
    void setState(const std::string& key, const std::string& packet);
    // Sends `packet` to every monitor; returns how many it reached.
    size_t broadcast(const std::string& packet);
    // Closes every connection; the socket keeps listening.
    void closeClients();
    // Stops listening and removes the socket file: connections are refused.
    void refuse();
    // Listens again after refuse(); false when the socket cannot be made.
    bool listen();
    void setMode(Mode mode);

    size_t monitors() const;
    // Connections held open now (monitors or not).
    size_t connections() const;
    // Connections accepted since the start.
    size_t accepted() const;
    // Every packet received from clients, in order.
    std::vector<std::string> requests() const;
    bool waitForMonitors(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    bool waitForAccepted(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    struct Client {
        int fd;
        bool monitor;
    };
    void run();
    void wake();
    bool openLocked();
    void closeClientLocked(size_t index);
    void sendLocked(Client& client, const std::string& packet);

    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    Mode mode_ = Mode::Serve;
    bool stopping_ = false;
    std::vector<Client> clients_;
    std::map<std::string, std::string> states_;
    std::vector<std::string> requests_;
    size_t accepted_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
};

// The trigger daemon's packets: "[EVENT] triggerId: t1 , state: 1" and its "[STATE]" form.
std::string triggerEvent(const std::string& id, int state);
std::string triggerState(const std::string& id, int state);

// Runs a fake daemon on `path` driven by lines on standard input, for the demo: each
// line is handed to `packetOf`, which returns the packet to broadcast (empty: nothing);
// the lines "close", "refuse" and "listen" act on the peer itself. Prints what happens.
int runInteractive(const std::string& name, const std::string& path, MonitorPeer& peer,
                   std::string (*packetOf)(MonitorPeer& peer, const std::string& line));

} // namespace peers
