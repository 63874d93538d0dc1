#pragma once

// The log writer's own connection to the syslog daemon, sending each line as syslog(3)
// does (without openlog: "<PRI>Mmm dd hh:mm:ss TAG: TEXT", the facility LOG_USER unless
// the priority names one). syslog(3) holds one lock of the process while it sends, and a
// send waits while the daemon is behind: through it, the writer would keep every direct
// syslog call of the daemon's other threads waiting behind a batch's lines
// (pellard_deferred_bench: a reload during a retry within 1.5x its idle time).
#include "plinth/detail/Allocation.h"
#include "plinth/detail/Lines.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace plinth {
namespace detail {

// The bytes of the datagrams of a call, put together without an allocation per line.
using SyslogBuffer = std::basic_string<char, std::char_traits<char>, BufferAllocator<char>>;

// "Mmm dd hh:mm:ss " of a local time, with the C locale's month names, as syslog(3)
// writes it.
struct SyslogStamp {
    explicit SyslogStamp(const tm& local);
    char text[32];
    size_t length;
};

// The priority as syslog(3) sends it: the facility LOG_USER unless the priority names one.
int syslogPriority(int priority);

// Appends the datagram of one line, "<PRI>STAMP TAG: TEXT", to `out` (PRI as
// syslogPriority gives it); where its text starts in `out`. May throw, and leave `out`
// longer.
size_t appendSyslogLine(SyslogBuffer& out, int priority, const SyslogStamp& stamp, const char* tag, const char* text,
                        size_t length);

// One line through syslog(3), at once.
void sendThroughSyslog(int priority, const char* text, size_t length) noexcept;

// The way to the syslog daemon: its socket, and syslog(3) for a line that cannot go that
// way.
class SyslogLink {
public:
    static constexpr size_t mostPerCall = 64;

    virtual ~SyslogLink() = default;
    virtual bool connect() noexcept = 0;
    virtual void disconnect() noexcept = 0;
    // Sends the first of `count` (at most mostPerCall) datagrams, in order, in one call:
    // how many went, or -1 with errno set.
    virtual int send(const iovec* datagrams, size_t count) noexcept = 0;
    virtual void direct(int priority, const char* text, size_t length) noexcept = 0;
};

// The socket at /dev/log (a datagram socket, as syslog(3) uses) and syslog(3) itself.
class DevLog final : public SyslogLink {
public:
    DevLog() = default;
    ~DevLog() override { disconnect(); }
    DevLog(const DevLog&) = delete;
    DevLog& operator=(const DevLog&) = delete;

    bool connect() noexcept override;
    void disconnect() noexcept override;
    int send(const iovec* datagrams, size_t count) noexcept override;
    void direct(int priority, const char* text, size_t length) noexcept override;

private:
    int fd_ = -1;
};

class SyslogClient {
public:
    // `tag`: the program's name, as syslog(3) gives it without openlog.
    SyslogClient(SyslogLink& link, const char* tag);
    SyslogClient(const SyslogClient&) = delete;
    SyslogClient& operator=(const SyslogClient&) = delete;

    // Sends the lines in their order, a few dozen to a system call; a line that cannot go
    // this way (no memory to put it together, too long for a datagram, no daemon) goes
    // through syslog(3), after those before it.
    void send(const Lines& lines) noexcept;

private:
    struct Message {
        int priority;
        size_t start, textStart, end;
    };

    void flush() noexcept;
    // Made once a second.
    const SyslogStamp& stamp();

    SyslogLink& link_;
    const char* const tag_;
    bool connected_ = false;
    SyslogBuffer buffer_;
    std::vector<Message> messages_;
    SyslogStamp stamp_{tm{}};
    time_t stamped_ = -1;
};

} // namespace detail
} // namespace plinth
