// fake-hestrel [SOCKET] [ID=STATE...]: a stand-in for the trigger daemon, for the demo.
// Monitors get one "[STATE]" packet per trigger, then an "[EVENT]" packet for each line
// "ID STATE" read from standard input; a line that starts with "[" goes as it is ("close",
// "refuse", "listen" act on the socket).
#include "peers/MonitorPeer.h"

#include <iostream>
#include <sstream>

namespace {

std::string packetOf(peers::MonitorPeer& peer, const std::string& line)
{
    if (line[0] == '[')
        return line;
    std::istringstream words(line);
    std::string id;
    int state = 0;
    if (!(words >> id >> state))
        return std::string();
    peer.setState(id, peers::triggerState(id, state));
    return peers::triggerEvent(id, state);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "/tmp/hestrel.sock";
    peers::MonitorPeer peer(path);
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t equals = word.find('=');
        std::istringstream value(equals == std::string::npos ? std::string() : word.substr(equals + 1));
        int state = 0;
        if (!(value >> state) || !value.eof()) {
            std::cerr << "fake-hestrel: ignoring '" << word << "' (not ID=STATE)\n";
            continue;
        }
        const std::string id = word.substr(0, equals);
        peer.setState(id, peers::triggerState(id, state));
    }
    return peers::runInteractive("hestrel", path, peer, packetOf);
}
