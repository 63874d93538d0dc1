#pragma once

#include "pellard/ListenerWaits.h"
#include "tamber/Thread.h"

#include <functional>
#include <string>

namespace pellard {

// What the two listeners share: their thread follows a sibling daemon's control socket.
// It connects there; while the daemon is absent, or no socket can be made, it tries again
// every 5 seconds, and once connected it connects again whenever the connection ends: at
// once after one that lasted, else at the pace of ReconnectPace, so a daemon that accepts
// and closes at once is not hammered. What a connection carries and every log line stay
// the listener's own.
//
// Not polymorphic: a listener holds this as its first part and owns the thread.
class SiblingListener {
public:
    // The listener's lines for a socket that cannot be made (once until one is made
    // again) and for a daemon that cannot be reached (each try), given `strerror`'s text.
    struct Lines {
        void (*socketFailed)(const char* error);
        void (*connectFailed)(const char* path, const char* error);
    };

    SiblingListener(const SiblingListener&) = delete;
    SiblingListener& operator=(const SiblingListener&) = delete;

    // Replaces the clock and sleep of the waits between connection attempts; only before
    // the thread starts (tests).
    void setWaits(ListenerWaits waits);

protected:
    SiblingListener(std::string socketPath, Lines lines);
    ~SiblingListener() = default;

    // The thread body's loop, run on `thread`: connects into `fd` and runs `session` on
    // each connection, which returns when the connection is over or a stop is requested.
    // Returns when a stop is requested; `fd` is closed then.
    void follow(Tamber::Thread& thread, const std::function<void()>& session);
    // Asks the daemon for its states and events ("Broadcast monitor"); false when the
    // request could not be sent.
    bool sendMonitorRequest();
    // Closes `fd` when it is open.
    void closeSocket();

    static constexpr char monitorRequest[] = "Broadcast monitor";

    std::string socketPath;
    int fd = -1; // the listener thread's, and the destructor's once the thread is stopped

private:
    ListenerWaits waits; // empty members: the steady clock and the thread's own sleep
    Lines lines;
};

} // namespace pellard
