// logcat [PATH]: a minimal syslog daemon for demos inside the sandbox. Binds PATH
// (default /dev/log) and prints each message as "PRIORITY tag: text" until killed.
#include "testkit/Syslog.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// Reads datagrams until killed. Parsed messages print with their priority name, and others print
// raw.
int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "/dev/log";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy cuts a path longer than sun_path allows.
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    ::unlink(path);
    // A failed socket or bind ends the program with status 1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("logcat");
        return 1;
    }
    ::chmod(path, 0666);
    // Indexed by priority; parseLogRecord masks it with 7, so any parsed record gives an index
    // from 0 to 7.
    static const char* const names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            continue;
        testkit::LogRecord r;
        if (testkit::parseLogRecord(std::string(buffer.data(), static_cast<size_t>(n)), r))
            std::printf("syslog %-7s %s: %s\n", names[r.priority], r.tag.c_str(), r.text.c_str());
        else
            std::printf("syslog %.*s\n", static_cast<int>(n), buffer.data());
        // Flushing after each line keeps the output current when stdout is a pipe.
        std::fflush(stdout);
    }
}
