// The sub-module's peer daemon as a program, for the demo: prints what the
// multilink-PPP daemon sends and obeys one-line commands written to a FIFO:
//   send F1 F2 ...   one command message: "[ORLA_EVENT]F1$F2$...$" filled to 256 bytes
//   close            drop the connection
// Usage: varnel_peer FIFO

#include "VarnelPeer.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string shown(const varnelpeer::Message& m)
{
    std::string text;
    for (const auto& f : m.fields())
        text += (text.empty() ? "" : "$") + f;
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: varnel_peer FIFO" << std::endl;
        return 2;
    }
    ::unlink(argv[1]);
    ::mkfifo(argv[1], 0600);
    // Opening read-write keeps the open from waiting for a writer, and keeps reads from seeing
    // end-of-file once a writer closes; non-blocking lets poll decide when to read.
    const int fifo = ::open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    varnelpeer::VarnelPeer peer;
    // The callback runs on the peer's thread, so each message prints as it arrives, joined back
    // from its fields without the padding.
    peer.onMessage([](const varnelpeer::Message& m) { std::cout << "peer <- " << shown(m) << std::endl; });
    int seenConnections = 0;
    size_t seenGreetings = 0;
    size_t seenUploads = 0;
    std::string pending;
    for (;;) {
        pollfd p{fifo, POLLIN, 0};
        ::poll(&p, 1, 100);
        // Only the latest count is printed: two accepts within one poll print a single line,
        // "connection 2 accepted".
        if (peer.connections() != seenConnections) {
            seenConnections = peer.connections();
            std::cout << "peer: connection " << seenConnections << " accepted" << std::endl;
        }
        const auto greetings = peer.greetings();
        for (; seenGreetings < greetings.size(); ++seenGreetings)
            std::cout << "peer <- greeting " << greetings[seenGreetings] << std::endl;
        const auto uploads = peer.uploads();
        for (; seenUploads < uploads.size(); ++seenUploads)
            std::cout << "peer: tftp upload " << uploads[seenUploads].remoteName << " ("
                      << uploads[seenUploads].content.size() << " bytes)" << std::endl;
        if ((p.revents & POLLIN) == 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fifo, buffer, sizeof(buffer));
        // A read can end mid-line; `pending` keeps the partial line until its newline arrives.
        if (n > 0)
            pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::istringstream words(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string verb;
            // Verbs other than "send" and "close", and empty lines, are skipped silently.
            words >> verb;
            if (verb == "send") {
                std::vector<std::string> fields;
                std::string f;
                while (words >> f)
                    fields.push_back(f);
                const std::string message = varnelpeer::VarnelPeer::command(fields);
                // The shown text is cut one byte past the last non-"$" byte, so the closing "$"
                // separator is kept but not the fill.
                std::cout << "peer -> " << message.substr(0, message.find_last_not_of('$') + 2) << std::endl;
                // When no connection is open, the message is still printed but not sent.
                peer.send(message);
            } else if (verb == "close") {
                peer.closeConnection();
            }
        }
    }
}
