#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// A raw client of a Unix SOCK_SEQPACKET socket, for tests that speak a control socket
// byte by byte.
class SeqPacketClient {
public:
    SeqPacketClient() = default;
    explicit SeqPacketClient(const std::string& path);
    ~SeqPacketClient();
    SeqPacketClient(SeqPacketClient&& other) noexcept;
    SeqPacketClient& operator=(SeqPacketClient&& other) noexcept;
    SeqPacketClient(const SeqPacketClient&) = delete;
    SeqPacketClient& operator=(const SeqPacketClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& packet);
    // One packet; nullopt on timeout; an empty string at end of file.
    std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void close();

private:
    int fd_ = -1;
    // Room for the largest packet, made once: a client that reads thousands of packets
    // must keep up with the daemon that sends them.
    std::vector<char> buffer_;
};

// Connects to `path`, retrying until the socket accepts or `timeout` passes.
SeqPacketClient connectWhenReady(const std::string& path,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

} // namespace testkit
