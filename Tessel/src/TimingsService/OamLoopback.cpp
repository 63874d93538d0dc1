/*
 * Runs a deferred state's execute later through the OAM loopback; a null state is ignored.
 */
#include "TimingsService/OamLoopback.h"

#include <boost/function.hpp>

namespace tessel {
namespace ts {

OamLoopback::OamLoopback(oam::AccessPtr<oam::tolk::ILoopback> loopback) : loopback(loopback)
{
}

void OamLoopback::defer(std::shared_ptr<State> state)
{
    if (!state)
        return;
    loopback->post(boost::function<void()>([state] { state->execute(); }));
}

} // namespace ts
} // namespace tessel
