#pragma once

#include "mave/Classes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessel {
namespace ts {

// The outcome of one timings calculation while the states build it: the result record
// that Finalize writes, with the merges that decide which channels succeeded, failed or
// need a recalculation, the request's status and the calculators' failure texts. Each
// state's context holds its own copy.
class CalcResult : public mave::CALCULATE_TIMINGS_RESULT {
public:
    // The values of `status`. The calculators' results use the same codes: 0 is success,
    // and the AxC results' 2 asks for a recalculation too.
    enum Status : std::uint8_t { Success = 0, Failure = 1, Recalculation = 2 };

    CalcResult();

    mave::CALCULATE_TIMINGS_RESULT& create();
    void insertSuccessChannels(std::vector<std::string> const& dns);
    void makeRecalculation(std::string const& dn);
    void makeFail(std::vector<std::string> const& dns);
    void makeFail(std::vector<std::string> const& dns, std::string const& reason);
    CalcResult& createFail(std::vector<std::string> const& dns);
    void fullFail(std::vector<std::string> const& dns);
    void unSuccess();
    void makeFromOffsets(mave::CALCULATE_TIMING_OFFSETS_RESULT const& offsets);
    void makeFromAxc(mave::TIMINGS_CALC_RESULT const& axc);
};

// The channel DNs of a list, in order: those whose name is valid and of class CHANNEL_M.
std::vector<std::string> channelsOf(std::vector<std::string> const& dns);

} // namespace ts
} // namespace tessel
