#pragma once

// Stand-in for the timings service's interface until the timings service is on this
// branch; the request handlers build against it and their tests use a double of it.

#include "mave/ClientUpdateNotification.h"
#include "mave/storage/MoBase.h"

#include <string>
#include <vector>

namespace tessel {
namespace ts {

class IService {
public:
    virtual ~IService() = default;
    virtual void setRoot(std::string const& root) = 0;
    virtual void handle(mave::storage::MoBaseCPtr request) = 0;
    virtual void handle(std::vector<mave::ClientUpdateNotification> const& notifications) = 0;
};

} // namespace ts
} // namespace tessel
