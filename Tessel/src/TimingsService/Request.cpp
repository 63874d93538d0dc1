/*
 * Reduces a request to its usable channels, keeping only CHANNEL_M names with an MCTRL ancestor.
 * It sets caller to the shared BBTOP_M ancestor only when all the remaining channels agree on one.
 */
#include "TimingsService/Request.h"

#include "Common/NameText.h"

#include <algorithm>

namespace tessel {
namespace ts {

// A null request gives an empty channel list, so caller keeps its default.
Request::Request(boost::shared_ptr<RequestMo const> request)
{
    if (request)
        channels = request->data.channels;
    channels.erase(std::remove_if(channels.begin(), channels.end(),
                                  [](std::string const& dn) { return !tessel::hasClass<mave::CHANNEL_M>(dn); }),
                   channels.end());
    channels.erase(std::remove_if(channels.begin(), channels.end(),
                                  [](std::string const& dn) { return !tessel::hasAncestor<mave::MCTRL>(dn); }),
                   channels.end());
    updateCaller();
}

void Request::updateCaller()
{
    if (channels.empty())
        return;
    const auto first = tessel::getAncestor<mave::BBTOP_M>(channels.front());
    // The first channel whose BBTOP_M ancestor differs leaves caller unset.
    for (std::size_t i = 1; i < channels.size(); ++i)
        if (tessel::getAncestor<mave::BBTOP_M>(channels[i]) != first)
            return;
    caller = first;
}

} // namespace ts
} // namespace tessel
