/*
 * Maps model change notifications to the pending tasks they answer, by finding the nearest
 * ancestor that is a known task name.
 */
#include "TimingsService/TaskNames.h"

#include "Common/NameText.h"

namespace tessel {
namespace ts {

// Walks up one level at a time, so the nearest matching ancestor is returned. The object's own
// name is never tested.
std::string taskAbove(std::string const& dn, std::unordered_set<std::string> const& tasks)
{
    std::string above;
    for (auto parent = tessel::getParent(dn); !parent.empty(); parent = tessel::getParent(parent)) {
        above.assign(parent.data(), parent.size());
        if (tasks.count(above))
            return above;
    }
    return std::string();
}

// Each created object below a known task yields one pair of that object and the task name; created
// objects below no task are dropped.
std::vector<std::pair<mave::storage::MoBaseCPtr, std::string>>
resultsBelow(std::vector<mave::ClientUpdateNotification> const& notifications,
             std::unordered_set<std::string> const& tasks)
{
    std::vector<std::pair<mave::storage::MoBaseCPtr, std::string>> found;
    for (auto const& notification : notifications)
        for (auto const& mo : notification.createdMos) {
            auto task = taskAbove(mo->getDistName().getString(), tasks);
            if (!task.empty())
                found.emplace_back(mo, std::move(task));
        }
    return found;
}

} // namespace ts
} // namespace tessel
