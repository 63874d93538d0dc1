#pragma once

#include "TimingsService/StateBase.h"

#include <boost/utility/string_view.hpp>

#include <string>

namespace tessel {
namespace ts {

// The first state: takes the channels and their BBTOP_M from the request and finds the
// CALCULATION_GROUP of that BBTOP_M under the DCS named by the MCTRL's number; goes on to
// the timing groups, or ends the request at once with every channel failed.
class RequestHandling : public StateBase {
public:
    RequestHandling(Context context, std::shared_ptr<IStateFactory const> factory);

    void execute() override;
    std::string findCalculationGroup(boost::string_view const& bbtopm, unsigned const& dcsId);
};

} // namespace ts
} // namespace tessel
