#include "daemon/DefaultMonitorAction.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr size_t packetLimit = 65535;
}

std::string getTime()
{
    const time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr)
        return std::string();
    char text[20];
    if (::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::string();
    return text;
}

DefaultMonitorAction::DefaultMonitorAction(const std::string& socketPath, const std::string& command,
                                           std::ostream& out)
    : socketPath(socketPath), command(command), out(out)
{
}

void DefaultMonitorAction::printPacket(const char* data, size_t length)
{
    static const char hex[] = "0123456789abcdef";
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
    // A text packet prints as it is; a binary one (a protobuf event) is shown on one line,
    // every byte that is not plain text escaped, a backslash too, so the bytes can be read
    // back from the line.
    bool binary = false;
    for (size_t i = 0; i < length && !binary; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        binary = !plain(c) && c != '\t' && c != '\n';
    }
    std::string line = "[" + getTime() + "] ";
    line.reserve(line.size() + length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (binary ? (plain(c) && c != '\\') : (plain(c) || c == '\t' || c == '\n')) {
            line += static_cast<char>(c);
        } else {
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 0xf];
        }
    }
    out << line << std::endl;
}

int DefaultMonitorAction::exec()
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    const std::string request = "Broadcast " + command;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        syslog(LOG_ERR, "%s():socket connect failed due to :%s.", "exec", strerror(errno));
        ::close(fd);
        return -1;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(packetLimit + 1);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), packetLimit, 0);
        if (n > 0) {
            printPacket(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            ::close(fd);
            return 0;
        }
        if (errno == EINTR)
            continue;
        syslog(LOG_ERR, "%s():Socket receive error:%s.", "exec", strerror(errno));
        ::close(fd);
        return -1;
    }
}
