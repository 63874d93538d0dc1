/*
 * Keeps a list of signal handlers for each message identifier. makeSubscription adds a handler and
 * returns a Subscription whose cancel takes it out again. dispatch runs each handler listed for a
 * message's identifier inside guarded, so an exception from one handler is logged and the rest
 * still run.
 */
#include "oam/tolk/Dispatcher.h"

#include "oam/detail/EventLoop.h"

#include <algorithm>

namespace oam {
namespace tolk {

void Dispatcher::Subscription::cancel()
{
    // Both pointers are cleared afterwards, so a second cancel, or a cancel on a default
    // Subscription, does nothing.
    if (dispatcher_)
        dispatcher_->remove(id_, handler_);
    dispatcher_ = nullptr;
    handler_ = nullptr;
}

Dispatcher::Subscription Dispatcher::makeSubscription(unsigned short id, detail::SignalHandler* handler)
{
    // A null handler registers nothing and yields an empty Subscription.
    if (!handler)
        return Subscription();
    handlers_[id].emplace_back(handler);
    return Subscription(this, id, handler);
}

void Dispatcher::remove(unsigned short id, detail::SignalHandler* handler)
{
    auto it = handlers_.find(id);
    if (it == handlers_.end())
        return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto const& h) { return h.get() == handler; }),
               list.end());
}

bool Dispatcher::dispatch(Message const& message)
{
    auto it = handlers_.find(message.id());
    // Removing every handler of an identifier leaves its map entry in place, so an empty list is
    // checked as well. False tells the caller that no handler took the message.
    if (it == handlers_.end() || it->second.empty())
        return false;
    // A copy: a handler may add or cancel handlers while it runs.
    auto list = it->second;
    for (auto const& handler : list)
        oam::detail::guarded("message handler", [&] { handler->handle(message); });
    return true;
}

std::size_t Dispatcher::handlerCount(unsigned short id) const
{
    auto it = handlers_.find(id);
    return it == handlers_.end() ? 0 : it->second.size();
}

} // namespace tolk
} // namespace oam
