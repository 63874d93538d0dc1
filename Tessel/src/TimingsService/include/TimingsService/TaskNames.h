#pragma once

// Names of the task MOs a state writes.

#include "Common/MaveUtils.h"

#include "mave/ImView.h"

#include <string>
#include <unordered_set>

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

} // namespace ts
} // namespace tessel
