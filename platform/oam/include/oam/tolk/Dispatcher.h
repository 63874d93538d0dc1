#pragma once

#include "oam/tolk/Message.h"

#include <boost/function.hpp>

#include <map>
#include <memory>
#include <vector>

namespace oam {
namespace tolk {

namespace detail {

// A message handler; the dispatcher owns the handlers given to it.
class SignalHandler {
public:
    virtual ~SignalHandler() = default;
    virtual void handle(Message const& message) = 0;
};

// Calls a bound operation with the message's payload: as a void*, or (P = void**) as the
// address of a local that holds the payload pointer.
template <class P>
class SubscriptionHandler;

template <>
class SubscriptionHandler<void*> : public SignalHandler {
public:
    explicit SubscriptionHandler(boost::function<void(void*)> function) : function_(std::move(function)) {}
    void handle(Message const& message) override
    {
        if (function_)
            function_(message.payload());
    }

private:
    boost::function<void(void*)> function_;
};

template <>
class SubscriptionHandler<void**> : public SignalHandler {
public:
    explicit SubscriptionHandler(boost::function<void(void**)> function) : function_(std::move(function)) {}
    void handle(Message const& message) override
    {
        if (!function_)
            return;
        void* payload = message.payloadPointer();
        function_(&payload);
    }

private:
    boost::function<void(void**)> function_;
};

} // namespace detail

// Routes received messages to handlers by identifier. Several handlers may take one
// identifier; each gets every message of it, in subscription order.
class Dispatcher {
public:
    // The handle of one registration. Releasing it leaves the handler registered:
    // handlers stay for the dispatcher's life unless cancel() is called.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Dispatcher* dispatcher, unsigned short id, detail::SignalHandler* handler)
            : dispatcher_(dispatcher), id_(id), handler_(handler)
        {
        }
        unsigned short id() const { return id_; }
        detail::SignalHandler* handler() const { return handler_; }
        void cancel();

    private:
        Dispatcher* dispatcher_ = nullptr;
        unsigned short id_ = 0;
        detail::SignalHandler* handler_ = nullptr;
    };

    Dispatcher() = default;
    Dispatcher(Dispatcher const&) = delete;
    Dispatcher& operator=(Dispatcher const&) = delete;

    // Takes ownership of `handler`.
    Subscription makeSubscription(unsigned short id, detail::SignalHandler* handler);

    template <class T>
    Subscription subscribe(unsigned short id, void* (T::*operation)(void**), T* object)
    {
        boost::function<void(void**)> bound = [operation, object](void** payload) { (object->*operation)(payload); };
        return makeSubscription(id, new detail::SubscriptionHandler<void**>(std::move(bound)));
    }
    template <class T>
    Subscription subscribe(unsigned short id, void (T::*operation)(void*), T* object)
    {
        boost::function<void(void*)> bound = [operation, object](void* payload) { (object->*operation)(payload); };
        return makeSubscription(id, new detail::SubscriptionHandler<void*>(std::move(bound)));
    }

    // Hands the message to every handler of its identifier; false when there is none.
    bool dispatch(Message const& message);
    std::size_t handlerCount(unsigned short id) const;

private:
    friend class Subscription;
    void remove(unsigned short id, detail::SignalHandler* handler);

    std::map<unsigned short, std::vector<std::shared_ptr<detail::SignalHandler>>> handlers_;
};

} // namespace tolk
} // namespace oam
