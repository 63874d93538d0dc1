#pragma once

#include "mave/ClientUpdateNotification.h"

#include <vector>

namespace mave {

// Receives the proxy's deliveries.
class IUpdateNotificationHandler {
public:
    virtual ~IUpdateNotificationHandler() = default;
    virtual void handle(std::vector<ClientUpdateNotification> const& notifications) = 0;
};

} // namespace mave
