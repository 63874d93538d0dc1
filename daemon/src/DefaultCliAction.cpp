/*
 * Sends one command to a running daemon over a SOCK_SEQPACKET Unix socket as "Singlecast
 * <command>" and prints the outcome. The first reply packet starts with two int32 values in host
 * byte order: a status, then a length. When the status is zero and the length is positive,
 * readTlvData gathers that many bytes from further packets and prints them. exec returns 0 on
 * success, 1 when the daemon reports failure, and -1 when the socket cannot be opened or used.
 */
#include "daemon/DefaultCliAction.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {
// Bytes read per recv; the buffers hold one extra byte, which stays zero.
constexpr size_t packetLimit = 65535;
}

DefaultCliAction::DefaultCliAction(const std::string& socketPath, const std::string& command, std::ostream& out)
    : socketPath(socketPath), command(command), out(out)
{
}

int DefaultCliAction::exec()
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const std::string request = "Singlecast " + command;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path longer than sun_path is cut, and the next line keeps it NUL-terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path));
    addr.sun_path[sizeof(addr.sun_path) - 1] = '\0';
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        syslog(LOG_ERR, "%s():Socket send error:%s.", "exec", strerror(errno));
        ::close(fd);
        return -1;
    }
    const int result = readReply(fd);
    ::close(fd);
    return result;
}

int DefaultCliAction::readReply(int fd)
{
    std::vector<char> buffer(packetLimit + 1, 0);
    // On a seqpacket socket one recv takes one whole packet, and any bytes past packetLimit in
    // that packet are lost.
    const ssize_t n = ::recv(fd, buffer.data(), packetLimit, 0);
    if (n < 0) {
        syslog(LOG_ERR, "%s():Socket receive error:%s.", "exec", strerror(errno));
        return -1;
    }
    if (n == 0) {
        // The daemon closed without answering (it died or stopped meanwhile): not a success.
        out << "Failed" << std::endl;
        return 1;
    }
    // A shorter packet leaves zeros.
    int32_t status = 0;
    int32_t length = 0;
    std::memcpy(&status, buffer.data(), sizeof(status));
    std::memcpy(&length, buffer.data() + sizeof(status), sizeof(length));
    // readTlvData returns 1 on success, which maps to exit status 0.
    if (status == 0 && length > 0)
        return readTlvData(fd, length) == 1 ? 0 : 1;
    if (status == 0 && length == 0) {
        out << "Successful" << std::endl;
        return 0;
    }
    out << "Failed" << std::endl;
    return 1;
}

int DefaultCliAction::readTlvData(int fd, int length)
{
    std::string text;
    size_t received = 0;
    const size_t wanted = static_cast<size_t>(length);
    std::vector<char> buffer(packetLimit + 1);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), packetLimit, 0);
        if (n <= 0) {
            if (n < 0)
                syslog(LOG_ERR, "%s():Socket receive error:%s", "readTlvData", strerror(errno));
            out << "Failed" << std::endl;
            return 0;
        }
        // Bytes past the announced length are dropped. With length 10 and packets of 6 and 8
        // bytes, take is 6 and then 4.
        const size_t take = std::min(static_cast<size_t>(n), wanted - received);
        text.append(buffer.data(), take);
        received += take;
        if (received >= wanted)
            break;
    }
    out << "Successful " << std::endl << text << std::endl;
    return 1;
}
