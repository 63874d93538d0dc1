/*
 * Holds the current handler behind a mutex so any thread can forward a message through it. send
 * counts itself as a user while calling outside the lock, and clear waits until no user remains.
 */
#include "OrlaNotifier.h"

#include "QuilletDaemonHandler.h"

namespace quillet {

OrlaNotifier& OrlaNotifier::instance()
{
    // Never destroyed: exit watchers may use it while the process ends.
    static OrlaNotifier* notifier = new OrlaNotifier;
    return *notifier;
}

void OrlaNotifier::set(QuilletDaemonHandler* handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
}

void OrlaNotifier::clear()
{
    std::unique_lock<std::mutex> lock(mutex_);
    handler_ = nullptr;
    // After this returns, no send is still inside the old handler, so that handler may be
    // destroyed.
    idle_.wait(lock, [this] { return users_ == 0; });
}

bool OrlaNotifier::send(const std::string& message)
{
    QuilletDaemonHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handler_ == nullptr)
            return false;
        handler = handler_;
        ++users_;
    }
    handler->notifyToOrla(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --users_;
    }
    idle_.notify_all();
    return true;
}

} // namespace quillet
