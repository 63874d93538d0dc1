#pragma once

#include "mave/EOperationStatus.h"
#include "mave/storage/MoBase.h"

#include <functional>

namespace mave {

// Executes the operations addressed to the MO it was committed with (or to MOs below
// it). It calls `done` once, at once or later, on the loop's thread.
class IExecutor {
public:
    virtual ~IExecutor() = default;
    virtual void execute(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> done) = 0;
};

// Holds an MO for a while; told when the MO is deleted while it holds it.
class IOwner {
public:
    virtual ~IOwner() = default;
    virtual void ownershipLost(DistName const& target) = 0;
};

} // namespace mave
