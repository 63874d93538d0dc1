#pragma once

// The timings service: turns each new CALCULATE_TIMINGS_REQ into a chain of states that
// write task MOs for calculator components under the request's calculation group, fold
// the calculators' result MOs into one CalcResult and write it as a
// CALCULATE_TIMINGS_RESULT under the request.
//
//   handle(request)
//        |
//   RequestHandling --(no channel, caller, MCTRL or group)----------------------+
//        |                                                                      |
//   TimingsCalc:       CALCULATE_TIMING_GROUPS_TASK -> ..._GROUPS_RESULT --fail-+
//        |                                                                      |
//   AxcDelayCalc:      reference-point tasks -> ..._REFERENCE_POINT_RESULTs     |
//        |             AxC tasks -> TIMINGS_CALC_RESULTs ---------------fail/2--+
//        |                                                                      |
//   TimingOffsetsCalc: CALCULATE_TIMING_OFFSETS_TASKs -> ..._OFFSETS_RESULTs    |
//        |                                                                      |
//   Finalize: CALCULATE_TIMINGS_RESULT under the request <-----------------------+
//
// Each state runs as one job on the framework's loopback; a waiting state lives in its
// subscription callback and goes on only when results are delivered: no timer, no lock.
// Two requests run as two independent chains sharing the view, loopback and factory.

#include "TimingsService/IService.h"
#include "TimingsService/IStateFactory.h"

#include <memory>
#include <string>

namespace tessel {
namespace ts {

class TimingsService : public IService {
public:
    // Widens `im` to every class the states read or write.
    TimingsService(std::shared_ptr<mave::ImView> im, std::shared_ptr<Loopback> loop,
                   std::shared_ptr<IStateFactory> factory);

    void setRoot(std::string const& root) override;
    void handle(mave::storage::MoBaseCPtr request) override;
    void handle(std::vector<mave::ClientUpdateNotification> const& notifications) override;

    std::shared_ptr<mave::ImView> im;
    std::shared_ptr<Loopback> loop;
    std::shared_ptr<IStateFactory> factory;
    std::string root;
};

} // namespace ts
} // namespace tessel
