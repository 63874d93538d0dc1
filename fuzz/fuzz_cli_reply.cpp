// The clients' handling of what a daemon sends back: the reply header and text of the
// command-line client, and the monitor's printing of packets. The input is a list of
// packets, each a 16-bit length and that many bytes.
#include "daemon/DefaultCliAction.h"
#include "daemon/DefaultMonitorAction.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> packets;
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint16_t length;
        std::memcpy(&length, data + pos, 2);
        pos += 2;
        const size_t take = std::min<size_t>(length, size - pos);
        packets.emplace_back(reinterpret_cast<const char*>(data + pos), take);
        pos += take;
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    for (const auto& p : packets) {
        // What does not fit in the socket is simply not sent: the reader must cope with
        // any prefix of a reply.
        if (send(pair[1], p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break;
    }
    close(pair[1]);

    std::ostringstream out;
    DefaultCliAction cli("/nonexistent", "x", out);
    const int result = cli.readReply(pair[0]);
    if (result < -1 || result > 1)
        __builtin_trap();
    close(pair[0]);

    DefaultMonitorAction monitor("/nonexistent", "monitor", out);
    for (const auto& p : packets)
        monitor.printPacket(p.data(), p.size());
    return 0;
}
