#pragma once

#include "TimingsService/Context.h"

#include <boost/utility/string_view.hpp>

#include <string>
#include <vector>

namespace tessel {
namespace ts {

// The digest of a timings request: its channel DNs that are CHANNEL_M and lie under an
// MCTRL, in request order, and the BBTOP_M above all of them (the caller). `caller` points
// into `channels`, so a Request is neither copied nor moved: build it where it is used.
class Request {
public:
    explicit Request(boost::shared_ptr<RequestMo const> request);
    Request(Request const&) = delete;
    Request& operator=(Request const&) = delete;
    Request(Request&&) = delete;
    Request& operator=(Request&&) = delete;

    // The common BBTOP_M ancestor of the channels; unchanged when they have none in common.
    void updateCaller();

    std::vector<std::string> channels;
    boost::string_view caller;
};

} // namespace ts
} // namespace tessel
