#pragma once

#include "TimingsService/CalcResult.h"

#include "mave/Classes.h"
#include "mave/ImView.h"
#include "mave/MoBaseT.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace tessel {
namespace ts {

// One step of a timings calculation. Its execute runs once, later, on the framework's
// loop (never inside the call that deferred it).
class State {
public:
    virtual ~State() = default;
    virtual void execute() = 0;
};

// Where states are deferred to.
class Loopback {
public:
    virtual ~Loopback() = default;
    virtual void defer(std::shared_ptr<State> state) = 0;
};

using RequestMo = mave::MoBaseT<mave::CALCULATE_TIMINGS_REQ>;

// What every state of one calculation carries, copied from state to state: the service's
// view and loopback, the request being served, the result built so far and the DN text
// of the program's root MO.
struct Context {
    std::shared_ptr<mave::ImView> im;
    std::shared_ptr<Loopback> loop;
    boost::shared_ptr<RequestMo const> request;
    CalcResult result;
    std::string root;
};

} // namespace ts
} // namespace tessel
