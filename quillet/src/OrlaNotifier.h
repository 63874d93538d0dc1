#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace quillet {

class QuilletDaemonHandler;

// How worker threads (the pppd event thread, pppd exit watchers) reach the sub-module
// link. It is set when the service starts and emptied by "stop", which waits until no
// thread is still sending; afterwards the handler may go away while exit watchers of
// pppds that outlive it still run. No lock is held while a message is sent.
class OrlaNotifier {
public:
    static OrlaNotifier& instance();

    void set(QuilletDaemonHandler* handler);
    void clear();
    // Sends through the handler's notifyToOrla; false when there is no handler.
    bool send(const std::string& message);

private:
    OrlaNotifier() = default;
    std::mutex mutex_;
    std::condition_variable idle_;
    QuilletDaemonHandler* handler_ = nullptr;
    int users_ = 0;
};

} // namespace quillet
