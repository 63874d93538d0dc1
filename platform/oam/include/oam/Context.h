#pragma once

#include "oam/AccessPtr.h"
#include "oam/tolk/CommunicationPoint.h"
#include "oam/tolk/Dispatcher.h"
#include "oam/tolk/ILoopback.h"

namespace oam {

// What a component gets at set-up: its communication point, the message dispatcher and
// the loopback, each held by the framework for the process's life.
class Context {
public:
    Context(AccessPtr<tolk::CommunicationPoint> point, AccessPtr<tolk::Dispatcher> dispatcher,
            AccessPtr<tolk::ILoopback> loopback)
        : point_(point), dispatcher_(dispatcher), loopback_(loopback)
    {
    }

    AccessPtr<tolk::CommunicationPoint> communicationPoint() const { return point_; }
    AccessPtr<tolk::Dispatcher> dispatcher() const { return dispatcher_; }
    AccessPtr<tolk::ILoopback> loopback() const { return loopback_; }

private:
    AccessPtr<tolk::CommunicationPoint> point_;
    AccessPtr<tolk::Dispatcher> dispatcher_;
    AccessPtr<tolk::ILoopback> loopback_;
};

} // namespace oam
