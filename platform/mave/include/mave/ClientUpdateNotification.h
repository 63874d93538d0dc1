#pragma once

#include "mave/ClassName.h"
#include "mave/DistName.h"
#include "mave/storage/MoBase.h"

#include <functional>
#include <set>
#include <vector>

namespace mave {

using MoSet = std::set<storage::MoBaseCPtr, storage::MoBaseCPtrLess>;

// One class's part of one delivery: the names and MOs created, the names and MOs updated
// (as they are after the change) and the names deleted. Every set lists its members in
// name order.
struct ClientUpdateNotification {
    ClassName className;
    std::set<DistName> createdDistNames;
    MoSet createdMos;
    std::set<DistName> updatedDistNames;
    MoSet updatedMos;
    std::set<DistName> deletedDistNames;

    bool empty() const
    {
        return createdDistNames.empty() && createdMos.empty() && updatedDistNames.empty() && updatedMos.empty() &&
               deletedDistNames.empty();
    }
};

using NotificationCallback = std::function<void(std::vector<ClientUpdateNotification> const&)>;

} // namespace mave
