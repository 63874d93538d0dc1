// fake-vantle [SOCKET]: a stand-in for the netlink-event daemon, for the demo. Each line
// read from standard input that starts with "{" goes to the monitors as "[EVENT] " and
// the line; any other line goes as it is ("close", "refuse", "listen" act on the socket).
#include "peers/MonitorPeer.h"

namespace {

std::string packetOf(peers::MonitorPeer&, const std::string& line)
{
    return line[0] == '{' ? "[EVENT] " + line : line;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "/tmp/vantle.sock";
    peers::MonitorPeer peer(path);
    return peers::runInteractive("vantle", path, peer, packetOf);
}
