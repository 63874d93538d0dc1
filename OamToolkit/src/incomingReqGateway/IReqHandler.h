#pragma once

#include "mave/DistName.h"

#include <boost/optional.hpp>

#include <functional>
#include <string>
#include <vector>

namespace oamtoolkit {
namespace incomingreqgateway {

// A request handler behind the gateway. For each accepted configuration or activation
// it gets a confirmation, which it calls exactly once, at once or later, when it has
// applied the request.
class IReqHandler {
public:
    enum WorkingMode { WorkingMode_0 = 0, WorkingMode_1 = 1, WorkingMode_2 = 2 };

    virtual std::string getName() = 0;
    virtual void handleRootCreation(mave::DistName root) = 0;
    virtual void handleConfiguration(std::function<void()> done, boost::optional<mave::DistName> const& configuration,
                                     std::vector<mave::DistName> const& dns, WorkingMode mode) = 0;
    virtual void handleActivation(std::function<void()> done, std::vector<mave::DistName> const& dns, bool flag) = 0;
    virtual ~IReqHandler() = default;
};

} // namespace incomingreqgateway
} // namespace oamtoolkit
