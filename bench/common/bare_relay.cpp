// The least a relay of pppd events can do, as the benchmarks' reference: read 136-byte
// records from plugin connections, send each as one 256-byte message over TCP and as
// one "[EVENT]" packet to monitor clients. No logging, no tables.
//   bare_relay PLUGIN_SOCKET TCP_PORT MONITOR_SOCKET

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The old socket file is removed before binding, so a rerun can bind the same path again. On any
// failure the process exits, which means callers always get a listening descriptor.
int unixListener(const char* path, int type)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    ::unlink(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
        std::perror(path);
        std::exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_relay PLUGIN_SOCKET TCP_PORT MONITOR_SOCKET\n");
        return 2;
    }
    // Plugin records come over a stream and may arrive in pieces. Monitors use SOCK_SEQPACKET, so
    // each event reaches them as one packet.
    const int plugins = unixListener(argv[1], SOCK_STREAM);
    const int monitors = unixListener(argv[3], SOCK_SEQPACKET);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    ::inet_pton(AF_INET, QUILLET_SUBMODULE_ADDRESS, &addr.sin_addr); // where the daemon connects
    // Retries every 10 ms with no limit until the daemon's listener accepts.
    while (::connect(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        ::usleep(10000);
    // sizeof - 1 leaves the terminating NUL out of what is sent.
    const char greeting[] = "[ORLA_EVENT]$MLPPP_CONTROLLER_CMDTYPE_START_PPPD";
    ::send(tcp, greeting, sizeof(greeting) - 1, MSG_NOSIGNAL);

    // Entries 0 and 1 are the two listeners, and plugin connections start at index 2. partial is
    // kept in step with fds, so partial[i] holds connection i's unfinished record. Its first two
    // entries stay unused.
    std::vector<pollfd> fds{{plugins, POLLIN, 0}, {monitors, POLLIN, 0}};
    std::vector<std::string> partial(2);
    std::vector<int> clients;
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            // The new entry has revents 0, so the loop below skips it until the next poll.
            fds.push_back({::accept4(plugins, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
            partial.emplace_back();
        }
        if (fds[1].revents & POLLIN)
            clients.push_back(::accept4(monitors, nullptr, nullptr, SOCK_CLOEXEC));
        for (size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            char buffer[136];
            // Reads only the bytes still missing from the current record, so a buffer never mixes
            // two records. With 100 bytes already held, at most 36 are read.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer) - partial[i].size());
            if (n <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                partial.erase(partial.begin() + static_cast<long>(i));
                // Erasing shifts the next connection into slot i. Decrementing i offsets the
                // loop's increment so that connection is not skipped.
                --i;
                continue;
            }
            partial[i].append(buffer, static_cast<size_t>(n));
            if (partial[i].size() < 136)
                continue;
            uint32_t event;
            int32_t pid;
            uint16_t localMru;
            // The fields are taken at fixed offsets of the 136-byte record, in host byte order.
            std::memcpy(&event, partial[i].data() + 32, 4);
            std::memcpy(&pid, partial[i].data() + 36, 4);
            std::memcpy(&localMru, partial[i].data() + 74, 2);
            partial[i].clear();
            // 257 bytes leave room for snprintf's NUL. The text is then padded with '$' to exactly
            // 256 bytes, and only those 256 are sent.
            char message[257];
            std::snprintf(message, sizeof(message), "[ORLA_EVENT]$KOV6$84$%u$0$0$0$%u$0$0$0$0$0$0$0$0$0$0", event,
                          localMru);
            const size_t used = std::strlen(message);
            std::memset(message + used, '$', 256 - used);
            ::send(tcp, message, 256, MSG_NOSIGNAL);
            char text[160];
            const int length = std::snprintf(text, sizeof(text), "[EVENT] {\"type\": \"LCP_UP\",\"pid\": \"%d\","
                                                                 "\"localMruResult\": \"%u\"}", pid, localMru);
            // MSG_DONTWAIT keeps a slow monitor from stalling the relay loop.
            for (const int c : clients)
                ::send(c, text, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}
