// One "execute" request and its reply through the real ClientHandler, against a bare
// SOCK_SEQPACKET ping-pong that moves the same packets, measured in the same run.
#include "common/RatioReporter.h"

#include "daemon/ClientHandler.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const daemonPath = "/tmp/bench-daemon.sock";
const char* const barePath = "/tmp/bench-bare.sock";

// A service whose execute answers "$execute$text" with 16 characters and leaves the output
// untouched for any other command, so the reply's packet count depends only on the command; every
// lifecycle call succeeds without doing anything.
class QuietService : public ServiceInterface {
public:
    std::vector<std::string> getState() override { return {}; }
    int init() override { return 0; }
    int start(NotifyInterface*) override { return 0; }
    int reload() override { return 0; }
    int stop() override { return 0; }
    int execute(const std::string& command, std::string& output) override
    {
        if (command == "$execute$text")
            output = "0123456789abcdef";
        return 0;
    }
};

// Retries up to 1000 times a millisecond apart, about one second in all, because each server
// starts on another thread and may not be listening yet; after that the process exits.
int connectTo(const char* path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    for (int i = 0; i < 1000; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            return fd;
        usleep(1000);
    }
    std::perror("connect");
    std::exit(1);
}

int listenAt(const char* path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    // Removing a socket file left by an earlier run keeps bind from failing.
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 5) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

// The reference: a server that answers each request with the packets a reply of the
// same kind has (a header, and a text packet when `withText`).
void bareServer(int listenFd)
{
    // Serves only the single client it accepts, until that client closes its end and recv returns
    // 0.
    const int c = accept(listenFd, nullptr, nullptr);
    char buffer[90000];
    const int32_t header[2] = {0, 16};
    for (;;) {
        const ssize_t n = recv(c, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        send(c, header, sizeof(header), MSG_NOSIGNAL);
        // The request's last byte chooses the reply: "$execute$text" ends in 't' and gets a second
        // packet, "$execute$ping" ends in 'g' and gets the header alone, matching the 2 and 1 that
        // roundTrips reads.
        if (buffer[n - 1] == 't')
            send(c, "0123456789abcdef", 16, MSG_NOSIGNAL);
    }
    close(c);
}

// Each iteration reads exactly `replyPackets` packets; a wrong count would leave a packet behind
// for the next iteration or block on one that never comes.
void roundTrips(benchmark::State& state, int fd, const std::string& request, int replyPackets)
{
    char buffer[70000];
    for (auto _ : state) {
        if (send(fd, request.data(), request.size(), 0) < 0)
            state.SkipWithError("send");
        for (int i = 0; i < replyPackets; ++i) {
            if (recv(fd, buffer, sizeof(buffer), 0) <= 0)
                state.SkipWithError("recv");
        }
    }
}

int daemonFd = -1;
int bareFd = -1;

void BM_ClientHandler_EmptyReply(benchmark::State& state)
{
    roundTrips(state, daemonFd, "Singlecast $execute$ping", 1);
}
void BM_BarePingPong_OnePacket(benchmark::State& state)
{
    roundTrips(state, bareFd, "Singlecast $execute$ping", 1);
}
void BM_ClientHandler_TextReply(benchmark::State& state)
{
    roundTrips(state, daemonFd, "Singlecast $execute$text", 2);
}
void BM_BarePingPong_TwoPackets(benchmark::State& state)
{
    roundTrips(state, bareFd, "Singlecast $execute$text", 2);
}

// Each daemon case follows its bare reference, so both run in the same conditions.
BENCHMARK(BM_BarePingPong_OnePacket)->MinTime(2.0);
BENCHMARK(BM_ClientHandler_EmptyReply)->MinTime(2.0);
BENCHMARK(BM_BarePingPong_TwoPackets)->MinTime(2.0);
BENCHMARK(BM_ClientHandler_TextReply)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    QuietService service;
    ClientHandler handler(daemonPath, "bench", &service);
    if (!handler.isGood()) {
        std::perror("control socket");
        return 1;
    }
    // handler.start() blocks, so it runs on its own thread; the connects below retry until each
    // listener is up.
    std::thread daemonLoop([&] { handler.start(); });
    const int bareListen = listenAt(barePath);
    std::thread bareLoop(bareServer, bareListen);
    daemonFd = connectTo(daemonPath);
    bareFd = connectTo(barePath);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string stop = "Singlecast stop";
    // Sent before the join so the daemon loop has a request that lets it return.
    send(daemonFd, stop.data(), stop.size(), 0);
    daemonLoop.join();
    // Closing the client makes bareServer's recv return 0, ending its loop before the join.
    close(bareFd);
    bareLoop.join();

    // The names passed here must match the registered benchmark functions, or there is no ratio to
    // report.
    const double empty = reporter.ratio("BM_ClientHandler_EmptyReply", "BM_BarePingPong_OnePacket");
    const double text = reporter.ratio("BM_ClientHandler_TextReply", "BM_BarePingPong_TwoPackets");
    std::printf("control socket round trip, reply with text: %.2f x bare ping-pong (goal <= 1.5)\n", text);
    std::printf("control socket round trip, empty reply: %.2f x bare ping-pong (goal <= 1.5)\n", empty);
    return 0;
}
