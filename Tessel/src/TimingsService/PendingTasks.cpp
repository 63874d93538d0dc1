// PendingTasks: which of a phase's tasks a result lies below, and the end of the wait.
#include "TimingsService/PendingTasks.h"

#include "Common/NameText.h"

namespace tessel {
namespace ts {

namespace {
// The task among `tasks` that `dn` lies below (at any depth); empty when none.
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
} // namespace

void PendingTasks::add(std::string const& dn)
{
    dns_.push_back(dn);
    names_.insert(dn);
}

void PendingTasks::clear()
{
    dns_.clear();
    names_.clear();
}

std::vector<std::pair<mave::storage::MoBaseCPtr, std::string>> PendingTasks::take(Notifications const& notifications)
{
    std::vector<std::pair<mave::storage::MoBaseCPtr, std::string>> results;
    for (auto const& notification : notifications)
        for (auto const& mo : notification.createdMos) {
            auto task = taskAbove(mo->getDistName().getString(), names_);
            if (task.empty())
                continue;
            answered_.insert(task);
            results.emplace_back(mo, std::move(task));
        }
    return results;
}

bool PendingTasks::close(mave::ImView& view)
{
    if (subscription_) {
        view.unsubscribe(*subscription_);
        subscription_ = boost::none;
    }
    if (dns_.empty())
        return true;
    const std::vector<mave::DistName> names(dns_.begin(), dns_.end());
    const bool deleted = view.commit({}, names);
    // The tasks and their results are gone: the view need not see below them any more.
    for (auto const& name : names)
        view.shrink({resultClass_}, name);
    return deleted;
}

} // namespace ts
} // namespace tessel
