#pragma once

#include "maveWrapper/MaveWrapperInterface.h"
#include "maveWrapper/Request.h"

#include "mave/Classes.h"

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tessel {
namespace requesthandlers {
namespace calculatevmlayoutreqhandler {

// Serves the CALCULATE_VM_LAYOUT_REQs below the root: for each new request it finds the
// local DCS, the BBTOP_M above the request's first cell and the CALCULATION_GROUP below
// the DCS that serves it (made when missing), hands a CALCULATE_VM_LAYOUT_TASK to a
// calculator through a task request and, when the calculator's RESULT arrives under the
// task, deletes the task and answers with RESULT-1 under the request carrying the same
// status. A request that cannot be served is answered at once with status 4.
//
// A task stays open until its first RESULT; later ones are ignored. No time-out.
class CalculateVmLayoutReqHandler {
public:
    using GroupPtr = boost::shared_ptr<mave::MoBaseT<mave::CALCULATION_GROUP> const>;

    CalculateVmLayoutReqHandler(oamtoolkit::mavewrapper::MaveWrapperInterface const& facade,
                                mave::DistName const& root);
    CalculateVmLayoutReqHandler(CalculateVmLayoutReqHandler const&) = delete;
    CalculateVmLayoutReqHandler& operator=(CalculateVmLayoutReqHandler const&) = delete;

    void run();

    void handleCalculateVmLayoutReq(std::vector<mave::ClientUpdateNotification> const& notifications);
    void createCalculateVmLayoutTask(mave::DistName const& request);

    boost::optional<mave::DistName> getDcsDn() const;
    boost::optional<mave::DistName> getBbtopDn(std::vector<std::string> const& cells) const;
    GroupPtr getCalculationGroup(mave::DistName const& bbtop, mave::DistName const& dcs) const;
    // Null when the BBTOP_M cannot be read or the group's commit fails.
    GroupPtr createCalculationGroup(mave::DistName const& dcs, mave::DistName const& bbtop);

    void createCalculateVmLayoutReqResult(mave::storage::MoBaseCPtr const& result, mave::DistName const& request);
    void createFailedCalculateVmLayoutReqResult(mave::DistName const& request);

private:
    void handleTaskResult(mave::DistName const& task, mave::storage::MoBaseCPtr const& result,
                          mave::DistName const& request);

    oamtoolkit::mavewrapper::MaveWrapperInterface facade_;
    std::shared_ptr<oamtoolkit::mavewrapper::Subscription> requestSubscription_;
    oamtoolkit::mavewrapper::Request taskRequests_;
    mave::DistName root_;
};

} // namespace calculatevmlayoutreqhandler
} // namespace requesthandlers
} // namespace tessel
