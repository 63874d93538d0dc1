#pragma once

#include "oam/detail/EventLoop.h"
#include "oam/tolk/ILoopback.h"

namespace oam {
namespace detail {

// The loopback of an event loop: each job posted runs later on the loop (an empty one
// is dropped).
class EventLoopback : public tolk::ILoopback {
public:
    explicit EventLoopback(EventLoop& loop) : loop_(loop) {}
    void post(boost::function<void()> job) override
    {
        if (job)
            loop_.post([job] { job(); });
    }

private:
    EventLoop& loop_;
};

} // namespace detail
} // namespace oam
