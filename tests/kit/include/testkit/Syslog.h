#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// One message as syslog(3) sent it: "<PRI>Mmm dd hh:mm:ss TAG: TEXT".
struct LogRecord {
    int priority = -1; // LOG_EMERG..LOG_DEBUG
    int facility = -1; // LOG_USER etc. (already shifted, as in syslog.h)
    std::string tag;
    std::string text;
    std::string raw;
};

// Parses one datagram; false when it does not have the syslog(3) shape.
bool parseLogRecord(const std::string& datagram, LogRecord& out);

// A syslog daemon for tests: binds a datagram socket at `path` (/dev/log inside the
// sandbox) and keeps every message it receives, in order.
class SyslogReceiver {
public:
    explicit SyslogReceiver(std::string path = "/dev/log");
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    std::vector<LogRecord> records() const;
    // Texts only, in arrival order.
    std::vector<std::string> texts() const;
    void clear();

    // Waits until some record satisfies `match`; returns it through `found` when given.
    bool waitFor(const std::function<bool(const LogRecord&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                 LogRecord* found = nullptr) const;
    // Waits for a record with exactly this priority and text.
    bool waitFor(int priority, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Number of records with exactly this priority and text.
    size_t count(int priority, const std::string& text) const;

private:
    void run();

    std::string path_;
    int fd_ = -1;
    int stopFd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogRecord> records_;
    std::thread thread_;
};

} // namespace testkit
