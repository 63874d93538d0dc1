// The server's handling of one request packet: prefix and command split, the stop,
// reload, monitor and execute branches, and the reply written back.
#include "daemon/ClientHandler.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// execute echoes at most 4096 characters and returns 0 or 1 depending on the command length modulo
// 3, so both outcomes are reached.
class EchoService : public ServiceInterface {
public:
    std::vector<std::string> getState() override { return {"state one", "state two"}; }
    int init() override { return 0; }
    int start(NotifyInterface*) override { return 0; }
    int reload() override { return 1; }
    int stop() override { return 0; }
    int execute(const std::string& command, std::string& output) override
    {
        output = command.substr(0, 4096);
        return command.size() % 3 == 0 ? 0 : 1;
    }
};

// Opens the protected request handler and client record to the fuzzer.
struct Probe : ClientHandler {
    using ClientHandler::ClientHandler;
    using ClientHandler::processRcvdCommand;
    using ClientHandler::socketInfo_;
};

// Built once and shared by every input. The pid in the path keeps parallel fuzz processes apart,
// and atexit removes the socket file.
Probe* probe()
{
    static EchoService service;
    static const std::string path = "/tmp/fuzz-ctl." + std::to_string(getpid()) + ".sock";
    static Probe* handler = [] {
        auto* h = new Probe(path, "fuzz", &service);
        std::atexit([] { unlink(path.c_str()); });
        return h;
    }();
    return handler;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs longer than a request may be are skipped.
    if (size > ClientHandler::maxRequestSize)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    // The client record holds one end of a socket pair, so the handler's replies can be read back
    // from the other end.
    Probe::socketInfo_ client{pair[0], ClientHandler::NONE};
    const std::string message(reinterpret_cast<const char*>(data), size);
    const int result = probe()->processRcvdCommand(message, client);
    // Any result outside -1, 0 and 1 aborts and is reported as a finding.
    if (result != 0 && result != -1 && result != 1)
        std::abort();
    char buffer[70000];
    // Drains whatever replies were written. MSG_DONTWAIT ends the loop once the queue is empty,
    // instead of blocking.
    while (recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
