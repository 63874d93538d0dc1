#pragma once

#include "TimingsService/Context.h"

#include "oam/AccessPtr.h"
#include "oam/tolk/ILoopback.h"

namespace tessel {
namespace ts {

// Defers states to the framework's loopback: each runs once, later, on the event loop;
// the posted job keeps its state alive until execute has returned.
class OamLoopback : public Loopback {
public:
    explicit OamLoopback(oam::AccessPtr<oam::tolk::ILoopback> loopback);
    void defer(std::shared_ptr<State> state) override;

    oam::AccessPtr<oam::tolk::ILoopback> loopback;
};

} // namespace ts
} // namespace tessel
