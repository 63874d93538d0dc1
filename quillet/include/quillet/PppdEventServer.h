#pragma once

#include "quillet/PppdEvent.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace quillet {

// Cuts a connection's byte stream into whole event records: a record the plugin wrote
// in several pieces is handed on only once complete.
class RecordAssembler {
public:
    // How many bytes the next read may take without crossing a record boundary.
    size_t wanted() const { return sizeof(ppp_alarm_msg) - have_; }
    char* writePosition() { return buffer_ + have_; }
    // Accounts `n` bytes written at writePosition(); true when a record is complete,
    // which `record` then holds.
    bool commit(size_t n, ppp_alarm_msg& record);
    size_t partial() const { return have_; }

private:
    char buffer_[sizeof(ppp_alarm_msg)];
    size_t have_ = 0;
};

// The server of the pppd plugins' connections on "/tmp/pppd_alarm_plugin", run in its
// own thread. It holds at most `capacity` poll entries, the listening socket included;
// a connection beyond that is accepted, logged and closed.
class PppdEventServer {
public:
    static constexpr size_t capacity = 1024;
    static constexpr const char* socketPath = "/tmp/pppd_alarm_plugin";
    static constexpr std::chrono::milliseconds acceptPause{100};

    static PppdEventServer& instance();

    // Serves until stop(); returns 0 at once when the socket cannot be set up.
    int run(void (*callback)(ppp_alarm_msg));
    // Makes run() return; safe from any thread, before or during run().
    void stop();

private:
    PppdEventServer();
    int wakeFd_ = -1;
};

// The event server of the process (PppdEventServer::instance().run).
int pppd_wait_for_event(void (*callback)(ppp_alarm_msg));

} // namespace quillet
