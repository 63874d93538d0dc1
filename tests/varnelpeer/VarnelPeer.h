#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The peer daemon on the transport interface sub-module, as tests, benchmarks and the
// demo need it: a TCP server (port 8888) that the multilink-PPP daemon connects to, and
// a TFTP server (UDP 69) that receives its ini upload. Written from the wire's point of
// view, independently of the daemon.
//
// It records every connection, the greeting and each 256-byte message, checks the
// framing (a 48-byte greeting, then messages of exactly 256 bytes that begin with
// "[ORLA_EVENT]"), answers relayed requests as scripted, and can misbehave: be absent,
// reset connections, flap, black-hole connects, or stop reading. What it sends it fills
// to 256 bytes with "$" or, as a sender written in C does, with NUL bytes.
namespace varnelpeer {

using Clock = std::chrono::steady_clock;

constexpr const char* greeting = "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_START_PPPD";
constexpr size_t greetingSize = 48;
constexpr size_t frameSize = 256;
// Commands sent before the answer by Relay::Flood.
constexpr size_t floodCommands = 20480;

enum class Mode {
    Normal,      // accept, read and record
    Absent,      // nothing listens: connects are refused
    Refuse,      // accept and reset at once
    Flap,        // accept, read the greeting, close; `flaps` times, then Normal
    BlackHole,   // a full accept queue: connects hang until they time out
    StopReading, // accept, read the greeting, then read nothing more
};

// The state text of Relay::OtherBetween's command: longer than the answer it comes before.
inline const std::string betweenText = "between-header-and-answer-" + std::string(100, 'x');

enum class Relay {
    Answer,         // header (256 bytes: ACK name, size) then the answer of that size
    NoAnswer,       // say nothing
    EmptySize,      // a header whose size field is empty
    BadSize,        // a header announcing 50000 bytes
    Close,          // close the connection
    OtherFirst,     // a state-text command first, then the answer
    OtherBetween,   // the header, a state-text command longer than the answer, the answer
    SplitAnswer,    // the answer in two writes, 50 ms apart
    SplitHeader,    // the header in two writes, 20 ms apart, then the answer
    HeaderAlone,    // the header, then the answer 50 ms later
    ShortHeader,    // the header unfilled (its name and size only), the answer 50 ms later
    ShortJoined,    // the header unfilled and the answer in one write
    Flood,          // floodCommands delete-channel commands first (5 MiB), then the answer
};

enum class Tftp {
    Accept,  // take the upload
    Refuse,  // answer with a TFTP error
    Silent,  // never answer
};

struct Upload {
    std::string remoteName;
    std::string content;
};

// One message as received, with its connection number and arrival time.
struct Message {
    int connection;
    std::string frame; // 256 bytes as sent
    Clock::time_point at;
    // The "$"-separated fields without the padding, the marker included as first field.
    std::vector<std::string> fields() const;
};

class VarnelPeer {
public:
    // `tftpPort` 0: no TFTP server.
    explicit VarnelPeer(Mode mode = Mode::Normal, int port = 8888, int tftpPort = 69);
    ~VarnelPeer();
    VarnelPeer(const VarnelPeer&) = delete;
    VarnelPeer& operator=(const VarnelPeer&) = delete;

    // Changes behaviour; the current connection is closed unless the new mode is Normal.
    void setMode(Mode mode, int flaps = 0);
    void setRelay(Relay relay);
    void setTftp(Tftp tftp);
    // Called for every message on the peer's thread, as it arrives (benchmarks).
    void onMessage(std::function<void(const Message&)> callback);

    // Connections accepted so far (every mode counts).
    int connections() const;
    bool connected() const;
    bool waitConnections(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    std::vector<std::string> greetings() const;
    std::vector<Message> messages() const;
    // Framing faults seen, as text; empty when everything was well framed.
    std::vector<std::string> violations() const;
    std::vector<Upload> uploads() const;
    // Relayed requests received (their messages).
    std::vector<std::string> relayRequests() const;

    bool waitFor(const std::function<bool(const Message&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000), Message* found = nullptr) const;
    // Messages whose second field equals `type` (e.g. "KOV6", "MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD").
    std::vector<Message> messagesOfType(const std::string& type) const;
    bool waitCount(const std::string& type, size_t count,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    bool waitUploads(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // Writes bytes to the current connection as one write; false when not connected.
    bool send(const std::string& bytes);
    // The same in two writes, `pause` apart, cut after `at` bytes.
    bool sendSplit(const std::string& bytes, size_t at,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(30));
    // Writes the first `at` bytes now and the rest right before the next answer to a
    // relayed request, as a sender whose message TCP cut just before a request came.
    bool sendCut(const std::string& bytes, size_t at);
    void closeConnection();

    // "[ORLA_EVENT]" + fields joined by "$" + "$", filled with `fill` to 256 bytes.
    static std::string command(const std::vector<std::string>& fields, char fill = '$');
    // `text` cut or filled with `fill` to 256 bytes.
    static std::string padded(std::string text, char fill = '$');

private:
    struct Connection;
    void run();
    void applyMode();
    void openListener();
    void closeListener();
    void acceptOne();
    void readConnection();
    void handleFrame(const std::string& frame);
    void answerRelay(const std::string& frame);
    void serveTftp();
    bool writeLocked(const std::string& bytes);
    void closeConnectionLocked();

    const int port_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_;
    Mode requestedMode_ = Mode::Normal;
    int requestedFlaps_ = 0;
    unsigned modeRequests_ = 0;
    unsigned modeApplied_ = 0;
    int flapsLeft_ = 0;
    Relay relay_ = Relay::Answer;
    Tftp tftp_ = Tftp::Accept;
    std::function<void(const Message&)> callback_;

    int listenFd_ = -1;
    std::vector<int> holders_; // connections that fill the queue of a black hole
    int connFd_ = -1;
    int connNumber_ = 0;
    std::string inbound_;
    std::string owed_; // the rest of a message cut by sendCut
    bool greeted_ = false;
    int udpFd_ = -1;
    int wakeFd_ = -1;
    bool stopping_ = false;

    int connections_ = 0;
    std::vector<std::string> greetings_;
    std::vector<Message> messages_;
    std::map<std::string, size_t> typeCounts_;
    std::vector<std::string> violations_;
    std::vector<Upload> uploads_;
    std::vector<std::string> relayRequests_;
    std::thread thread_;
};

} // namespace varnelpeer
