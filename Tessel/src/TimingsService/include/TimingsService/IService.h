#pragma once

#include "mave/ClientUpdateNotification.h"
#include "mave/storage/MoBase.h"

#include <string>
#include <vector>

namespace tessel {
namespace ts {

// The timings service as the request handlers see it.
class IService {
public:
    virtual ~IService() = default;
    virtual void setRoot(std::string const& root) = 0;
    // Starts one calculation for a CALCULATE_TIMINGS_REQ MO.
    virtual void handle(mave::storage::MoBaseCPtr request) = 0;
    // A delivery of the CALCULATE_TIMINGS_REQ subscription: each created request is handled.
    virtual void handle(std::vector<mave::ClientUpdateNotification> const& notifications) = 0;
};

} // namespace ts
} // namespace tessel
