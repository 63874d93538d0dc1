#include "TimingsService/TaskNames.h"

#include "Common/NameText.h"

namespace tessel {
namespace ts {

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

} // namespace ts
} // namespace tessel
