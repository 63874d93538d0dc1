#pragma once

// Names of the task MOs a state writes, and which of its tasks a result lies below.

#include "Common/MaveUtils.h"

#include "mave/ClientUpdateNotification.h"
#include "mave/ImView.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessel {
namespace ts {

struct TaskName {
    std::string dn;
    unsigned id = 0;
    bool moved = false;  // the id asked for was taken
};

// The name of a new task of class T with `id` below `parent`; when an MO of that name
// exists already (another request's task: ten or more tasks of a class, wrapping or equal
// instance numbers) or is among `taken`, the next free id.
template <class T>
TaskName freeTaskName(mave::ImView const& view, unsigned id, std::string const& parent,
                      std::unordered_set<std::string> const& taken)
{
    TaskName name;
    name.id = id;
    for (;;) {
        name.dn = tessel::makeName<T>(name.id, parent);
        if (!taken.count(name.dn) && !view.getMo(mave::DistName(name.dn)))
            return name;
        name.moved = true;
        ++name.id;
    }
}

// The task among `tasks` that `dn` lies below (at any depth); empty when none.
std::string taskAbove(std::string const& dn, std::unordered_set<std::string> const& tasks);

// The MOs created below one of `tasks`, each with its task, in delivery order.
std::vector<std::pair<mave::storage::MoBaseCPtr, std::string>>
resultsBelow(std::vector<mave::ClientUpdateNotification> const& notifications,
             std::unordered_set<std::string> const& tasks);

} // namespace ts
} // namespace tessel
