/*
 * Subscribes to a daemon's broadcast stream: it connects to the Unix seqpacket socket, sends
 * "Broadcast <command>", then prints every received packet on its own timestamped line until the
 * daemon closes the connection. A packet that is valid UTF-8 with no control character other than
 * tab and newline is printed verbatim. Any other packet is printed with each non-printable ASCII
 * byte and each backslash written as \xNN. Returns 0 when the peer closes and -1 on a socket
 * error.
 */
#include "daemon/DefaultMonitorAction.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t packetLimit = 65535;

// Bytes of the character at `p` (at most `left` bytes) when it is well-formed UTF-8 and
// not a control character other than tab and newline (C1 controls included: a terminal
// may act on them too); 0 otherwise.
size_t textCharacter(const unsigned char* p, size_t left)
{
    const unsigned char first = p[0];
    if (first < 0x80)
        return (first >= 0x20 && first != 0x7f) || first == '\t' || first == '\n' ? 1 : 0;
    size_t bytes;
    uint32_t code;
    uint32_t least;
    // The lead byte sets the sequence length and the smallest code point that length may encode.
    // For example, e2 82 ac builds 0x20ac, which is at least 0x800, so 3 is returned.
    if ((first & 0xe0) == 0xc0) {
        bytes = 2;
        code = first & 0x1fu;
        least = 0x80;
    } else if ((first & 0xf0) == 0xe0) {
        bytes = 3;
        code = first & 0x0fu;
        least = 0x800;
    } else if ((first & 0xf8) == 0xf0) {
        bytes = 4;
        code = first & 0x07u;
        least = 0x10000;
    } else {
        // Continuation bytes 80..bf and lead bytes f8..ff cannot start a character.
        return 0;
    }
    // A multi-byte sequence cut off at the end of the packet is rejected.
    if (left < bytes)
        return 0;
    for (size_t i = 1; i < bytes; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3fu);
    }
    // c0 80 decodes to 0, which is below 0x80, so this overlong form of NUL is refused.
    const bool overlong = code < least;
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    const bool c1Control = code >= 0x80 && code <= 0x9f;
    // Leads f5..f7 can build codes above 0x10ffff; those are refused here.
    return overlong || surrogate || c1Control || code > 0x10ffff ? 0 : bytes;
}

// Valid UTF-8 holding no control character other than tab and newline.
bool isPrintableText(const char* data, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // Steps by whole characters, so a continuation byte is only accepted inside its sequence.
    for (size_t i = 0; i < length;) {
        const size_t n = textCharacter(bytes + i, length - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

} // namespace

// Local time as "YYYY-MM-DD HH:MM:SS", which is 19 characters plus the NUL that fills text; an
// empty string when conversion fails.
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
    std::string line = "[" + getTime() + "] ";
    // Example of the escaped branch: bytes 'a', 0x01, '\\' print as "a\x01\x5c".
    if (isPrintableText(data, length)) {
        line.append(data, length);
    } else {
        // Binary (a protobuf event) or hostile bytes: one line, every byte that is not
        // printable ASCII escaped, a backslash too, so the bytes can be read back.
        line.reserve(line.size() + 4 * length);
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                line += static_cast<char>(c);
            } else {
                line += "\\x";
                line += hex[c >> 4];
                line += hex[c & 0xf];
            }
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
    // Copies at most sizeof - 1 bytes; the zeroed addr keeps the last byte as terminator.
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
        // Zero bytes means the daemon closed the stream, which ends the monitor normally.
        if (n == 0) {
            ::close(fd);
            return 0;
        }
        // A signal that interrupts recv does not end the monitor; the read is retried.
        if (errno == EINTR)
            continue;
        syslog(LOG_ERR, "%s():Socket receive error:%s.", "exec", strerror(errno));
        ::close(fd);
        return -1;
    }
}
