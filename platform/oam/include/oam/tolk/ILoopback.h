#pragma once

#include <boost/function.hpp>

namespace oam {
namespace tolk {

// Runs posted jobs later, once each, on the framework's loop.
class ILoopback {
public:
    virtual ~ILoopback() = default;
    virtual void post(boost::function<void()> job) = 0;
};

} // namespace tolk
} // namespace oam
